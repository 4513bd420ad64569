// Volumes and network roots on Linux: mount points and file-system types from
// /proc/self/mountinfo, the type names mapped onto the product's list of network types.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::store {

struct Mount {
    std::string point;  // unescaped mount point
    std::string type;   // as the kernel names it: "ext4", "nfs4", "fuse.sshfs", ...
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

struct VolumeParent;  // store/store.h
// "/Volumes" (as is), and the mount points under "/media/$USER" and "/run/media/$USER".
std::vector<VolumeParent> default_volume_parents();

}  // namespace zelvo::store
