#!/bin/bash
# Keystroke to painted in the window (WebKitGTK on Xvfb + openbox), the same measure as
# tests/e2e/keystroke.bench.mjs takes in Chromium: the page's own search field, a cycle of queries
# with more hits than the first screen typed through the editor, time from the edit to the frame
# after the hit list changed, then until all hits are listed; and the web process's processor time per keystroke
# (from /proc, stable on a busy machine), then the frame times scrolling through all hits, and
# over a bare page the same way (the floor).
#   bench/app/window_keystroke.sh ZELVO_BINARY [ROUNDS] [HITS]
set -u
zelvo=$(readlink -f "$1")
rounds=${2:-5}
hits=${3:-600}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/cfg XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
mkdir -p "$HOME/Serie"
# The same folder as the Chromium benchmark: small real pictures named serie-NNNN.png.
convert -size 64x48 gradient:orange-green "$work/one.png"
for i in $(seq 0 $((hits + 199))); do cp "$work/one.png" "$HOME/Serie/serie-$(printf %04d "$i").png"; done

cat >"$work/bench.js" <<JS
(async () => {
  const hits = $hits, rounds = $rounds;
  // The page asks for 600 hits at most; a larger figure is asked by rewriting the request for the rest.
  const bridge = window.webkit.messageHandlers.zelvo;
  const post = bridge.postMessage.bind(bridge);
  let answers = 0;
  bridge.postMessage = (m) => {
    if (!m || m.cmd !== 'search') return post(m);
    if (m.args.req.limit === 600) m.args = { req: { ...m.args.req, limit: hits } };
    return post(m).finally(() => { answers++; });
  };
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const input = () => document.querySelector('.q');
  while (!input() || !document.querySelector('.area .card, .area .row, .area .empty')) await new Promise((r) => setTimeout(r, 20));
  for (let i = 0; i < 100 && JSON.parse(await post({ cmd: 'search', args: { req: { query: 'serie', limit: 1 } } })).total < hits; i++)
    await new Promise((r) => setTimeout(r, 100));
  const setsize = () => Number(document.querySelector('[role=option]')?.getAttribute('aria-setsize'));
  const cycle = ['s', 'se', 'ser', 'seri', 'serie', 'serie-', 'serie-0', 'serie-', 'serie', 'seri', 'ser', 'se'];
  console.log('BENCH start');
  await new Promise((r) => setTimeout(r, 500));
  const painted = [], all = [];
  for (let r = 0; r < rounds; r++) for (const q of cycle) {
    const area = document.querySelector('.area');
    const changed = new Promise((res) => {
      const mo = new MutationObserver(() => { mo.disconnect(); res(); });
      mo.observe(area, { childList: true, subtree: true });
      setTimeout(() => { mo.disconnect(); res(); }, 5000);
    });
    const before = answers;
    const t0 = performance.now();
    // Through the editor, as a key press goes (setting the field's value while it has the focus
    // costs WebKitGTK a 150-250 ms frame of its own at load ~9 here, which typing never pays).
    input().select();
    document.execCommand('insertText', false, q);
    await changed;
    await frame();
    const t1 = performance.now();
    // Then until the answer with the rest came (every query of the cycle has more hits than the
    // first screen) and the list holds every hit.
    while ((answers < before + 2 || setsize() !== hits) && performance.now() - t0 < 5000) await frame();
    await new Promise((r) => setTimeout(r, 150));
    painted.push(t1 - t0);
    // A query with fewer matches than asked for (serie-0 has 1,000) waited out the time limit.
    if (setsize() === hits) all.push(performance.now() - t0 - 150);
  }
  console.log('BENCH keys ' + painted.length);
  const stat = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const q = (f) => s[Math.min(s.length - 1, Math.floor(f * s.length))];
    return 'median ' + q(0.5).toFixed(1) + ' ms, p90 ' + q(0.9).toFixed(1) + ' ms, max ' + s.at(-1).toFixed(1) + ' ms';
  };
$(cat "$repo/tests/e2e/scroll_frames.js")
  const scroll = async (area) => {
    const times = await scrollFrames(area, true);
    return times.length + ' frames, ' + stat(times) + ', ' + times.filter((f) => f > 16.7).length + ' over 16.7 ms, ' +
      times.filter((f) => f > 25).length + ' over 25 ms (a refresh missed)';
  };
  const frames = await scroll(document.querySelector('.area'));
  console.log('BENCH keystroke → painted: ' + stat(painted));
  console.log('BENCH keystroke → all ' + hits + ' hits listed: ' + stat(all));
  console.log('BENCH scrolling through all ' + hits + ' hits: ' + frames);
  // The floor of this engine and machine: the same scroll over a page with nothing to build
  // (styled through the CSSOM: the page's content policy refuses style attributes).
  const bare = document.createElement('div');
  Object.assign(bare.style, { position: 'fixed', top: '0', left: '0', width: '100vw', height: '100vh', overflow: 'auto' });
  for (let i = 0; i < 500; i++) {
    const band = document.createElement('div');
    Object.assign(band.style, { height: '200px', background: i % 2 ? '#442' : '#224' });
    bare.append(band);
  }
  document.body.replaceChildren(bare);
  await frame();
  console.log('BENCH a bare page (500 plain bands, no script) scrolled the same way: ' + await scroll(bare));
  console.log('BENCH done');
})();
JS
cat >"$work/window.sh" <<SH
#!/bin/bash
ZELVO_TEST_SCRIPT=$work/bench.js "$zelvo" >"$work/win.out" 2>"$work/win.err" &
pid=\$!
seen() { grep -qa "BENCH \$1" "$work/win.err" "$work/win.out" 2>/dev/null; }
cpu() { awk '{ print \$14 + \$15 }' /proc/\$1/stat; }
until seen start; do sleep 0.05; done
web=\$(pgrep -P \$pid WebKitWebProces | head -1)
c0=\$(cpu \$web)
until seen keys; do sleep 0.05; done
c1=\$(cpu \$web)
n=\$(cat "$work/win.err" "$work/win.out" | grep -ao "BENCH keys [0-9]*" | grep -o "[0-9]*\$")
until seen done; do sleep 0.05; done
cat "$work/win.err" "$work/win.out" | grep -ao "BENCH [a-z].*" | grep -v "BENCH \(start\|keys [0-9]\|done\)" | sed 's/^BENCH /  /'
echo "  web process processor time per keystroke (whole cycle): \$(( (c1 - c0) * 1000 / \$(getconf CLK_TCK) / n )) ms"
kill -TERM \$pid; wait \$pid 2>/dev/null
SH
chmod +x "$work/window.sh"
echo "window, $hits hits, $rounds rounds of 12 keystrokes (load average $(cut -d' ' -f1-3 /proc/loadavg))"
"$repo/scripts/xvfb-run-test.sh" "$work/window.sh"
