#!/usr/bin/env python3
"""Figures of network places on the lab (tests/network/figures.sh brings up the 48k tree):
full scan time over gvfs and sshfs, the cost of a freshness sweep with no change and with one,
how soon a change on the server shows, time to offline after a silent drop, and local thumbnail
latency during the outage. Printed, never asserted.

    figures.py ZELVO_BINARY LAB_DIR [ROUNDS]

Scan and sweep times are read from zelvo's own log lines ("PATH: N Einträge in 4.7s",
"PATH: N Ordner geprüft, M neu gelesen in 120ms"), so they time the work itself, not the polling.
"""
import os
import re
import statistics
import sys
import threading
import time

from cases import PHOTO_REL, Lab, Zelvo, secs

SCAN_LINE = re.compile(r"^\[zelvo\] (.+): (\d+) (?:Einträge|entries) in ([\d.]+)(ns|µs|ms|s)\s*$")
SWEEP_LINE = re.compile(r"^\[zelvo\] (.+): (\d+) (?:Ordner geprüft|folders checked), (\d+) "
                        r"(?:neu gelesen|read again) in ([\d.]+)(ns|µs|ms|s)")
UNIT = {"ns": 1e-9, "µs": 1e-6, "ms": 1e-3, "s": 1.0}


def log_lines(z):
    with open(os.path.join(z.base, "zelvo.err"), errors="replace") as f:
        return f.read().splitlines()


def wait_line(z, pattern, path, after, timeout, pred=lambda m: True):
    """The first new log line (index >= after) matching pattern for path: (match, index)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        lines = log_lines(z)
        for i in range(after, len(lines)):
            m = pattern.match(lines[i])
            if m and m.group(1) == path and pred(m):
                return m, i
        time.sleep(0.2)
    return None, after


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    zb, lab = os.path.abspath(sys.argv[1]), Lab(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    places = {"gvfs-smb": lab.gvfs, "sshfs": lab.nas}
    z = Zelvo(zb, lab, "figures")
    local_pic = os.path.join(z.home, "lokal-foto.png")
    with open(os.path.join(lab.share, PHOTO_REL), "rb") as src, open(local_pic, "wb") as dst:
        dst.write(src.read())
    # Sweeps every 15 s: often enough to time a few, seldom enough not to overlap the scans.
    z.write_config([z.home, lab.gvfs, lab.nas], networkSweepMinutes=0.25)
    z.start(ready_timeout=600)
    out = []

    def say(what, value):
        out.append((what, value))
        print("%-58s %s" % (what, value), flush=True)

    try:
        for name, path in places.items():
            say("entries on %s" % name, z.row(path)["count"])
        # Full scans, one place at a time (two cores, shared).
        for name, path in places.items():
            times = []
            for _ in range(rounds):
                at = len(log_lines(z))
                z.call("rescan", {"path": path})
                m, _ = wait_line(z, SCAN_LINE, path, at, 600)
                if m:
                    times.append(float(m.group(3)) * UNIT[m.group(4)])
            say("full scan, %s (%d runs)" % (name, len(times)), ", ".join(secs(t) for t in times))

        # Sweeps: the next ones with nothing changed, then one file created on the server.
        for name, path in places.items():
            at = len(log_lines(z))
            quiet = []
            for _ in range(rounds):
                m, at = wait_line(z, SWEEP_LINE, path, at, 120)
                if not m:
                    break
                at += 1
                quiet.append((float(m.group(4)) * UNIT[m.group(5)], m.group(2), m.group(3)))
            say("sweep, no change, %s" % name,
                ", ".join("%s (%s folders, %s read again)" % (secs(t), f, c) for t, f, c in quiet) or "none seen")
            new = os.path.join(lab.share, "projekt-figures-%s.txt" % name)
            at = len(log_lines(z))
            t0 = time.monotonic()
            open(new, "w").close()
            m, _ = wait_line(z, SWEEP_LINE, path, at, 120, pred=lambda m: int(m.group(3)) > 0)
            say("sweep, one file created, %s" % name,
                "%s (%s folders, %s read again)" % (secs(float(m.group(4)) * UNIT[m.group(5)]), m.group(2), m.group(3))
                if m else "none seen")
            seen_as = os.path.join(path, os.path.basename(new))
            res = z.wait(lambda: seen_as in z.search(os.path.basename(new), timeout=3), 120, step=0.5)
            say("created on the server to search hit, %s (sweep 15 s)" % name, secs(res and res[1]))
            os.unlink(new)

        # Silent drops: time to offline, and local thumbnails while share thumbnails are in flight.
        for name, path in places.items():
            server = lab.server["gvfs" if path == lab.gvfs else "nas"]
            lab.drop(server)
            t0 = time.monotonic()
            for s in range(100, 900, 100):
                threading.Thread(target=z.thumb, args=(os.path.join(path, PHOTO_REL), s, 15), daemon=True).start()
            lat = []
            for s in (96, 128, 160, 192, 224):
                code, took = z.thumb(local_pic, s, timeout=15)
                lat.append(took if code == 200 else None)
            res = z.wait(lambda: (lambda r: r["online"] is False and r.get("responding") is False)(z.row(path, 2)), 60)
            say("silent drop to offline, %s" % name, secs(res and time.monotonic() - t0 - 0) if res else "not seen in 60 s")
            ok = [t for t in lat if t is not None]
            say("local thumbnail during the %s drop (5 sizes)" % name,
                "median %s, max %s, %d failed" % (secs(statistics.median(ok)) if ok else "n/a",
                                                   secs(max(ok)) if ok else "n/a", len(lat) - len(ok)))
            lab.restore(server)
            z.wait(lambda: z.row(path, 3)["online"] is True, 120)
    finally:
        lab.heal()
        z.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
