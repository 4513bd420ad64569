#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, every target)
# Seeds come from fuzz/seeds/NAME; what the fuzzer learns stays in fuzz/corpus-NAME (not in git);
# a crash leaves its input as fuzz/crash-* and stops the script with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_FUZZ=ON >/dev/null
ninja -C build-fuzz $(ninja -C build-fuzz -t targets all | grep -o '^fuzz/fuzz_[a-z_]*' | sort -u) >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for b in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$b" | sed 's/^fuzz_//')"); done
fi
status=0
for t in "${targets[@]}"; do
  corpus=fuzz/corpus-$t
  mkdir -p "$corpus"
  [ -d "fuzz/seeds/$t" ] && cp -n fuzz/seeds/"$t"/* "$corpus"/ 2>/dev/null || true
  log=$(mktemp)
  if build-fuzz/fuzz/fuzz_"$t" "$corpus" -max_total_time="$secs" -artifact_prefix=fuzz/crash-"$t"- \
       -print_final_stats=1 >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $t: $runs executions in ${secs} s, no findings"
  else
    echo "fuzz $t: FINDING"; tail -40 "$log"; status=1
  fi
  rm -f "$log"
done
exit $status
