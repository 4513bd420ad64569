#!/bin/bash
# Runs a command in a mount namespace of its own without the machine's network and FUSE mounts
# (other tests' shares, which Zelvo would take in as automatic places), or as it is where a mount
# namespace cannot be made. The machine's own mounts are untouched.
#   scripts/without-network-mounts.sh COMMAND [ARGS...]
if [ -z "${ZELVO_PRIVATE_MOUNTS:-}" ] && unshare --mount --propagation private true 2>/dev/null; then
  ZELVO_PRIVATE_MOUNTS=1 exec unshare --mount --propagation private "$0" "$@"
fi
if [ -n "${ZELVO_PRIVATE_MOUNTS:-}" ]; then
  awk '$3 ~ /^(nfs|nfs4|cifs|smb3|fuse\.|fuse$|davfs|curlftpfs)/ { print $2 }' /proc/self/mounts | sort -r |
    while read -r m; do umount -l "$(printf '%b' "$m")" 2>/dev/null; done
fi
exec "$@"
