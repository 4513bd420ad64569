#!/bin/bash
# The browser face under attack: the load mix of load_bench.sh (searches from 8 client processes
# while the root is rescanned) alone and then beside an attack mix (10 slow clients, 100 event
# streams, 4 header floods, 2 deep-nesting bodies); p50/p99 of the normal searches, their
# failures, and the server's RSS idle and at its peak.
#   bench/app/attack_bench.sh [ZELVO_BINARY] [CORPUS_DIR] [-- attack_client.py options]
here=$(cd "$(dirname "$0")" && pwd)
LOAD_CLIENT=$here/attack_client.py exec "$here/load_bench.sh" "$@"
