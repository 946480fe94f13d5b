"""A bounded soak of the real proxy under traffic that looks like browsing.

Run by scripts/soak: python3 scripts/soak.py SECONDS BUILD_DIR. Starts `ravik-testbed` behind its
impairing UDP relay and `ravik-cli l4-http-proxy` with hooks, then for the traffic phase runs:

- plain keep-alive clients: several threads, each reusing one HTTP/1.1 connection to the proxy
  for many `http://` requests to a keep-alive origin and a closing origin; objects of varied
  sizes, gzip-encoded by the origin when the request asks for it (the proxy asks for it when the
  client names no encoding, and decodes), identity otherwise; every body checked byte-exact;
- CONNECT tunnels: short echoes, long transfers (a few MB), and paused readers that stop reading
  while the target keeps sending, then read and check the rest; a burst of more paused tunnels
  at once than the connection's flow-control window holds stream windows;
- clients leaving halfway through a large plain answer and through a tunnel;
- a GOAWAY from the endpoint now and then.

Then, after a short settle: no stream open at the endpoint, no operation past its deadline,
the proxy's descriptors and resident memory near their idle values, and every failure either a
proper status or a cut explained by a GOAWAY (with a small allowance). Prints a summary table.
"""

import collections, gzip, hashlib, http.client, json, os, random, re, shutil, socket, ssl
import subprocess, sys, tempfile, threading, time
import http.server

SECONDS, BUILD = float(sys.argv[1]), os.path.abspath(sys.argv[2])
DEADLINE = 30.0  # per operation, beyond any deliberate pause: longer means a frozen tunnel
SETTLE = 5.0  # after the traffic, before the final look at the endpoint and the proxy
SETTLE_MORE = 10.0  # streams still closing after SETTLE get this much longer
BURST = 12  # paused tunnels at once in a burst; the proxy's window holds about 10 stream windows
BURST_PAUSE = DEADLINE + 10  # longer than a deadline, so that tunnels frozen by it are caught
BURST_STAGGER = 0.75  # seconds between the burst's tunnels
LEAVE_ALLOWANCE = 0.01  # unexplained proper failures allowed, as a share of operations, plus 3

work = tempfile.mkdtemp(prefix="ravik-soak-")
procs = []
stop = threading.Event()
lock = threading.Lock()
now = time.monotonic


def start(argv, **kw):
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=work, text=True,
                         **kw)
    procs.append(p)
    return p


def stop_all():
    for p in procs:
        if p.poll() is None:
            p.terminate()
    for p in procs:
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()


def serve(listener, handle):
    def loop():
        while True:
            c, _ = listener.accept()
            threading.Thread(target=handle, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s, s.getsockname()[1]


# ---- targets ---------------------------------------------------------------------------------

rng = random.Random(24)
SOURCE = rng.randbytes(8 << 20)  # what the source target sends, sliced


def echo_conn(c):
    with c:
        try:
            while d := c.recv(65536):
                c.sendall(d)
            c.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the client left, or a GOAWAY cut the tunnel


def source_conn(c):
    """Reads "OFFSET SIZE\\n" and sends that slice of SOURCE, then waits for the client to close."""
    with c:
        try:
            line = b""
            while not line.endswith(b"\n"):
                b = c.recv(1)
                if not b:
                    return
                line += b
            off, size = map(int, line.split())
            view = memoryview(SOURCE)[off:off + size]
            for i in range(0, size, 65536):
                c.sendall(view[i:i + 65536])
            c.shutdown(socket.SHUT_WR)
            while c.recv(65536):
                pass
        except OSError:
            pass


WORDS = [b"the", b"proxy", b"stream", b"tunnel", b"<div class=\"item\">", b"</div>\n", b"GET",
         b"quic", b"window", b"credit", b"origin", b"answer", b"{\"id\": ", b"}, ", b"image"]


def make_body(size, seed):
    r = random.Random(seed)
    if seed % 3 == 0:
        return r.randbytes(size)  # does not compress
    parts, n = [], 0
    while n < size:
        w = r.choice(WORDS) + (b"%d " % r.randrange(1000) if r.random() < 0.3 else b" ")
        parts.append(w)
        n += len(w)
    return b"".join(parts)[:size]


SIZES = [0, 1, 700, 4096, 20000, 65536, 150000, 400000, 1000000, 2500000]
OBJECTS = []
for i, size in enumerate(SIZES * 2):
    raw = make_body(size, i)
    OBJECTS.append((raw, gzip.compress(raw, 6), hashlib.sha256(raw).hexdigest()))
BIG = len(OBJECTS)
OBJECTS.append((make_body(4 << 20, 3), b"", ""))  # what leaving clients ask for
origin_counts = collections.Counter()


class Origin(http.server.BaseHTTPRequestHandler):
    """GET /obj/N?gz=1&frame=len|chunked|close. gz=1: gzip when the request accepts it."""

    def do_GET(self):
        path, _, query = self.path.partition("?")
        q = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        try:
            raw, gz, _ = OBJECTS[int(path.rsplit("/", 1)[1])]
        except (ValueError, IndexError):
            self.send_error(404)
            return
        encode = q.get("gz") == "1" and "gzip" in self.headers.get("Accept-Encoding", "")
        body = gz if encode else raw
        frame = q.get("frame", "len")
        if self.request_version != "HTTP/1.1" or self.protocol_version != "HTTP/1.1":
            frame = "close" if frame == "chunked" else frame
        with lock:
            origin_counts["gzip" if encode else "identity"] += 1
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if encode:
            self.send_header("Content-Encoding", "gzip")
        if frame == "len":
            self.send_header("Content-Length", str(len(body)))
        elif frame == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.close_connection = True
            self.send_header("Connection", "close")  # passed on: the client reconnects
        self.end_headers()
        try:
            if frame == "chunked":
                for i in range(0, len(body), 50000):
                    piece = body[i:i + 50000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(body)
        except OSError:
            self.close_connection = True  # the proxy left: a client that left mid-answer

    def log_message(self, *a):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # the proxy closing an origin connection mid-request is part of the mix


class KeepAlive(Origin):
    protocol_version = "HTTP/1.1"


class Closing(Origin):
    protocol_version = "HTTP/1.0"


# ---- operations ------------------------------------------------------------------------------

class Frozen(Exception):
    pass


class Bad(Exception):
    """Wrong bytes, headers or status: never allowed."""


class Refused(Exception):
    """A proper error status (502, 503, 504) instead of the answer."""


ops_running = {}
results = collections.defaultdict(collections.Counter)  # kind -> outcome -> count
goaway_times = []
bad_log, frozen_log, unexplained_log = [], [], []
paused_now = 0
paused_peak = 0
next_op = 0


def run_op(kind, fn, allowed):
    """Runs fn(deadline) and files its outcome under kind; allowed: seconds beyond DEADLINE."""
    global next_op
    began = now()
    deadline = began + DEADLINE + allowed
    with lock:
        next_op += 1
        op = next_op
        ops_running[op] = (kind, began, deadline)
    try:
        fn(deadline)
        outcome = "frozen" if now() > deadline else "ok"
        note = "finished after its deadline"
    except (Frozen, TimeoutError, socket.timeout) as e:
        outcome, note = "frozen", str(e) or "timed out"
    except Bad as e:
        outcome, note = "bad", str(e)
    except (Refused, OSError, http.client.HTTPException) as e:
        with lock:
            explained = any(began - 2 <= g <= now() for g in goaway_times)
        outcome = "cut by goaway" if explained else "unexplained"
        note = f"{type(e).__name__}: {e}"
    with lock:
        del ops_running[op]
        results[kind][outcome] += 1
        line = f"{kind} after {now() - began:.1f} s: {note}"
        if outcome == "bad":
            bad_log.append(line)
        elif outcome == "frozen":
            frozen_log.append(line)
        elif outcome == "unexplained":
            unexplained_log.append(line)


def left(deadline):
    r = deadline - now()
    if r <= 0:
        raise Frozen("deadline passed")
    return r


def recv_exact(s, n, deadline):
    got = bytearray()
    while len(got) < n:
        s.settimeout(left(deadline))
        d = s.recv(min(1 << 20, n - len(got)))
        if not d:
            raise ConnectionError(f"closed after {len(got)} of {n} bytes")
        got += d
    return bytes(got)


def recv_to_eof(s, deadline, limit):
    got = bytearray()
    while True:
        s.settimeout(left(deadline))
        d = s.recv(1 << 20)
        if not d:
            return bytes(got)
        got += d
        if len(got) > limit:
            raise Bad(f"more than the {limit} bytes expected")


def open_tunnel(port, deadline, rcvbuf=0):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    try:
        s.settimeout(left(deadline))
        s.connect(("127.0.0.1", proxy_port))
        s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            s.settimeout(left(deadline))
            b = s.recv(1)
            if not b:
                raise ConnectionError("closed before the reply")
            head += b
        status = head.split(b" ", 2)[1]
        if status in (b"502", b"503", b"504"):
            raise Refused(head.split(b"\r\n")[0].decode())
        if status != b"200":
            raise Bad(head.split(b"\r\n")[0].decode(errors="replace"))
        return s
    except BaseException:
        s.close()
        raise


def echo_through(size):
    def op(deadline):
        data = random.randbytes(size)
        with open_tunnel(echo_port, deadline) as s:
            err = []

            def send():
                try:
                    for i in range(0, size, 65536):
                        s.sendall(data[i:i + 65536])
                    s.shutdown(socket.SHUT_WR)
                except OSError as e:
                    err.append(e)
            t = threading.Thread(target=send, daemon=True)
            t.start()
            got = recv_to_eof(s, deadline, size)
            t.join(max(0.0, deadline - now()))
            if got != data:
                if len(got) == size:
                    raise Bad("echo differs")
                raise ConnectionError(f"echo cut at {len(got)} of {size} bytes")
    return op


def download(size, pause=0.0, leave_at=None, rcvbuf=0):
    """From the source target; pause: stop reading for that long after the first 64 KiB;
    leave_at: close the socket after that many bytes."""
    def op(deadline):
        global paused_now, paused_peak
        off = random.randrange(0, len(SOURCE) - size + 1)
        want = SOURCE[off:off + size]
        with open_tunnel(source_port, deadline, rcvbuf) as s:
            s.sendall(b"%d %d\n" % (off, size))
            head = 64 << 10 if pause else 0
            if head and recv_exact(s, head, deadline) != want[:head]:
                raise Bad("paused tunnel: bytes before the pause differ")
            if pause:
                with lock:
                    paused_now += 1
                    paused_peak = max(paused_peak, paused_now)
                try:
                    time.sleep(pause)
                finally:
                    with lock:
                        paused_now -= 1
            if leave_at is not None:
                if recv_exact(s, leave_at, deadline) != want[:leave_at]:
                    raise Bad("tunnel bytes before leaving differ")
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0"
                             if random.random() < 0.5 else b"\0" * 8)
                return
            rest = recv_to_eof(s, deadline, size - head)
            if rest != want[head:]:
                if len(rest) == size - head:
                    raise Bad("download differs")
                raise ConnectionError(f"download cut at {head + len(rest)} of {size} bytes")
    return op


def plain_request(conn, origin, index, mode, frame, deadline):
    """One request on a kept connection; conn is a mutable [HTTPConnection or None, count]."""
    if conn[0] is None:
        conn[0] = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=DEADLINE)
        conn[1] = 0
        with lock:
            results["plain"]["connections"] += 1
    c = conn[0]
    raw, gz, digest = OBJECTS[index]
    gzq = random.random() < 0.6
    url = f"http://127.0.0.1:{origin}/obj/{index}?gz={int(gzq)}&frame={frame}"
    try:
        c.putrequest("GET", url, skip_accept_encoding=True)
        if mode != "none":
            c.putheader("Accept-Encoding", mode)
        c.endheaders()
        if c.sock:
            c.sock.settimeout(left(deadline))
        r = c.getresponse()
        body = r.read()
        conn[1] += 1
        if r.status in (502, 503, 504):
            raise Refused(f"status {r.status}")
        if r.status != 200:
            raise Bad(f"status {r.status}")
        if r.will_close and r.length is None and not r.chunked and len(body) < len(raw):
            raise ConnectionError(f"answer ended by a close after {len(body)} bytes")
        ce = r.getheader("Content-Encoding")
        if mode == "gzip" and gzq:
            if ce != "gzip":
                raise Bad(f"gzip asked, Content-Encoding {ce!r}")
            try:
                body = gzip.decompress(body)
            except (OSError, EOFError) as e:
                raise Bad(f"object {index}: gzip answer does not decode: {e}")
        elif ce is not None:
            raise Bad(f"{mode}: Content-Encoding {ce!r} reached the client")
        if hashlib.sha256(body).hexdigest() != digest:
            raise Bad(f"object {index} ({mode}, {frame}): {len(body)} of {len(raw)} bytes, "
                      "content differs")
        if r.will_close:
            c.close()
            conn[0] = None
    except BaseException:
        c.close()
        conn[0] = None
        raise


def plain_leave(deadline):
    """Asks for a large object and closes the connection after about half of it."""
    raw = OBJECTS[BIG][0]
    origin = random.choice([keep_port, close_port])
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=left(deadline))
    with s:
        s.sendall(f"GET http://127.0.0.1:{origin}/obj/{BIG}?frame=len HTTP/1.1\r\n"
                  f"Host: 127.0.0.1:{origin}\r\nAccept-Encoding: identity\r\n\r\n".encode())
        f = s.makefile("rb")
        s.settimeout(left(deadline))
        status = f.readline().split(b" ", 2)
        if len(status) < 2:
            raise ConnectionError("no answer")
        if status[1] in (b"502", b"503", b"504"):
            raise Refused(f"status {status[1].decode()}")
        if status[1] != b"200":
            raise Bad(f"status {status[1].decode(errors='replace')}")
        while f.readline() not in (b"\r\n", b""):
            pass
        half = len(raw) // 2 + random.randrange(65536)
        got = f.read(half)
        if len(got) < half:
            raise ConnectionError(f"closed after {len(got)} bytes")
        if got != raw[:half]:
            raise Bad("plain bytes before leaving differ")
        f.close()
        if random.random() < 0.5:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")


# ---- workers ---------------------------------------------------------------------------------

def plain_client(n):
    conn = [None, 0]
    r = random.Random(n)
    while not stop.is_set():
        if conn[0] is not None and conn[1] >= 150:
            conn[0].close()
            conn[0] = None  # browsers renew their connections now and then
        keep = r.random() < 0.75
        origin = keep_port if keep else close_port
        frame = r.choice(["len", "chunked"] if keep else ["len", "len", "close"])
        index = r.randrange(BIG)
        if SIZES[index % len(SIZES)] > 1000000 and r.random() < 0.7:
            index -= 2  # mostly small and middling objects, as pages are
        mode = r.choice(["none", "none", "gzip", "identity"])
        run_op("plain", lambda d: plain_request(conn, origin, index, mode, frame, d), 0)
        time.sleep(r.uniform(0, 0.05))
    if conn[0] is not None:
        conn[0].close()


def repeat(kind, make, pause_range, allowed=0.0):
    r = random.Random(kind)
    while not stop.is_set():
        fn, extra = make(r)
        if stop.is_set():
            break
        run_op(kind, fn, allowed + extra)
        time.sleep(r.uniform(*pause_range))


def short_tunnel(r):
    return echo_through(r.randrange(1, 8192)), 0


def long_tunnel(r):
    if r.random() < 0.5:
        return echo_through(r.randrange(1, 3) << 20), 0
    return download(r.randrange(2, 6) << 20), 0


def paused_tunnel(r):
    pause = r.uniform(2, 8)
    return download(r.randrange(2, 5) << 20, pause=pause), pause


def leaving(r):
    if r.random() < 0.5:
        return plain_leave, 0
    return download(6 << 20, leave_at=r.randrange(1 << 20, 3 << 20)), 0


def burst():
    """BURST paused readers at once, opened a little apart so that what they take in before
    stopping does not crowd the link all at the same moment. Their receive buffers are pinned
    small, so that what the target sends on waits in the proxy, whatever the kernel's
    autotuning limits, rather than in the reader's socket."""
    threads = [threading.Thread(target=run_op, args=("paused", download(
        6 << 20, pause=BURST_PAUSE, rcvbuf=128 << 10), BURST_PAUSE), daemon=True)
        for _ in range(BURST)]
    for t in threads:
        t.start()
        time.sleep(BURST_STAGGER)
    for t in threads:
        t.join()


def admin(name):
    c = http.client.HTTPSConnection("127.0.0.1", api_port, context=ctx, timeout=10)
    try:
        c.request("POST", f"/admin/{name}", body="")
        return c.getresponse().read().decode()
    finally:
        c.close()


def sample():
    pid = proxy.pid
    rss = int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{pid}/status").read())[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  " + "  ".join(str(v).rjust(w) if j else str(v).ljust(w)
                               for j, (v, w) in enumerate(zip(r, widths))))


try:
    t_start = now()
    testbed = start([f"{BUILD}/ravik-testbed", "--dir", work, "--relay", "--relay-loss", "0.005",
                     "--relay-dup", "0.005", "--relay-delay-ms", "5", "--relay-jitter-ms", "2"])
    relay_port = api_port = None
    for line in testbed.stdout:
        if m := re.match(r"relay 127\.0\.0\.1:(\d+)", line):
            relay_port = int(m[1])
        if m := re.search(r"api https://127\.0\.0\.1:(\d+)", line):
            api_port = int(m[1])
            break
    if not relay_port or not api_port:
        print("FAILED: the testbed did not start:", testbed.stderr.read()[-2000:], file=sys.stderr)
        sys.exit(1)
    threading.Thread(target=lambda: testbed.stdout.read(), daemon=True).start()
    threading.Thread(target=lambda: testbed.stderr.read(), daemon=True).start()
    ctx = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
    provider = os.path.join(work, "provider.json")
    config = os.path.join(work, "config.json")
    subprocess.run([f"{BUILD}/ravik-cli", "--provider", provider, "register", "--config", config],
                   cwd=work, check=True, capture_output=True, timeout=120)
    hook = os.path.join(work, "hook.sh")
    with open(hook, "w") as f:
        f.write('#!/bin/sh\necho "$RAVIK_EVENT $RAVIK_TARGET"\n')
    os.chmod(hook, 0o755)
    probe, proxy_port = listen()
    probe.close()
    # ASan's quarantine keeps up to 256 MiB of freed memory resident by default, which would
    # hide what the proxy itself holds; a small one keeps the figures readable.
    env = dict(os.environ)
    if "quarantine_size_mb" not in env.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                      "quarantine_size_mb=16"]))
    proxy = start([f"{BUILD}/ravik-cli", "--provider", provider, "l4-http-proxy", "--config",
                   config, "--bind", "127.0.0.1", "--port", str(proxy_port), "--connect-port",
                   str(relay_port), "--on-connect", hook, "--on-disconnect", hook], env=env)
    proxy_log = collections.deque(maxlen=200)
    # Hook lines drown everything else; the proxy's own lines (dial failures, the connection's
    # ends) are what explains a frozen operation.
    proxy_notes = collections.deque(maxlen=200)

    def pump():
        for line in proxy.stderr:
            proxy_log.append(line)
            if " hook[" not in line:
                proxy_notes.append(line)
    threading.Thread(target=pump, daemon=True).start()
    threading.Thread(target=lambda: proxy.stdout.read(), daemon=True).start()
    for _ in range(600):
        try:
            socket.create_connection(("127.0.0.1", proxy_port), 1).close()
            break
        except OSError:
            time.sleep(0.1)

    echo, echo_port = listen()
    serve(echo, echo_conn)
    source, source_port = listen()
    serve(source, source_conn)
    keep_origin = Server(("127.0.0.1", 0), KeepAlive)
    close_origin = Server(("127.0.0.1", 0), Closing)
    keep_port, close_port = keep_origin.server_port, close_origin.server_port
    for o in (keep_origin, close_origin):
        threading.Thread(target=o.serve_forever, daemon=True).start()

    # One tunnel through, so that the idle figures include the QUIC connection.
    run_op("warm-up", echo_through(100), 0)
    time.sleep(2)
    idle = sample()
    samples = [idle]
    traffic = max(45.0, SECONDS - (now() - t_start) - SETTLE - 8)
    t0 = now()
    end = t0 + traffic
    print(f"soak: {traffic:.0f} s of traffic (proxy {proxy_port}, relay {relay_port}, "
          f"origins {keep_port} keep-alive / {close_port} closing), idle rss "
          f"{idle[0] / 1024:.1f} MiB, fds {idle[1]}", flush=True)

    workers = [threading.Thread(target=plain_client, args=(i,)) for i in range(4)]
    workers += [threading.Thread(target=repeat, args=("short", short_tunnel, (0.02, 0.1)))
                for _ in range(2)]
    workers += [threading.Thread(target=repeat, args=("long", long_tunnel, (0.5, 1.5)))]
    workers += [threading.Thread(target=repeat, args=("paused", paused_tunnel, (0.5, 2)))
                for _ in range(2)]
    workers += [threading.Thread(target=repeat, args=("leave", leaving, (0.5, 1.5)))]
    for t in workers:
        t.daemon = True
        t.start()

    # Bursts of paused readers: the first early, then every 5 minutes while one still fits.
    # GOAWAYs: every 90 s (a third of the traffic in a short run), never during a burst, whose
    # stalled tunnels it would cut before a freeze shows.
    burst_at = [t0 + 5 + i * 300 for i in range(int(traffic // 300) + 1)
                if 5 + i * 300 + BURST * BURST_STAGGER + BURST_PAUSE + 5 <= traffic]
    goaway_every = min(90.0, traffic / 3)
    next_goaway = t0 + goaway_every / 2 if not burst_at else t0 + 3
    burst_thread = None
    next_sample = t0 + 10
    while now() < end:
        time.sleep(0.5)
        if proxy.poll() is not None:
            break
        if burst_at and now() >= burst_at[0]:
            burst_at.pop(0)
            burst_thread = threading.Thread(target=burst, daemon=True)
            burst_thread.start()
        in_burst = burst_thread is not None and burst_thread.is_alive()
        if now() >= next_goaway and not in_burst and now() < end - 5:
            try:
                with lock:
                    goaway_times.append(now())
                admin("endpoint-goaway")
                results["goaway"]["ok"] += 1
            except Exception as e:
                results["goaway"]["unexplained"] += 1
                unexplained_log.append(f"goaway: {e}")
            next_goaway = now() + goaway_every
        if now() >= next_sample:
            next_sample += 10
            samples.append(sample())
            with lock:
                late = sum(1 for _, _, d in ops_running.values() if now() > d)
                done = {k: sum(v.values()) - v["connections"] for k, v in results.items()}
                trouble = sum(v["bad"] + v["frozen"] + v["unexplained"] for v in results.values())
            try:
                open_streams = json.loads(admin("endpoint-stats"))["active_streams"]
            except Exception as e:
                open_streams = f"? ({e})"
            print(f"{now() - t0:5.0f} s  rss {samples[-1][0] / 1024:6.1f} MiB  fds {samples[-1][1]:4d}"
                  f"  streams open {open_streams:>3}  paused {paused_now:2d}  late {late}"
                  f"  trouble {trouble}  " + " ".join(f"{k} {v}" for k, v in sorted(done.items())),
                  flush=True)
    stop.set()
    # Every operation ends within its own deadline; a join that waits longer is a freeze
    # already counted by run_op or still under way.
    finish_by = now() + DEADLINE + BURST_PAUSE + 5
    for t in workers + ([burst_thread] if burst_thread else []):
        t.join(max(0.1, finish_by - now()))
    with lock:
        for kind, began, deadline in ops_running.values():
            results[kind]["frozen"] += 1
            frozen_log.append(f"{kind} still running after {now() - began:.0f} s")
    if proxy.poll() is not None:
        print("FAILED: the proxy ended:\n" + "".join(list(proxy_log)[-20:]), file=sys.stderr)
        sys.exit(1)

    time.sleep(SETTLE)
    stats = json.loads(admin("endpoint-stats"))
    settle_until = now() + SETTLE_MORE
    while stats["active_streams"] and now() < settle_until:
        time.sleep(1)
        stats = json.loads(admin("endpoint-stats"))
    samples.append(sample())
    ending = samples[-1]

    print(f"\nsoak summary ({now() - t_start:.0f} s in all, {traffic:.0f} s of traffic, "
          f"{len(goaway_times)} GOAWAYs, up to {paused_peak} paused tunnels at once)")
    kinds = ["plain", "short", "long", "paused", "leave"]
    rows = [["operation", "ok", "cut by goaway", "unexplained", "bad", "frozen"]]
    for k in kinds:
        rows.append([k] + [results[k][o] for o in rows[0][1:]])
    table(rows)
    conns = results["plain"]["connections"]
    print(f"  plain: {conns} client connections to the proxy "
          f"({sum(results['plain'].values()) - conns} requests), "
          f"origin answers {origin_counts['gzip']} gzip / {origin_counts['identity']} identity")
    peak = (max(s[0] for s in samples), max(s[1] for s in samples))
    table([["", "start", "peak", "end"],
           ["rss MiB"] + [f"{v / 1024:.1f}" for v in (idle[0], peak[0], ending[0])],
           ["fds"] + [idle[1], peak[1], ending[1]],
           ["streams open at the endpoint", "", "", stats["active_streams"]],
           ["streams opened in all", "", "", stats["streams"]]])

    failed = []
    if stats["active_streams"]:
        failed.append(f"{stats['active_streams']} streams still open at the endpoint")
    total = sum(results[k]["ok"] + results[k]["cut by goaway"] + results[k]["unexplained"]
                for k in kinds)
    frozen = sum(results[k]["frozen"] for k in kinds)
    bad = sum(results[k]["bad"] for k in kinds)
    unexplained = sum(results[k]["unexplained"] for k in kinds) + results["goaway"]["unexplained"]
    if frozen:
        failed.append(f"{frozen} operations frozen past their deadline")
    if bad:
        failed.append(f"{bad} operations with wrong bytes, headers or status")
    if unexplained > total * LEAVE_ALLOWANCE + 3:
        failed.append(f"{unexplained} unexplained failures of {total} operations")
    if ending[1] > idle[1] + 4:
        failed.append(f"descriptors {idle[1]} idle, {ending[1]} at the end")
    # Freed memory stays with the allocator (and ASan's quarantine): allow what the traffic itself
    # may have taken once, not growth with the number of operations.
    if ending[0] > idle[0] + max(idle[0] // 2, 160 << 10):
        failed.append(f"resident memory {idle[0] // 1024} MiB idle, {ending[0] // 1024} MiB at the end")
    n = len(samples)
    if n >= 12:
        first, last = samples[: n // 2], samples[-max(2, n // 4):]
        if min(s[0] for s in last) > max(s[0] for s in first) * 1.10 + 8192:
            failed.append("resident memory grew through the run")
    for name, log in (("frozen", frozen_log), ("bad", bad_log), ("unexplained", unexplained_log)):
        for line in log[:10]:
            print(f"  {name}: {line}")
    if failed:
        print("FAILED: " + "; ".join(failed), file=sys.stderr)
        print("proxy log (last lines):\n" + "".join(list(proxy_log)[-15:]), file=sys.stderr)
        print("proxy log without hook lines (last lines):\n" + "".join(list(proxy_notes)[-40:]),
              file=sys.stderr)
        sys.exit(1)
    print("soak passed")
finally:
    stop.set()
    stop_all()
    shutil.rmtree(work, ignore_errors=True)
