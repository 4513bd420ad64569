#!/usr/bin/env bash
# Network places against a real lab: brings tests/network/lab.sh up in a temporary folder, runs
# the table of cases in cases.py against the given binary, and takes the lab down again, also
# on failure or Ctrl+C.
#   tests/network/run.sh ZELVO_BINARY [CASE…]        (cases.py --list names them)
# NETLAB_FILES sets the share's size (default 3000 entries: enough for a gvfs scan to be cut
# in the middle, small enough for a few minutes in all).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 ZELVO_BINARY [CASE…]" >&2; exit 2; }
zelvo=$(realpath "$1")
shift
[ -x "$zelvo" ] || { echo "network tests: $zelvo is not an executable" >&2; exit 2; }
if [ "$(id -u)" != 0 ]; then
  echo "network tests: need root (a test user, mounts, a network namespace, iptables)" >&2
  exit 1
fi

lab=$(mktemp -d /tmp/zelvo-netlab-XXXXXX)
rmdir "$lab"
exec "$here/lab.sh" with "$lab" "${NETLAB_FILES:-3000}" python3 "$here/cases.py" "$zelvo" "$lab" "$@"
