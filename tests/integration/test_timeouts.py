"""Connection time-outs of both servers, seen from raw sockets: vantor over
TLS with HTTP/1.1 and HTTP/2, tessel over plain HTTP/1.1. The limits are set
small through the ZELTA_HTTP_* environment variables; each slow, silent or
idle client must be let go after its limit while a normal client is answered
at once, a crowd of trickling clients must leave no descriptor behind, and a
server that ran out of descriptors must serve again once they are free.
"""
import concurrent.futures
import os
import resource
import re
import socket
import ssl
import struct
import subprocess
import time

import pytest
import requests

from conftest import free_port, program, wait_port

SHORT = {
    "ZELTA_HTTP_HANDSHAKE_TIMEOUT": "1",
    "ZELTA_HTTP_HEADER_TIMEOUT": "1",
    "ZELTA_HTTP_IDLE_TIMEOUT": "1",
    "ZELTA_HTTP_BODY_TIMEOUT": "1",
    "ZELTA_HTTP_BODY_MIN_RATE": "100",
    "ZELTA_HTTP_SEND_TIMEOUT": "2",
}
TIMEOUT_LINE = "connection(s) closed after a time-out"


@pytest.fixture(autouse=True, scope="module")
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# ---- the two programs ------------------------------------------------------

def tiny_png():
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


class Tessel:
    def __init__(self, root, env, nofile=None):
        (root / "images").mkdir(parents=True)
        (root / "images" / "one.png").write_bytes(tiny_png())
        exe = root / "tessel"
        exe.write_bytes(program("src/tessel/tessel").read_bytes())
        exe.chmod(0o755)
        self.port = free_port()
        self.log_path = root / "tessel.log"
        full = dict(os.environ, TESSEL_TEST_ADDR=f"127.0.0.1:{self.port}",
                    ASAN_OPTIONS="detect_leaks=0", **env)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen([str(exe)], env=full, stdout=log, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, preexec_fn=limit)
        assert wait_port(self.port), self.output()

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        return self.log_path.read_text(errors="replace")

    def get(self, timeout=5):
        return requests.get(f"http://127.0.0.1:{self.port}/", timeout=timeout,
                            headers={"Connection": "close"})

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def start_tessel(tmp_path):
    started = []

    def start(env=SHORT, nofile=None):
        t = Tessel(tmp_path / f"captcha{len(started)}", env, nofile)
        started.append(t)
        return t

    yield start
    for t in started:
        t.stop()


@pytest.fixture
def start_vantor(vantor, console_cert):
    (vantor.root / "web" / "static" / "index.html").write_text("<html>console</html>")
    ca = str(console_cert / "server.crt")

    def start(env=SHORT):
        vantor.env.update(env)
        vantor.start()
        assert wait_port(vantor.https_port), vantor.output()
        vantor.port = vantor.https_port
        vantor.pid = vantor.proc.pid
        vantor.ca = ca
        vantor.get = lambda timeout=5: requests.get(
            f"https://127.0.0.1:{vantor.port}/", verify=ca, timeout=timeout,
            headers={"Connection": "close"})
        return vantor

    return start


# ---- raw clients -----------------------------------------------------------

def tls_connect(port, ca, alpn):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols([alpn])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)), server_hostname="localhost")
    assert s.selected_alpn_protocol() == alpn
    return s


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def frames(data):
    out, pos = [], 0
    while pos + 9 <= len(data):
        n = int.from_bytes(data[pos:pos + 3], "big")
        if pos + 9 + n > len(data):
            break
        out.append((data[pos + 3], data[pos + 4], int.from_bytes(data[pos + 5:pos + 9], "big") & 0x7FFFFFFF,
                    data[pos + 9:pos + 9 + n]))
        pos += 9 + n
    return out


HEADERS, DATA, GOAWAY, SETTINGS = 1, 0, 7, 4
END_STREAM, END_HEADERS = 0x1, 0x4
# HPACK: :method GET, :scheme https, :path /, :authority localhost.
GET_BLOCK = bytes([0x82, 0x87, 0x84, 0x41, 9]) + b"localhost"
# :method POST, the rest as above, content-length 1000 (literal, indexed name 28).
POST_BLOCK = bytes([0x83, 0x87, 0x84, 0x41, 9]) + b"localhost" + bytes([0x0F, 0x0D, 4]) + b"1000"
# An extra header "x-pad" with a value of 200 bytes, so the block takes long to trickle.
PAD = bytes([0x00, 5]) + b"x-pad" + bytes([0x7F, 200 - 127]) + b"a" * 200


def h2_connect(port, ca):
    s = tls_connect(port, ca, "h2")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0) + frame(SETTINGS, 1, 0))
    return s


def until_closed(sock, trickle=b"", every=0.1, limit=8.0):
    """Sends one byte of `trickle` every `every` seconds (all of it once done)
    until the server closes; returns (seconds taken, bytes received)."""
    start = time.monotonic()
    got = b""
    pos = 0
    sock.settimeout(every)
    while time.monotonic() - start < limit:
        try:
            if pos < len(trickle):
                sock.sendall(trickle[pos:pos + 1])
                pos += 1
            data = sock.recv(65536)
            if not data:
                break
            got += data
        except (socket.timeout, ssl.SSLWantReadError):
            continue
        except (OSError, ssl.SSLError):
            break
    return time.monotonic() - start, got


def normal_answer_time(server):
    start = time.monotonic()
    r = server.get()
    assert r.status_code == 200
    return time.monotonic() - start


def h2_normal_answer(port, ca):
    start = time.monotonic()
    r = subprocess.run(["curl", "-s", "--http2", "--cacert", ca, "-w", "%{http_version}",
                        "-o", "/dev/null", "--resolve", f"localhost:{port}:127.0.0.1",
                        f"https://localhost:{port}/"], capture_output=True, text=True, timeout=20)
    assert r.stdout == "2", r
    return time.monotonic() - start


# ---- scenarios: each returns (seconds until closed, bytes received) ---------

def silent(port):
    with socket.create_connection(("127.0.0.1", port)) as s:
        return until_closed(s)


def slow_header_h1(sock):
    with sock:
        return until_closed(sock, b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 200)


def slow_body_h1(sock):
    with sock:
        sock.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n")
        # 10 bytes a second against a minimum of 100.
        return until_closed(sock, b"b" * 1000)


def idle_h1(sock):
    with sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        sock.settimeout(5)
        first = sock.recv(65536)
        assert first.startswith(b"HTTP/1.1 200 "), first
        took, rest = until_closed(sock)
        return took, first + rest


def slow_header_h2(sock):
    with sock:
        block = GET_BLOCK + PAD
        # The frame's head announces the whole block; the block itself trickles.
        sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, block)[:9])
        return until_closed(sock, block)


def slow_body_h2(sock):
    with sock:
        sock.sendall(frame(HEADERS, END_HEADERS, 1, POST_BLOCK))
        # One DATA frame of 1000 bytes, trickled at 10 bytes a second.
        sock.sendall((1000).to_bytes(3, "big") + bytes([DATA, END_STREAM]) + (1).to_bytes(4, "big"))
        return until_closed(sock, b"b" * 1000)


def idle_h2(sock):
    with sock:
        sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, 1, GET_BLOCK))
        got = b""
        sock.settimeout(5)
        while not any(k in (DATA, HEADERS) and f & END_STREAM and sid == 1
                      for k, f, sid, _ in frames(got)):
            data = sock.recv(65536)
            assert data, got
            got += data
        took, rest = until_closed(sock)
        return took, got + rest


def stalled_window_h2(sock):
    """Asks for a page with an initial window of 0 and never grants more."""
    with sock:
        no_window = (4).to_bytes(2, "big") + (0).to_bytes(4, "big")  # INITIAL_WINDOW_SIZE 0
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, no_window)
                     + frame(SETTINGS, 1, 0) + frame(HEADERS, END_STREAM | END_HEADERS, 1, GET_BLOCK))
        return until_closed(sock)


def closed_in_time(result, limit, label):
    took, _ = result
    # Not before its limit, and not much after it (a loaded 2-core machine).
    assert limit * 0.8 <= took < limit + 3, f"{label}: closed after {took:.2f} s"


# ---- the tests -------------------------------------------------------------

def test_vantor_lets_slow_silent_and_idle_clients_go(start_vantor):
    v = start_vantor()
    port, ca = v.port, v.ca
    scenarios = {
        "silent before the handshake": lambda: silent(port),
        "slow header, HTTP/1.1": lambda: slow_header_h1(tls_connect(port, ca, "http/1.1")),
        "slow body, HTTP/1.1": lambda: slow_body_h1(tls_connect(port, ca, "http/1.1")),
        "idle, HTTP/1.1": lambda: idle_h1(tls_connect(port, ca, "http/1.1")),
        "slow header, HTTP/2": lambda: slow_header_h2(h2_connect(port, ca)),
        "slow body, HTTP/2": lambda: slow_body_h2(h2_connect(port, ca)),
        "idle, HTTP/2": lambda: idle_h2(h2_connect(port, ca)),
        "stalled window, HTTP/2": lambda: stalled_window_h2(tls_connect(port, ca, "h2")),
    }
    with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
        running = {name: pool.submit(fn) for name, fn in scenarios.items()}
        time.sleep(0.3)
        # Meanwhile a normal client is answered at once, over both protocols.
        assert normal_answer_time(v) < 1.0
        assert h2_normal_answer(port, ca) < 1.0
        results = {name: f.result(timeout=30) for name, f in running.items()}

    stalled = results.pop("stalled window, HTTP/2")
    for name, result in results.items():
        closed_in_time(result, 1.0, name)
    # Its answer's head went out; the body waited for a window that never came.
    closed_in_time(stalled, float(SHORT["ZELTA_HTTP_SEND_TIMEOUT"]), "stalled window, HTTP/2")
    stalled_frames = frames(stalled[1])
    assert any(k == HEADERS and sid == 1 for k, _, sid, _ in stalled_frames), stalled_frames
    assert not any(k == DATA for k, *_ in stalled_frames), stalled_frames
    for name in ("silent before the handshake", "slow header, HTTP/1.1", "slow body, HTTP/1.1"):
        assert results[name][1] == b"", name  # quietly: no answer at all
    assert results["idle, HTTP/1.1"][1].count(b"HTTP/1.1 ") == 1
    for name in ("slow header, HTTP/2", "slow body, HTTP/2"):
        assert all(k not in (HEADERS, DATA, GOAWAY) for k, *_ in frames(results[name][1])), name
    idle_frames = frames(results["idle, HTTP/2"][1])
    goaway = [p for k, _, _, p in idle_frames if k == GOAWAY]
    assert len(goaway) == 1 and goaway[0][:8] == (1).to_bytes(4, "big") + bytes(4), idle_frames
    # Eight time-outs within seconds: the log got the first at once, the
    # others wait for the next minute.
    assert v.output().count(TIMEOUT_LINE) == 1, v.output()


def test_tessel_lets_slow_silent_and_idle_clients_go(start_tessel):
    t = start_tessel()
    port = t.port
    scenarios = {
        "silent": lambda: silent(port),
        "slow header": lambda: slow_header_h1(socket.create_connection(("127.0.0.1", port))),
        "slow body": lambda: slow_body_h1(socket.create_connection(("127.0.0.1", port))),
        "idle": lambda: idle_h1(socket.create_connection(("127.0.0.1", port))),
    }
    with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
        running = {name: pool.submit(fn) for name, fn in scenarios.items()}
        time.sleep(0.3)
        assert normal_answer_time(t) < 1.0
        results = {name: f.result(timeout=30) for name, f in running.items()}
    for name, result in results.items():
        closed_in_time(result, 1.0, name)
    for name in ("silent", "slow header", "slow body"):
        assert results[name][1] == b"", name
    assert t.output().count(TIMEOUT_LINE) == 1, t.output()
    # In tessel's own format, as its other lines are.
    line = next(l for l in t.output().splitlines() if TIMEOUT_LINE in l)
    assert re.match(r'^time="[^"]+" level=info msg=".*' + re.escape(TIMEOUT_LINE), line), line


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def client_hello():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    with pytest.raises(ssl.SSLWantReadError):
        obj.do_handshake()
    return outgoing.read()


def trickle_crowd(port, payload, count, probe, limit=30.0):
    """Opens `count` connections that each send one byte of `payload` every
    200 ms; between two rounds calls `probe` until it gives a result other
    than None. Returns (probe's result, how many the server had not closed by
    `limit` seconds, seconds until all closed)."""
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    for s in socks:
        s.setblocking(False)
    pos = [0] * count
    open_ = set(range(count))
    start = time.monotonic()
    probed = None
    try:
        while open_ and time.monotonic() - start < limit:
            for i in list(open_):
                try:
                    if socks[i].recv(4096) == b"":
                        open_.discard(i)
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(i)
                    continue
                try:
                    socks[i].send(payload[pos[i] % len(payload):][:1])
                    pos[i] += 1
                except BlockingIOError:
                    pass
                except OSError:
                    open_.discard(i)
            if probed is None:
                probed = probe()
            time.sleep(0.2)
        return probed, len(open_), time.monotonic() - start
    finally:
        for s in socks:
            s.close()


def settle(pid, baseline, seconds=10):
    end = time.monotonic() + seconds
    while descriptors(pid) > baseline and time.monotonic() < end:
        time.sleep(0.1)
    return descriptors(pid)


@pytest.mark.parametrize("which", ["tessel", "vantor"])
def test_a_thousand_trickling_clients(which, start_tessel, start_vantor):
    # Long enough for the server to accept the whole crowd before the first
    # of it times out.
    # A sanitized build on a busy machine takes a few seconds to accept a
    # thousand TLS connections, so the limit leaves room for that.
    limit = 15
    env = dict(SHORT, ZELTA_HTTP_HANDSHAKE_TIMEOUT=str(limit), ZELTA_HTTP_HEADER_TIMEOUT=str(limit))
    if which == "tessel":
        server = start_tessel(env)
        payload = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 2000
    else:
        server = start_vantor(env)
        payload = client_hello()  # vantor's clients trickle their TLS hello
    normal_answer_time(server)
    baseline = settle(server.pid, 0, 0)

    def probe():
        # Once the server holds (nearly) the whole crowd, a normal client comes.
        if descriptors(server.pid) < baseline + 950:
            return None
        return normal_answer_time(server)

    answered, still_open, took = trickle_crowd(server.port, payload, 1000, probe, limit=limit + 20)
    assert answered is not None, "the server never held the whole crowd"
    assert answered < 2, f"a normal client waited {answered:.2f} s among the crowd"
    assert still_open == 0, f"{still_open} trickling connections outlived their time-out"
    assert took < limit + 10, took
    assert settle(server.pid, baseline) <= baseline


def test_running_out_of_descriptors_and_recovering(start_tessel):
    # A hard limit of 96 descriptors, header time-outs long enough that only
    # the clients' leaving frees them.
    t = start_tessel(dict(SHORT, ZELTA_HTTP_HEADER_TIMEOUT="60"), nofile=96)
    normal_answer_time(t)
    crowd = [socket.create_connection(("127.0.0.1", t.port)) for _ in range(150)]
    try:
        time.sleep(0.5)
        assert descriptors(t.pid) >= 90  # ran out
        with pytest.raises(requests.exceptions.Timeout):
            t.get(timeout=1)  # waits in the backlog behind the crowd
    finally:
        for s in crowd:
            s.close()
    start = time.monotonic()
    while True:
        try:
            assert t.get(timeout=2).status_code == 200
            break
        except requests.exceptions.RequestException:
            assert time.monotonic() - start < 10, "no answer after the descriptors came free"
    assert t.proc.poll() is None
