#!/usr/bin/env python3
"""Load on the browser face: N searches from C client processes while the roots are rescanned.

  load_client.py URL PID [--requests 2000] [--clients 8]

URL is the first line `zelvo --serve` prints (it holds the token), PID the server's process id
(its memory is read from /proc/PID/status). Prints throughput, latency percentiles, whether
every answer was complete, the rescans run meanwhile and the server's RSS before, at the peak and
after the load once the rescan has finished and the process has settled.
"""
import argparse
import http.client
import json
import multiprocessing as mp
import threading
import time
import urllib.parse

# The mix: typed words, a short and a year query, an extension, nothing found, the blank query
# (newest first) and kind filters, as the page sends them.
QUERIES = [
    {"query": "logo"},
    {"query": "rechnung 2019"},
    {"query": "e"},
    {"query": "*.pdf"},
    {"query": "xqzj"},
    {"query": "", "sort": "newest"},
    {"query": "logo", "kinds": [2]},
    {"query": "", "kinds": [4, 5], "sort": "newest"},
    {"query": "rechnung", "kinds": [4]},
]
LIMIT = 600
RESPONSE_KEYS = ("hits", "total", "kinds", "years", "roots", "tookMs", "scopeScanning")
HIT_KEYS = ("path", "name", "dir", "size", "mtime", "kind", "root", "online")


class Client:
    def __init__(self, url):
        u = urllib.parse.urlparse(url)
        self.host, self.port = u.hostname, u.port
        token = urllib.parse.parse_qs(u.query)["token"][0]
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)

    def post(self, cmd, args):
        """(status, body bytes); one reconnect when the server closed a kept-alive connection."""
        body = json.dumps(args)
        for attempt in (0, 1):
            try:
                self.conn.request("POST", "/api/" + cmd, body, self.headers)
                r = self.conn.getresponse()
                return r.status, r.read()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                self.conn.close()
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=120)
                if attempt:
                    raise


def problem(status, body, req):
    """Why an answer is incomplete, or None."""
    if status != 200:
        return f"HTTP {status}"
    try:
        r = json.loads(body)
    except ValueError:
        return "invalid JSON"
    if not isinstance(r, dict) or any(k not in r for k in RESPONSE_KEYS):
        return "fields missing"
    if len(r["hits"]) > req["limit"]:
        return "more hits than the limit"
    if len(r["hits"]) > r["total"]:
        return "more hits than total"
    if len(r["kinds"]) != 10:
        return "kinds not 10 counts"
    for h in r["hits"]:
        if any(k not in h for k in HIT_KEYS):
            return "hit fields missing"
    return None


def worker(url, jobs, start, out):
    c = Client(url)
    c.post("status", {})  # connect before the clock starts
    start.wait()
    lat, bad = [], []
    for i in jobs:
        req = dict(QUERIES[i % len(QUERIES)], limit=LIMIT)
        t = time.perf_counter()
        status, body = c.post("search", {"req": req})
        lat.append(time.perf_counter() - t)
        why = problem(status, body, req)
        if why:
            bad.append(f"{req['query']!r}: {why}")
    out.put((lat, bad))


def rss_kib(pid, key="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def scanning(c):
    status, body = c.post("status", {})
    return status == 200 and any(r["scanning"] for r in json.loads(body))


def wait_idle(c, timeout=600):
    end = time.time() + timeout
    while scanning(c) and time.time() < end:
        time.sleep(0.2)


def run_load(url, ctl, requests, clients):
    """The searches from `clients` processes while the roots are rescanned: sorted latencies (s),
    faults, wall time and the rescans started."""
    ctx = mp.get_context("fork")
    start = ctx.Event()
    out = ctx.Queue()
    procs = [ctx.Process(target=worker, args=(url, range(k, requests, clients), start, out))
             for k in range(clients)]
    for p in procs:
        p.start()
    time.sleep(0.5)  # all connected

    # A rescan starts with the load; another as soon as one ends, until the load is over.
    ctl.post("rescan", {"path": None})
    rescans = 1
    t0 = time.perf_counter()
    start.set()
    results = []

    def collect():
        for _ in procs:
            results.append(out.get())

    collector = threading.Thread(target=collect)
    collector.start()
    was_scanning = True
    while collector.is_alive():
        collector.join(0.2)
        if not collector.is_alive():
            break
        now = scanning(ctl)
        if was_scanning and not now:
            ctl.post("rescan", {"path": None})
            rescans += 1
            now = True
        was_scanning = now
    wall = time.perf_counter() - t0
    for p in procs:
        p.join()
    lat = sorted(x for r in results for x in r[0])
    bad = [b for r in results for b in r[1]]
    return lat, bad, wall, rescans


def pct(lat, p):
    return lat[min(len(lat) - 1, int(p / 100 * len(lat)))] * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("pid", type=int)
    ap.add_argument("--requests", type=int, default=2000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--settle", type=float, default=5.0, help="seconds to wait before the 'after' RSS")
    a = ap.parse_args()

    ctl = Client(a.url)
    wait_idle(ctl)  # the start-up scan
    time.sleep(1)
    rss_before = rss_kib(a.pid)

    peak = [rss_before]
    load_done = threading.Event()

    def sample():
        while not load_done.is_set():
            peak[0] = max(peak[0], rss_kib(a.pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()

    lat, bad, wall, rescans = run_load(a.url, ctl, a.requests, a.clients)

    wait_idle(ctl)
    load_done.set()
    sampler.join()
    peak_kib = max(peak[0], rss_kib(a.pid))
    # A rescan asked for just before the load ended may start only now: settle after the last one.
    while True:
        time.sleep(a.settle)
        if not scanning(ctl):
            break
        wait_idle(ctl)
    rss_after = rss_kib(a.pid)

    n = len(lat)

    print(f"searches: {n} from {a.clients} clients in {wall:.2f} s: {n / wall:.0f} per second, "
          f"{rescans} rescan(s) started meanwhile")
    print(f"latency: p50 {pct(lat, 50):.1f} ms, p99 {pct(lat, 99):.1f} ms, max {lat[-1] * 1000:.1f} ms")
    print(f"complete answers: {n - len(bad)} of {n}" + (f" (first fault: {bad[0]})" if bad else ""))
    print(f"RSS: before {rss_before / 1024:.0f} MiB, peak {peak_kib / 1024:.0f} MiB, "
          f"after {rss_after / 1024:.0f} MiB ({a.settle:.0f} s after the load and rescans ended)")
    return 1 if bad or n != a.requests else 0


if __name__ == "__main__":
    raise SystemExit(main())
