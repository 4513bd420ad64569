#!/bin/bash
# GNOME Shell's search provider and KRunner's runner over D-Bus, timed as a client sees them: the
# window runs hidden (as after a search started it) over a large cached index, and a client on the
# session bus types each query letter by letter the way the shell asks: GetInitialResultSet for the
# first letter, GetSubsearchResultSet with the previous answer for each further one, then
# GetResultMetas for the five it shows; KRunner's Match for the whole text. Prints the round trips
# (median, p90, max) per method, over ROUNDS passes through the queries.
#   bench/app/desktop_search_bench.sh ZELVO_BINARY CORPUS_DIR [ROUNDS]
set -u
zelvo=$(readlink -f "$1")
corpus=$(readlink -f "$2")
rounds=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/cfg XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
mkdir -p "$HOME"
. "$here/corpus_root.sh"
corpus_only "$zelvo" "$corpus" "$work" || exit 1
echo "corpus: $count entries"

cat >"$work/client.py" <<'PY'
import os, statistics, subprocess, sys, time
from gi.repository import Gio, GLib
zelvo, rounds = sys.argv[1], int(sys.argv[2])
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
P = ("net.kavrel.zelvo", "/net/kavrel/zelvo/SearchProvider", "org.gnome.Shell.SearchProvider2")
R = ("net.kavrel.zelvo", "/net/kavrel/zelvo/krunner", "org.kde.krunner1")
def call(dest, method, args):
    t = time.perf_counter()
    r = bus.call_sync(dest[0], dest[1], dest[2], method, args, None, Gio.DBusCallFlags.NONE, 60000, None).unpack()[0]
    return r, (time.perf_counter() - t) * 1000
app = subprocess.Popen([zelvo, "--hidden"], stdout=subprocess.DEVNULL, stderr=open(os.environ["WORK"] + "/app.err", "w"))
t0 = time.monotonic()
while True:  # the name, the loaded index and the page's preferences
    try:
        if call(P, "GetInitialResultSet", GLib.Variant("(as)", (["a"],)))[0]:
            break
    except GLib.Error:
        pass
    if time.monotonic() - t0 > 120:
        sys.exit("no answer from the provider")
    time.sleep(0.2)
print("first hits %.1f s after start" % (time.monotonic() - t0))
queries = ["logo", "rechnung 2019", "bericht", "e", "zzqqxx", "*.pdf", "urlaub foto"]
times = {"GetInitialResultSet": [], "GetSubsearchResultSet": [], "GetResultMetas": [], "Match": [], "keystroke": []}
per_query = {q: [] for q in queries}  # the whole text's answer (what the shell shows once typed)
def cpu_ms():  # the app's processor time (user + system), steadier than wall time on a busy machine
    f = open("/proc/%d/stat" % app.pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) * 1000 / os.sysconf("SC_CLK_TCK")
cpu0, calls = cpu_ms(), 0
for _ in range(rounds):
    for q in queries:
        prev = None
        for n in range(1, len(q) + 1):
            terms = q[:n].split()
            if not terms:
                continue
            if prev is None:
                prev, ms = call(P, "GetInitialResultSet", GLib.Variant("(as)", (terms,)))
                times["GetInitialResultSet"].append(ms)
            else:
                prev, ms = call(P, "GetSubsearchResultSet", GLib.Variant("(asas)", (prev, terms)))
                times["GetSubsearchResultSet"].append(ms)
            _, mm = call(P, "GetResultMetas", GLib.Variant("(as)", (prev[:5],)))
            times["GetResultMetas"].append(mm)
            times["keystroke"].append(ms + mm)
            calls += 2
        per_query[q].append(ms)
        _, ms = call(R, "Match", GLib.Variant("(s)", (q,)))
        times["Match"].append(ms)
        calls += 1
cpu = cpu_ms() - cpu0
def stat(xs):
    s = sorted(xs)
    return "median %.2f ms, p90 %.2f ms, max %.2f ms (%d calls)" % (statistics.median(s), s[int(0.9 * (len(s) - 1))], s[-1], len(s))
for k, v in times.items():
    print("%-22s %s" % (k, stat(v)))
print("last keystroke of each query (results only): " + ", ".join("%s %.1f" % (q, statistics.median(v)) for q, v in per_query.items()) + " ms (medians)")
print("app processor time: %.2f ms per call (%d calls, %.0f ms)" % (cpu / calls, calls, cpu))
app.terminate()
app.wait(30)
PY
# Other tests' network shares would become places too: without them (scripts/without-network-mounts.sh).
WORK=$work "$repo/scripts/without-network-mounts.sh" "$repo/scripts/xvfb-run-test.sh" /usr/bin/python3 "$work/client.py" "$zelvo" "$rounds" 2>/dev/null
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
