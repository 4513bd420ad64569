#!/usr/bin/env python3
"""The browser face under attack: the load mix of load_client.py alone, then again beside an
attack mix, with the latency of the normal searches, their failures and the server's RSS.

  attack_client.py URL PID [--requests 1000] [--clients 8]

The attack mix (all at once, for as long as the load runs): 10 slow clients (one header byte a
second, reconnecting when dropped), 100 open event streams, 4 header floods (20 MiB of header
lines without a token, again and again) and 2 deep-nesting bodies (16 MB of "[", again and again).
"""
import argparse
import os
import selectors
import socket
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load_client import Client, pct, rss_kib, run_load, wait_idle  # noqa: E402


class Attack:
    def __init__(self, url):
        u = urllib.parse.urlparse(url)
        self.port = u.port
        self.token = urllib.parse.parse_qs(u.query)["token"][0]
        self.host = f"127.0.0.1:{self.port}"
        self.stop = threading.Event()
        self.count = {"slow dropped": 0, "streams open": 0, "floods refused": 0, "deep refused": 0}
        self.lock = threading.Lock()
        self.threads = []

    def bump(self, key, n=1):
        with self.lock:
            self.count[key] += n

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.settimeout(10)
        return s

    def answer_status(self, s):
        try:
            data = s.recv(64)
            return int(data[9:12]) if data.startswith(b"HTTP/1.") else 0
        except (OSError, ValueError):
            return 0

    def slow(self):
        while not self.stop.is_set():
            s = self.connect()
            try:
                s.sendall(b"GET / HTTP/1.1\r\n")
                while not self.stop.wait(1.0):
                    s.sendall(b"X")
            except OSError:
                self.bump("slow dropped")
            finally:
                s.close()

    def streams(self, n=100):
        sel = selectors.DefaultSelector()
        req = (f"GET /api/events HTTP/1.1\r\nHost: {self.host}\r\n"
               f"Authorization: Bearer {self.token}\r\n\r\n").encode()
        socks = []
        for _ in range(n):
            s = self.connect()
            s.sendall(req)
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            socks.append(s)
        opened = set()
        while not self.stop.is_set():
            for key, _ in sel.select(0.2):
                try:
                    if key.fileobj.recv(65536) and key.fileobj not in opened:
                        opened.add(key.fileobj)
                        self.bump("streams open")
                except BlockingIOError:
                    pass
        for s in socks:
            s.close()

    def flood(self):
        chunk = b"a:b\r\n" * 4096
        while not self.stop.is_set():
            s = self.connect()
            try:
                s.sendall(f"GET / HTTP/1.1\r\nHost: {self.host}\r\n".encode())
                for _ in range((20 << 20) // len(chunk)):
                    s.sendall(chunk)
                status = self.answer_status(s)
            except OSError:
                status = -1  # the server closed the connection on us
            if status in (431, 413, -1):
                self.bump("floods refused")
            s.close()

    def deep(self):
        body = b"[" * (16 << 20)
        head = (f"POST /api/status HTTP/1.1\r\nHost: {self.host}\r\nAuthorization: Bearer {self.token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
        while not self.stop.is_set():
            s = self.connect()
            try:
                s.sendall(head + body)
                if self.answer_status(s) == 400:
                    self.bump("deep refused")
            except OSError:
                pass
            s.close()

    def start(self):
        jobs = [self.slow] * 10 + [self.streams] + [self.flood] * 4 + [self.deep] * 2
        for j in jobs:
            t = threading.Thread(target=j, daemon=True)
            t.start()
            self.threads.append(t)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(15)


def long_query(url, ctl, words=10000):
    """A pasted query of `words` different words from one page: how long other commands take while
    it runs, and how soon a newer search from the same page ends it."""
    import json
    import random
    import re
    # Words of the corpus's own names, as a pasted text would repeat them.
    _, body = ctl.post("search", {"req": {"query": "", "sort": "newest", "limit": 2000}})
    vocab = sorted({w for h in json.loads(body)["hits"] for w in re.split(r"[\W_]+", h["path"].lower()) if len(w) > 2})
    rnd = random.Random(1)
    query = " ".join(rnd.choice(vocab) for _ in range(words))
    page = {"X-Zelvo-Page": "bench"}

    def long_search(got):
        c = Client(url)
        c.headers.update(page)
        t = time.perf_counter()
        status, body = c.post("search", {"req": {"query": query}})
        got.update(status=status, body=body, took=time.perf_counter() - t, end=time.perf_counter())

    # Once to its end, with other commands sent meanwhile.
    whole = {}
    t = threading.Thread(target=long_search, args=(whole,))
    t.start()
    time.sleep(0.1)
    lat = []
    while t.is_alive():
        t0 = time.perf_counter()
        ctl.post("status", {})
        lat.append(time.perf_counter() - t0)
        time.sleep(0.02)
    t.join()
    lat.sort()
    print(f"long query ({words} words, {len(set(query.split()))} different): {whole['took']:.2f} s to its answer; "
          + (f"{len(lat)} other commands meanwhile: p50 {pct(lat, 50):.1f} ms, max {lat[-1] * 1000:.1f} ms" if lat else ""))
    # Again, ended by a newer search from the same page.
    cut = {}
    t = threading.Thread(target=long_search, args=(cut,))
    t.start()
    time.sleep(min(0.3, whole["took"] / 3))
    c = Client(url)
    c.headers.update(page)
    sent = time.perf_counter()
    c.post("search", {"req": {"query": "logo"}})
    t.join()
    print(f"  a newer search from the page: the long one answered HTTP {cut['status']} {cut['body'][:60]!r} "
          f"{(cut['end'] - sent) * 1000:.0f} ms after the newer search was sent")


def cpu_s(pid):
    """The server's processor time so far (user + system), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("url")
    ap.add_argument("pid", type=int)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=8)
    a = ap.parse_args()

    ctl = Client(a.url)
    wait_idle(ctl)  # the start-up scan
    time.sleep(1)
    idle = rss_kib(a.pid)
    peak = [idle]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kib(a.pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    long_query(a.url, ctl)
    cpu0 = os.times()
    srv0 = cpu_s(a.pid)
    alone = run_load(a.url, ctl, a.requests, a.clients)
    srv1 = cpu_s(a.pid)
    wait_idle(ctl)
    peak_alone = peak[0]

    attack = Attack(a.url)
    attack.start()
    time.sleep(2)  # the attack under way before the load starts
    srv2 = cpu_s(a.pid)
    beside = run_load(a.url, ctl, a.requests, a.clients)
    srv3 = cpu_s(a.pid)
    attack.end()
    wait_idle(ctl)
    done.set()
    sampler.join()
    cpu1 = os.times()

    rc = 0
    for name, (lat, bad, wall, rescans) in (("load alone", alone), ("load + attack", beside)):
        print(f"{name}: {len(lat)} searches in {wall:.1f} s, {rescans} rescan(s); p50 {pct(lat, 50):.1f} ms, "
              f"p99 {pct(lat, 99):.1f} ms; failures {len(bad) + a.requests - len(lat)}"
              + (f" (first: {bad[0]})" if bad else ""))
        rc |= 1 if bad or len(lat) != a.requests else 0
    print("attack: " + ", ".join(f"{k} {v}" for k, v in attack.count.items()))
    print(f"RSS: idle {idle / 1024:.0f} MiB, peak with the load alone {peak_alone / 1024:.0f} MiB, "
          f"peak overall {peak[0] / 1024:.0f} MiB ({peak[0] / idle:.2f}x idle)")
    print(f"p99 with the attack / alone: {pct(beside[0], 99) / pct(alone[0], 99):.2f}; "
          f"client processor time {cpu1.user - cpu0.user + cpu1.system - cpu0.system:.0f} s "
          f"(the clients share the machine with the server); server processor time: load alone {srv1 - srv0:.0f} s, "
          f"load + attack {srv3 - srv2:.0f} s")
    return rc


if __name__ == "__main__":
    raise SystemExit(main())
