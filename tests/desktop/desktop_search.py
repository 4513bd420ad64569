#!/usr/bin/python3
"""Zelvo in GNOME Shell's own search and KRunner's, and a GNOME shortcut that stays the user's, in a
real headless GNOME Shell session (run by gnome-session.sh, with the files of --prepare on
XDG_DATA_DIRS: the search provider's .ini, the desktop entry, the session bus's service file and a
stand-in "default application" that writes down what it was asked to open).

    desktop_search.py --prepare ZELVO_BINARY OUT_DIR   (before the session: writes OUT_DIR/share)
    desktop_search.py ZELVO_BINARY OUT_DIR             (inside it)

1. The user has bound `zelvo --toggle` to Ctrl+Alt+J in GNOME's settings themselves. A search in the
   overview starts Zelvo through the bus (hidden); the binding stays, Settings shows it as the key in
   use, and the key shows the window.
2. The provider's and the runner's methods over D-Bus as GNOME Shell and KRunner call them: a table
   of cases (blank terms, no hits, a hidden place, a name with markup characters, a deleted file,
   a cached thumbnail, the actions).
3. Typing into the overview's search field: Zelvo's results as the shell shows them, a screenshot,
   and one activated (the stand-in application receives the file).
4. Zelvo's own custom shortcut: written once in Settings and rewritten in place, never the user's;
   once the user changes it in GNOME it is theirs and a restart leaves it.
5. The setting off: both interfaces answer nothing.
"""
import json
import os
import signal
import subprocess
import sys
import time

PROVIDER = ("net.kavrel.zelvo", "/net/kavrel/zelvo/SearchProvider", "org.gnome.Shell.SearchProvider2")
RUNNER = ("net.kavrel.zelvo", "/net/kavrel/zelvo/krunner", "org.kde.krunner1")
MISSING = ("Nicht gefunden (verschoben oder gelöscht)", "Not found (moved or deleted)")

if sys.argv[1] == "--prepare":
    zelvo, out = os.path.realpath(sys.argv[2]), os.path.realpath(sys.argv[3])
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    share = os.path.join(out, "share")
    for d in ("gnome-shell/search-providers", "applications", "dbus-1/services"):
        os.makedirs(os.path.join(share, d), exist_ok=True)
    with open(os.path.join(repo, "data/net.kavrel.zelvo.search-provider.ini")) as f:
        open(os.path.join(share, "gnome-shell/search-providers/net.kavrel.zelvo.search-provider.ini"), "w").write(f.read())
    os.makedirs(os.path.join(share, "icons/hicolor/scalable/apps"), exist_ok=True)
    with open(os.path.join(repo, "data/net.kavrel.zelvo.svg")) as f:
        open(os.path.join(share, "icons/hicolor/scalable/apps/net.kavrel.zelvo.svg"), "w").write(f.read())
    with open(os.path.join(repo, "data/net.kavrel.zelvo.desktop")) as f:
        open(os.path.join(share, "applications/net.kavrel.zelvo.desktop"), "w").write(
            f.read().replace("Exec=zelvo", "Exec=" + zelvo))
    # The installed service file runs `zelvo --hidden`; this one also hands it the test's page script.
    with open(os.path.join(repo, "data/net.kavrel.zelvo.service.in")) as f:
        exec_line = ("/bin/sh -c 'exec env ZELVO_TEST_SCRIPT=%s/page.js %s --hidden >>%s/zelvo.out 2>>%s/zelvo.err'"
                     % (out, zelvo, out, out))
        open(os.path.join(share, "dbus-1/services/net.kavrel.zelvo.service"), "w").write(
            f.read().replace("@ZELVO_BIN@ --hidden", exec_line))
    open(os.path.join(share, "applications/zelvo-test-opener.desktop"), "w").write(
        "[Desktop Entry]\nType=Application\nName=Opener\nNoDisplay=true\n"
        "MimeType=application/pdf;text/plain;image/png;inode/directory;\n"
        "Exec=/bin/sh -c 'echo \"$1\" >>%s/opened.txt' opener %%f\n" % out)
    sys.exit(0)

from gi.repository import Gio, GLib  # noqa: E402  (not needed to prepare)

zelvo, out = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
home = os.environ["HOME"]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
failures = []
children = []


def check(what, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + str(detail)) if not ok and detail != "" else ""))
    if not ok:
        failures.append(what)


def fail(msg):
    print("FAIL:", msg)
    for name in ("zelvo.out", "zelvo.err"):
        try:
            print("---", name, "\n" + open(os.path.join(out, name), errors="replace").read()[-3000:])
        except OSError:
            pass
    stop_zelvo()
    sys.exit(1)


def call(dest, method, args=None, reply=None, timeout=25000):
    name, path, iface = dest
    return bus.call_sync(name, path, iface, method, args, reply, Gio.DBusCallFlags.NONE, timeout, None).unpack()


def try_call(dest, method, args):
    try:
        return call(dest, method, args), None
    except GLib.Error as e:  # "GDBus.Error:NAME: TEXT"
        return None, e.message.split(": ", 1)[-1] if e.message.startswith("GDBus.Error:") else e.message


SHELL = ("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell")


def shell_eval(js):
    ok, result = call(SHELL, "Eval", GLib.Variant("(s)", (js,)))  # the value as JSON
    if not ok:
        raise RuntimeError("Eval failed: " + result)
    return json.loads(result) if result else None


def wait_for(pred, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return None


def log_line(prefix):
    lines = []
    for name in ("zelvo.out", "zelvo.err"):
        try:
            lines += open(os.path.join(out, name), errors="replace").read().splitlines()
        except OSError:
            pass
    found = [l[l.index(prefix) + len(prefix):].strip() for l in lines if prefix in l]
    return found[-1] if found else None


def gset(schema, key, value=None, path=None):
    s = schema + (":" + path if path else "")
    if value is None:
        return subprocess.run(["gsettings", "get", s, key], capture_output=True, text=True).stdout.strip().strip("'")
    subprocess.run(["gsettings", "set", s, key, value], check=True)


MEDIA = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM = MEDIA + ".custom-keybinding"


def customs():
    paths = subprocess.run(["gsettings", "get", MEDIA, "custom-keybindings"], capture_output=True, text=True).stdout
    paths = [p for p in paths.replace("@as", "").strip(" []\n").replace("'", "").split(", ") if p]
    return {p: {k: gset(CUSTOM, k, path=p) for k in ("name", "command", "binding")} for p in paths}


def page_script(js):
    """The page script the next start of Zelvo runs (ZELVO_TEST_SCRIPT): the settings dialog's calls."""
    open(os.path.join(out, "page.js"), "w").write("""(async () => {
  if (window.__searchTest) return;
  window.__searchTest = true;
  const post = async (cmd, args) => JSON.parse(await window.webkit.messageHandlers.zelvo.postMessage({ cmd, args }));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try { %s } catch (e) { console.log('SEARCHTEST error ' + e.message); }
})();""" % js)


def zelvo_pid():
    try:
        return call(("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"),
                    "GetConnectionUnixProcessID", GLib.Variant("(s)", ("net.kavrel.zelvo",)))[0]
    except GLib.Error:
        return None


def stop_zelvo():
    pid = zelvo_pid()
    if pid:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: zelvo_pid() is None, 15)
    for c in children:
        c.wait(5)
    children.clear()


def start_zelvo():
    env = dict(os.environ, ZELVO_TEST_SCRIPT=os.path.join(out, "page.js"))
    children.append(subprocess.Popen([zelvo, "--hidden"], env=env, stdout=open(os.path.join(out, "zelvo.out"), "a"),
                                     stderr=open(os.path.join(out, "zelvo.err"), "a")))
    if not wait_for(zelvo_pid, 30):
        fail("zelvo did not take its name on the bus")


def windows():
    r = call(("org.gnome.Shell", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect"), "GetWindows")
    return list(r[0].values())


def zelvo_shown():
    return any(w.get("title") == "Zelvo" and not w.get("is-hidden") for w in windows())


def screenshot(name):
    path = os.path.join(out, name)
    call(("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot"), "Screenshot",
         GLib.Variant("(bbs)", (False, False, path)))
    print("screenshot", path)


def opened():
    try:
        return open(os.path.join(out, "opened.txt")).read().splitlines()
    except OSError:
        return []


# ---- keys through Mutter's RemoteDesktop (the virtual keyboard lives as long as this connection)
rd = call(("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop"),
          "CreateSession", None, GLib.VariantType("(o)"))[0]
RD = ("org.gnome.Mutter.RemoteDesktop", rd, "org.gnome.Mutter.RemoteDesktop.Session")
call(RD, "Start")


def key(sym, down):
    call(RD, "NotifyKeyboardKeysym", GLib.Variant("(ub)", (sym, down)))


def tap(*syms):
    for s in syms:
        key(s, True)
    for s in reversed(syms):
        key(s, False)


tap(0xFFE1)  # the first key after Start is swallowed
CTRL, ALT, RETURN = 0xFFE3, 0xFFE9, 0xFF0D

# ---- the files, the places and the stand-in application
docs = os.path.join(home, "Dokumente")
archiv = os.path.join(os.path.dirname(home), "archiv")
os.makedirs(docs, exist_ok=True)
os.makedirs(archiv, exist_ok=True)
report = os.path.join(docs, "Bericht 2024.pdf")
markup = os.path.join(docs, "<b>&amp;.txt")
doomed = os.path.join(docs, "Zelvotest gelöscht.txt")
hidden_file = os.path.join(archiv, "Archivbericht.png")
picture = os.path.join(docs, "Berichtsfoto.png")
others = [os.path.join(docs, n) for n in ("Bericht Q3.odt", "Projektbericht.md", "Wochenbericht KW 12.txt")]
for p in [report, markup, doomed] + others:
    open(p, "w").write("x")
from gi.repository import GdkPixbuf  # noqa: E402

px = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 64, 48)
px.fill(0xE07020FF)
px.savev(picture, "png", [], [])
px.savev(hidden_file, "png", [], [])
subprocess.run([zelvo, "index", archiv], check=True, capture_output=True)  # a second place
os.makedirs(os.path.join(os.environ["XDG_CONFIG_HOME"]), exist_ok=True)
open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w").write(
    "[Default Applications]\n" + "".join("%s=zelvo-test-opener.desktop\n" % t for t in
                                         ("application/pdf", "text/plain", "image/png", "inode/directory")))
# The session's own start-up tells the bus where the display is, so that what it starts can show a window.
call(("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"), "UpdateActivationEnvironment",
     GLib.Variant("(a{ss})", ({k: os.environ[k] for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE") if k in os.environ},)))

# ---- 1. the user's own shortcut, and Zelvo started by a search
user_path = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/"
gset(MEDIA, "custom-keybindings", "['%s']" % user_path)
for k, v in (("name", "Mein Zelvo"), ("command", zelvo + " --toggle"), ("binding", "<Control><Alt>j")):
    gset(CUSTOM, k, v, path=user_path)
page_script("""
  console.log('SEARCHTEST state ' + JSON.stringify(await post('shortcut_state', {})));
  // The second place is hidden in the sidebar, as a user hides it.
  let b;
  while (!(b = document.querySelector('button.facet.place[data-root="%s"]'))) await sleep(100);
  b.click();
  while (!document.querySelector('button.facet.place.hid')) await sleep(100);
  console.log('SEARCHTEST hidden');
""" % archiv)
# The shell's first question starts Zelvo (the service file); the answer may still be empty then.
t0 = time.monotonic()
first, _ = try_call(PROVIDER, "GetInitialResultSet", GLib.Variant("(as)", (["bericht"],)))
check("a search starts Zelvo through the bus (hidden)", zelvo_pid() is not None and not zelvo_shown(),
      "pid %s shown %s" % (zelvo_pid(), zelvo_shown()))
print("first answer after %.0f ms (start included): %s" % ((time.monotonic() - t0) * 1000, first))
if not wait_for(lambda: log_line("SEARCHTEST hidden") is not None, 40):
    fail("the page did not hide the second place: %s" % log_line("SEARCHTEST "))
state = json.loads(log_line("SEARCHTEST state "))
check("the user's own binding is left as it was", customs().get(user_path, {}).get("binding") == "<Control><Alt>j",
      customs())
check("Settings shows the user's key as the key in use",
      (state.get("userShortcut") or {}).get("hotkey") == "Ctrl+Alt+J" and not state["installed"], state)
time.sleep(1.0)  # gsd-media-keys grabs the custom shortcut
tap(CTRL, ALT, ord("j"))
check("the user's key shows the window", wait_for(zelvo_shown, 10))
# The shell's start-up notices would cover the screenshots.
shell_eval("Main.messageTray.getSources().forEach((s) => s.destroy()); 1")
time.sleep(2.0)  # the page's first frame, its thumbnails
screenshot("gnome-wayland-window.png")

# ---- 2. the provider's and the runner's methods as the shell and KRunner call them
wait_for(lambda: try_call(PROVIDER, "GetInitialResultSet", GLib.Variant("(as)", (["zelvotest"],)))[0] == ([doomed],), 20)
os.remove(doomed)  # the index lets it go a moment later; its path is still asked about
thumbs_dir = os.path.join(os.environ["XDG_CACHE_HOME"], "zelvo/thumbs")


def results(*terms):
    return call(PROVIDER, "GetInitialResultSet", GLib.Variant("(as)", (list(terms),)))[0]


def metas(*ids):
    return call(PROVIDER, "GetResultMetas", GLib.Variant("(as)", (list(ids),)))[0]


cases = [
    ("blank terms", lambda: results(""), []),
    ("blank terms (spaces)", lambda: results("  ", " "), []),
    ("no hits", lambda: results("qqqxyzzy"), []),
    ("hits", lambda: sorted(results("bericht")), sorted([report, picture] + others)),
    ("terms joined as the page sends them", lambda: results("bericht", "2024"), [report]),
    ("a hidden place is left out", lambda: results("archivbericht"), []),
    ("a subsearch narrows", lambda: call(PROVIDER, "GetSubsearchResultSet",
                                         GLib.Variant("(asas)", ([report], ["bericht", "2024x"])))[0], []),
    ("a name with markup characters", lambda: results("<b>&amp;"), [markup]),
    ("its meta carries the name as it is",
     lambda: [(m["name"], m["description"]) for m in metas(markup)], [("<b>&amp;.txt", "~/Dokumente")]),
    ("a deleted file still gets its meta", lambda: [m["name"] for m in metas(doomed)], ["Zelvotest gelöscht.txt"]),
    ("the type's icon", lambda: metas(report)[0]["icon"][0] == "themed" and "application-pdf" in metas(report)[0]["icon"][1], True),
    ("the picture is found too", lambda: results("berichtsfoto"), [picture]),
    ("a cached thumbnail as the icon", lambda: metas(picture)[0]["icon"][0], "file"),
]
for what, fn, want in cases:
    got = wait_for(lambda: (lambda g: (g,) if g == want else None)(fn()), 8)
    check("provider: " + what, got is not None, fn())
listing = lambda: set(os.listdir(thumbs_dir)) if os.path.isdir(thumbs_dir) else set()
before = listing()
icon = metas(hidden_file)[0]["icon"]
check("provider: a picture never shown gets its type's icon, and no thumbnail is made",
      icon[0] == "themed" and "image-png" in icon[1] and listing() == before, (icon, listing() - before))
_, err = try_call(PROVIDER, "ActivateResult", GLib.Variant("(sasu)", (doomed, ["zelvotest"], 0)))
check("provider: activating a deleted file says so", err in MISSING, err)

matches = call(RUNNER, "Match", GLib.Variant("(s)", ("bericht",)))[0]
check("runner: the provider's hits in its order", [m[0] for m in matches] == results("bericht"), matches)
m0 = next((m for m in matches if m[0] == report), None)
check("runner: a hit", m0 is not None and m0[0] == report and m0[1] == "Bericht 2024.pdf" and m0[3] == 30
      and 0 < m0[4] <= 1 and m0[5]["subtext"] == "~/Dokumente" and m0[5]["urls"][0].startswith("file:///"), matches)
check("runner: relevance falls with the rank", all(a[4] > b[4] for a, b in zip(matches, matches[1:])), matches)
check("runner: blank and hidden answer nothing",
      call(RUNNER, "Match", GLib.Variant("(s)", (" ",)))[0] == [] and
      call(RUNNER, "Match", GLib.Variant("(s)", ("archivbericht",)))[0] == [])
actions = call(RUNNER, "Actions")[0]
check("runner: show in file manager and copy path", [a[0] for a in actions] == ["reveal", "copy"], actions)
# On Plasma, KRunner holds the keyboard while a match runs, so Zelvo hands the path to Plasma's
# clipboard service; a stand-in for it here writes down what it was given.
KLIPPER = """
import sys
from gi.repository import Gio, GLib
xml = '<node><interface name="org.kde.klipper.klipper"><method name="setClipboardContents"><arg type="s" direction="in"/></method></interface></node>'
def on_call(conn, sender, path, iface, method, params, inv):
    open(sys.argv[1], 'w').write(params.unpack()[0])
    inv.return_value(None)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object('/klipper', Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, 'org.kde.klipper', 0, None, None)
GLib.MainLoop().run()
"""
clip_file = os.path.join(out, "klipper.txt")
klipper = subprocess.Popen(["/usr/bin/python3", "-c", KLIPPER, clip_file])
wait_for(lambda: call(("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"), "NameHasOwner",
                      GLib.Variant("(s)", ("org.kde.klipper",)))[0], 10)
call(RUNNER, "Run", GLib.Variant("(ss)", (report, "copy")))
check("runner: copy path (Plasma's clipboard)", os.path.exists(clip_file) and open(clip_file).read() == report)
klipper.kill()
klipper.wait()
call(RUNNER, "Run", GLib.Variant("(ss)", (report, "reveal")))  # no file manager here: its folder opens
check("runner: show in file manager", wait_for(lambda: docs in opened(), 10), opened())
_, err = try_call(RUNNER, "Run", GLib.Variant("(ss)", (doomed, "")))
check("runner: running a deleted file says so", err in MISSING, err)

# ---- 3. typing into the overview's search field
shell_eval("Main.overview.show(); '1'")
wait_for(lambda: shell_eval("Main.overview.visible && !Main.overview.animationInProgress"), 10)
time.sleep(0.5)
for ch in "bericht":  # the overview takes the first key into its search field
    tap(ord(ch))
    time.sleep(0.05)
FIND = """(() => {
  const sr = Main.overview._overview.controls._searchController._searchResults;
  const p = sr._providers.find((p) => p.id === 'net.kavrel.zelvo.desktop');
  if (!p || !p.display || !p.display.visible) return null;
  return Object.values(p.display._resultDisplays).filter((d) => d.get_parent()).map((d) => ({
    name: d.label_actor.text, description: d._descriptionLabel ? d._descriptionLabel.clutter_text.text : null }));
})()"""
shown = wait_for(lambda: shell_eval(FIND), 15)
print("overview shows:", shown)
check("the overview lists Zelvo's hits as typed",
      shown is not None and {"name": "Bericht 2024.pdf", "description": "~/Dokumente"} in shown, shown)
check("the overview shows the typed text", shell_eval("Main.overview.searchEntry.get_text()") == "bericht")
time.sleep(1.5)  # the results' icons
shell_eval("Main.messageTray.getSources().forEach((s) => s.destroy()); 1")
time.sleep(0.5)
screenshot("gnome-overview-search.png")
before = len(opened())
shell_eval("""(() => {
  const sr = Main.overview._overview.controls._searchController._searchResults;
  const p = sr._providers.find((p) => p.id === 'net.kavrel.zelvo.desktop');
  Object.values(p.display._resultDisplays).find((d) => d.label_actor.text === 'Bericht 2024.pdf').activate();
  return '1';
})()""")
check("activating a result opens the file", wait_for(lambda: report in opened()[before:], 10), opened())
check("the overview closes", wait_for(lambda: not shell_eval("Main.overview.visible"), 5))
# A name with markup characters reads as it is in the overview (GNOME escapes the folder it marks up).
shell_eval("Main.overview.show(); Main.overview.searchEntry.set_text('<b>&amp;'); 1")
shown = wait_for(lambda: shell_eval(FIND), 15)
check("the overview shows a name with markup characters as it is",
      shown == [{"name": "<b>&amp;.txt", "description": "~/Dokumente"}], shown)
shell_eval("Main.overview.hide(); 1")

# ---- 4. Zelvo's own shortcut, asked for in Settings, and the same one after the user changed it
stop_zelvo()
page_script("""
  for (const key of ['Ctrl+Alt+K', 'Ctrl+Alt+L'])
    console.log('SEARCHTEST set ' + key + ' ' + JSON.stringify(await post('set_hotkey', { hotkey: key })));
  console.log('SEARCHTEST set done');
""")
start_zelvo()
if not wait_for(lambda: log_line("SEARCHTEST set done") is not None, 40):
    fail("Settings did not set the key: %s" % log_line("SEARCHTEST "))
cs = customs()
ours = [p for p, c in cs.items() if p != user_path and c["command"].endswith("--toggle")]
check("Settings writes Zelvo's own shortcut once and rewrites it in place",
      len(ours) == 1 and cs[ours[0]]["binding"] == "<Control><Alt>l", cs)
check("the user's shortcut is still theirs", cs[user_path] == {"name": "Mein Zelvo", "command": zelvo + " --toggle",
                                                              "binding": "<Control><Alt>j"}, cs[user_path])
stop_zelvo()
if ours:
    gset(CUSTOM, "binding", "<Super>z", path=ours[0])  # the user changes it in GNOME's settings
page_script("""
  console.log('SEARCHTEST state3 ' + JSON.stringify(await post('shortcut_state', {})));
  let q;
  while (!(q = document.querySelector('.q')) || !q.value) await sleep(100);
  console.log('SEARCHTEST query ' + q.value);
  // The settings' desktop part, for the screenshot: the key in use and the desktop search's switch.
  document.querySelector('.gear').click();
  let sw;
  while (!(sw = document.querySelector('.modal [role=switch][aria-label*="esktop"]'))) await sleep(100);
  sw.scrollIntoView({ block: 'center' });
  console.log('SEARCHTEST settings');
""")
start_zelvo()
if not wait_for(lambda: log_line("SEARCHTEST state3 "), 40):
    fail("no shortcut state after the restart")
state = json.loads(log_line("SEARCHTEST state3 "))
cs = customs()
check("a shortcut the user changed is left alone at the next start",
      bool(ours) and cs[ours[0]]["binding"] == "<Super>z" and cs[user_path]["binding"] == "<Control><Alt>j"
      and state["hotkey"] == "Ctrl+Alt+L" and not state["installed"] and state["userShortcut"], (cs, state))

# "Show all": the shell's LaunchSearch brings the window with the terms as its query.
call(PROVIDER, "LaunchSearch", GLib.Variant("(asu)", (["projekt", "bericht"], 0)))
check("LaunchSearch shows the window with the terms as its query",
      wait_for(lambda: log_line("SEARCHTEST query ") == "projekt bericht" and zelvo_shown(), 15),
      (log_line("SEARCHTEST query "), zelvo_shown()))
if wait_for(lambda: log_line("SEARCHTEST settings") is not None, 10):
    time.sleep(1.0)
    screenshot("gnome-settings-desktop.png")

# ---- 5. the setting off: both interfaces answer nothing
cfg_path = os.path.join(os.environ["XDG_CONFIG_HOME"], "zelvo/config.json")
cfg = json.load(open(cfg_path))
check("the setting is on by default", cfg.get("desktopSearch") is True, cfg.get("desktopSearch"))
cfg["desktopSearch"] = False
open(cfg_path, "w").write(json.dumps(cfg, indent=2))
check("off: the provider answers nothing", wait_for(lambda: results("bericht") == [] and metas(report) == [], 15))
check("off: the runner answers nothing", call(RUNNER, "Match", GLib.Variant("(s)", ("bericht",)))[0] == [])

stop_zelvo()
if failures:
    print("FAIL: %d case(s): %s" % (len(failures), "; ".join(failures)))
    sys.exit(1)
print("PASS (desktop search)")
