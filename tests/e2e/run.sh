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
exec node --test --test-concurrency=1 "$@"
