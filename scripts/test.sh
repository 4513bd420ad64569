#!/usr/bin/env bash
# Sets everything up and runs every test: the Release build's tests, the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and with ThreadSanitizer, the browser and
# window tests, the network-share cases, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's wall time and the processor time (user + system) of the processes it waited for,
# printed at the end, also when a stage fails.
stage_names=() stage_wall=() stage_cpu=()
tick=$(getconf CLK_TCK)
cpu_now() {  # user + system seconds of this shell's finished children so far
  awk -v hz="$tick" '{ print ($16 + $17) / hz }' /proc/$$/stat
}
stage() {
  local now cpu
  now=$(date +%s.%N) cpu=$(cpu_now)
  if [ ${#stage_names[@]} -gt 0 ]; then
    stage_wall+=("$(awk -v a="$stage_start" -v b="$now" 'BEGIN { print b - a }')")
    stage_cpu+=("$(awk -v a="$stage_cpu_start" -v b="$cpu" 'BEGIN { print b - a }')")
  fi
  [ $# -eq 0 ] && return 0
  stage_names+=("$1") stage_start=$now stage_cpu_start=$cpu
  echo "== $1"
}
report_stages() {
  local status=$?
  set +e
  stage
  echo "== Stage times (wall s, processor s; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
  for i in "${!stage_wall[@]}"; do
    printf '%7.0f %7.0f  %s\n' "${stage_wall[$i]}" "${stage_cpu[$i]}" "${stage_names[$i]}"
  done
  awk -v w="${stage_wall[*]}" -v c="${stage_cpu[*]}" 'BEGIN { n = split(w, a, " "); split(c, b, " ");
    for (i = 1; i <= n; i++) { x += a[i]; y += b[i] } printf "%7.0f %7.0f  total\n", x, y }'
  exit $status
}
trap report_stages EXIT

stage "Set-up"
scripts/setup.sh --test --no-build
jobs=$(nproc)

# Every build goes through ccache (CMake reads the launcher from the environment at configure).
# Paths are taken relative to the clone and the build folder is left out of the hash, so a fresh
# clone on the same machine reuses what earlier clones compiled: only changed sources are
# compiled again. (Debug information may then name the earlier clone's build folder.)
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

stage "Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TESTS=ON -DZELVO_BENCH=ON >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

stage "Layers and clang-tidy on the changed sources"
scripts/check-layers.py
scripts/tidy-changed.sh build

stage "Lock rules (clang -Wthread-safety on the store, search and app sources)"
scripts/thread-safety.sh build

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVO_SANITIZE=address,undefined -DZELVO_BENCH=OFF >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE nosan

stage "ThreadSanitizer build and tests"
# The index, store and search tests built with ThreadSanitizer, the stress test of searches
# racing scans, cache loads, change batches and scope scans among them. The whole suite under
# the sanitizer (scripts/tsan.sh without --core) takes far longer than CI allows.
scripts/tsan.sh --core

stage "Browser and window tests"
tests/e2e/run.sh

stage "Network shares (real smbd, gvfs over FUSE, sshfs; outages on a private loopback)"
# The table of outage cases in tests/network/cases.py against a lab of its own (a network
# namespace, so its ports and DROP rules touch nothing else); a few minutes.
tests/network/run.sh build/src/app/zelvo

stage "Desktop sessions"
# GNOME Shell headless on Wayland and on X11 with the window's toggle table, and the toggle through
# KDE's shortcut portal (about two minutes).
tests/desktop/run.sh build/src/app/zelvo

stage "Fuzzing (short)"
# Every libFuzzer target for 10 s (clang, ASan+UBSan; only the fuzz targets and what they link
# are built, about 7 minutes of compiling on two cores without ccache). Their seeds already ran
# through the same entry points in the builds above (ctest cases fuzz_seeds_*). The long run is
# fuzz/run.sh with its defaults: 600 s or 10 million executions per target.
fuzz/run.sh 10
