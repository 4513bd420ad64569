// Volumes and network roots on Linux: mount points and file-system types from
// /proc/self/mountinfo, the type names mapped onto the product's list of network types.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::util {
class HangGuard;
}

namespace zelvo::store {

struct Mount {
    std::string point;   // unescaped mount point
    std::string type;    // as the kernel names it: "ext4", "nfs4", "fuse.sshfs", ...
    std::string source;  // what is mounted: "/dev/sda1", "server:/x", "anna@nas:" (unescaped)
};

// The mount table of this process, in mountinfo order (later entries hide earlier ones).
std::vector<Mount> read_mounts();
// Parses mountinfo text (octal escapes such as "\040" in mount points are decoded).
std::vector<Mount> parse_mountinfo(std::string_view text);

// Linux type → network type name: nfs, nfs4 → "nfs"; cifs, smb3 → "cifs"; davfs → "webdav";
// fuse.curlftpfs → "ftp"; other FUSE ("fuse", "fuse.*") → "macfuse"; anything else unchanged.
std::string map_fs_type(std::string_view linux_type);
// Mapped type of the mount holding path (links resolved); nothing when it cannot be found.
std::optional<std::string> fs_type_of(const std::string& path);
// Whether a mapped type is one of nfs, ftp, cifs, smbfs, afpfs, webdav, macfuse, osxfuse.
bool is_network_type(std::string_view mapped);

// Whether a mount is a remote file system that may hang or go away: a network type (above) that
// is not one of the system's own FUSE mounts (the document portal, lxcfs, a snap's squashfs
// helper). The gvfs folder itself counts: every share below it is remote.
bool is_network_mount(const Mount& m);
// The mount holding path, found by its text alone (nothing on the file system is asked, so a
// silent share cannot block it): the longest mount point that path equals or lies under, the
// later of equal ones. nullptr when none does.
const Mount* holder_of(const std::vector<Mount>& mounts, std::string_view path);
// Whether path lies under a network mount (by text, as holder_of) or in a cloud-storage folder.
bool is_network_in(const std::vector<Mount>& mounts, std::string_view path);
// The network file systems a user would call places: each share folder in gvfs's FUSE folder
// (gvfs_dir's entries, as listed by the caller) and every other network mount, except those
// below skip (system folders such as /proc) and gvfs's folder itself. Sorted.
std::vector<std::string> network_places(const std::vector<Mount>& mounts, const std::string& gvfs_dir,
                                        const std::vector<std::string>& gvfs_entries);
// A key of a gvfs share folder's name ("smb-share:server=nas,share=My%20Share" → share: "My Share"),
// percent-escapes decoded; empty when the name has no such key or is no gvfs name.
std::string gvfs_key(std::string_view name, std::string_view key);
// Its host: the key server (smb) or host (sftp, dav, …); empty when it names none.
std::string gvfs_host(std::string_view name);
// "$XDG_RUNTIME_DIR/gvfs", or "/run/user/UID/gvfs" without the variable.
std::string gvfs_dir();
// The share folders in gvfs's FUSE folder (their names: "smb-share:server=nas,share=fotos"),
// listed through io within deadline; nothing when gvfs is not mounted or does not answer.
std::vector<std::string> gvfs_entries(const std::vector<Mount>& mounts, util::HangGuard& io,
                                      std::chrono::milliseconds deadline);

struct VolumeParent;  // store/store.h
// "/Volumes" (as is), and the mount points under "/media/$USER" and "/run/media/$USER".
std::vector<VolumeParent> default_volume_parents();

}  // namespace zelvo::store
