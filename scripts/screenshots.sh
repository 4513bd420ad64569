#!/usr/bin/env bash
# Screenshots of the page at 1180×760 in headless Chromium against `zelvo --serve` over a
# generated folder tree (own HOME and XDG folders): grid (dark, light), list, preview with an
# image and with a text file, large view, settings, empty and loading states, German and English.
#   scripts/screenshots.sh [OUTDIR]        (default: screenshots/tmp; ZELVO_BIN picks the binary)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-screenshots/tmp}")
if [ ! -d tests/e2e/node_modules/playwright-core ]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
fi
cd tests/e2e && exec node screenshots.mjs "$out"
