"""The engine as a reverse proxy, against real upstream servers in this
process: balancing, routing by Host and by SNI, the forwarding headers and
the client address, bad input and failing upstreams, streaming of large
bodies, and WebSocket upgrades."""
import asyncio
import collections
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time

import requests

from engine_harness import (MIB, HangingUpstream, KeepAlive, WebSocketEcho, add_cert,  # noqa: F401
                            add_site, engines, raw_exchange, rss_kb, self_signed,
                            served_certificate, tls_request, upstreams)
from config_api import closed_port


def names_of(e, host, count, session=None, headers=None):
    s = session or requests.Session()
    out = []
    for _ in range(count):
        r = e.get(host, session=s, headers=headers or {})
        assert r.status_code == 200, (r.status_code, r.text, e.log())
        out.append(r.text)
    return out


# ---- balancing ------------------------------------------------------------------

def test_weights_one_and_three_share_four_hundred_requests(engines, db, upstreams):
    a, b = upstreams("a"), upstreams("b")
    add_site(db, "w.test", {a: 1, b: 3})
    e = engines("weights")
    e.start()

    # Spread out, not in bursts: every four requests in a row hold one for a.
    first = names_of(e, "w.test", 8)
    assert [first[i:i + 4].count("a") for i in (0, 4)] == [1, 1], first

    counts = collections.Counter(first)
    lock = threading.Lock()

    def client():
        got = collections.Counter(names_of(e, "w.test", 98))
        with lock:
            counts.update(got)

    threads = [threading.Thread(target=client) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counts == {"a": 100, "b": 300}
    assert (a.hits(), b.hits()) == (100, 300)


def test_stopped_server_is_skipped_then_taken_back(engines, db, upstreams):
    a, b = upstreams("a"), upstreams("b")
    add_site(db, "f.test", {a: 1, b: 1})
    e = engines("failover", upstream_fail_timeout="2s")
    e.start()
    s = requests.Session()
    assert sorted(names_of(e, "f.test", 10, s)) == ["a"] * 5 + ["b"] * 5

    b.stop()
    answers = []
    for _ in range(20):
        r = e.get("f.test", session=s)
        answers.append((r.status_code, r.text))
    failed_at = time.time()
    # The request that found b refused was sent to a instead: none failed.
    assert answers == [(200, "a")] * 20, answers
    # b was tried once and then left out.
    tries = re.findall(rf"upstream {re.escape(b.addr)} of f\.test: connect", e.log())
    assert len(tries) == 1, e.log()

    b.start()
    time.sleep(max(0.0, failed_at + 2.3 - time.time()))
    back = names_of(e, "f.test", 10, s)
    assert back.count("b") >= 4, back


def test_chash_keeps_each_client_on_its_server(engines, db, upstreams):
    ups = [upstreams(n) for n in ("a", "b", "c")]
    add_site(db, "h.test", {u: 1 for u in ups}, type_="chash", ip_source="x-forwarded-for")
    e = engines("chash", upstream_fail_timeout="30s")
    e.start()
    clients = [f"198.51.{i}.{i * 7 % 250 + 1}" for i in range(30)]
    s = requests.Session()

    def servers_seen(rounds=3):
        seen = collections.defaultdict(set)
        for _ in range(rounds):
            for c in clients:
                r = e.get("h.test", session=s, headers={"X-Forwarded-For": c})
                assert r.status_code == 200, (r.status_code, e.log())
                seen[c].add(r.text)
        return seen

    before = servers_seen()
    assert all(len(v) == 1 for v in before.values()), before
    home = {c: next(iter(v)) for c, v in before.items()}
    assert set(home.values()) == {"a", "b", "c"}, home

    # b goes away: only b's clients move, each to one server of its own.
    ups[1].stop()
    after = servers_seen()
    assert all(len(v) == 1 for v in after.values()), after
    for c in clients:
        now = next(iter(after[c]))
        if home[c] == "b":
            assert now in ("a", "c"), (c, now)
        else:
            assert now == home[c], (c, home[c], now)


# ---- routing -----------------------------------------------------------------------

def test_routing_by_host(engines, db, upstreams):
    a, b, w = upstreams("A"), upstreams("B"), upstreams("W")
    add_site(db, "a.test", {a: 1})
    add_site(db, "b.test", {b: 1})
    add_site(db, "*.wild.test", {w: 1})
    e = engines("hosts")
    e.start()
    cases = [
        ("a.test", 200, "A"),
        ("b.test", 200, "B"),
        ("A.Test", 200, "A"),
        (f"a.test:{e.http_port}", 200, "A"),
        ("a.test.", 200, "A"),
        ("x.wild.test", 200, "W"),
        ("wild.test", 404, None),
        ("a.b.wild.test", 404, None),
        ("c.test", 404, None),
        ("127.0.0.1", 404, None),
    ]
    wrong = []
    for host, status, body in cases:
        r = e.get(host)
        if r.status_code != status or (body is not None and r.text != body):
            wrong.append((host, r.status_code, r.text[:80]))
        elif status == 404 and ("404" not in r.text or "text/html" not in r.headers["Content-Type"]):
            wrong.append((host, "not the 404 page", r.headers.get("Content-Type"), r.text[:80]))
    assert wrong == []
    # Unknown hosts reached no upstream.
    assert (a.hits(), b.hits(), w.hits()) == (4, 1, 1)

    # HTTP/1.1 without a Host header is a bad request.
    status, _, _, closed = raw_exchange(e.http_port, b"GET / HTTP/1.1\r\n\r\n")
    assert (status, closed) == (400, True)


def test_routing_by_sni_with_each_names_certificate(engines, db, upstreams):
    a, b, w, x = upstreams("A"), upstreams("B"), upstreams("W"), upstreams("X")
    for names in (["a.sni.test"], ["b.sni.test", "b2.sni.test"], ["*.w.test"], ["x.w.test"]):
        add_cert(db, names, *self_signed(names))
    add_site(db, "a.sni.test", {a: 1})
    add_site(db, "b.sni.test", {b: 1})
    add_site(db, "a.w.test", {w: 1})
    add_site(db, "x.w.test", {x: 1})
    e = engines("sni")
    e.start()
    cases = [
        ("a.sni.test", "CN = a.sni.test", "A"),
        ("b.sni.test", "CN = b.sni.test", "B"),
        ("a.w.test", "CN = *.w.test", "W"),
        # An exact name wins over the wildcard that also covers it.
        ("x.w.test", "CN = x.w.test", "X"),
    ]
    for name, subject, upstream in cases:
        seen = served_certificate(e.https_port, name)
        assert f"subject={subject}\n" in seen, (name, seen)
        status, body, _ = tls_request(e.https_port, name)
        assert (status, body.decode()) == (200, upstream), name
    # b2 is on b's certificate, yet no site serves it.
    assert "CN = b.sni.test" in served_certificate(e.https_port, "b2.sni.test")
    assert tls_request(e.https_port, "b2.sni.test")[0] == 404
    # A name no certificate covers gets no handshake.
    assert served_certificate(e.https_port, "nobody.test").startswith("no certificate"), e.log()


def test_https_speaks_h2_and_http1_by_alpn(engines, db, upstreams):
    up = upstreams("A")
    add_cert(db, ["alpn.test"], *self_signed(["alpn.test"]))
    add_site(db, "alpn.test", {up: 1})
    e = engines("alpn")
    e.start()
    for flag, version in (("--http2", "2"), ("--http1.1", "1.1")):
        p = subprocess.run(["curl", "-sk", flag, "--max-time", "10", "--resolve",
                            f"alpn.test:{e.https_port}:127.0.0.1", "-w", "\n%{http_version}",
                            f"https://alpn.test:{e.https_port}/"],
                           capture_output=True, text=True)
        assert p.returncode == 0 and p.stdout == f"A\n{version}", (flag, p.stdout, p.stderr)


# ---- forwarding headers and the client address ---------------------------------------

PEER = "127.0.0.1"
# (site columns, request headers, over TLS, X-Forwarded-For, X-Real-IP, X-Forwarded-Proto)
HEADER_CASES = [
    ({}, {}, False, PEER, PEER, "http"),
    ({}, {}, True, PEER, PEER, "https"),
    ({}, {"X-Forwarded-For": "203.0.113.9"}, False, f"203.0.113.9, {PEER}", PEER, "http"),
    # What a client claims does not pass as the proxy's word.
    ({}, {"X-Real-IP": "6.6.6.6", "X-Forwarded-Proto": "https"}, False, PEER, PEER, "http"),
    ({"ip_source": "x-forwarded-for", "ip_order": 1},
     {"X-Forwarded-For": "198.51.100.7, 10.0.0.1"}, False,
     f"198.51.100.7, 10.0.0.1, {PEER}", "198.51.100.7", "http"),
    ({"ip_source": "x-forwarded-for", "ip_order": 2},
     {"X-Forwarded-For": "198.51.100.7, 10.0.0.1"}, False,
     f"198.51.100.7, 10.0.0.1, {PEER}", "10.0.0.1", "http"),
    ({"ip_source": "x-forwarded-for", "ip_order": 3},
     {"X-Forwarded-For": "198.51.100.7, 10.0.0.1"}, False,
     f"198.51.100.7, 10.0.0.1, {PEER}", PEER, "http"),
    ({"ip_source": "x-forwarded-for", "ip_order": 1},
     {"X-Forwarded-For": "198.51.100.8:5678"}, True, f"198.51.100.8:5678, {PEER}", "198.51.100.8",
     "https"),
    ({"ip_source": "header", "ip_header": "X-Client", "ip_order": 1},
     {"X-Client": "[2001:db8::5]:443"}, False, PEER, "2001:db8::5", "http"),
    ({"ip_source": "header", "ip_header": "X-Client", "ip_order": 1},
     {"X-Client": "not-an-address"}, False, PEER, PEER, "http"),
    ({"ip_source": "header", "ip_header": "X-Client", "ip_order": 1}, {}, False, PEER, PEER, "http"),
    ({"ip_source": "remote_addr"}, {"X-Forwarded-For": "192.0.2.1"}, False, f"192.0.2.1, {PEER}",
     PEER, "http"),
]


def test_forwarding_headers_and_client_address(engines, db, upstreams):
    up = upstreams("echo")
    add_cert(db, ["*.hdr.test"], *self_signed(["*.hdr.test"]))
    for i, (cols, *_rest) in enumerate(HEADER_CASES):
        add_site(db, f"h{i}.hdr.test", {up: 1}, **cols)
    e = engines("headers")
    e.start()
    wrong = []
    for i, (cols, sent, tls, xff, real, proto) in enumerate(HEADER_CASES):
        host = f"h{i}.hdr.test"
        if tls:
            status, body, _ = tls_request(e.https_port, host, path="/echo", headers=sent)
        else:
            r = e.get(host, "/echo", headers=sent)
            status, body = r.status_code, r.content
        assert status == 200, (i, status, body[:200], e.log())
        headers = json.loads(body)["headers"]
        got = {}
        for name in ("x-forwarded-for", "x-real-ip", "x-forwarded-proto"):
            values = [v for k, v in headers if k == name]
            got[name] = values[0] if len(values) == 1 else values
        want = {"x-forwarded-for": xff, "x-real-ip": real, "x-forwarded-proto": proto}
        if got != want:
            wrong.append((i, cols, sent, tls, got))
    assert wrong == []


# ---- bad input and failing upstreams -----------------------------------------------------

def chunked_post(host, pieces):
    body = b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"
    return (f"POST /sha HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
            + body)


def test_bad_input_and_failing_upstreams_leave_other_connections_alone(engines, db, upstreams):
    ok = upstreams("ok")
    hanging = HangingUpstream()
    add_site(db, "ok.test", {ok: 1})
    add_site(db, "refused.test", {f"127.0.0.1:{closed_port()}": 1})
    add_site(db, "hang.test", {hanging: 1})
    e = engines("bad", client_header_buffer="4k", client_max_body_size="1k",
                upstream_read_timeout="2s")
    e.start()
    # (name, bytes sent, status, closed afterwards, least seconds taken)
    cases = [
        ("malformed request line", b"GARBAGE\r\n\r\n", 400, True, 0),
        ("malformed header", b"GET / HTTP/1.1\r\nHost: ok.test\r\nNo colon here\r\n\r\n", 400, True, 0),
        ("oversized header",
         b"GET / HTTP/1.1\r\nHost: ok.test\r\nX-Big: " + b"a" * 8000 + b"\r\n\r\n", 431, True, 0),
        ("body over the limit",
         b"POST /sha HTTP/1.1\r\nHost: ok.test\r\nContent-Length: 5000\r\n\r\n" + b"x" * 5000,
         413, True, 0),
        ("chunked body over the limit", chunked_post("ok.test", [b"y" * 800, b"z" * 800]),
         413, True, 0),
        ("upstream refusing", b"GET / HTTP/1.1\r\nHost: refused.test\r\n\r\n", 502, None, 0),
        ("upstream answering garbage", b"GET /garbage HTTP/1.1\r\nHost: ok.test\r\n\r\n", 502,
         None, 0),
        ("upstream hanging", b"GET / HTTP/1.1\r\nHost: hang.test\r\n\r\n", 504, None, 1.9),
    ]
    other = KeepAlive(e.http_port, "ok.test")
    wrong = []
    try:
        for name, data, status, closed, least in cases:
            assert other.get() == (200, b"ok"), name
            ok.reset()
            out = {}

            def bad():
                t0 = time.time()
                out["result"] = raw_exchange(e.http_port, data)
                out["took"] = time.time() - t0

            t = threading.Thread(target=bad)
            t.start()
            time.sleep(0.2)
            # Meanwhile the other connection is served without waiting for it.
            t0 = time.time()
            assert other.get() == (200, b"ok"), name
            assert time.time() - t0 < 1.0, (name, "the other connection waited")
            t.join(15)
            got_status, head, body, got_closed = out["result"]
            if got_status != status or (closed is not None and got_closed != closed) \
                    or out["took"] < least:
                wrong.append((name, got_status, got_closed, round(out["took"], 2), head[:200]))
            if status == 413 and any(m == "POST" for m, _, _ in ok.requests):
                wrong.append((name, "the body over the limit reached the upstream"))
            assert other.get() == (200, b"ok"), name
    finally:
        other.close()
        hanging.close()
    assert wrong == [], (wrong, e.log()[-3000:])


def closed_after(port, data, limit):
    """Sends `data` on a new connection, then waits for the engine to close
    it; returns the seconds that took, or None if it stayed open `limit`."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as s:
        s.sendall(data)
        t0 = time.time()
        try:
            while s.recv(65536):
                pass
        except socket.timeout:
            return None
        except ConnectionResetError:
            pass
        return time.time() - t0


def test_client_time_outs_close_idle_and_slow_connections(engines, db, upstreams):
    ok = upstreams("ok")
    add_site(db, "ok.test", {ok: 1})
    e = engines("slow", client_header_timeout="1s", keepalive_timeout="1s")
    e.start()
    request = b"GET / HTTP/1.1\r\nHost: ok.test\r\n\r\n"
    # (name, bytes sent): each connection must end about a second later.
    cases = [
        ("idle after an answer", request),
        ("a head that never ends", b"GET / HTTP/1.1\r\nHost: ok.test\r\nX-Slow: "),
        ("nothing sent", b""),
    ]
    took = {name: closed_after(e.http_port, data, 6) for name, data in cases}
    assert all(t is not None and 0.8 <= t <= 2.5 for t in took.values()), took

    # A keep-alive time-out of 0 closes after each answer, and says so.
    e0 = engines("nokeep", keepalive_timeout="0")
    e0.start()
    status, head, body, closed = raw_exchange(e0.http_port, request)
    assert (status, body, closed) == (200, b"ok", True), head
    assert re.search(r"(?im)^connection: *close\r?$", head), head


# ---- streaming ---------------------------------------------------------------------------

def test_200_mb_up_and_down_stream_through_in_little_memory(engines, db, upstreams):
    up = upstreams("big")
    add_site(db, "big.test", {up: 1})
    # The sanitizer keeps up to 256 MB of freed memory aside to catch late
    # uses; without that quarantine the resident figure is the engine's own.
    e = engines("stream", env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"})
    e.start()
    pid = e.pid()
    size = 200 * MIB
    # Warm up, so the figure before holds the engine's settled memory.
    assert e.get("big.test").text == "big"
    base = rss_kb(pid)
    peak = [base]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kb(pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        expected = hashlib.sha256()
        for _ in range(size // len(up.block)):
            expected.update(up.block)
        got = hashlib.sha256()
        n = 0
        with requests.get(e.url(f"/bytes?n={size}"), headers={"Host": "big.test"}, stream=True,
                          timeout=60) as r:
            assert r.status_code == 200
            for piece in r.iter_content(MIB):
                got.update(piece)
                n += len(piece)
        assert (n, got.hexdigest()) == (size, expected.hexdigest())

        block = os.urandom(MIB)
        sent = hashlib.sha256()
        c = http.client.HTTPConnection("127.0.0.1", e.http_port, timeout=60)
        c.putrequest("POST", "/sha", skip_host=True)
        c.putheader("Host", "big.test")
        c.putheader("Content-Length", str(size))
        c.endheaders()
        for i in range(size // MIB):
            piece = bytes([i & 255]) + block[1:]
            sent.update(piece)
            c.send(piece)
        r = c.getresponse()
        answer = json.loads(r.read())
        c.close()
        assert r.status == 200
        assert answer == {"sha256": sent.hexdigest(), "length": size}
    finally:
        stop.set()
        sampler.join()
    grew_mb = (peak[0] - base) / 1024
    assert grew_mb < 40, f"resident memory grew by {grew_mb:.0f} MB (from {base // 1024} MB)"


# ---- WebSocket -------------------------------------------------------------------------------

def test_websocket_relayed_only_where_switched_on(engines, db):
    import websockets

    echo = WebSocketEcho()
    try:
        add_site(db, "ws-on.test", {echo: 1}, is_websocket=1)
        add_site(db, "ws-off.test", {echo: 1}, is_websocket=0)
        e = engines("ws")
        e.start()

        async def talk():
            async with websockets.connect(f"ws://ws-on.test:{e.http_port}/chat", host="127.0.0.1",
                                          port=e.http_port, open_timeout=10) as ws:
                got = []
                for message in ("hello", "x" * 100_000, b"\x00\x01binary"):
                    await ws.send(message)
                    got.append(await asyncio.wait_for(ws.recv(), 10))
                return got

        assert asyncio.run(talk()) == ["hello", "x" * 100_000, b"\x00\x01binary"]

        upgrade = ("GET /chat HTTP/1.1\r\nHost: ws-off.test\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode()
        status, head, _, _ = raw_exchange(e.http_port, upgrade, timeout=5)
        # The echo server answers 426 to a request that does not ask to upgrade.
        assert status == 426, head
    finally:
        echo.close()
