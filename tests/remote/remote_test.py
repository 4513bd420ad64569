#!/usr/bin/env python3
"""Remote places end to end: a `zelvo share` server and a desktop (`zelvo remote add`, then
`zelvo --serve`), two real processes on 127.0.0.1 with real TLS. A small TCP relay between them
stands for the network: it can pass, cut a transfer after some bytes, or go silent.

Usage: remote_test.py BUILD_APP_DIR   (the folder holding zelvo and its modules)"""
import json, os, random, struct, zlib, shutil, signal, socket, ssl, subprocess, sys, tempfile, threading, time
import urllib.error
import urllib.request

APP = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/src/app")
ZELVO = os.path.join(APP, "zelvo")
TMP = tempfile.mkdtemp(prefix="zelvo-remote-")
DATA = os.path.join(TMP, "srv", "data")
FAILED = []
PROCS = []  # ended at exit, also when a step fails


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        FAILED.append(what)


def env_of(name):
    base = os.path.join(TMP, name)
    e = dict(os.environ, HOME=base, XDG_CONFIG_HOME=base + "/config", XDG_CACHE_HOME=base + "/cache",
             XDG_DATA_HOME=base + "/data", LANG="C.UTF-8", ZELVO_MODULE_DIR=APP)
    os.makedirs(base, exist_ok=True)
    return e


SRV, DESK = env_of("server"), env_of("desktop")


def run(env, *args, timeout=60):
    return subprocess.run([ZELVO, *args], env=env, capture_output=True, text=True, timeout=timeout)


def wait(pred, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return None


class Relay:
    """127.0.0.1:port → the server. mode: 'pass', ('cut', N bytes server→desktop) or 'silent'."""
    def __init__(self, target_port):
        self.target = target_port
        self.mode = "pass"
        self.down = 0  # bytes passed server → desktop
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            s = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            c.close()
            return
        mode = self.mode

        def pump(a, b, limit):
            sent = 0
            try:
                while True:
                    d = a.recv(16384)
                    if not d:
                        break
                    if mode == "silent":
                        continue  # swallowed: nothing ever comes back
                    if limit is not None and sent + len(d) > limit:
                        b.sendall(d[:limit - sent])
                        break
                    b.sendall(d)
                    sent += len(d)
                    if limit is not None or a is s:
                        self.down += len(d)
            except OSError:
                pass
            for x in (a, b):
                try:
                    x.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        limit = self.mode[1] if isinstance(mode, tuple) else None
        threading.Thread(target=pump, args=(c, s, None), daemon=True).start()
        threading.Thread(target=pump, args=(s, c, limit), daemon=True).start()


def start_server(port=0):
    p = subprocess.Popen([ZELVO, "share", "--listen", "127.0.0.1:%d" % port, "--name", "nas", DATA], env=SRV,
                         stdout=subprocess.PIPE, stderr=open(os.path.join(TMP, "server.err"), "a"), text=True)
    PROCS.append(p)
    where = p.stdout.readline().strip()
    return p, int(where.rsplit(":", 1)[1])


class Desktop:
    def __init__(self):
        self.err = os.path.join(TMP, "desktop.err")
        self.p = subprocess.Popen([ZELVO, "--serve"], env=DESK, stdout=subprocess.PIPE,
                                  stderr=open(self.err, "a"), text=True)
        PROCS.append(self.p)
        url = self.p.stdout.readline().strip()
        self.origin, self.token = url.split("/?token=")

    def call(self, cmd, args=None, timeout=5):
        req = urllib.request.Request(self.origin + "/api/" + cmd, data=json.dumps(args or {}).encode(),
                                     headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read())

    def search(self, q):
        return sorted(h["path"] for h in self.call("search", {"req": {"query": q, "limit": 1000}})["hits"])

    def row(self):
        return next(r for r in self.call("status") if r["path"] == LOCAL)

    def log(self):
        return open(self.err).read()

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(20)


def raw_get(port, path, key=None, extra=b"", method="GET"):
    """One request over TLS 1.3 without a certificate check (the test looks at answers only)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s, ctx.wrap_socket(s) as t:
        head = "%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % (method, path)
        if key:
            head += "Authorization: Bearer %s\r\n" % key
        t.sendall(head.encode() + extra + b"\r\n")
        out = b""
        try:
            while True:
                d = t.recv(65536)
                if not d:
                    break
                out += d
        except (ssl.SSLError, OSError):
            pass
    status = int(out.split(b" ", 2)[1]) if out.startswith(b"HTTP/") else None
    return status, out.split(b"\r\n\r\n", 1)[-1]


def png(w, h):
    """A small real PNG (grey gradient)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\0" + bytes((x * 4 + y) % 256 for x in range(w)) for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    os.makedirs(os.path.join(DATA, "Docs"))
    os.makedirs(os.path.join(TMP, "srv", "private"))
    open(os.path.join(TMP, "srv", "private", "geheim.txt"), "w").write("x")
    os.symlink(os.path.join(TMP, "srv", "private"), os.path.join(DATA, "out"))
    for i in range(3000):  # enough for a transfer to be cut in the middle
        open(os.path.join(DATA, "Docs", "rechnung-%04d-%s.pdf" % (i, random.Random(i).random())), "w").close()
    open(os.path.join(DATA, "Logo Café.svg"), "w").close()
    open(os.path.join(DATA, "bild.png"), "wb").write(png(64, 48))
    open(os.path.join(TMP, "srv", "private", "privat.png"), "wb").write(png(8, 8))

    server, port = start_server()
    relay = Relay(port)
    line = run(SRV, "share", "--pair", "desk1", "--name", "nas", "--listen", "127.0.0.1:%d" % relay.port).stdout.strip()
    key = line.rsplit(":", 1)[1]
    keys_json = open(os.path.join(SRV["XDG_CONFIG_HOME"], "zelvo", "share", "keys.json")).read()
    check(key not in keys_json and len(json.loads(keys_json)["desk1"]) == 64, "the server keeps only the key's hash")
    check(oct(os.stat(os.path.join(SRV["XDG_CONFIG_HOME"], "zelvo", "share", "key.pem")).st_mode & 0o777) == "0o600",
          "the TLS key is 0600")

    # A wrong fingerprint is refused before anything is sent.
    parts = line.split(":")
    parts[-2] = ("0" if parts[-2][0] != "0" else "1") + parts[-2][1:]
    r = run(DESK, "remote", "add", ":".join(parts))
    check(r.returncode == 1 and "Zertifikat passt nicht" in r.stderr, "wrong fingerprint: Zertifikat passt nicht")
    r = run(DESK, "remote", "add", line)
    check(r.returncode == 0 and "3004 entries" in r.stdout, "remote add copies the place (%s)" % r.stdout.strip())
    global LOCAL
    LOCAL = "//nas" + DATA

    # The desktop answers as the server does, for the same queries.
    run(SRV, "index", DATA)
    for q in ["rechnung-00", "logo", "cafe", "*.svg", "docs", "geheim"]:
        mine = run(DESK, "search", "-l", "5000", q).stdout.split("\n")
        theirs = run(SRV, "search", "-l", "5000", q).stdout.split("\n")
        check([p.replace("//nas", "", 1) for p in mine] == theirs, "same answer for %r (%d lines)" % (q, len(theirs) - 1))

    # Live: a change on the server shows on the desktop.
    desk = Desktop()
    check(wait(lambda: desk.row()["online"], 20), "the place is online on the desktop")
    # Another server that calls itself the same is added beside the first, under the next free
    # name; the first stays followed.
    other = os.path.join(TMP, "other")
    os.makedirs(other)
    open(os.path.join(other, "zweiter-server.txt"), "w").close()
    srv2 = subprocess.Popen([ZELVO, "share", "--listen", "127.0.0.1:0", "--name", "nas", other], env=env_of("server2"),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    PROCS.append(srv2)
    port2 = int(srv2.stdout.readline().strip().rsplit(":", 1)[1])
    line2 = run(env_of("server2"), "share", "--pair", "desk1", "--name", "nas", "--listen", "127.0.0.1:%d" % port2).stdout
    r = run(DESK, "remote", "add", line2.strip())
    check(r.returncode == 0 and "//nas-2" + other in r.stdout, "a second server named nas becomes nas-2 (%s)" % r.stdout.strip())
    check(wait(lambda: desk.search("zweiter-server") == ["//nas-2" + other + "/zweiter-server.txt"], 20)
          and desk.row()["online"], "both servers named nas are followed")
    srv2.terminate()
    # The settings' "Server hinzufügen" says why a line is refused.
    try:
        desk.call("add_server", {"line": ":".join(parts)}, timeout=15)
        check(False, "add_server with a wrong fingerprint refused")
    except urllib.error.HTTPError as e:
        check("Zertifikat passt nicht" in e.read().decode(), "add_server with a wrong fingerprint: Zertifikat passt nicht")
    # Opening needs the server's folder on this machine: said without a mapping, done with one.
    hit = desk.search("rechnung-0001")[0]
    try:
        desk.call("reveal_path", {"path": hit})
        check(False, "reveal without a mapping refused")
    except urllib.error.HTTPError as e:
        check("zelvo remote map" in e.read().decode(), "reveal without a mapping says so")
    check(not desk.call("file_info", {"path": hit})["exists"], "no file facts without a mapping")
    run(DESK, "remote", "map", "nas", DATA, DATA)  # here the server's folder is this one
    check(desk.call("file_info", {"path": hit})["exists"], "file facts through the mapping")

    open(os.path.join(DATA, "neu-angelegt.txt"), "w").close()
    check(wait(lambda: desk.search("neu-angelegt"), 15), "a new file on the server is found on the desktop")
    os.remove(os.path.join(DATA, "Logo Café.svg"))
    check(wait(lambda: not desk.search("logo"), 15), "a removed file disappears on the desktop")

    # Silent network: the relay swallows everything; the desktop answers at once from its copy.
    relay.mode = "silent"
    os.kill(server.pid, signal.SIGSTOP)
    t0 = time.monotonic()
    hits = desk.search("rechnung-0001")
    check(hits and time.monotonic() - t0 < 1.0, "silent server: the desktop answers from its copy (%.2f s)" % (time.monotonic() - t0))
    os.kill(server.pid, signal.SIGCONT)
    relay.mode = "pass"

    # Server restarted on its port with a changed place: the copy is taken whole again.
    server.kill()
    server.wait()
    open(os.path.join(DATA, "nach-neustart.txt"), "w").close()
    server, _ = start_server(port)
    check(wait(lambda: desk.search("nach-neustart"), 60), "server restarted: its new index reaches the desktop")

    # The desktop restarted: it takes only the changes since its saved copy.
    desk.stop()
    open(os.path.join(DATA, "waehrend-pause.txt"), "w").close()
    time.sleep(1.5)  # published on the server
    relay.down = 0
    desk = Desktop()
    check(wait(lambda: desk.search("waehrend-pause"), 30), "desktop restarted: a change made meanwhile arrives")
    check(relay.down < 20000, "desktop restarted: only the changes came (%d bytes; the whole index is ~50 KB)" % relay.down)

    # Killed mid-transfer (a new index on a restarted server): the old copy stays searchable and
    # the transfer starts again.
    desk.stop()
    server.kill()
    server.wait()
    open(os.path.join(DATA, "nach-abbruch.txt"), "w").close()
    server, _ = start_server(port)
    relay.mode = ("cut", 6000)
    desk = Desktop()
    time.sleep(3)
    check(desk.search("rechnung-0002") and not desk.search("nach-abbruch"), "cut transfer: the old copy stays")
    relay.mode = "pass"
    check(wait(lambda: desk.search("nach-abbruch"), 60), "cut transfer: started again, the new index arrives")

    # Thumbnails of remote hits are made by the server.
    url = "%s/thumb/%s?s=64&m=0&token=%s" % (desk.origin, urllib.parse.quote(LOCAL + "/bild.png", safe=""), desk.token)
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            body, ctype = r.read(), r.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        body, ctype = b"", "HTTP %d" % e.code
    check(ctype.startswith("image/") and len(body) > 50, "a remote hit's thumbnail comes from the server (%s)" % ctype)
    q = urllib.parse.quote(DATA, safe="")
    st, _ = raw_get(port, "/v1/thumb?place=%s&path=bild.png&s=64&m=0" % q, key)
    check(st == 200, "the server makes a thumbnail inside its place (%s)" % st)
    for rel in ["../private/privat.png", "out/privat.png", "/" + TMP + "/srv/private/privat.png", "Docs/../bild.png",
                "./bild.png", "bild.png\0", "", ".hidden.png"]:
        st, _ = raw_get(port, "/v1/thumb?place=%s&path=%s&s=64&m=0" % (q, urllib.parse.quote(rel, safe="")), key)
        check(st in (400, 404), "thumbnail path %r refused (%s)" % (rel, st))

    # Path tricks: a place is only ever one of the shared paths, byte for byte.
    for place in [DATA + "/..", DATA + "/out", os.path.join(TMP, "srv", "private"), DATA + "/", "/", DATA + "\0"]:
        st, _ = raw_get(port, "/v1/index?place=" + urllib.parse.quote(place, safe=""), key)
        check(st in (400, 404), "place %r refused (%s)" % (place, st))
    st, body = raw_get(port, "/v1/index?place=" + urllib.parse.quote(DATA, safe=""), key)
    check(st == 200 and b"geheim" not in body, "the shared place's index holds nothing behind its link out")
    for path in ["/v1/file?path=" + DATA + "/Docs", "/../../etc/passwd", "/thumb" + DATA]:
        st, _ = raw_get(port, path, key)
        check(st == 404, "route %r refused (%s)" % (path, st))

    # Bounds before the key: no key is needed to be refused for size or method.
    st, _ = raw_get(port, "/v1/places", None, b"X-Pad: " + b"a" * 40000 + b"\r\n")
    check(st in (431, None), "40 KB of headers refused before the key (%s)" % st)
    st, _ = raw_get(port, "/v1/places", None, b"Content-Length: 5\r\n")
    check(st == 413, "a body refused before the key (%s)" % st)

    # Forged keys are refused, each later one more slowly.
    times = []
    for _ in range(3):
        t0 = time.monotonic()
        st, _ = raw_get(port, "/v1/places", "%064x" % random.getrandbits(256))
        times.append(time.monotonic() - t0)
        check(st == 401, "forged key refused")
    check(times[2] > times[0] * 1.5 and times[2] >= 0.9, "failed keys slow down (%s)" % ", ".join("%.2f" % t for t in times))

    # Revoked: the running server refuses at once; the replayed key too; the desktop says so.
    run(SRV, "share", "--revoke", "desk1")
    st, _ = raw_get(port, "/v1/places", key)
    check(st == 401, "replayed key after revoke refused (%s)" % st)
    open(os.path.join(DATA, "nach-entzug.txt"), "w").close()
    check(wait(lambda: "Zugriff entzogen" in desk.log(), 60), "revoked: the desktop says Zugriff entzogen")
    check(wait(lambda: not desk.row()["online"], 10) and desk.search("rechnung-0003"),
          "revoked: the place shows offline and stays searchable")
    check(desk.row()["problem"] == "Zugriff entzogen", "revoked: the place's row says Zugriff entzogen")
    check(not desk.search("nach-entzug"), "revoked: nothing new arrives")
    check(key not in open(os.path.join(TMP, "server.err")).read() + desk.log(), "the key is in no log")

    desk.stop()
    server.send_signal(signal.SIGTERM)
    server.wait(20)
    print("%d failed" % len(FAILED))
    return 1 if FAILED else 0


if __name__ == "__main__":
    import urllib.parse
    try:
        sys.exit(main())
    finally:
        for p in PROCS:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
                p.kill()
                p.wait()
        shutil.rmtree(TMP, ignore_errors=True)
