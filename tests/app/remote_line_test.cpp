// The pairing line a desktop pastes: what `zelvo share --pair` prints reads back the same, and a
// line cut or altered anywhere is refused before any server is asked.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/remote_places.h"
#include "store/volumes.h"

namespace zelvo::app {
namespace {

const std::string kFp(64, 'a');
const std::string kKey = std::string(32, '0') + std::string(32, 'f');

TEST(RemoteLine, ReadsBackWhatIsPrinted) {
    for (const std::string host : {"192.168.1.10", "fe80::1", "127.0.0.1"}) {
        RemoteLine r{"nas-1.home", host, 7443, kFp, kKey};
        auto back = parse_line(" " + format_line(r) + "\r\n");  // pasted with spaces and a line end
        ASSERT_TRUE(back) << host;
        EXPECT_EQ(back->server, r.server);
        EXPECT_EQ(back->host, host);
        EXPECT_EQ(back->port, 7443);
        EXPECT_EQ(back->fingerprint, kFp);
        EXPECT_EQ(back->key, kKey);
    }
    // The fingerprint is compared as lower-case hex.
    auto upper = parse_line("zelvo-remote:nas@10.0.0.2:1:" + std::string(64, 'A') + ":" + kKey);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->fingerprint, kFp);
}

TEST(RemoteLine, RefusesDamagedLines) {
    const std::string good = "zelvo-remote:nas@10.0.0.2:7443:" + kFp + ":" + kKey;
    ASSERT_TRUE(parse_line(good));
    const std::string cases[] = {
        "",
        "nas@10.0.0.2:7443:" + kFp + ":" + kKey,                     // no prefix
        good.substr(0, good.size() - 1),                             // key cut short
        "zelvo-remote:nas@10.0.0.2:7443:" + kFp.substr(1) + ":" + kKey,  // fingerprint cut short
        "zelvo-remote:nas@10.0.0.2:7443:" + kFp + ":" + kKey + "00",  // key too long
        "zelvo-remote:nas@10.0.0.2:0:" + kFp + ":" + kKey,           // port 0
        "zelvo-remote:nas@10.0.0.2:99999:" + kFp + ":" + kKey,       // port out of range
        "zelvo-remote:nas@10.0.0.2:+80:" + kFp + ":" + kKey,         // signed port
        "zelvo-remote:10.0.0.2:7443:" + kFp + ":" + kKey,            // no server name
        "zelvo-remote:../x@10.0.0.2:7443:" + kFp + ":" + kKey,       // a name that is a path
        "zelvo-remote:nas@:7443:" + kFp + ":" + kKey,                // no address
        "zelvo-remote:nas@a/b:7443:" + kFp + ":" + kKey,             // a path for an address
        "zelvo-remote:nas@10.0.0.2:7443:" + std::string(63, 'a') + "g:" + kKey,  // not hex
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_line(c)) << c;
}

// A desktop is offered the mounts of a server's host for its places: by address or by name
// (with or without its domain), from cifs, NFS, sshfs and gvfs; never a local disk or another host.
TEST(RemoteLine, MountsOfTheServersHostAreOffered) {
    const struct {
        std::string source;
        std::string host;
    } kSources[] = {
        {"//NAS/fotos", "nas"},          {"10.0.0.5:/export", "10.0.0.5"},      {"anna@nas.local:/srv", "nas.local"},
        {"[fe80::1]:/srv", "fe80::1"},   {"smb-share:server=nas,share=x", "nas"}, {"sftp:host=10.0.0.5,user=a", "10.0.0.5"},
        {"/dev/sda1", ""},               {"tmpfs", ""},
    };
    for (const auto& c : kSources) EXPECT_EQ(mount_host(c.source), c.host) << c.source;

    const std::vector<store::Mount> mounts = {
        {"/mnt/fotos", "cifs", "//NAS/fotos"},       {"/mnt/export", "nfs4", "10.0.0.5:/export"},
        {"/mnt/s", "fuse.sshfs", "anna@nas.local:/srv"}, {"/mnt/other", "cifs", "//other/x"},
        {"/data", "ext4", "/dev/nas"},
    };
    const std::vector<std::string> gvfs = {"smb-share:server=nas,share=x", "sftp:host=other"};
    RemoteLine server{"nas", "10.0.0.5", 7443, kFp, kKey};
    std::vector<std::string> want = {store::gvfs_dir() + "/smb-share:server=nas,share=x", "/mnt/export", "/mnt/fotos", "/mnt/s"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(mapping_offers(server, mounts, gvfs), want);
    server.server = "backup";
    EXPECT_EQ(mapping_offers(server, mounts, gvfs), (std::vector<std::string>{"/mnt/export"}));
}

}  // namespace
}  // namespace zelvo::app
