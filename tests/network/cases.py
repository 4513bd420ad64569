#!/usr/bin/env python3
"""Network places against a real lab (tests/network/lab.sh): a table of cases run against a real
`zelvo --serve` and the real command line, each with its own HOME and XDG folders.

    cases.py ZELVO_BINARY LAB_DIR [CASE…]       (the lab must be up; run.sh brings it up)
    cases.py --list

Every case prints its checks (PASS/FAIL with what was measured) and the figures it took; the
exit status is 1 when a check failed. Times are printed, never asserted: a bound here only tells
an answer from a freeze (a silent share blocks a stat for minutes), so bounds are generous.
Python 3 standard library only.
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_SH = os.path.join(HERE, "lab.sh")
PROBE = "netlab-00042"          # a fixture file: projekt-00/ordner-000/netlab-00042.txt
PROBE_REL = "projekt-00/ordner-000/netlab-00042.txt"
PHOTO_REL = "bilder/netlab-foto.png"


class Timeout(Exception):
    pass


# ---------------------------------------------------------------- the lab

class Lab:
    def __init__(self, path):
        self.dir = os.path.abspath(path)
        self.user = os.environ.get("LAB_USER", "zelvolab")
        self.share = os.path.join(self.dir, "share")
        self.runtime = os.path.join(self.dir, "run")
        self.gvfs = os.path.join(self.runtime, "gvfs",
                                 "smb-share:server=127.0.0.1,share=share,user=" + self.user)
        self.nas = os.path.join(self.dir, "mnt", "nas")
        self.home = os.path.join(self.dir, "home")
        self.home_nas = os.path.join(self.home, "NAS")
        self.place = {"gvfs": self.gvfs, "nas": self.nas, "homenas": self.home_nas}
        self.server = {"gvfs": "smb", "nas": "ssh", "homenas": "ssh"}
        self.outages = set()   # what to undo if a case ends early

    def sh(self, *args, timeout=120):
        subprocess.run([LAB_SH, args[0], self.dir, *args[1:]], check=True, timeout=timeout)

    def drop(self, server):
        self.outages.add(("drop", server))
        self.sh("drop", server)

    def restore(self, server):
        self.sh("restore", server)
        self.outages.discard(("drop", server))

    def refuse(self, server):
        self.outages.add(("refuse", server))
        self.sh("refuse", server)

    def serve(self, server):
        self.sh("serve", server)
        self.outages.discard(("refuse", server))

    def unmount(self, which):
        self.outages.add(("unmount", which))
        self.sh("unmount", which)

    def mount(self, which):
        self.sh("mount", which)
        self.outages.discard(("unmount", which))

    def heal(self):
        """Undoes what a case left broken: packets first, then servers, then mounts."""
        for kind, what in sorted(self.outages, key=lambda o: ["drop", "refuse", "unmount"].index(o[0])):
            try:
                {"drop": self.restore, "refuse": self.serve, "unmount": self.mount}[kind](what)
            except Exception as e:  # noqa: BLE001 - reported, the next case may still run
                print(f"   lab: could not undo {kind} {what}: {e}", flush=True)
        self.outages.clear()


# ---------------------------------------------------------------- zelvo

def read_line(stream, seconds):
    out = []
    t = threading.Thread(target=lambda: out.append(stream.readline()), daemon=True)
    t.start()
    t.join(seconds)
    if not out:
        raise Timeout("no line within %.0f s" % seconds)
    return out[0]


def run_cli(binary, env, args, deadline=5.0):
    """A command-line run with a deadline: (exit code or None when it did not finish, stdout,
    seconds). A process stuck in a file-system call cannot be killed until the share answers,
    so it is abandoned (SIGKILL sent, never waited for) rather than hanging the test."""
    t0 = time.monotonic()
    p = subprocess.Popen([binary, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, start_new_session=True)
    out = []
    reader = threading.Thread(target=lambda: out.append(p.stdout.read()), daemon=True)
    reader.start()
    reader.join(deadline)
    took = time.monotonic() - t0
    if reader.is_alive():
        p.kill()
        ABANDONED.append(p)
        return None, "", took
    p.wait()
    return p.returncode, out[0], took


ABANDONED = []   # processes that would not end; reaped once the network is back


class Zelvo:
    def __init__(self, binary, lab, name, home=None):
        self.binary = binary
        self.lab = lab
        self.base = os.path.join(lab.dir, "profiles", name)
        self.home = home or os.path.join(self.base, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.base, "config"),
            "XDG_CACHE_HOME": os.path.join(self.base, "cache"),
            "XDG_DATA_HOME": os.path.join(self.base, "data"),
            "XDG_STATE_HOME": os.path.join(self.base, "state"),
            # The lab's session: its gvfs folder and its bus, as in a GNOME session.
            "XDG_RUNTIME_DIR": lab.runtime,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(lab.runtime, "bus"),
            "LANG": "C.UTF-8",
        })
        self.proc = None

    # -- configuration
    def write_config(self, roots, **extra):
        self.roots = roots
        cfg = {
            "roots": [{"path": r, "enabled": True, "auto": False} for r in roots],
            "skipNames": ["node_modules", "__pycache__", "$RECYCLE.BIN", "System Volume Information",
                          "Backups.backupdb"],
            "skipPaths": ["/proc", "/sys", "/dev", "/run", "/media", "/mnt"],
            "hotkey": "Alt+Space",
            "finderHotkey": "Alt+Shift+Space",
            "networkRescanHours": 6,
        }
        cfg.update(extra)
        d = os.path.join(self.env["XDG_CONFIG_HOME"], "zelvo")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump(cfg, f, indent=2)

    # -- life
    def start(self, ready=None, ready_timeout=60):
        """Starts --serve and waits until the places in `ready` (paths; default: every place in
        the configuration) are online and read."""
        self.log = open(os.path.join(self.base, "zelvo.err"), "a")
        self.proc = subprocess.Popen([self.binary, "--serve"], env=self.env, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, start_new_session=True)
        url = read_line(self.proc.stdout, 20).strip()
        u = urllib.parse.urlsplit(url)
        self.origin = "%s://%s" % (u.scheme, u.netloc)
        self.token = urllib.parse.parse_qs(u.query)["token"][0]
        want = set(self.roots if ready is None else ready)

        def read():
            rows = {r["path"]: r for r in self.status()}
            return all(p in rows and rows[p]["online"] and not rows[p]["scanning"] and rows[p]["scannedAt"] > 0
                       for p in want)
        if self.wait(read, ready_timeout) is None:
            raise Timeout("not ready after %d s: %s" % (ready_timeout, self.status_text()))
        return self

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(8)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                ABANDONED.append(self.proc)   # in a file-system call on a silent share

    # -- the browser face's routes
    def call(self, cmd, args=None, timeout=5.0):
        req = urllib.request.Request(self.origin + "/api/" + cmd, data=json.dumps(args or {}).encode(),
                                     headers={"Authorization": "Bearer " + self.token,
                                              "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except (TimeoutError, OSError) as e:
            if isinstance(e, urllib.error.HTTPError):
                raise
            raise Timeout("%s: no answer within %.1f s" % (cmd, timeout)) from e

    def timed(self, cmd, args=None, timeout=5.0):
        """(answer or None when it timed out, seconds)"""
        t0 = time.monotonic()
        try:
            v = self.call(cmd, args, timeout)
        except Timeout:
            v = None
        return v, time.monotonic() - t0

    def status(self, timeout=5.0):
        return self.call("status", timeout=timeout)

    def status_text(self):
        try:
            return json.dumps(self.status(2))
        except Exception as e:  # noqa: BLE001
            return str(e)

    def row(self, path, timeout=5.0):
        return next((r for r in self.status(timeout) if r["path"] == path), None)

    def search(self, query, limit=200, timeout=5.0):
        res = self.call("search", {"req": {"query": query, "limit": limit}}, timeout)
        return [h["path"] for h in res["hits"]]

    def thumb(self, path, size, timeout=10.0):
        """(HTTP status or None when it timed out, seconds)"""
        url = "%s/thumb/%s?s=%d&m=0&token=%s" % (self.origin, urllib.parse.quote(path, safe=""), size,
                                                 self.token)
        t0 = time.monotonic()
        try:
            with urllib.request.urlopen(url, timeout=timeout) as r:
                r.read()
                code = r.status
        except urllib.error.HTTPError as e:
            code = e.code
        except (TimeoutError, OSError):
            code = None
        return code, time.monotonic() - t0

    def cli(self, *args, deadline=5.0):
        return run_cli(self.binary, self.env, list(args), deadline)

    def wait(self, pred, timeout, step=0.2):
        """Polls pred until it holds: (its value, seconds), or None. A status call that times out
        counts as 'not yet'."""
        t0 = time.monotonic()
        while True:
            try:
                v = pred()
                if v:
                    return v, time.monotonic() - t0
            except (Timeout, KeyError, TypeError):
                pass
            if time.monotonic() - t0 > timeout:
                return None
            time.sleep(step)


# ---------------------------------------------------------------- checks and the table

class Case:
    def __init__(self, cid, title):
        self.id, self.title = cid, title
        self.checks = []
        self.figures = []

    def check(self, what, ok, detail=""):
        self.checks.append((what, bool(ok), detail))
        print("   %s  %s%s" % ("PASS" if ok else "FAIL", what, ("  (" + detail + ")") if detail else ""),
              flush=True)
        return bool(ok)

    def figure(self, what, value):
        self.figures.append((what, value))
        print("   figure  %s: %s" % (what, value), flush=True)


def secs(t):
    return "n/a" if t is None else "%.2f s" % t


def waited(res):
    return None if res is None else res[1]


def count_of(z, path):
    r = z.row(path)
    return r["count"] if r else None


def settled(z, path, count, timeout):
    """Waits until the place holds `count` entries and is not scanning."""
    def ok():
        r = z.row(path, 3)
        return r and not r["scanning"] and r["count"] == count
    return z.wait(ok, timeout)


def case_found(t, lab, zb):
    """5: a gvfs share and an sshfs mount elsewhere appear as automatic, labelled places."""
    z = Zelvo(zb, lab, "found")
    z.write_config([z.home])
    z.start()
    try:
        res = z.wait(lambda: z.row(lab.gvfs), 15)
        t.check("the gvfs share appears as a place", res, "after " + secs(waited(res)))
        if res:
            r = res[0]
            t.check("... automatic, network", r.get("auto") is True and r.get("network") is True,
                    "auto %s, network %s" % (r.get("auto"), r.get("network")))
            t.check("... labelled 'share auf 127.0.0.1'", r.get("label") == "share auf 127.0.0.1",
                    repr(r.get("label")))
        res = z.wait(lambda: z.row(lab.nas), 15)
        t.check("an sshfs mount outside /media appears as a place", res, "after " + secs(waited(res)))
        if res:
            r = res[0]
            t.check("... automatic, network, labelled by its folder ('nas')",
                    r.get("auto") is True and r.get("network") is True and r.get("label") == "nas",
                    "auto %s, network %s, label %r" % (r.get("auto"), r.get("network"), r.get("label")))
        z.call("set_language", {"lang": "en"})
        r = z.row(lab.gvfs)
        t.check("in English the share is 'share on 127.0.0.1'", r and r.get("label") == "share on 127.0.0.1",
                repr(r and r.get("label")))
    finally:
        z.stop()


def case_unmount(t, lab, zb):
    """1: the sshfs place at a fixed path is unmounted and mounted again."""
    z = Zelvo(zb, lab, "unmount")
    z.write_config([z.home, lab.nas])
    z.start()
    try:
        before = count_of(z, lab.nas)
        t.check("the place is read", before and before > 1000, "count %s" % before)
        lab.unmount("nas")
        res = z.wait(lambda: z.row(lab.nas)["online"] is False, 15)
        t.check("offline after the unmount", res, "after " + secs(waited(res)))
        t.figure("unmount to offline", secs(waited(res)))
        time.sleep(3)  # a rescan of the empty folder would have replaced the index by now
        t.check("entry count kept", count_of(z, lab.nas) == before, "%s, before %s" % (count_of(z, lab.nas), before))
        rc, out, took = z.cli("search", PROBE)
        t.check("`zelvo search` finds the place's file from its cache",
                rc == 0 and os.path.join(lab.nas, PROBE_REL) in out.split("\n"), "exit %s in %s" % (rc, secs(took)))
        lab.mount("nas")
        res = z.wait(lambda: z.row(lab.nas)["online"] is True, 15)
        t.check("online again after the remount", res, "after " + secs(waited(res)))
        res = settled(z, lab.nas, before, 30)
        t.check("entry count equal after the remount", res, "%s, before %s" % (count_of(z, lab.nas), before))
    finally:
        z.stop()


def case_start_unmounted(t, lab, zb):
    """2 and 8: zelvo started while the place is not mounted."""
    z = Zelvo(zb, lab, "startoff")
    z.write_config([z.home, lab.nas])
    z.start()
    before = count_of(z, lab.nas)
    t.check("the place is read", before and before > 1000, "count %s" % before)
    z.stop()
    lab.unmount("nas")
    rc, out, took = z.cli("status")
    row = next((r for r in json.loads(out) if r["path"] == lab.nas), None) if rc == 0 else None
    t.check("`zelvo status` while unmounted: offline, network kept (8)",
            row and row["online"] is False and row["network"] is True,
            "online %s, network %s" % (row and row["online"], row and row["network"]))
    z.start(ready=[z.home], ready_timeout=30)
    try:
        time.sleep(3)  # the first volume poll and any scan it would start
        r = z.row(lab.nas)
        t.check("started while unmounted: offline", r["online"] is False, "online %s" % r["online"])
        t.check("started while unmounted: count as before (not replaced by an empty index)",
                r["count"] == before, "%s, before %s" % (r["count"], before))
        t.check("started while unmounted: network true (8)", r["network"] is True, "network %s" % r["network"])
        lab.mount("nas")
        res = z.wait(lambda: z.row(lab.nas)["online"] is True, 15)
        t.check("online after the remount", res, "after " + secs(waited(res)))
        res = settled(z, lab.nas, before, 30)
        t.check("count equal after the remount", res, "%s, before %s" % (count_of(z, lab.nas), before))
    finally:
        z.stop()


def case_cut_scan(t, lab, zb, which, outage):
    """3: the server goes away a moment into a rescan of the place."""
    server = lab.server[which]
    place = lab.place[which]
    z = Zelvo(zb, lab, "cut-" + which)
    z.write_config([z.home, place])
    z.start(ready_timeout=120)
    try:
        before = count_of(z, place)
        t.check("the place is read", before and before > 1000, "count %s" % before)
        if outage == "refuse":
            # The server goes first and the rescan follows at once: killing it takes longer than
            # what is left of a scan of the fixture, so the other order races. gvfs still holds
            # the mount and answers the walk with errors.
            lab.refuse(server)
            z.call("rescan", {"path": place})
            res = z.wait(lambda: (lambda r: r["scanning"] or r.get("incomplete"))(z.row(place, 3)), 10, step=0.02)
            t.check("the rescan started into the outage", res, json.dumps(z.row(place, 5)))
        else:
            # An sshfs scan of the fixture is over in a fraction of a second, sooner than packets
            # can be dropped: drop them first and start the rescan at once, before the place's
            # probe can notice. The remount empties sshfs's listing cache, which would answer.
            lab.unmount(which)
            z.wait(lambda: z.row(place)["online"] is False, 15)
            lab.mount(which)
            z.wait(lambda: (lambda r: r["online"] and not r["scanning"])(z.row(place)), 30)
            lab.drop(server)
            z.call("rescan", {"path": place})
            res = z.wait(lambda: z.row(place, 3)["scanning"], 3, step=0.02)
            t.check("the rescan started into the outage", res, json.dumps(z.row(place, 5)))
        t0 = time.monotonic()
        # The scan ends (errors, or the place found unresponsive) with the old index kept.
        res = z.wait(lambda: not z.row(place, 3)["scanning"], 90)
        t.figure("outage to scan given up", secs(waited(res)))
        r = z.row(place, 10)
        t.check("the cut scan ends", res, "after " + secs(waited(res)))
        t.check("count kept after the cut scan", r["count"] == before, "%s, before %s" % (r["count"], before))
        t.check("status row says incomplete", r.get("incomplete") is True, "incomplete %s" % r.get("incomplete"))
        if outage == "drop":
            lab.restore(server)
        else:
            lab.serve(server)
        t0 = time.monotonic()
        res = z.wait(lambda: (lambda r: r.get("incomplete") is False and not r["scanning"]
                              and r["count"] == before)(z.row(place, 3)), 120)
        t.check("rescanned on its own after the restore: complete, full count", res,
                "after %s; %s" % (secs(time.monotonic() - t0) if res else "n/a", json.dumps(z.row(place, 10))))
    finally:
        lab.heal()
        z.stop()


def case_silent(t, lab, zb, which):
    """4: a silent drop (packets dropped) while the page asks for file details and thumbnails and
    the command line runs."""
    server = lab.server[which]
    place = lab.place[which]
    z = Zelvo(zb, lab, "silent-" + which)
    # A local picture, to see local thumbnails served while the share is silent.
    local_pic = os.path.join(z.home, "lokal-foto.png")
    with open(os.path.join(lab.share, PHOTO_REL), "rb") as src, open(local_pic, "wb") as dst:
        dst.write(src.read())
    z.write_config([z.home, place])
    z.start(ready_timeout=120)
    try:
        before = count_of(z, place)
        t.check("the place is read", before and before > 1000, "count %s" % before)
        # A file made on the server just now: no client cache (sshfs keeps attributes for 20 s)
        # can answer for it, so file_info has to ask the silent server.
        info_rel = "bilder/netlab-info-%s.txt" % which
        with open(os.path.join(lab.share, info_rel), "w") as f:
            f.write("info\n")
        lab.drop(server)
        t0 = time.monotonic()
        offline = {}

        def watch():  # time to offline, as the page sees it through status
            res = z.wait(lambda: (lambda r: r["online"] is False and r.get("responding") is False)(z.row(place, 2)), 30)
            offline["t"] = waited(res) and (time.monotonic() - t0)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()

        v, took = z.timed("file_info", {"path": os.path.join(place, info_rel)}, timeout=8)
        t.check("file_info on a share file answers", v is not None, "in " + secs(took))
        t.figure("file_info during the drop", secs(took))
        v, took = z.timed("status", timeout=5)
        t.check("a following status answers", v is not None and took < 2, "in " + secs(took))

        # Thumbnails of the share (sizes not cached yet) in flight, then a local one.
        share_thumbs = []
        threads = [threading.Thread(target=lambda s=s: share_thumbs.append(
            z.thumb(os.path.join(place, PHOTO_REL), s, timeout=10)), daemon=True) for s in range(100, 900, 100)]
        for th in threads:
            th.start()
        time.sleep(0.3)
        code, local_took = z.thumb(local_pic, 320, timeout=8)
        t.check("a local thumbnail is served meanwhile", code == 200, "HTTP %s in %s" % (code, secs(local_took)))
        t.figure("local thumbnail latency during the drop", secs(local_took))
        for th in threads:
            th.join(12)
        worst = max((s for _, s in share_thumbs), default=None)
        t.check("share thumbnails answer (any status) within a few seconds",
                len(share_thumbs) == 8 and all(c is not None and s < 8 for c, s in share_thumbs),
                "%d of 8 answered, slowest %s" % (sum(c is not None for c, _ in share_thumbs), secs(worst)))

        for args in (("status",), ("search", "netlab")):
            rc, out, took = z.cli(*args, deadline=5)
            t.check("`zelvo %s` answers" % args[0], rc is not None and took < 3, "exit %s in %s" % (rc, secs(took)))
            t.figure("`zelvo %s` during the drop" % args[0], secs(took))

        watcher.join(max(0.1, 30 - (time.monotonic() - t0)))
        t.check("shown offline and not responding", offline.get("t") is not None and offline["t"] < 20,
                "after " + secs(offline.get("t")))
        t.figure("drop to offline", secs(offline.get("t")))
        # The file made for file_info goes again (on the server), so that the count after the
        # outage is the one before; the sweep after the restore reads its folder either way.
        os.remove(os.path.join(lab.share, info_rel))
        lab.restore(server)
        res = z.wait(lambda: (lambda r: r["online"] is True and r.get("responding") is True)(z.row(place, 3)), 90)
        t.check("online and responding after the restore", res, "after " + secs(waited(res)))
        res = settled(z, place, before, 60)
        t.check("count equal after the outage", res, "%s, before %s" % (count_of(z, place), before))
    finally:
        lab.heal()
        z.stop()
        try:
            os.unlink(os.path.join(lab.share, "bilder/netlab-info-%s.txt" % which))
        except FileNotFoundError:
            pass


def case_home_nas(t, lab, zb):
    """6: ~/NAS, an sshfs mount inside the home place, is a place of its own."""
    z = Zelvo(zb, lab, "homenas", home=lab.home)
    z.write_config([lab.home])
    z.start(ready_timeout=120)
    try:
        home = z.row(lab.home)
        t.check("~/NAS is not part of the home place's index", home["count"] < 100,
                "home count %s" % home["count"])
        res = z.wait(lambda: z.row(lab.home_nas), 15)
        t.check("~/NAS is a place of its own", res, json.dumps(res and res[0]))
        lab.drop("ssh")
        # A home rescan while ~/NAS is silent: it must not walk into the mount (nor wait on it).
        z.call("rescan", {"path": lab.home})
        time.sleep(1)
        fresh = os.path.join(lab.home, "netlab-frisch.txt")
        with open(fresh, "w") as f:
            f.write("new\n")
        res = z.wait(lambda: fresh in z.search("netlab-frisch", timeout=2), 20, step=0.1)
        t.check("a new home file shows in search while ~/NAS is silent", res and res[1] < 10,
                "after " + secs(waited(res)))
        t.figure("new local file to search hit (NAS silent, home rescanned)", secs(waited(res)))
        os.unlink(fresh)
        lab.restore("ssh")
        res = z.wait(lambda: (lambda r: not r["scanning"] and r["count"] == home["count"])(z.row(lab.home, 3)), 60)
        t.check("home count as before once ~/NAS is back", res,
                "%s, before %s" % (count_of(z, lab.home), home["count"]))
    finally:
        lab.heal()
        z.stop()
        for name in ("netlab-frisch.txt",):
            try:
                os.unlink(os.path.join(lab.home, name))
            except FileNotFoundError:
                pass


def case_sweep(t, lab, zb):
    """7: changes made on the server are seen after a freshness sweep."""
    z = Zelvo(zb, lab, "sweep")
    z.write_config([z.home, lab.nas, lab.gvfs], networkSweepMinutes=0.1)
    z.start(ready_timeout=120)
    folder = os.path.join(lab.share, "projekt-01")
    a, b = os.path.join(folder, "netlab-neu.txt"), os.path.join(folder, "netlab-umbenannt.txt")
    try:
        def seen(name, present):
            def ok():
                hits = z.search(name, timeout=3)
                return all((os.path.join(p, "projekt-01", name) in hits) == present for p in (lab.nas, lab.gvfs))
            return z.wait(ok, 60, step=0.5)
        for step, do, name, present in (
                ("created", lambda: open(a, "w").close(), "netlab-neu.txt", True),
                ("renamed", lambda: os.rename(a, b), "netlab-umbenannt.txt", True),
                ("deleted", lambda: os.unlink(b), "netlab-umbenannt.txt", False)):
            do()
            res = seen(name, present)
            t.check("a file %s on the server is seen on both places" % step, res, "after " + secs(waited(res)))
            t.figure("%s on the server to seen (sweep every 6 s)" % step, secs(waited(res)))
    finally:
        for p in (a, b):
            try:
                os.unlink(p)
            except FileNotFoundError:
                pass
        z.stop()


CASES = [
    ("found", "5. gvfs share and sshfs mount found as automatic places", case_found),
    ("unmount", "1. sshfs place unmounted and mounted again", case_unmount),
    ("start-unmounted", "2, 8. started while the place is not mounted", case_start_unmounted),
    ("cut-gvfs", "3. smbd killed, a rescan of the gvfs place meets its errors", lambda t, l, z: case_cut_scan(t, l, z, "gvfs", "refuse")),
    ("cut-nas", "3. sshfs silently dropped mid-scan", lambda t, l, z: case_cut_scan(t, l, z, "nas", "drop")),
    ("home-nas", "6. ~/NAS silent: home live updates go on", case_home_nas),
    ("sweep", "7. server-side changes seen after a sweep", case_sweep),
    ("silent-gvfs", "4. silent drop of the gvfs share", lambda t, l, z: case_silent(t, l, z, "gvfs")),
    ("silent-nas", "4. silent drop of the sshfs place", lambda t, l, z: case_silent(t, l, z, "nas")),
]


def main():
    if sys.argv[1:2] == ["--list"]:
        for name, title, _ in CASES:
            print("%-16s %s" % (name, title))
        return 0
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    zb, lab = os.path.abspath(sys.argv[1]), Lab(sys.argv[2])
    wanted = sys.argv[3:]
    results = []
    for name, title, fn in CASES:
        if wanted and name not in wanted:
            continue
        print("-- %s: %s" % (name, title), flush=True)
        t = Case(name, title)
        t0 = time.monotonic()
        try:
            fn(t, lab, zb)
        except Exception as e:  # noqa: BLE001 - one broken case must not stop the table
            t.check("case ran to its end", False, "%s: %s" % (type(e).__name__, e))
        finally:
            lab.heal()
        print("   (%.0f s)" % (time.monotonic() - t0), flush=True)
        results.append(t)
    for p in ABANDONED:  # the network is back: they end now
        try:
            p.kill()
            p.wait(10)
        except (subprocess.TimeoutExpired, OSError):
            print("   a process (pid %d) is still stuck" % p.pid, flush=True)
    print("\n== network cases")
    failed = 0
    for t in results:
        bad = [c for c in t.checks if not c[1]]
        failed += bool(bad)
        print("%-5s %-16s %d/%d checks%s" % ("FAIL" if bad else "PASS", t.id, len(t.checks) - len(bad),
                                             len(t.checks), ("; first failure: " + bad[0][0]) if bad else ""))
    print("network cases: %d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
