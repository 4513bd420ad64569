#!/bin/bash
# Start-up and bridge figures of the two faces over a large cached index:
#   - start to the first search answered with hits out of the cache (browser face: an HTTP search;
#     window: the page's own first hits painted),
#   - command round trip through each bridge (HTTP POST; the window's script message handler).
#   bench/app/shell_bench.sh ZELVO_BINARY CORPUS_DIR [RUNS]
# The corpus is indexed once into a private cache (zelvo index); every run then starts from it.
set -u
zelvo=$(readlink -f "$1")
corpus=$(readlink -f "$2")
runs=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/cfg XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
mkdir -p "$HOME"
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

. "$here/corpus_root.sh"
corpus_only "$zelvo" "$corpus" "$work" || exit 1
echo "corpus: $corpus, $count entries in the cache"

echo "== browser face"
for i in $(seq "$runs"); do
  rm -f "$work/url" "$work/client"
  # The client starts first (an interpreter takes 0.1-0.5 s to start here): it waits for the
  # URL, searches until hits come back and prints that moment.
  python3 - "$work/url" >"$work/client" <<'PY' &
import http.client, json, os, sys, time, urllib.parse
print("up", flush=True)
while not (os.path.exists(sys.argv[1]) and open(sys.argv[1]).read().endswith("\n")): time.sleep(0.001)
u = urllib.parse.urlparse(open(sys.argv[1]).readline().strip()); tok = urllib.parse.parse_qs(u.query)["token"][0]
c = http.client.HTTPConnection(u.hostname, u.port)
h = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
def post(cmd, args):
    c.request("POST", "/api/" + cmd, json.dumps(args), h); r = c.getresponse(); return json.loads(r.read())
while post("search", {"req": {"query": "", "limit": 600}})["total"] == 0: time.sleep(0.002)
print(time.time_ns(), flush=True)
PY
  client=$!
  until grep -q up "$work/client" 2>/dev/null; do sleep 0.002; done
  t0=$(date +%s%N)
  "$zelvo" --serve >"$work/url" 2>"$work/serve.err" &
  pid=$!
  wait $client
  url=$(head -1 "$work/url")
  echo "run $i: start to first search with hits: $(( ($(tail -1 "$work/client") - t0) / 1000000 )) ms"
  if [ "$i" = "$runs" ]; then
    python3 - "$url" <<'PY'
import http.client, json, sys, time, urllib.parse
u = urllib.parse.urlparse(sys.argv[1]); tok = urllib.parse.parse_qs(u.query)["token"][0]
c = http.client.HTTPConnection(u.hostname, u.port)
h = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
c.connect(); import socket; c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def post(cmd, args):
    c.request("POST", "/api/" + cmd, json.dumps(args), h); r = c.getresponse(); return r.read()
for cmd, args, n in [("home_dir", {}, 2000), ("status", {}, 500), ("search", {"req": {"query": "logo", "limit": 600}}, 30)]:
    post(cmd, args); t = time.perf_counter()
    for _ in range(n): post(cmd, args)
    print(f"round trip {cmd}: {(time.perf_counter() - t) / n * 1e6:.0f} us (mean of {n}, keep-alive)")
PY
  fi
  kill -TERM $pid; wait $pid 2>/dev/null
  rm -f "$work/url"
done

echo "== window (Xvfb + openbox)"
cat >"$work/bench.js" <<'JS'
(async () => {
  const post = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.zelvo.postMessage({ cmd, args }));
  // Ready when the page's own first search shows hits, painted.
  while (!document.querySelector('.area .row, .area .card')) await new Promise(r => setTimeout(r, 2));
  await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
  console.log('BENCH ready');
  const n = 2000; let t = performance.now();
  for (let i = 0; i < n; i++) await post('home_dir', {});
  const a = (performance.now() - t) / n * 1000;
  t = performance.now();
  for (let i = 0; i < 500; i++) await post('status', {});
  const b = (performance.now() - t) / 500 * 1000;
  t = performance.now();
  for (let i = 0; i < 30; i++) await post('search', { req: { query: 'logo', limit: 600 } });
  const c = (performance.now() - t) / 30 * 1000;
  console.log(`BENCH round trip home_dir: ${a.toFixed(0)} us, status: ${b.toFixed(0)} us, search: ${c.toFixed(0)} us`);
})();
JS
cat >"$work/window.sh" <<SH
#!/bin/bash
for i in \$(seq $runs); do
  t0=\$(date +%s%N)
  ZELVO_TEST_SCRIPT=$work/bench.js "$zelvo" >"$work/win.out" 2>"$work/win.err" &
  pid=\$!
  # The page's console goes to the web process's standard error.
  until grep -qa "BENCH ready" "$work/win.err" "$work/win.out" 2>/dev/null; do sleep 0.002; done
  echo "run \$i: start to the page's first hits painted: \$(( (\$(date +%s%N) - t0) / 1000000 )) ms"
  if [ \$i = $runs ]; then
    until grep -qa "BENCH round" "$work/win.err" "$work/win.out"; do sleep 0.05; done
    cat "$work/win.err" "$work/win.out" | grep -ao "BENCH round.*" | sed 's/^BENCH //'
  fi
  kill -TERM \$pid; wait \$pid 2>/dev/null
done
SH
chmod +x "$work/window.sh"
"$repo/scripts/xvfb-run-test.sh" "$work/window.sh"
