"""A running vantor with the stand-in engine, for the protection-configuration
tests: callers of each role by signed session token, the engine's call log
and canned answers, and small extra engine nodes (one that records, one that
never answers)."""
import json
import socket
import threading
import time
import http.server

import jwt
import pytest
import requests

from conftest import wait_port, write_config

KEY = "config-test-key-0123456789abcdef"
JSON_TYPE = "application/json; charset=utf-8"


class Api:
    def __init__(self, vantor, ca):
        self.vantor = vantor
        self.db = vantor.db
        self.base = f"https://127.0.0.1:{vantor.https_port}"
        self.ca = ca
        self.s = requests.Session()

    def token(self, role="0", uid="1", usr=None):
        now = int(time.time())
        return jwt.encode({"aud": role, "jti": uid, "sub": usr or f"user{uid}",
                           "iat": now, "exp": now + 3600}, KEY, algorithm="HS256")

    def raw(self, method, path, role="0", uid="1", usr=None, **kw):
        headers = {"Authorization": self.token(role, uid, usr)}
        r = self.s.request(method, self.base + path, headers=headers, timeout=30,
                           verify=self.ca, allow_redirects=False, **kw)
        assert r.status_code == 200, (r.status_code, r.text)
        return r

    def call(self, method, path, role="0", uid="1", usr=None, **kw):
        return self.raw(method, path, role, uid, usr, **kw).json()

    # ---- the stand-in engine ----
    @property
    def calls_path(self):
        return self.vantor.engine_calls

    def engine_calls(self):
        if not self.calls_path.exists():
            return []
        return [(c["method"], c["action"], c["body"]) for c in
                map(json.loads, self.calls_path.read_text().splitlines())]

    def clear_calls(self):
        if self.calls_path.exists():
            self.calls_path.write_text("")

    def engine_answers(self, text):
        (self.vantor.root / "sbin" / "engine-answers").write_text(text)

    def audits(self):
        return list(self.db.run("SELECT usr, type, info, ip FROM waf_audits ORDER BY id"))


def start(vantor, console_cert, nodes=None, timeout=None):
    """Starts vantor with `nodes` as wafNodes (default: the stand-in engine)."""
    conf = {"addr": f"127.0.0.1:{vantor.https_port}", "dsn": vantor.db.dsn(), "jwtKey": KEY,
            "version": "6.3.0",
            "wafNodes": nodes if nodes is not None else [f"127.0.0.1:{vantor.engine_port}"]}
    if timeout is not None:
        conf["engineTimeout"] = timeout
    write_config(vantor.config_path, conf)
    # These tests count rules from none; the rules a new installation ships
    # are the updater tests' concern.
    vantor.db.run("TRUNCATE TABLE waf_rules")
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    api = Api(vantor, str(console_cert / "server.crt"))
    # Start-up itself talks to nobody but the launcher; the log starts empty.
    api.clear_calls()
    return api


@pytest.fixture
def api(vantor, console_cert):
    return start(vantor, console_cert)


@pytest.fixture
def start_api(vantor, console_cert):
    return lambda **kw: start(vantor, console_cert, **kw)


# ---- extra engine nodes -------------------------------------------------------

class RecordingNode:
    """A second engine node: answers success and records (method, path, body)."""

    def __init__(self):
        calls = self.calls = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                n = int(self.headers.get("Content-Length") or 0)
                calls.append((self.command, self.path, self.rfile.read(n).decode()))
                body = b'{"result":"success"}'
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = answer

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.addr = f"127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HangingNode:
    """A node that accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.addr = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.conns = []
        self.stop = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)

    def close(self):
        self.stop = True
        for c in self.conns:
            c.close()
        self.sock.close()


def closed_port():
    """A loopback port with nobody listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
