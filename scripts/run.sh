#!/usr/bin/env bash
# Sets everything up (see setup.sh) and starts Zelvo with the given arguments. Without a display
# Zelvo serves its page for a browser and prints the address.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh >&2
exec build/src/app/zelvo "$@"
