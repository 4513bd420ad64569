#!/bin/bash
# Desktop face smoke test, run under scripts/xvfb-run-test.sh (X server, openbox, session bus):
# the window appears, the page loads and answers a search through the bridge (and rejects a bad
# command with its text), a second `zelvo DIR` reaches the running instance, Alt+Space hides and
# shows the window, closing hides it, SIGTERM quits. Leaves a screenshot in OUT_DIR.
#   desktop_smoke.sh ZELVO_BINARY [OUT_DIR]
set -u
zelvo=$1
out=${2:-$(mktemp -d)}
mkdir -p "$out"
tmp=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; echo "--- stderr" >&2; tail -40 "$tmp/stderr" >&2; echo "--- stdout" >&2; tail -20 "$tmp/stdout" >&2; exit 1; }
cleanup() { [ -n "${pid:-}" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
# Every xdotool call bounded: its waits (search, --sync) have hung for good while the window's
# X windows came and went, which left the whole test to ctest's time limit without a word.
xdo() { timeout 10 xdotool "$@"; }

# Waits up to $2 seconds (default 10) for the command in $1 to succeed.
wait_for() {
  local deadline=$((SECONDS + ${2:-10}))
  while ! eval "$1" >/dev/null 2>&1; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
# The page's console (test lines "SMOKE ...") goes to the web process's output: look in both.
smoke() { cat "$tmp/stdout" "$tmp/stderr" | grep -a "SMOKE $1"; }
mapped() { xwininfo -id "$wid" 2>/dev/null | grep -q "Map State: IsViewable"; }
unmapped() { ! mapped; }

mkdir -p "$tmp/home/Projekte/kit" "$tmp/home/Fotos"
for f in logo.svg logo-dark.svg notes.txt; do echo x >"$tmp/home/Projekte/kit/$f"; done
echo x >"$tmp/home/Fotos/urlaub.jpg"
export HOME=$tmp/home XDG_CONFIG_HOME=$tmp/cfg XDG_CACHE_HOME=$tmp/cache XDG_DATA_HOME=$tmp/data
export ZELVO_TRACE=1
# The page-side half: a search, a refused command, bridge round trips, and the events it sees.
cat >"$tmp/smoke.js" <<'JS'
(async () => {
  const post = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.zelvo.postMessage({ cmd, args }));
  await new Promise(r => setTimeout(r, 300));
  // Where the focus is (the search field, resting after a quiet spell, elsewhere), and what the
  // search field holds after each key. Told as commands that the app's trace names on its
  // standard error as they come (the page's console reaches the web process's buffered output).
  const note = (what) => post('SMOKE ' + what, {}).catch(() => {});
  let where = '';
  setInterval(() => {
    const q = document.querySelector('input.q');
    const now = !q ? '' : document.activeElement === q ? 'focused' : q.closest('.searchbox').classList.contains('resting') ? 'resting' : 'elsewhere';
    if (now !== where) note('caret ' + now);
    where = now;
  }, 200);
  document.addEventListener('input', (e) => { if (e.target.matches('input.q')) note('typed ' + e.target.value); });
  const page = window.__zelvoEvent;
  window.__zelvoEvent = (name, payload) => {
    console.log('SMOKE event ' + name);
    // The folder handed over by a second launch also opens the folder picker once.
    if (name === 'set-scope' && !window.smokePicked) {
      window.smokePicked = true;
      setTimeout(() => post('pick_folder', { title: 'Smoke-Ordner' }).then(
        (r) => console.log('SMOKE picked ' + JSON.stringify(r)), (e) => console.log('SMOKE pick failed ' + e)), 0);
    }
    return page && page(name, payload);
  };
  for (let i = 0; i < 100; i++) {
    const r = await post('search', { req: { query: 'logo' } });
    if (r.total >= 2) { console.log('SMOKE search ' + r.total + ' ' + r.hits.map(h => h.name).sort().join(',')); break; }
    await new Promise(r => setTimeout(r, 100));
  }
  try { await post('add_root', {}); console.log('SMOKE add_root resolved'); }
  catch (e) { console.log('SMOKE rejected ' + (e && e.message !== undefined ? e.message : e)); }
  const n = 500, t0 = performance.now();
  for (let i = 0; i < n; i++) await post('home_dir', {});
  const t1 = performance.now();
  for (let i = 0; i < 50; i++) await post('search', { req: { query: 'logo' } });
  const t2 = performance.now();
  console.log('SMOKE rtt home_dir ' + ((t1 - t0) / n * 1000).toFixed(0) + ' us, search ' + ((t2 - t1) / 50 * 1000).toFixed(0) + ' us');
})();
JS
export ZELVO_TEST_SCRIPT=$tmp/smoke.js

t_start=$(date +%s%N)
"$zelvo" >"$tmp/stdout" 2>"$tmp/stderr" &
pid=$!

# The window's id is kept from the search that found it: while the new window's X windows come
# and go, a second search can fail (BadWindow), and xwininfo without an id waits for a click.
wait_for 'wid=$(xdo search --onlyvisible --name "^Zelvo$" | head -1); [ -n "$wid" ]' 20 || fail "the window did not appear"
geom=$(timeout 5 xwininfo -id "$wid" | grep -E "Width|Height" | tr -s ' ' | tr '\n' ' ')
echo "window $wid: $geom"

wait_for 'grep -q "command search ok" "$tmp/stderr"' 20 || fail "the page made no search through the bridge"
t_first=$(date +%s%N)
echo "start to the page's first search answered: $(((t_first - t_start) / 1000000)) ms"
wait_for 'smoke search' 30 || fail "the test search found nothing"
smoke "search 2 logo-dark.svg,logo.svg" >/dev/null || fail "wrong search answer: $(smoke search)"
wait_for 'smoke rejected' 10 || fail "a bad command was not rejected"
smoke "rejected command \`add_root\`: missing key \`path\`" >/dev/null || fail "wrong rejection text: $(smoke rejected)"
wait_for 'smoke rtt' 60 || fail "no round-trip figures"
smoke rtt | grep -o "SMOKE rtt.*"

# Type into the page: the search field has the focus, every keystroke searches.
xdo windowactivate --sync "$wid" 2>/dev/null
before=$(grep -c "command search ok" "$tmp/stderr")
xdo type --delay 50 "urlaub"
wait_for '[ $(grep -c "command search ok" "$tmp/stderr") -gt $before ]' 10 || fail "typing did not search"

# After a quiet spell the search field rests without its caret (whose repaints were most of an
# idle window's cost); the next key still lands in it, after what was typed before.
noted() { grep -a "command SMOKE $1" "$tmp/stderr"; }
wait_for 'noted "typed urlaub "' 20 || fail "the typed text did not arrive"
rested=$(noted "caret resting" | wc -l)
wait_for '[ $(noted "caret resting" | wc -l) -gt $rested ]' 15 || fail "the search field kept the focus while idle"
focused=$(noted "caret focused" | wc -l)
xdo key x
wait_for 'noted "typed urlaubx "' 15 || fail "the first key after the quiet spell missed the search field: $(noted typed | tail -1)"
wait_for '[ $(noted "caret focused" | wc -l) -gt $focused ]' 15 || fail "the search field did not take the focus back"

# A second launch with a folder hands it to the running instance and ends at once.
timeout 10 "$zelvo" "$HOME/Projekte/kit" >"$tmp/second.out" 2>&1 || fail "second instance failed: $(cat "$tmp/second.out")"
wait_for 'grep -q "event set-scope \[\"$HOME/Projekte/kit\"\]" "$tmp/stderr"' 10 || fail "the folder did not reach the running instance"
wait_for 'smoke "event set-scope"' 10 || fail "the page did not get set-scope"

# The folder picker opens with the page's title; cancelling answers null.
wait_for 'dlg=$(xdo search --onlyvisible --name "^Smoke-Ordner$" | head -1); [ -n "$dlg" ]' 15 || fail "the folder picker did not open"
xdo windowactivate --sync "$dlg" 2>/dev/null
sleep 1
import -window root "$out/picker.png"
xdo key Escape
wait_for 'smoke "picked null"' 10 || fail "cancelling the picker did not answer null: $(smoke pick)"

# Alt+Space hides the focused window and brings it back.
xdo windowactivate --sync "$wid" 2>/dev/null
sleep 0.3
xdo key alt+space
wait_for unmapped 5 || fail "Alt+Space did not hide the window"
xdo key alt+space
wait_for mapped 5 || fail "Alt+Space did not show the window again"
wait_for 'smoke "event focus-search"' 5 || fail "showing did not focus the search"

# `zelvo --toggle` acts on the running instance over the bus and returns at once: the focused
# window hides, the hidden one comes back with the focus.
xdo windowactivate --sync "$wid" 2>/dev/null
sleep 0.3
t0=$(date +%s%N)
timeout 5 "$zelvo" --toggle || fail "zelvo --toggle failed"
t1=$(date +%s%N)
wait_for unmapped 5 || fail "--toggle did not hide the focused window"
echo "zelvo --toggle returned after $(((t1 - t0) / 1000000)) ms"
# With a launcher's startup id, passed on in the call: the executable asks the bus itself, without
# loading the program (which would say "(program)").
ZELVO_TRACE=1 DESKTOP_STARTUP_ID="zelvo-smoke_TIME$(date +%s)" timeout 5 "$zelvo" --toggle 2>"$out/toggle.err" ||
  fail "zelvo --toggle with a startup id failed: $(cat "$out/toggle.err")"
grep -q "remote answered$" "$out/toggle.err" || fail "zelvo --toggle did not ask the bus itself: $(cat "$out/toggle.err")"
wait_for mapped 5 || fail "--toggle did not show the hidden window"
# --hidden with an instance running does nothing.
timeout 5 "$zelvo" --hidden || fail "zelvo --hidden failed"
mapped || fail "--hidden hid the running window"

# The web process dies (as an out-of-memory kill would): the window loads the page again in a new
# one, which answers searches, and the page is told once.
web=$(pgrep -f WebKitWebProcess | while read -r p; do
  [ "$(tr '\0' '\n' </proc/$p/environ 2>/dev/null | grep -c "^ZELVO_TEST_SCRIPT=$tmp/smoke.js$")" = 1 ] && echo "$p"
done | head -1)
[ -n "$web" ] || fail "no web process found"
before=$(smoke "search 2" | wc -l)
kill -9 "$web"
wait_for 'grep -q "Webprozess des Fensters beendet" "$tmp/stderr"' 10 || fail "the web process's end went unnoticed"
wait_for '[ $(smoke "search 2" | wc -l) -gt $before ]' 30 || fail "the reloaded page did not search"
wait_for 'grep -q "event notice" "$tmp/stderr"' 10 || fail "the page was not told about the restart"
kill -0 "$pid" || fail "the app ended with its web process"

# Closing only hides: the process keeps running.
xdo windowactivate --sync "$wid" 2>/dev/null
sleep 0.3
xdo key alt+F4
wait_for unmapped 5 || fail "closing did not hide the window"
kill -0 "$pid" || fail "closing ended the process"
# A plain second launch is the re-open: the window comes back.
timeout 10 "$zelvo" >/dev/null 2>&1 || fail "plain second launch failed"
wait_for mapped 5 || fail "re-open did not show the window"
sleep 5  # the page repaints after being shown again
import -window root "$out/desktop.png" || fail "no screenshot"

# Quitting writes the caches and ends with status 0.
kill -TERM "$pid"
wait_for '! kill -0 $pid' 10 || fail "SIGTERM did not end the process"
wait "$pid"; status=$?
pid=
[ $status = 0 ] || fail "exit status $status"
ls "$XDG_CACHE_HOME/zelvo/index/"* >/dev/null 2>&1 || fail "no index cache written"
grep -q "Tastenkürzel Alt+Space nicht verfügbar" "$tmp/stderr" && fail "Alt+Space was not registered"
echo "PASS (screenshot: $out/desktop.png)"
