#!/usr/bin/python3
"""The window toggle in a real GNOME Shell session, run by gnome-session.sh.

Starts zelvo, lets its Settings commands bind the toggle (Wayland: a GNOME custom shortcut on the
suggested free key, since GNOME holds Alt+Space; X11: keybinder on Alt+Space), then changes it to a
key "recorded" in Settings (Ctrl+Alt+K; Alt+Space is refused on Wayland), presses it through
Mutter's RemoteDesktop and reads the window's state through the shell's Introspect:

    focused -> hidden,  hidden -> focused,  unfocused (another window in front) -> focused

Prints the press-to-focus times and their median, and leaves a screenshot of the shell.
With --bare, bare_window.py stands in for the app (a custom shortcut running `ZELVO --toggle` on
either session type): the same table for an empty GTK window, the compositor's share.
    toggle_table.py [--bare] ZELVO_BINARY OUT_DIR [ROUNDS]
ZELVO_HIDDEN_PAUSE=SECONDS[,SECONDS…] keeps the window hidden that long before the press that
shows it, round by round in turn (0.2 s unless set): after 10 s WebKit has dropped the page's
painted pixels, and a window hidden that long shows later.
"""
import json
import os
import statistics
import subprocess
import sys
import time

from gi.repository import Gio, GLib

bare = sys.argv[1] == "--bare"
args = sys.argv[2:] if bare else sys.argv[1:]
zelvo, out_dir = args[0], args[1]
rounds = int(args[2]) if len(args) > 2 else 3
hidden_pauses = [float(p) for p in os.environ.get("ZELVO_HIDDEN_PAUSE", "0.2").split(",")]
os.makedirs(out_dir, exist_ok=True)
mode = os.environ.get("XDG_SESSION_TYPE", "wayland")
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
children = []


def fail(msg):
    print("FAIL:", msg, file=sys.stderr)
    for name in ("zelvo.out", "zelvo.err"):
        try:
            print("---", name, file=sys.stderr)
            print(open(os.path.join(out_dir, name), errors="replace").read()[-3000:], file=sys.stderr)
        except OSError:
            pass
    for c in children:
        c.kill()
    sys.exit(1)


def call(name, path, iface, method, args=None, reply=None):
    return bus.call_sync(name, path, iface, method, args, reply, Gio.DBusCallFlags.NONE, 25000, None)


def windows():
    r = call("org.gnome.Shell", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect", "GetWindows")
    return list(r.unpack()[0].values())


def zelvo_state():
    """'focused', 'unfocused' or 'hidden' (not shown, or gone from the list)."""
    for w in windows():
        if w.get("title") == "Zelvo":
            if w.get("is-hidden"):
                return "hidden"
            return "focused" if w.get("has-focus") else "unfocused"
    return "hidden"


def wait_for(pred, timeout=10.0, step=0.003):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return False


def wait_focused(timeout=5.0):
    """Waits for Zelvo to have the focus. The shell says when the focused application changes
    (RunningApplicationsChanged): asking GetWindows in a tight loop instead would keep the shell's
    main loop, which also composites and hands out the focus, busy with the asking."""
    ctx = GLib.MainContext.default()
    changed = [True]
    sub = bus.signal_subscribe("org.gnome.Shell", "org.gnome.Shell.Introspect", None, "/org/gnome/Shell/Introspect",
                               None, Gio.DBusSignalFlags.NONE, lambda *a: changed.__setitem__(0, True))
    try:
        end = time.monotonic() + timeout
        last = 0.0
        while time.monotonic() < end:
            while ctx.iteration(False):
                pass
            if changed[0] or time.monotonic() - last > 0.05:
                changed[0] = False
                last = time.monotonic()
                if zelvo_state() == "focused":
                    return True
            time.sleep(0.001)
        return False
    finally:
        bus.signal_unsubscribe(sub)


def log_lines():
    """The app's output; the page's console lines land on either stream."""
    lines = []
    for name in ("zelvo.out", "zelvo.err"):
        try:
            lines += open(os.path.join(out_dir, name), errors="replace").read().splitlines()
        except OSError:
            pass
    return lines


def log_has(text):
    return any(text in line for line in log_lines())


def log_line(prefix):
    for line in log_lines():
        if prefix in line:
            return line[line.index(prefix) + len(prefix):].strip()
    return None


# ---- keys through Mutter's RemoteDesktop (the virtual keyboard lives as long as this connection;
# it exists before the window, which GTK calls active only while there is a keyboard)
KEYSYM = {"ctrl": 0xFFE3, "control": 0xFFE3, "alt": 0xFFE9, "shift": 0xFFE1, "super": 0xFFEB, "space": 0x20}
rd = None
tracing = bool(os.environ.get("ZELVO_TRACE"))  # the app's trace lines and these line up on one clock


def start_keyboard():
    global rd
    rd = call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
              "CreateSession", None, GLib.VariantType("(o)")).unpack()[0]
    call("org.gnome.Mutter.RemoteDesktop", rd, "org.gnome.Mutter.RemoteDesktop.Session", "Start")
    for _ in range(2):  # the first key after Start is swallowed
        key(KEYSYM["shift"], True)
        key(KEYSYM["shift"], False)
    time.sleep(0.5)


def key(sym, down):
    call("org.gnome.Mutter.RemoteDesktop", rd, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
         GLib.Variant("(ub)", (sym, down)))


# Under Wayland the keyboard must exist before the window; under X11 a key pressed before the
# window maps makes mutter refuse the new window the focus (it looks like the user was busy).
if mode == "wayland":
    start_keyboard()


def press():
    combo = [KEYSYM[p.strip().lower()] if p.strip().lower() in KEYSYM else ord(p.strip().lower())
             for p in hotkey.split("+")]
    # The modifiers go down first, as a hand presses them: the time counts from the key that
    # completes the shortcut (each injected key is a round trip to the busy compositor).
    for s in combo[:-1]:
        key(s, True)
    t = time.monotonic()
    key(combo[-1], True)
    for s in reversed(combo):
        key(s, False)
    if tracing:
        print("trace mono %.1f press (keys sent by %.1f)" % (t * 1000, time.monotonic() * 1000))
    return t


# ---- the app, with its shortcut bound
def bind_custom_shortcut(command, binding):
    """GNOME's custom shortcut, as a user sets it up (or Zelvo's Settings does)."""
    base = "org.gnome.settings-daemon.plugins.media-keys"
    path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/"
    subprocess.run(["gsettings", "set", base, "custom-keybindings", "['%s']" % path], check=True)
    for k, v in (("name", "Zelvo"), ("command", command), ("binding", binding)):
        subprocess.run(["gsettings", "set", base + ".custom-keybinding:" + path, k, v], check=True)


def start_app():
    script = os.path.join(out_dir, "bind.js")
    with open(script, "w") as f:
        f.write("""(async () => {
      const post = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.zelvo.postMessage({ cmd, args }));
      if (window.__bound) return;
      const s = await post('shortcut_state', {});
      console.log('GNOMETEST state ' + JSON.stringify(s));
      if (s.method === 'gnome') {
        try {
          const r = await post('install_shortcut', { hotkey: s.suggestion || s.hotkey, release: false });
          console.log('GNOMETEST suggested ' + JSON.stringify(r));
          // Settings' own key: one GNOME holds is refused; a free one rewrites the custom shortcut.
          try { await post('set_hotkey', { hotkey: 'Alt+Space' }); console.log('GNOMETEST taken accepted'); }
          catch (e) { console.log('GNOMETEST taken refused ' + e.message); }
          const own = await post('set_hotkey', { hotkey: 'Ctrl+Alt+K' });
          console.log('GNOMETEST installed ' + JSON.stringify(own));
        } catch (e) { console.log('GNOMETEST install failed ' + e.message); }
      } else {
        // keybinder lets go of Alt+Space and grabs the key recorded in Settings.
        try { console.log('GNOMETEST installed ' + JSON.stringify(await post('set_hotkey', { hotkey: 'Ctrl+Alt+K' }))); }
        catch (e) { console.log('GNOMETEST install failed ' + e.message); }
      }
    })();
    """)
    env = dict(os.environ, ZELVO_TEST_SCRIPT=script)
    os.makedirs(os.path.join(os.environ["HOME"], "Dokumente"), exist_ok=True)
    for n in ("Bericht.pdf", "Logo.svg", "Notizen.txt"):
        open(os.path.join(os.environ["HOME"], "Dokumente", n), "w").write("x")
    app = subprocess.Popen([zelvo], env=env, stdout=open(os.path.join(out_dir, "zelvo.out"), "w"),
                           stderr=open(os.path.join(out_dir, "zelvo.err"), "w"))
    children.append(app)
    if not wait_for(lambda: zelvo_state() != "hidden", 30, 0.05):
        fail("the window did not appear")
    if not wait_for(lambda: log_has("GNOMETEST installed"), 30, 0.05):
        fail("the shortcut was not bound: " + str(log_line("GNOMETEST ")))
    state = json.loads(log_line("GNOMETEST state "))
    bound = json.loads(log_line("GNOMETEST installed "))
    print("shortcut state:", json.dumps(state, ensure_ascii=False))
    expected_method = "gnome" if mode == "wayland" else "x11"
    if state["method"] != expected_method:
        fail("method %s, expected %s" % (state["method"], expected_method))
    if mode == "wayland":
        # GNOME's window menu holds Alt+Space: the state says so and offers a free key instead.
        if (state["takenBy"] or {}).get("key") != "activate-window-menu" or not state["suggestion"]:
            fail("Alt+Space not reported as GNOME's window menu: %s" % state)
        suggested = json.loads(log_line("GNOMETEST suggested "))
        if not suggested.get("installed") or suggested.get("hotkey") != state["suggestion"]:
            fail("custom shortcut not installed: %s" % suggested)
        if not log_has("GNOMETEST taken refused Alt+Space"):
            fail("a key GNOME holds was not refused: %s" % log_line("GNOMETEST taken "))
        if not bound.get("installed") or bound.get("hotkey") != "Ctrl+Alt+K":
            fail("the recorded key did not replace the custom shortcut: %s" % bound)
        keys = subprocess.run(["gsettings", "get", "org.gnome.desktop.wm.keybindings", "activate-window-menu"],
                              capture_output=True, text=True).stdout.strip()
        if keys != "['<Alt>space']":
            fail("GNOME's own binding was changed without being asked: " + keys)
        hotkey = bound["hotkey"]
    else:
        if state["errors"][0] or bound["errors"][0] or bound["hotkey"] != "Ctrl+Alt+K":
            fail("keybinder could not bind: %s / %s" % (state["errors"][0], bound))
        hotkey = bound["hotkey"]
    return app, hotkey


if bare:
    app = subprocess.Popen([os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_window.py")],
                           stdout=open(os.path.join(out_dir, "zelvo.out"), "w"),
                           stderr=open(os.path.join(out_dir, "zelvo.err"), "w"))
    children.append(app)
    if not wait_for(lambda: zelvo_state() != "hidden", 30, 0.05):
        fail("the bare window did not appear")
    bind_custom_shortcut(zelvo + " --toggle", "<Control><Alt>k")
    hotkey = "Ctrl+Alt+K"
else:
    app, hotkey = start_app()
print("toggle key:", hotkey)
if mode == "wayland" or bare:
    time.sleep(1.0)  # gsd-media-keys grabs the new custom shortcut when it sees the change

def other_window():
    """A plain GTK window that takes the focus from Zelvo."""
    code = ("import gi; gi.require_version('Gtk','3.0'); from gi.repository import Gtk; "
            "w=Gtk.Window(title='Andere'); w.set_default_size(500,300); w.connect('destroy', Gtk.main_quit); "
            "w.show_all(); Gtk.main()")
    p = subprocess.Popen(["/usr/bin/python3", "-c", code], env=os.environ)
    children.append(p)
    return p


def other_focused():
    return any(w.get("title") == "Andere" and w.get("has-focus") for w in windows())


def screenshot(name):
    path = os.path.join(out_dir, name)
    try:
        call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
             GLib.Variant("(bbs)", (False, False, path)))
    except GLib.Error as e:
        print("no screenshot:", e.message)


if mode != "wayland":
    start_keyboard()
# A busy shell may show the first window without the focus: the key brings it forward (a case of
# the table, not counted). On a loaded machine (load 12-17) GNOME Shell under X11 let that press
# pass without effect in 2 of 9 sessions: the key is pressed again, three times at most.
for attempt in range(4):
    if wait_for(lambda: zelvo_state() == "focused", 5):
        break
    if attempt == 3:
        fail("the window never had the focus: %s" % zelvo_state())
    press()
time.sleep(1.0)  # the page's first frame
screenshot("gnome-%s-window.png" % mode)

times = []
results = []
for r in range(rounds):
    if not wait_for(lambda: zelvo_state() == "focused", 5):
        fail("round %d: not focused at the start: %s" % (r, zelvo_state()))
    time.sleep(0.2)
    press()
    ok = wait_for(lambda: zelvo_state() == "hidden", 5)
    results.append(("focused -> hidden", ok))
    if not ok:
        fail("round %d: focused -> hidden failed: %s" % (r, zelvo_state()))
    time.sleep(hidden_pauses[r % len(hidden_pauses)])
    t = press()
    ok = wait_focused()
    results.append(("hidden -> focused", ok))
    if not ok:
        fail("round %d: hidden -> focused failed: %s" % (r, zelvo_state()))
    times.append(("hidden", (time.monotonic() - t) * 1000))
    if tracing:
        print("trace mono %.1f seen focused" % (time.monotonic() * 1000))
    other = other_window()
    if not wait_for(other_focused, 10):
        fail("round %d: the other window did not take the focus" % r)
    if zelvo_state() != "unfocused":
        fail("round %d: Zelvo should be visible without focus: %s" % (r, zelvo_state()))
    if r == 0:
        screenshot("gnome-%s-unfocused.png" % mode)
    time.sleep(0.2)
    t = press()
    ok = wait_focused()
    results.append(("unfocused -> focused", ok))
    if not ok:
        fail("round %d: unfocused -> focused failed: %s" % (r, zelvo_state()))
    times.append(("unfocused", (time.monotonic() - t) * 1000))
    if tracing:
        print("trace mono %.1f seen focused" % (time.monotonic() * 1000))
    other.kill()
    other.wait()
    children.remove(other)

time.sleep(1.0)  # the shown window's first frame
screenshot("gnome-%s-after.png" % mode)
for case in ("focused -> hidden", "hidden -> focused", "unfocused -> focused"):
    n = sum(1 for c, ok in results if c == case and ok)
    print("%-22s %d/%d" % (case, n, rounds))
for kind in ("hidden", "unfocused"):
    ms = [t for k, t in times if k == kind]
    print("press to focused from %s: median %.0f ms (%s)" % (kind, statistics.median(ms),
                                                               ", ".join("%.0f" % m for m in ms)))
app.terminate()
try:
    app.wait(10)
except subprocess.TimeoutExpired:
    app.kill()
if tracing:  # the toggle commands' own lines went to gsd-media-keys' output
    log = os.path.join(os.environ.get("ZELVO_GNOME_INNER", "/nonexistent"), "media-keys.log")
    if os.path.exists(log):
        open(os.path.join(out_dir, "media-keys.log"), "w").write(open(log, errors="replace").read())
print("PASS (%s)" % mode)
