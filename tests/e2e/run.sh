#!/usr/bin/env bash
# Browser tests of the page (and the window smoke test) against the built zelvo binary.
#   tests/e2e/run.sh [FILE.test.mjs…]     (ZELVO_BIN overrides the binary, CHROMIUM the browser)
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
shopt -s nullglob
if [ $# -eq 0 ]; then set -- *.test.mjs; fi
# One file at a time: each starts its own zelvo and Chromium. Node 18 (Debian 12's) has no
# --test-concurrency, so there each file gets a runner of its own.
if node --test-concurrency=1 -e 0 2>/dev/null; then
  exec node --test --test-concurrency=1 "$@"
fi
status=0
for f; do node --test "$f" || status=1; done
exit $status
