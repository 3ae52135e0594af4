"""The engine's CDN cache against a real origin in this process: which
requests and answers it serves and keeps, expiry, Vary variants, the disk
part across a restart, purges through vantor on two nodes, its bounds under a
flood of keys, and one upstream fetch for many concurrent misses."""
import collections
import http.server
import json
import os
import pathlib
import re
import shutil
import signal
import socketserver
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests

from conftest import Vantor, free_port, wait_port, write_config
from config_api import KEY, Api
from engine_harness import (MIB, add_cdn, add_cert, add_site, engine_env, engines,  # noqa: F401
                            rss_kb, self_signed, wait_until)


# ---- the origin ---------------------------------------------------------------------

class _OriginServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


class Origin:
    """An upstream that counts requests per target (path and query) and lets
    the query choose its answer: cc= (Cache-Control), cookie=1 (Set-Cookie),
    vary= (Vary), status=, size= (body length), ms= (delay). The body starts
    with the target, the request's number for that target and its
    Accept-Encoding, so an answer served from the cache shows by its number."""

    def __init__(self):
        self.counts = collections.Counter()
        self.lock = threading.Lock()
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def handle_any(self):
                n = int(self.headers.get("Content-Length") or 0)
                if n:
                    self.rfile.read(n)
                with origin.lock:
                    origin.counts[self.path] += 1
                    number = origin.counts[self.path]
                q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
                if "ms" in q:
                    time.sleep(int(q["ms"]) / 1000)
                status = int(q.get("status", 200))
                body = f"{self.path} #{number} ae={self.headers.get('Accept-Encoding', '')};".encode()
                if "size" in q:
                    body = body.ljust(int(q["size"]), b".")
                self.send_response(status)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                if status in (301, 302):
                    self.send_header("Location", "/moved")
                if "cc" in q:
                    self.send_header("Cache-Control", q["cc"])
                if "cookie" in q:
                    self.send_header("Set-Cookie", "session=s1; Path=/")
                if "vary" in q:
                    self.send_header("Vary", q["vary"])
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = do_HEAD = do_POST = handle_any

        self.server = _OriginServer(("127.0.0.1", 0), Handler)
        self.addr = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    def hits(self, target) -> int:
        with self.lock:
            return self.counts[target]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


def fetch(e, host, target, method="GET", headers=None, session=None):
    """(status, X-Cache, body) of one request through the engine's HTTP port."""
    h = {"Host": host}
    h.update(headers or {})
    r = (session or requests).request(method, e.url(target), headers=h, timeout=30,
                                      allow_redirects=False)
    return r.status_code, r.headers.get("X-Cache"), r.content


def number(body: bytes):
    """The origin's request number that made `body`, or None."""
    m = re.search(rb" #(\d+) ", body)
    return int(m.group(1)) if m else None


# ---- which requests and paths ---------------------------------------------------------

# (Host header, target, covered); {port} is the engine's HTTP port.
COVERAGE = [
    ("c.test", "/s/a", True),
    ("C.Test:{port}", "/s/b", True),  # letter case and port of Host do not matter
    ("c.test", "/s/a?v=2", True),  # the query is part of the key, not of the match
    ("c.test", "/x/style.css?v=1", True),  # pattern
    ("c.test", "/exact.html", True),
    ("c.test", "/exact.html/more", False),
    ("c.test", "/other", False),
    ("c.test", "/off/a", False),  # entry switched off
    ("skip.test", "/skip", False),  # the site's skip_cache wins over its entry
    ("a.w.test", "/wild", True),  # wildcard entry
]

# Requests on one covered target, in order: (method, headers, X-Cache, the
# origin's request number in the body; None for HEAD).
REQUEST_STEPS = [
    ("GET", {}, "MISS", 1),
    ("GET", {}, "HIT", 1),
    ("HEAD", {}, "HIT", None),
    ("GET", {"Authorization": "Basic YTpi"}, "BYPASS", 2),
    ("GET", {"Cache-Control": "no-store"}, "BYPASS", 3),
    ("POST", {}, "BYPASS", 4),
    ("GET", {}, "HIT", 1),  # none of those replaced the entry
    ("GET", {"Cache-Control": "no-cache"}, "MISS", 5),
    ("GET", {}, "HIT", 5),  # ... but a refresh did
    ("GET", {"Pragma": "no-cache"}, "MISS", 6),
    ("GET", {}, "HIT", 6),
]


def test_which_requests_and_paths_are_served_from_the_cache_and_expiry(engines, db, origin):
    add_site(db, "c.test", {origin: 1})
    add_site(db, "skip.test", {origin: 1}, skip_cache=1)
    add_site(db, "*.w.test", {origin: 1})
    for host, uri, cache_time, enable in [
            ("c.test", "/s/", "60", 1), ("c.test", r"~\.css$", "1m", 1),
            ("c.test", "/exact.html", "60", 1), ("c.test", "/off/", "60", 0),
            ("c.test", "/exp/", "2s", 1), ("skip.test", "*", "60", 1), ("*.w.test", "*", "60", 1)]:
        add_cdn(db, host, uri, cache_time, enable)
    add_cert(db, ["c.test"], *self_signed(["c.test"]))
    e = engines("cover")
    e.start()

    wrong = []
    for host, target, covered in COVERAGE:
        host = host.format(port=e.http_port)
        first, second = fetch(e, host, target), fetch(e, host, target)
        want = ((200, "MISS"), (200, "HIT"), 1) if covered else ((200, None), (200, None), 2)
        got = (first[:2], second[:2], origin.hits(target))
        if got != want or (covered and second[2] != first[2]):
            wrong.append((host, target, got, first[2][:60], second[2][:60]))
    assert wrong == [], (wrong, e.log()[-2000:])

    # Over HTTP/2 as well.
    def h2(path):
        p = subprocess.run(["curl", "-sk", "--http2", "--max-time", "10", "-o", "/dev/null", "-D", "-",
                            "-w", "%{http_version}", "--resolve", f"c.test:{e.https_port}:127.0.0.1",
                            f"https://c.test:{e.https_port}{path}"], capture_output=True, text=True)
        marks = re.findall(r"(?im)^x-cache: *(\w+)", p.stdout)
        return p.stdout.rsplit("\n", 1)[-1], marks

    assert [h2("/s/h2"), h2("/s/h2")] == [("2", ["MISS"]), ("2", ["HIT"])]
    assert origin.hits("/s/h2") == 1

    target = "/s/steps"
    for i, (method, headers, x_cache, n) in enumerate(REQUEST_STEPS):
        status, got_cache, body = fetch(e, "c.test", target, method, headers)
        got = (status, got_cache, number(body) if method != "HEAD" else body)
        assert got == (200, x_cache, n if method != "HEAD" else b""), (i, method, headers, got)

    # Expiry: kept for cache_time, then fetched anew.
    def exp():
        _, x_cache, body = fetch(e, "c.test", "/exp/a")
        return x_cache, number(body)

    assert exp() == ("MISS", 1)
    stored = time.time()
    time.sleep(1.0)
    assert exp() == ("HIT", 1)
    time.sleep(max(0.0, stored + 2.3 - time.time()))
    assert [exp(), exp()] == [("MISS", 2), ("HIT", 2)]


def test_entries_follow_the_sites_notice_and_a_reload_keeps_the_cache(engines, db, origin):
    add_site(db, "n.test", {origin: 1})
    e = engines("notice")
    e.start()

    def state(target="/n/a"):
        _, x_cache, body = fetch(e, "n.test", target)
        return x_cache, number(body)

    assert state() == (None, 1)
    row = add_cdn(db, "n.test", "/n/", "60")
    e.notify("sites")
    assert [state(), state()] == [("MISS", 2), ("HIT", 2)]

    assert e.reload().returncode == 0
    assert wait_until(lambda: "reloaded" in e.log(), 5), e.log()
    assert state() == ("HIT", 2)

    db.run("UPDATE waf_cdn SET enable=0 WHERE id=%s", (row,))
    e.notify("sites")
    assert state() == (None, 3)


# ---- which answers are kept ---------------------------------------------------------------

# (query the origin answers by, kept)
ANSWERS = [
    ("", True),
    ("cc=public", True),
    ("cc=max-age=0", True),  # cache_time decides how long, not the origin's max-age
    ("status=404", True),
    ("status=301", True),
    ("status=302", False),
    ("status=500", False),
    ("cc=private", False),
    ("cc=public, no-store", False),
    ("cc=no-cache", False),
    ("cookie=1", False),
    ("vary=*", False),
    ("size=65000", True),
    ("size=70000", False),  # over cache_max_object: reaches the client whole, not kept
]


def test_which_answers_are_kept(engines, db, origin):
    add_site(db, "k.test", {origin: 1})
    add_cdn(db, "k.test", "*", "60")
    e = engines("answers", cache_max_object="64k")
    e.start()
    wrong = []
    for i, (query, kept) in enumerate(ANSWERS):
        target = f"/k/{i}?{urllib.parse.quote(query, safe='=&')}" if query else f"/k/{i}"
        first, second = fetch(e, "k.test", target), fetch(e, "k.test", target)
        want_status = int(re.search(r"status=(\d+)", query).group(1)) if "status" in query else 200
        want = (want_status, "MISS", "HIT" if kept else "MISS", 1 if kept else 2)
        got = (first[0], first[1], second[1], origin.hits(target))
        if got != want or second[0] != want_status:
            wrong.append((query, got))
        elif [number(first[2]), number(second[2])] != [1, 1 if kept else 2]:
            wrong.append((query, "bodies", first[2][:60], second[2][:60]))
        m = re.search(r"size=(\d+)", query)
        if m and not len(first[2]) == len(second[2]) == int(m.group(1)):
            wrong.append((query, "length", len(first[2]), len(second[2])))
    assert wrong == [], (wrong, e.log()[-2000:])


# (Accept-Encoding sent, X-Cache, the origin's request number)
VARY_STEPS = [
    ("gzip", "MISS", 1),
    ("br", "MISS", 2),
    ("GZIP", "HIT", 1),
    ("gzip, br", "MISS", 3),
    ("GZIP,br", "HIT", 3),
    ("identity", "MISS", 4),
    ("identity", "HIT", 4),
    ("br", "HIT", 2),
]


def test_vary_keeps_variants_apart(engines, db, origin):
    add_site(db, "v.test", {origin: 1})
    add_cdn(db, "v.test", "/", "60")
    e = engines("vary")
    e.start()
    target = "/v?vary=Accept-Encoding"
    got = []
    for sent, _, _ in VARY_STEPS:
        _, x_cache, body = fetch(e, "v.test", target, headers={"Accept-Encoding": sent})
        got.append((sent, x_cache, number(body)))
        # Each variant is the one its own request made.
        made_for = re.search(rb"ae=([^;]*);", body).group(1).decode()
        assert made_for.replace(" ", "").lower() == sent.replace(" ", "").lower(), got
    assert got == VARY_STEPS
    assert origin.hits(target) == 4


# ---- the disk part ---------------------------------------------------------------------

def cache_files(d: pathlib.Path):
    return [p for p in d.rglob("*") if p.is_file() and p.parent.name != "tmp"]


def test_disk_entries_survive_a_restart_and_are_purged(engines, db, origin):
    add_site(db, "d.test", {origin: 1})
    add_cdn(db, "d.test", "/", "60")
    # Nothing stays in memory: every hit after the first write comes from disk.
    e = engines("disk", cache_memory="0")
    cache_dir = e.root / "cache-files"
    e.conf["cache_dir"] = str(cache_dir)
    e.start()
    target = "/d/page?lang=en"
    assert fetch(e, "d.test", target)[1] == "MISS"
    assert wait_until(lambda: cache_files(cache_dir), 10)
    files = cache_files(cache_dir)
    # File names are a hash of the key, never the request's text.
    assert all(re.fullmatch(r"[0-9a-f]+", p.name) for p in files), files
    _, x_cache, body = fetch(e, "d.test", target)
    assert (x_cache, number(body)) == ("HIT", 1)

    assert e.stop().returncode == 0
    assert wait_until(lambda: not e.running(), 10)
    e.start()
    _, x_cache, again = fetch(e, "d.test", target)
    assert (x_cache, again) == ("HIT", body), e.log()[-2000:]
    assert origin.hits(target) == 1

    r = e.admin("purge", "POST", json.dumps({"host": "d.test"}))
    assert (r.status_code, r.json()) == (200, {"result": "success"})
    assert wait_until(lambda: not cache_files(cache_dir), 10), cache_files(cache_dir)
    _, x_cache, body = fetch(e, "d.test", target)
    assert (x_cache, number(body)) == ("MISS", 2)


# ---- purge through vantor on two nodes ---------------------------------------------------

@pytest.fixture
def console(make_root, db, console_cert, tmp_path):
    """start(nodes) runs vantor with `nodes` as wafNodes and gives an Api.
    vantor ends every engine process by name when it starts and stops; here
    pkill and pgrep are stand-ins that find nothing, so the two nodes this
    test started itself (and any engine beside the test) stay up."""
    root = make_root("console", engine=False)
    for f in ("server.crt", "server.key"):
        shutil.copy2(console_cert / f, root / "web" / "conf" / f)
    shim = tmp_path / "no-pkill"
    shim.mkdir()
    for name in ("pkill", "pgrep"):
        (shim / name).write_text("#!/bin/sh\nexit 1\n")
        (shim / name).chmod(0o755)
    v = Vantor(root, dict(engine_env(), PATH=f"{shim}:{os.environ['PATH']}"))
    v.db = db
    v.https_port = free_port()

    def start(nodes):
        write_config(v.config_path, {"addr": f"127.0.0.1:{v.https_port}", "dsn": db.dsn(),
                                     "jwtKey": KEY, "version": "6.3.0", "wafNodes": nodes})
        v.start(wait_engine=False)
        assert wait_port(v.https_port), v.output()
        return Api(v, str(console_cert / "server.crt"))

    yield start
    if v.proc and v.proc.poll() is None:
        v.proc.send_signal(signal.SIGTERM)
        try:
            v.proc.wait(timeout=10)
        except Exception:  # noqa: BLE001 - a hung vantor is ended by its own pid
            v.proc.kill()
            v.proc.wait()


PURGE_KEYS = [("p.test", "/a/1"), ("p.test", "/a/2?v=1"), ("p.test", "/b/1"), ("q.test", "/a/1")]

# (purge body, the keys it removes)
PURGES = [
    ({"host": "p.test", "uri": "/a/"}, {0, 1}),
    ({"host": "p.test"}, {0, 1, 2}),
    ({"all": True}, {0, 1, 2, 3}),
]

# Malformed bodies: the engine answers 400 with the reason and purges nothing.
BAD_PURGES = [
    ("not json", "purge: bad JSON: "),
    ('["p.test"]', "purge: the body must be a JSON object"),
    ('{"uri":"/a/"}', "purge: host missing"),
    ('{"host":"p.test","uri":"a/"}', "purge: uri must start with /"),
    ('{"host":5}', "purge: host must be a text"),
    ('{"all":"yes"}', "purge: all must be true or false"),
]


def test_purge_through_vantor_reaches_both_nodes(engines, db, origin, console):
    add_site(db, "p.test", {origin: 1})
    add_site(db, "q.test", {origin: 1})
    add_cdn(db, "p.test", "*", "60")
    add_cdn(db, "q.test", "/", "60")
    # One after the other: a node's free ports are taken only when it starts.
    a = engines("node-a")
    a.start()
    b = engines("node-b")
    b.start()
    api = console([f"127.0.0.1:{a.admin_port}", f"127.0.0.1:{b.admin_port}"])

    def states(node):
        return [fetch(node, h, t)[1] for h, t in PURGE_KEYS]

    for node in (a, b):
        states(node)
        assert states(node) == ["HIT"] * 4, node.log()[-2000:]

    for body, removed in PURGES:
        assert api.call("POST", "/api/v1/cdn/purge", data=json.dumps(body)) == {"result": "success"}
        want = ["MISS" if i in removed else "HIT" for i in range(len(PURGE_KEYS))]
        assert [states(a), states(b)] == [want, want], body
        # Fetched again, every key is back in both caches.

    # A malformed body: the first node's reason comes back, nothing is purged.
    ans = api.call("POST", "/api/v1/cdn/purge", data='{"uri":"/a/"}')
    assert json.loads(ans["err"]) == {"err": "purge: host missing"}, ans
    for body, reason in BAD_PURGES:
        r = a.admin("purge", "POST", body)
        assert r.status_code == 400 and r.json()["err"].startswith(reason), (body, r.status_code,
                                                                            r.text)
    assert [states(a), states(b)] == [["HIT"] * 4] * 2

    # The second node stopped: the first has purged, the caller hears why the
    # second did not.
    assert b.stop().returncode == 0
    assert wait_until(lambda: not b.running(), 10)
    ans = api.call("POST", "/api/v1/cdn/purge", data='{"host":"p.test"}')
    assert ans["err"].startswith('{"err":"') and "connect" in ans["err"], ans
    assert states(a) == ["MISS", "MISS", "MISS", "HIT"]


# ---- bounds ---------------------------------------------------------------------------

def test_bounds_hold_under_a_flood_of_distinct_keys(engines, db, origin):
    add_site(db, "f.test", {origin: 1})
    add_cdn(db, "f.test", "/", "1h")
    # The sanitizer's quarantine would hold freed memory back; without it
    # the resident figure is the engine's own.
    e = engines("flood", cache_memory="1m", cache_disk="2m",
                env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"})
    cache_dir = e.root / "flood-cache"
    e.conf["cache_dir"] = str(cache_dir)
    e.start()
    pid = e.pid()
    assert fetch(e, "f.test", "/warm")[0] == 200
    base = rss_kb(pid)

    size, count, workers = 16 * 1024, 2400, 4  # about 38 MB of answers, 19 times the bounds
    failures = []

    def flood(k):
        s = requests.Session()
        for i in range(k, count, workers):
            status, x_cache, body = fetch(e, "f.test", f"/f/{i}?size={size}", session=s)
            if (status, x_cache, len(body)) != (200, "MISS", size):
                failures.append((i, status, x_cache, len(body)))

    threads = [threading.Thread(target=flood, args=(k,)) for k in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == [], failures[:10]
    grew_mb = (rss_kb(pid) - base) / 1024

    def disk_bytes():
        return sum(p.stat().st_size for p in cache_files(cache_dir))

    # Let the file writes settle: the folder's size stops changing.
    def settled():
        before = disk_bytes()
        time.sleep(0.3)
        return before == disk_bytes()

    assert wait_until(settled, 20)
    used = disk_bytes()
    assert 0 < used <= 2 * MIB, used
    assert grew_mb < 25, f"resident memory grew by {grew_mb:.0f} MB"

    # The oldest keys left both memory and disk; the newest are served from
    # the cache; the engine goes on answering new keys.
    assert fetch(e, "f.test", f"/f/0?size={size}")[1] == "MISS"
    newest = f"/f/{count - 1}?size={size}"
    assert fetch(e, "f.test", newest)[1] == "HIT"
    assert origin.hits(newest) == 1
    assert [fetch(e, "f.test", "/after")[1] for _ in range(2)] == ["MISS", "HIT"]
    assert e.running()


# ---- concurrent misses -------------------------------------------------------------------

def concurrently(e, host, target, n):
    """n requests for `target` released at once: their (status, X-Cache,
    body) and the seconds the slowest took."""
    gate = threading.Barrier(n)
    out = [None] * n

    def one(i):
        gate.wait()
        out[i] = fetch(e, host, target)

    t0 = time.time()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out, time.time() - t0


def test_concurrent_misses_of_one_key_cost_the_origin_one_fetch(engines, db, origin):
    add_site(db, "m.test", {origin: 1})
    add_cdn(db, "m.test", "/", "60")
    e = engines("misses")
    e.start()

    target = "/slow?ms=1000"
    out, _ = concurrently(e, "m.test", target, 100)
    assert origin.hits(target) == 1
    assert {(status, body) for status, _, body in out} == {(200, out[0][2])}
    assert {x for _, x, _ in out} <= {"MISS", "HIT"}, collections.Counter(x for _, x, _ in out)

    # A purge while the answer is on its way: the client gets it, the cache
    # does not keep it.
    target = "/slow?ms=1500"
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fetch(e, "m.test", target)))
    t.start()
    assert wait_until(lambda: origin.hits(target) == 1, 5)
    r = e.admin("purge", "POST", '{"host":"m.test","uri":"/slow"}')
    assert (r.status_code, r.json()) == (200, {"result": "success"})
    t.join()
    assert out["r"][:2] == (200, "MISS") and number(out["r"][2]) == 1
    assert [fetch(e, "m.test", target)[1], origin.hits(target)] == ["MISS", 2]

    # An answer that cannot be kept sends the waiting requests to the origin
    # themselves, side by side rather than one after another.
    target = "/slow?ms=600&cookie=1"
    out, took = concurrently(e, "m.test", target, 20)
    assert [s for s, _, _ in out] == [200] * 20
    assert origin.hits(target) == 20
    assert took < 4, f"{took:.1f} s for 20 requests of 0.6 s"
