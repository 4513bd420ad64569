#!/bin/bash
# The browser face under load: 2,000 searches from 8 client processes on loopback over the 1M
# corpus while the root is rescanned; throughput, p50/p99 latency, completeness of every answer,
# and the server's RSS before, at the peak and after.
#   bench/app/load_bench.sh [ZELVO_BINARY] [CORPUS_DIR] [-- load_client.py options]
# LOAD_CLIENT names another client with the same arguments (attack_bench.sh sets it).
# Defaults: build/src/app/zelvo and /work/corpus-1m (generated when missing). The corpus is
# indexed into a private cache first; HOME and the XDG folders point into a temporary folder.
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
zelvo=$(readlink -f "${1:-$repo/build/src/app/zelvo}")
corpus=${2:-/work/corpus-1m}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = "--" ] && shift
[ -x "$zelvo" ] || { echo "no zelvo binary at $zelvo" >&2; exit 1; }
if [ ! -d "$corpus" ]; then
  echo "generating the corpus in $corpus"
  python3 "$repo/../shared/bench/make_corpus.py" --files 1000000 --seed 1 "$corpus" >/dev/null || exit 1
fi
corpus=$(readlink -f "$corpus")

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/cfg XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
mkdir -p "$HOME"

. "$here/corpus_root.sh"
corpus_only "$zelvo" "$corpus" "$work" || exit 1
echo "corpus: $corpus, $count entries; server: $zelvo"

"$zelvo" --serve >"$work/url" 2>"$work/serve.err" &
pid=$!
for _ in $(seq 3000); do [ -s "$work/url" ] && break; sleep 0.01; done
url=$(head -1 "$work/url")
[ -n "$url" ] || { echo "the server printed no URL" >&2; cat "$work/serve.err" >&2; exit 1; }

python3 "${LOAD_CLIENT:-$here/load_client.py}" "$url" "$pid" "$@"
rc=$?
kill -0 "$pid" 2>/dev/null || { echo "the server died" >&2; cat "$work/serve.err" >&2; rc=1; }
exit $rc
