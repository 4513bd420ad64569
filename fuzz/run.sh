#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (the first Debian 12 clang that reads libstdc++ 12's
# <expected>) and runs them one after the other.
#   fuzz/run.sh [SECONDS [RUNS]] [TARGET...]
# Each target runs until SECONDS (default 600) or RUNS executions (default 10000000), whichever
# comes first; every target when none is named. Prints one line per target:
#   fuzz NAME: X executions in Y s, no findings
# or the finding with the end of the fuzzer's log. Seeds come from fuzz/seeds/NAME; what the
# fuzzer learns stays in fuzz/corpus-NAME (not in git); a finding leaves its input as
# fuzz/crash-NAME-* (or leak-/timeout-/oom-) and makes the script exit non-zero after the rest ran.
# The fuzzers run at the lowest priority: the machine is shared with builds.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=600
runs=10000000
numbers=0
targets=()
for a in "$@"; do
  if [[ $a =~ ^[0-9]+$ ]]; then
    case $numbers in
      0) secs=$a ;;
      1) runs=$a ;;
      *) echo "fuzz/run.sh: too many numbers: $a" >&2; exit 2 ;;
    esac
    numbers=$((numbers + 1))
  else
    targets+=("$a")
  fi
done

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_FUZZ=ON >/dev/null
all=$(ninja -C build-fuzz -t targets all | grep -o '^fuzz/fuzz_[a-z_]*' | sort -u)
# Quiet when it builds; the compiler's or linker's words when it does not.
if ! nice -n 19 ninja -C build-fuzz $all >build-fuzz/build.log 2>&1; then
  grep -E 'FAILED|error' build-fuzz/build.log | head -20 >&2
  echo "fuzz: the build failed (build-fuzz/build.log)" >&2
  exit 1
fi
if [ ${#targets[@]} -eq 0 ]; then
  for b in $all; do targets+=("${b#fuzz/fuzz_}"); done
fi

status=0
for t in "${targets[@]}"; do
  bin=build-fuzz/fuzz/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz $t: no such target (built: $(echo $all | sed 's|fuzz/fuzz_||g'))"; status=1; continue
  fi
  corpus=fuzz/corpus-$t
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$t" ]; then cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true; fi
  log=$(mktemp)
  start=$(date +%s.%N)
  if nice -n 19 "$bin" "$corpus" -max_total_time="$secs" -runs="$runs" -timeout=30 \
       -artifact_prefix=fuzz/crash-"$t"- -print_final_stats=1 >"$log" 2>&1; then
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    printf 'fuzz %s: %s executions in %.0f s, no findings\n' "$t" "$n" "$took"
  else
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    artifact=$(grep -o 'Test unit written to [^ ]*' "$log" | sed 's/Test unit written to //' || true)
    printf 'fuzz %s: FINDING after %s executions in %.0f s: %s\n' "$t" "$n" "$took" "${artifact:-no input saved}"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 || true
    tail -40 "$log"
    status=1
  fi
  rm -f "$log"
done
exit $status
