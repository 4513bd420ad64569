#!/usr/bin/env bash
# Figures of network places on the lab's 48k tree (45,000 files from make_corpus.py, seed 1):
# scan times over gvfs and sshfs, sweep cost, change-to-hit time, time to offline after a silent
# drop, local thumbnail latency during it. Not part of CI (the gvfs scans alone take minutes).
#   tests/network/figures.sh ZELVO_BINARY [ROUNDS]
# MAKE_CORPUS points at the corpus generator (default: ../shared/bench/make_corpus.py beside the
# repository, then /work/shared/bench/make_corpus.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 ZELVO_BINARY [ROUNDS]" >&2; exit 2; }
zelvo=$(realpath "$1")
corpus=${MAKE_CORPUS:-}
for c in "$here/../../../shared/bench/make_corpus.py" /work/shared/bench/make_corpus.py; do
  [ -n "$corpus" ] || { [ -f "$c" ] && corpus=$c; }
done
[ -n "$corpus" ] || { echo "figures: make_corpus.py not found (set MAKE_CORPUS)" >&2; exit 1; }

lab=$(mktemp -d /tmp/zelvo-netfig-XXXXXX)
rmdir "$lab"
export LAB_CORPUS=$corpus
exec "$here/lab.sh" with "$lab" 45000 python3 "$here/figures.py" "$zelvo" "$lab" "${2:-2}"
