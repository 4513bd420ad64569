#!/usr/bin/env python3
"""Figures of remote places (printed, never asserted), on 127.0.0.1:
  first transfer of a place (seconds, bytes on the wire), against scanning it over sshfs when
  passwordless ssh to 127.0.0.1 works; change on the server → found on the desktop (median, p99);
  server CPU and memory with 1 desktop and with 50 connected clients; desktop memory per entry of
  the remote place against the same place indexed locally.

Usage: figures.py BUILD_APP_DIR CORPUS_DIR [CHANGES]
(corpus: python3 /work/shared/bench/make_corpus.py --files 1000000 --seed 1 DIR)"""
import json, os, shutil, signal, socket, ssl, statistics, subprocess, sys, tempfile, threading, time
import urllib.parse, urllib.request

APP, CORPUS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
CHANGES = int(sys.argv[3]) if len(sys.argv) > 3 else 40
ZELVO = os.path.join(APP, "zelvo")
TMP = tempfile.mkdtemp(prefix="zelvo-remote-bench-")
LIVE = os.path.join(TMP, "live")  # a folder of our own for the change figures
os.makedirs(LIVE)
PROCS = []  # ended at exit


def popen(*a, **k):
    p = subprocess.Popen(*a, **k)
    PROCS.append(p)
    return p


def env_of(name):
    b = os.path.join(TMP, name)
    os.makedirs(b, exist_ok=True)
    return dict(os.environ, HOME=b, XDG_CONFIG_HOME=b + "/c", XDG_CACHE_HOME=b + "/k", ZELVO_MODULE_DIR=APP, LANG="C.UTF-8")


def rss_kib(pid):
    for l in open("/proc/%d/status" % pid):
        if l.startswith("VmRSS:"):
            return int(l.split()[1])


def cpu_s(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def serve(env):
    p = popen([ZELVO, "--serve"], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    origin, token = p.stdout.readline().strip().split("/?token=")

    def call(cmd, args=None):
        r = urllib.request.Request(origin + "/api/" + cmd, data=json.dumps(args or {}).encode(),
                                   headers={"Authorization": "Bearer " + token})
        return json.loads(urllib.request.urlopen(r, timeout=30).read())
    return p, call


def settle(call, path, seconds=600):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        rows = {r["path"]: r for r in call("status")}
        if path in rows and rows[path]["count"] > 0 and not rows[path]["scanning"]:
            return rows[path]["count"]
        time.sleep(0.5)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mounted_under(path):
    return [l.split()[1] for l in open("/proc/mounts") if l.split()[1].startswith(path)]


def unmount(mnt):
    """Another program may be reading the mount (a running file finder discovers network mounts):
    tried for a while, then detached lazily. Never left mounted."""
    for _ in range(20):
        if not mounted_under(mnt) or subprocess.run(["fusermount", "-u", mnt], capture_output=True).returncode == 0:
            return
        time.sleep(0.5)
    subprocess.run(["fusermount", "-uz", mnt])


def sshfs_scan(env):
    """The same folder scanned over sshfs on 127.0.0.1, through an sshd of our own (its keys and
    configuration in TMP; it listens on loopback only)."""
    if not (shutil.which("sshfs") and os.path.exists("/usr/sbin/sshd")):
        print("sshfs scan      not measured: sshfs or sshd missing")
        return
    d = os.path.join(TMP, "ssh")
    os.makedirs(d)
    for k in ("host_key", "client_key"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, k)], check=True)
    shutil.copy(os.path.join(d, "client_key.pub"), os.path.join(d, "authorized_keys"))
    port = free_port()
    user = os.environ.get("USER") or "root"
    open(os.path.join(d, "sshd_config"), "w").write(
        "Port %d\nListenAddress 127.0.0.1\nHostKey %s/host_key\nPidFile none\nAuthorizedKeysFile %s/authorized_keys\n"
        "PubkeyAuthentication yes\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        "StrictModes no\nPermitRootLogin prohibit-password\nAllowUsers %s\nSubsystem sftp internal-sftp\n" % (port, d, d, user))
    os.makedirs("/run/sshd", exist_ok=True)
    sshd = popen(["/usr/sbin/sshd", "-D", "-e", "-f", os.path.join(d, "sshd_config")], stderr=subprocess.DEVNULL)
    time.sleep(1)
    mnt = os.path.join(TMP, "sshfs")
    os.makedirs(mnt)
    # Read-only: nothing here may ever change the corpus through the mount.
    r = subprocess.run(["sshfs", "-o", "ro", "-p", str(port), "-o", "IdentityFile=%s/client_key" % d, "-o", "StrictHostKeyChecking=no",
                        "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-F", "/dev/null",
                        "%s@127.0.0.1:%s" % (user, CORPUS), mnt], capture_output=True, text=True)
    if r.returncode != 0:
        print("sshfs scan      not measured: %s" % r.stderr.strip()[:200])
    else:
        t = time.monotonic()
        out = subprocess.run([ZELVO, "scan", mnt], env=env, capture_output=True, text=True).stdout.strip()
        print("sshfs scan      %.1f s  (%s)" % (time.monotonic() - t, out.replace("\n", "; ")))
    unmount(mnt)
    sshd.kill()


def main():
    S, D = env_of("server"), env_of("desktop")
    t0 = time.monotonic()
    server = popen([ZELVO, "share", "--listen", "127.0.0.1:0", "--name", "nas", CORPUS, LIVE], env=S,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(server.stdout.readline().strip().rsplit(":", 1)[1])
    line = subprocess.run([ZELVO, "share", "--pair", "d", "--name", "nas"], env=S, capture_output=True, text=True).stdout.strip()
    key = line.rsplit(":", 1)[1]
    r = subprocess.run([ZELVO, "remote", "add", line], env=D, capture_output=True, text=True)
    print("server: indexing and first transfer done after %.1f s" % (time.monotonic() - t0))
    for l in r.stdout.splitlines():
        place, entries, wire, secs = l.split("\t")
        print("first transfer  %-40s %s, %s on the wire, %s" % (place[-40:], entries, wire, secs))
    # A second desktop fetching the same index meets it packed already: the transfer alone.
    D2 = env_of("desktop2")
    r = subprocess.run([ZELVO, "remote", "add", line], env=D2, capture_output=True, text=True)
    for l in r.stdout.splitlines():
        print("again (packed)  %-40s %s" % (l.split("\t")[0][-40:], "  ".join(l.split("\t")[1:])))

    sshfs_scan(D)

    desk, call = serve(D)
    local_live = "//nas" + LIVE
    settle(call, "//nas" + CORPUS)
    lat = []
    for i in range(CHANGES):
        name = "bench-change-%d-%d" % (os.getpid(), i)
        t = time.monotonic()
        open(os.path.join(LIVE, name), "w").close()
        while not call("search", {"req": {"query": name, "limit": 5}})["hits"]:
            time.sleep(0.01)
        lat.append(time.monotonic() - t)
    lat.sort()
    print("change → desktop  median %.2f s  p99 %.2f s  (%d changes; the watcher's batch waits 0.7 s of quiet)"
          % (statistics.median(lat), lat[min(len(lat) - 1, int(len(lat) * 0.99))], len(lat)))

    def window(label, seconds=10):
        c0 = cpu_s(server.pid)
        time.sleep(seconds)
        print("server %-22s cpu %.1f %%  rss %d MiB" % (label, 100 * (cpu_s(server.pid) - c0) / seconds, rss_kib(server.pid) // 1024))
    window("with 1 desktop")
    # 49 more clients holding long polls as desktops do (stand-ins: a whole desktop each would
    # hold its own copy of the index on this one machine).
    stop = threading.Event()
    waiting = [0]  # polls the server holds now
    lock = threading.Lock()

    def get(src, path):
        """One request from source address src (desktops come from addresses of their own: the
        server allows 8 connections a peer). (status, headers, body)"""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", port), timeout=40, source_address=(src, 0)) as s, \
                ctx.wrap_socket(s) as t:
            t.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer %s\r\n\r\n"
                       % (path, key)).encode())
            data = b""
            while True:
                d = t.recv(65536)
                if not d:
                    break
                data += d
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        hs = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        return int(lines[0].split()[1]), hs, body

    def poller(i):
        src = "127.0.0.%d" % (10 + i)
        q = urllib.parse.quote(LIVE, safe="")
        gen, after = None, 0
        while not stop.is_set():
            try:
                if gen is None:
                    st, hs, _ = get(src, "/v1/index?place=" + q)
                    gen, after = hs.get("x-zelvo-gen"), int(hs.get("x-zelvo-seq", 0))
                    continue
                with lock:
                    waiting[0] += 1
                try:
                    st, hs, body = get(src, "/v1/changes?place=%s&gen=%s&after=%d" % (q, gen, after))
                finally:
                    with lock:
                        waiting[0] -= 1
                j = json.loads(body)
                if j.get("reset"):
                    gen = None
                for b in j.get("batches", []):
                    after = max(after, b["seq"])
            except Exception:  # noqa: BLE001 - the server stopping at the end
                time.sleep(0.5)
    threads = [threading.Thread(target=poller, args=(i,), daemon=True) for i in range(49)]
    for t in threads:
        t.start()
    time.sleep(3)
    window("with 50 clients")
    print("                       (%d of 49 extra clients holding a poll)" % waiting[0])
    for i in range(10):  # changes while 50 wait: each batch goes out 50 times
        open(os.path.join(LIVE, "fan-%d" % i), "w").close()
        time.sleep(1)
    window("50 clients, changes", 5)
    stop.set()

    remote_count = settle(call, "//nas" + CORPUS)
    rss_remote = rss_kib(desk.pid)
    desk.send_signal(signal.SIGTERM)
    desk.wait(60)
    # The same desktop with no places, and with the corpus as a local place (its own scan).
    E = env_of("empty")
    os.makedirs(E["XDG_CONFIG_HOME"] + "/zelvo", exist_ok=True)
    json.dump({"roots": []}, open(E["XDG_CONFIG_HOME"] + "/zelvo/config.json", "w"))
    p, c = serve(E)
    time.sleep(3)
    rss_empty = rss_kib(p.pid)
    p.send_signal(signal.SIGTERM)
    p.wait(60)
    L = env_of("local")
    subprocess.run([ZELVO, "index", CORPUS], env=L, capture_output=True)
    cfg = json.load(open(L["XDG_CONFIG_HOME"] + "/zelvo/config.json"))
    cfg["roots"] = [r for r in cfg["roots"] if r["path"] == CORPUS]
    json.dump(cfg, open(L["XDG_CONFIG_HOME"] + "/zelvo/config.json", "w"))
    p, c = serve(L)
    local_count = settle(c, CORPUS)
    time.sleep(3)
    rss_local = rss_kib(p.pid)
    p.send_signal(signal.SIGTERM)
    p.wait(60)
    print("desktop memory per entry: remote %.1f B (%d entries), local %.1f B (%d entries); empty desktop %d MiB"
          % ((rss_remote - rss_empty) * 1024 / remote_count, remote_count,
             (rss_local - rss_empty) * 1024 / local_count, local_count, rss_empty // 1024))
    server.send_signal(signal.SIGTERM)
    server.wait(60)


if __name__ == "__main__":
    try:
        main()
    finally:
        for p in PROCS:
            if p.poll() is None:
                p.kill()
                p.wait()
        for m in mounted_under(TMP):
            unmount(m)
        # Removing a folder with a mount inside would remove what the mount shows.
        if mounted_under(TMP):
            print("left %s in place: %s still mounted" % (TMP, mounted_under(TMP)))
        else:
            shutil.rmtree(TMP, ignore_errors=True)
