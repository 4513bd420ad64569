#!/bin/bash
# Paired whole-process timing of `zelvo search` against `plocate -i` on the same tree: listing
# ("logo", "rechnung 2019") and counting (`zelvo search -c logo` against `plocate -c -i logo`).
#   plocate_paired.sh ZELVO TREE [RUNS]
# Uses a private XDG home under /tmp: indexes TREE with `zelvo index`, builds a plocate database
# with nothing pruned, then alternates the two commands and prints the medians.
set -euo pipefail
Z=$1; TREE=$2; N=${3:-9}
W=${ZELVO_PAIRED_DIR:-/tmp/zelvo-paired}
mkdir -p "$W/home"
export XDG_CONFIG_HOME=$W/config XDG_CACHE_HOME=$W/cache HOME=$W/home
[ -f "$W/cache/zelvo/index/.done" ] || { "$Z" index "$TREE"; touch "$W/cache/zelvo/index/.done"; }
[ -f "$W/plocate.db" ] || updatedb.plocate -U "$TREE" -o "$W/plocate.db" --prunepaths '' --prunenames '' --prunefs '' -l 0
med() { printf "%s\n" "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
for q in "logo" "rechnung 2019" "-c logo"; do
  zs=(); ps=()
  for i in $(seq "$N"); do
    t0=$(date +%s%N); "$Z" search $q >/dev/null 2>&1 || true; t1=$(date +%s%N)
    plocate -d "$W/plocate.db" -i $q >/dev/null || true; t2=$(date +%s%N)
    zs+=($(( (t1 - t0) / 1000000 ))); ps+=($(( (t2 - t1) / 1000000 )))
  done
  echo "'$q': zelvo search $(med "${zs[@]}") ms, plocate -i $(med "${ps[@]}") ms (median of $N)"
done
