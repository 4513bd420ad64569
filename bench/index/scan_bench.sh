#!/usr/bin/env bash
# Times `zelvo scan` against `fdfind -u .` (lists names, no stat) and updatedb.plocate building a
# private database over the same tree, in alternating runs; prints medians and ratios.
#   bench/index/scan_bench.sh [CORPUS_DIR] [RUNS]
# The corpus comes from make_corpus.py (--files 1000000 --seed 1), made here when missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
corpus=${1:-/work/corpus-1m}
runs=${2:-5}
zelvo=${ZELVO:-$here/build/src/app/zelvo}
if [ ! -d "$corpus" ]; then
  python3 "$here/../shared/bench/make_corpus.py" --files 1000000 --seed 1 "$corpus"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A private config so the user's settings do not change what is scanned.
export XDG_CONFIG_HOME=$tmp/cfg XDG_CACHE_HOME=$tmp/cache

time_it() {  # prints wall seconds and max RSS (kB) of one run
  /usr/bin/time -f '%e %M' -o "$tmp/t" "$@" >/dev/null 2>&1
  cat "$tmp/t"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

: >"$tmp/z"; : >"$tmp/f"; : >"$tmp/u"
for _ in $(seq "$runs"); do
  time_it "$zelvo" scan "$corpus" >>"$tmp/z"
  time_it fdfind -u . "$corpus" >>"$tmp/f"
  time_it updatedb.plocate --output "$tmp/db" --database-root "$corpus" \
    --prunepaths '' --prunenames '' --prunefs '' >>"$tmp/u"
done
z=$(cut -d' ' -f1 "$tmp/z" | median); f=$(cut -d' ' -f1 "$tmp/f" | median); u=$(cut -d' ' -f1 "$tmp/u" | median)
zm=$(cut -d' ' -f2 "$tmp/z" | median)
echo "corpus: $corpus ($("$zelvo" scan "$corpus" | tail -1))"
printf 'zelvo scan        %6.2f s  (peak RSS %d MB)\n' "$z" $((zm / 1024))
printf 'fdfind -u .       %6.2f s\n' "$f"
printf 'updatedb.plocate  %6.2f s\n' "$u"
awk -v z="$z" -v f="$f" -v u="$u" 'BEGIN { printf "ratio zelvo/updatedb %.2f (target <= 0.75), zelvo/fdfind %.2f (target <= 1.3)\n", z/u, z/f }'
