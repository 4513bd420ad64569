#!/usr/bin/env bash
# Sets everything up and runs every test: the Release build's tests, the same tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and with ThreadSanitizer, the browser and
# window tests, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --no-build
jobs=$(nproc)

# Every build goes through ccache (CMake reads the launcher from the environment at configure).
# Paths are taken relative to the clone and the build folder is left out of the hash, so a fresh
# clone on the same machine reuses what earlier clones compiled: only changed sources are
# compiled again. (Debug information may then name the earlier clone's build folder.)
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
fi

echo "== Release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== Layers and clang-tidy on the changed sources"
scripts/check-layers.py
scripts/tidy-changed.sh build

echo "== Lock rules (clang -Wthread-safety on the store, search and app sources)"
scripts/thread-safety.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVO_SANITIZE=address,undefined -DZELVO_BENCH=OFF >/dev/null
ninja -C build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -LE nosan

echo "== ThreadSanitizer build and tests"
# The index, store and search tests built with ThreadSanitizer, the stress test of searches
# racing scans, cache loads, change batches and scope scans among them. The whole suite under
# the sanitizer (scripts/tsan.sh without --core) takes far longer than CI allows.
scripts/tsan.sh --core

if [ -x tests/e2e/run.sh ]; then
  echo "== Browser and window tests"
  tests/e2e/run.sh
fi

echo "== Desktop sessions"
# GNOME Shell headless on Wayland and on X11 with the window's toggle table, and the toggle through
# KDE's shortcut portal (about two minutes).
tests/desktop/run.sh build/src/app/zelvo

echo "== Fuzzing (short)"
# Every libFuzzer target for 10 s (clang, ASan+UBSan; only the fuzz targets and what they link
# are built, about 7 minutes of compiling on two cores without ccache). Their seeds already ran
# through the same entry points in the builds above (ctest cases fuzz_seeds_*). The long run is
# fuzz/run.sh with its defaults: 600 s or 10 million executions per target.
fuzz/run.sh 10
