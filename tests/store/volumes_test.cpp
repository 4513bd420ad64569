/*
 * Checks how a root's path becomes the label a user sees, and how a mount's file system type
 * decides whether the root counts as a network place. Both tests run tables of cases through free
 * functions and need no store. The mount parser gets fixed text, while the last checks ask about
 * real paths on the machine running the test.
 */
#include "store/volumes.h"

#include <gtest/gtest.h>

#include "store/store.h"
#include "store_fixture.h"

namespace zelvo::store {
namespace {

TEST(Volumes, Labels) {
    // The first case expects the home label for this path, so HOME must match it whoever runs the
    // test.
    test::ScopedEnv home("HOME", "/Users/anna");
    struct Case {
        std::string path, de, en;
    } cases[] = {
        {"/Users/anna", "Benutzerordner", "Home folder"},
        {"/", "Ganze Festplatte", "Entire disk"},
        {"/Applications", "Programme", "Applications"},
        {"/Users/anna/Library/Mobile Documents/com~apple~CloudDocs", "iCloud Drive", "iCloud Drive"},
        {"/Users/anna/Library/CloudStorage/GoogleDrive-Personal", "Google Drive", "Google Drive"},
        {"/Users/anna/Library/CloudStorage/OneDrive-Personal", "OneDrive", "OneDrive"},
        {"/Users/anna/Library/CloudStorage/OneDrive-Personal(Previous)", "OneDrive (alt)", "OneDrive (old)"},
        {"/Users/anna/Library/CloudStorage/Dropbox (Old)", "Dropbox (Old) (alt)", "Dropbox (Old) (old)"},
        {"/Users/anna/Projects", "Projects", "Projects"},
        {"/Users/anna/..", "/Users/anna/..", "/Users/anna/.."},
    };
    // The flag picks the language. A "(Previous)" ending turns into "(alt)" or "(old)", while
    // "Dropbox (Old)" keeps its own ending and gains a second.
    for (const auto& c : cases) {
        EXPECT_EQ(label_for(c.path, false), c.de) << c.path;
        EXPECT_EQ(label_for(c.path, true), c.en) << c.path;
    }
}

TEST(Volumes, MountTypes) {
    // The number of fields before the lone "-" varies: "shared:1" is there in the first line and
    // missing in the second. The kernel writes a space in a mount point as octal \040. The
    // malformed last line must be dropped, leaving four mounts.
    std::string info =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:40 / /mnt/share rw - nfs4 server:/x rw\n"
        "41 22 0:41 / /media/anna/My\\040Disk rw shared:5 - vfat /dev/sdb1 rw\n"
        "42 22 0:42 / /home/anna/remote rw - fuse.sshfs anna@h: rw\n"
        "garbage line\n";
    auto m = parse_mountinfo(info);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[2].point, "/media/anna/My Disk");
    EXPECT_EQ(m[3].type, "fuse.sshfs");

    struct Case {
        const char* linux_type;
        const char* mapped;
        bool network;
    } cases[] = {
        {"nfs", "nfs", true},         {"nfs4", "nfs", true},           {"cifs", "cifs", true},
        {"smb3", "cifs", true},       {"fuse.sshfs", "macfuse", true}, {"fuse", "macfuse", true},
        {"davfs", "webdav", true},    {"fuse.curlftpfs", "ftp", true}, {"ext4", "ext4", false},
        {"fuseblk", "fuseblk", false}, {"tmpfs", "tmpfs", false},
    };
    // The network check takes the mapped name, so "nfs4" is tested as "nfs". "fuseblk" stays local
    // although plain "fuse" counts as network.
    for (const auto& c : cases) {
        EXPECT_EQ(map_fs_type(c.linux_type), c.mapped) << c.linux_type;
        EXPECT_EQ(is_network_type(map_fs_type(c.linux_type)), c.network) << c.linux_type;
    }
    EXPECT_TRUE(is_network("/home/anna/Library/CloudStorage/Dropbox"));
    // Needs a machine whose /tmp is not a network mount.
    EXPECT_FALSE(is_network("/tmp"));
    EXPECT_FALSE(is_network("/does/not/exist"));
    EXPECT_TRUE(fs_type_of("/tmp").has_value());
}

}  // namespace
}  // namespace zelvo::store
