#!/usr/bin/env bash
# ThreadSanitizer build of the tests (build-tsan) and a run of them, the stress test included.
#   scripts/tsan.sh [--core] [CTEST OPTIONS...]     e.g. scripts/tsan.sh -L stress
# --core: only the index, store and search tests (the stress test among them); the whole suite
# takes far longer under the sanitizer (the thumbnail tests alone run for over ten minutes).
# Left out: the exactness tests (under the sanitizer the pass runs on the calling thread, so they
# can show no race and only take minutes), tests labelled "nosan" and the desktop smoke test (they
# drive the whole WebKit program, whose GTK and WebKit threads the sanitizer cannot follow).
# ZELVO_STRESS_SECONDS sets how long the stress test loads the store (default 12 s).
set -euo pipefail
cd "$(dirname "$0")/.."
core=0
if [ "${1:-}" = "--core" ]; then core=1; shift; fi
jobs=$(nproc)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_SANITIZE=thread \
  -DZELVO_BENCH=OFF >/dev/null
if [ "$core" = 1 ]; then
  # Only what those tests need: the program, the modules and the other tests are not built.
  ninja -C build-tsan -j"$jobs" tests/index/all tests/store/all tests/search/all
else
  ninja -C build-tsan -j"$jobs"
fi
# halt_on_error: a report fails the test that caused it. The suppressions file names only
# reports from system libraries that are not ours (see the file).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4 suppressions=$PWD/tests/tsan.supp"
if [ "$core" = 1 ]; then
  for d in index store search; do
    ctest --test-dir "build-tsan/tests/$d" --output-on-failure -j"$jobs" -LE nosan -E '^Exactness\.' "$@"
  done
else
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -LE nosan -E '^(desktop_smoke|Exactness\..*)$' "$@"
fi
