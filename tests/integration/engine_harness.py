"""Equipment for the tests of the real engine `zelta`: installation roots
with the built engine and its conf/zelta.conf, sites written into the shared
database, small upstream servers in this process (a keep-alive HTTP/1.1
server that answers with its own name, one that never answers, a WebSocket
echo), and a private MariaDB for the tests that must kill their database.

Every engine is ended by the pid in its own pid file, never by name: the
tests beside it may run other engines.
"""
import asyncio
import hashlib
import http.client
import http.server
import json
import os
import pathlib
import shutil
import signal
import socket
import socketserver
import subprocess
import threading
import time
import urllib.parse

import pytest
import requests

from conftest import REPO, SCHEMA, Db, free_port, program

MIB = 1 << 20


# ---- processes --------------------------------------------------------------

def alive(pid: int) -> bool:
    """Whether `pid` runs (a zombie waiting for its reaper counts as ended)."""
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


def comm(pid: int) -> str:
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def rss_kb(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_until(check, timeout: float, step: float = 0.05):
    """Calls `check` until it gives a true value or `timeout` passes; returns
    the last value."""
    end = time.time() + timeout
    while True:
        value = check()
        if value or time.time() >= end:
            return value
        time.sleep(step)


def port_open(port: int) -> bool:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# ---- engine roots -----------------------------------------------------------

def conf_value(v) -> str:
    text = str(v)
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Engine:
    """One installation root with the engine as sbin/zelta. `conf` holds the
    keys of conf/zelta.conf; the listeners get free loopback ports."""

    def __init__(self, root: pathlib.Path, env: dict, **conf):
        self.root = root
        self.env = env
        self.http_port = free_port()
        self.https_port = free_port()
        self.admin_port = free_port()
        self.conf = {
            "listen_http": f"127.0.0.1:{self.http_port}",
            "listen_https": f"127.0.0.1:{self.https_port}",
            "admin": f"127.0.0.1:{self.admin_port}",
            "threads": 2,
            "node_name": root.name,
        }
        self.conf.update(conf)
        # A listener the caller placed elsewhere is reached there.
        port_of = lambda key: int(str(self.conf[key]).rsplit(":", 1)[1])  # noqa: E731
        self.http_port, self.https_port, self.admin_port = (
            port_of("listen_http"), port_of("listen_https"), port_of("admin"))
        self.started_pids = set()

    # -- files --
    @property
    def exe(self) -> pathlib.Path:
        return self.root / "sbin" / "zelta"

    @property
    def log_path(self) -> pathlib.Path:
        return self.root / "logs" / "zelta.log"

    @property
    def pid_path(self) -> pathlib.Path:
        return self.root / "logs" / "zelta.pid"

    def install(self):
        """The engine binary into <root>sbin/: a hard link where the file
        system allows it (the sanitized binary is large), else a copy. The
        root is found through the resolved executable path, so a symbolic
        link would not do."""
        (self.root / "sbin").mkdir(parents=True, exist_ok=True)
        if self.exe.exists():
            self.exe.unlink()
        src = program("src/engine/zelta")
        try:
            os.link(src, self.exe)
        except OSError:
            shutil.copy2(src, self.exe)

    def write_conf(self, **changes):
        """Writes conf/zelta.conf from `conf` with `changes` applied; a value
        of None leaves the key out."""
        self.conf.update(changes)
        lines = [f"{k} = {conf_value(v)}" for k, v in self.conf.items() if v is not None]
        self.write_conf_text("\n".join(lines) + "\n")

    def write_conf_text(self, text: str):
        (self.root / "conf").mkdir(parents=True, exist_ok=True)
        (self.root / "conf" / "zelta.conf").write_text(text)

    # -- the process --
    def run(self, *args, timeout=60) -> subprocess.CompletedProcess:
        p = subprocess.run([str(self.exe), *args], env=self.env, capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
        pid = self.pid()
        if pid:
            self.started_pids.add(pid)
        return p

    def start(self, write=True):
        """Starts the engine and insists that it says it serves."""
        if write:
            self.write_conf()
        p = self.run()
        assert p.returncode == 0, f"start failed ({p.returncode}): {p.stderr}\n{self.log()}"
        return p

    def pid(self) -> int:
        try:
            return int(self.pid_path.read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def running(self) -> bool:
        pid = self.pid()
        return bool(pid) and alive(pid) and comm(pid) == "zelta"

    def stop(self) -> subprocess.CompletedProcess:
        return self.run("-s", "stop")

    def reload(self) -> subprocess.CompletedProcess:
        return self.run("-s", "reload")

    def kill(self):
        """Ends every engine this root started, by pid."""
        for pid in set(self.started_pids) | {self.pid()}:
            if pid and alive(pid) and comm(pid) == "zelta":
                os.kill(pid, signal.SIGKILL)
                wait_until(lambda: not alive(pid), 5)

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    # -- talking to it --
    def url(self, path="/", https=False) -> str:
        port = self.https_port if https else self.http_port
        return f"{'https' if https else 'http'}://127.0.0.1:{port}{path}"

    def get(self, host, path="/", session=None, **kw):
        """GET through the plain HTTP listener with `host` as the Host header."""
        headers = dict(kw.pop("headers", {}))
        headers["Host"] = host
        return (session or requests).get(self.url(path), headers=headers, timeout=kw.pop("timeout", 10),
                                         **kw)

    def admin(self, action, method="GET", body=None) -> requests.Response:
        return requests.request(method, f"http://127.0.0.1:{self.admin_port}/zelta/admin/{action}",
                                data=body, timeout=15)

    def notify(self, action="sites"):
        """What vantor does after a change: the engine re-reads that part."""
        r = self.admin(action)
        assert r.status_code == 200 and "success" in r.text, (r.status_code, r.text, self.log())


def engine_env() -> dict:
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTA_")}
    env["TZ"] = os.environ.get("TZ", "Asia/Shanghai")
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    return env


@pytest.fixture
def engines(tmp_path, db):
    """make(name, dsn=, env=, **conf) lays out a root whose web/conf/config.json
    names the test database (or `dsn`), as an installation has it; nothing is
    started. Every engine is killed by pid and its binary removed at the end."""
    made = []

    def make(name="engine", dsn=None, root=None, env=None, **conf):
        e = Engine(root or tmp_path / name, dict(engine_env(), **(env or {})), **conf)
        conf_dir = e.root / "web" / "conf"
        conf_dir.mkdir(parents=True, exist_ok=True)
        if not (conf_dir / "config.json").exists():
            # The console's port only names where certificates would be asked
            # for: nobody listens there unless a test says so.
            (conf_dir / "config.json").write_text(json.dumps(
                {"addr": f"127.0.0.1:{free_port()}", "dsn": dsn or db.dsn(), "version": "6.3.0"}))
        e.install()
        made.append(e)
        return e

    yield make
    for e in made:
        e.kill()
        if e.exe.is_file() and not e.exe.is_symlink():
            e.exe.unlink()


# ---- sites and certificates in the database ---------------------------------

def upstream_text(servers, type_="roundrobin", scheme="http") -> str:
    """The upstream column as the console writes it; `servers` maps
    "ip:port" to a weight."""
    inner = ",".join(f'"{k}":{w}' for k, w in servers.items())
    return f'{{ "type":"{type_}", "scheme":"{scheme}", "servers": {{ {inner} }} }}'


def add_site(db, host, servers, type_="roundrobin", scheme="http", **cols) -> int:
    """Inserts a site row; `servers` maps "ip:port" (or an Upstream) to a weight."""
    servers = {(s.addr if hasattr(s, "addr") else s): w for s, w in servers.items()}
    row = {"uid": 1, "host": host, "mode": "block", "rules": "{}", "ip_whitelist": "[]",
           "url_whitelist": "[]", "is_websocket": 0, "ip_source": "", "ip_order": 1,
           "ip_header": "", "upstream": upstream_text(servers, type_, scheme)}
    row.update(cols)
    names = ",".join(row)
    marks = ",".join(["%s"] * len(row))
    with db.connect() as c, c.cursor() as cur:
        cur.execute(f"INSERT INTO waf_sites({names}) VALUES({marks})", tuple(row.values()))
        return cur.lastrowid


def add_cdn(db, host, uri, cache_time, enable=1) -> int:
    """Inserts a CDN entry (waf_cdn) as the console stores it."""
    with db.connect() as c, c.cursor() as cur:
        cur.execute("INSERT INTO waf_cdn(uid, host, uri, enable, cache_time) VALUES(1, %s, %s, %s, %s)",
                    (host, uri, enable, cache_time))
        return cur.lastrowid


def add_cert(db, names, cert_pem, key_pem) -> int:
    with db.connect() as c, c.cursor() as cur:
        cur.execute("INSERT INTO waf_certs(sni, cert, `key`) VALUES(%s, %s, %s)",
                    (json.dumps(names), cert_pem, key_pem))
        return cur.lastrowid


def self_signed(names, common_name=None):
    """A self-signed EC certificate for `names`: (cert PEM, key PEM)."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, common_name or names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), False)
            .sign(key, hashes.SHA256()))
    return (cert.public_bytes(serialization.Encoding.PEM).decode(),
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()).decode())


# ---- upstream servers -------------------------------------------------------

class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "upstream"

    def setup(self):
        super().setup()
        self.server.owner._opened(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.owner._closed(self.connection)

    def log_message(self, *a):
        pass

    def answer(self, body: bytes, status=200, ctype="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Upstream", self.server.owner.name)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def body_pieces(self):
        """The request body piece by piece, by Content-Length or chunked."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                left = size
                while left:
                    piece = self.rfile.read(min(left, 256 * 1024))
                    if not piece:
                        raise ConnectionError("body cut short")
                    left -= len(piece)
                    yield piece
                self.rfile.readline()
        left = int(self.headers.get("Content-Length") or 0)
        while left:
            piece = self.rfile.read(min(left, 256 * 1024))
            if not piece:
                raise ConnectionError("body cut short")
            left -= len(piece)
            yield piece

    def handle_any(self):
        owner = self.server.owner
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        owner._record(self.command, self.path, list(self.headers.items()))
        if url.path == "/sha":
            h, n = hashlib.sha256(), 0
            for piece in self.body_pieces():
                h.update(piece)
                n += len(piece)
            return self.answer(json.dumps({"sha256": h.hexdigest(), "length": n}).encode(),
                               ctype="application/json")
        for _ in self.body_pieces():
            pass
        if url.path == "/slow":
            time.sleep(int(query.get("ms", "1000")) / 1000)
            return self.answer(f"{owner.name} slow".encode())
        if url.path == "/bytes":
            n = int(query["n"])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = owner.block
            while n:
                piece = block[:min(n, len(block))]
                self.wfile.write(piece)
                n -= len(piece)
            return
        if url.path == "/garbage":
            self.wfile.write(b"THIS IS NOT HTTP\r\n\r\n")
            self.close_connection = True
            return
        if url.path == "/echo":
            return self.answer(json.dumps({
                "name": owner.name, "method": self.command, "path": self.path,
                "headers": [[k.lower(), v] for k, v in self.headers.items()]}).encode(),
                ctype="application/json")
        self.answer(owner.name.encode())

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


class Upstream:
    """A threaded HTTP/1.1 keep-alive server on 127.0.0.1 that answers with
    its name; /echo shows the request's headers as JSON, /slow?ms= answers
    late, /bytes?n= streams n bytes of `block` repeated, POST /sha answers
    the SHA-256 of the body, /garbage answers with something that is not
    HTTP. stop() also closes the open connections, as a stopped server's
    would be; start() brings it back on the same port."""

    def __init__(self, name: str):
        self.name = name
        self.port = 0
        self.requests = []
        self.conns = set()
        self.lock = threading.Lock()
        self.block = hashlib.sha256(name.encode()).digest() * (MIB // 32)
        self.server = None
        self.start()

    @property
    def addr(self) -> str:
        return f"127.0.0.1:{self.port}"

    def start(self):
        self.server = _Server(("127.0.0.1", self.port), _Handler)
        self.server.owner = self
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()

    def stop(self):
        if not self.server:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def hits(self) -> int:
        with self.lock:
            return len(self.requests)

    def reset(self):
        with self.lock:
            self.requests.clear()

    def _record(self, method, path, headers):
        with self.lock:
            self.requests.append((method, path, headers))

    def _opened(self, c):
        with self.lock:
            self.conns.add(c)

    def _closed(self, c):
        with self.lock:
            self.conns.discard(c)


class HangingUpstream:
    """Accepts connections and reads what comes, never answering."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.addr = f"127.0.0.1:{self.port}"
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._drain, args=(c,), daemon=True).start()

    @staticmethod
    def _drain(c):
        try:
            while c.recv(65536):
                pass
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


class WebSocketEcho:
    """A WebSocket server (python3-websockets) that sends every message back."""

    def __init__(self):
        import websockets

        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def echo(ws, *_):
            async for message in ws:
                await ws.send(message)

        def run():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(websockets.serve(echo, "127.0.0.1", 0))
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert ready.wait(10)
        self.addr = f"127.0.0.1:{self.port}"

    def close(self):
        async def shut():
            self.server.close()
            await self.server.wait_closed()

        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


@pytest.fixture
def upstreams():
    """make(name) starts an Upstream; all are stopped at the end."""
    made = []

    def make(name):
        u = Upstream(name)
        made.append(u)
        return u

    yield make
    for u in made:
        u.stop()


# ---- raw HTTP -----------------------------------------------------------------

def raw_exchange(port: int, data: bytes, timeout=10.0):
    """Sends `data` on a new connection and reads until the server closes or
    `timeout` passes. Returns (status, head, body, closed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        closed = False
        end = time.time() + timeout
        while time.time() < end:
            try:
                piece = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not piece:
                closed = True
                break
            got += piece
            head_end = got.find(b"\r\n\r\n")
            if head_end >= 0:
                head = got[:head_end].decode("latin-1")
                length = [l.split(":", 1)[1] for l in head.split("\r\n")
                          if l.lower().startswith("content-length:")]
                if length and len(got) - head_end - 4 >= int(length[0]):
                    # The whole answer is here: does the connection end now?
                    s.settimeout(1.0)
                    try:
                        closed = s.recv(1) == b""
                    except socket.timeout:
                        closed = False
                    except ConnectionResetError:
                        closed = True
                    break
    head_end = got.find(b"\r\n\r\n")
    head = got[:head_end].decode("latin-1") if head_end >= 0 else got.decode("latin-1")
    body = got[head_end + 4:] if head_end >= 0 else b""
    status = int(head.split(" ", 2)[1]) if head.startswith("HTTP/1.") else 0
    return status, head, body, closed


class KeepAlive:
    """One kept-alive client connection to the engine; `get` insists that the
    same socket carries every request."""

    def __init__(self, port: int, host: str):
        self.host = host
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.conn.connect()
        self.sock = self.conn.sock

    def request(self, method, path, body=None, headers=None):
        h = {"Host": self.host}
        h.update(headers or {})
        self.conn.request(method, path, body=body, headers=h)
        r = self.conn.getresponse()
        data = r.read()
        assert self.conn.sock is self.sock, "the engine closed a kept-alive connection"
        return r.status, data

    def get(self, path="/"):
        return self.request("GET", path)

    def close(self):
        self.conn.close()


# ---- a private MariaDB --------------------------------------------------------

class PrivateDb(Db):
    def __init__(self, name, port, password):  # noqa: the parent reads the shared server's env
        self.name = name
        self.port = port
        self.password = password


class PrivateMariaDb:
    """A MariaDB of this test alone (scripts/lib/mariadb.sh), which it may
    kill and start again; `db` is a database in it with the schema."""

    def __init__(self, d: pathlib.Path):
        self.dir = d
        self.port = free_port()
        self.password = "pw" + os.urandom(8).hex()
        self.db = PrivateDb("zelta", self.port, self.password)

    def _lib(self, call: str, *args):
        subprocess.run(["bash", "-c", f'source scripts/lib/mariadb.sh && {call} "$@"', "mariadb",
                        *args], cwd=REPO, check=True, capture_output=True, timeout=120)

    def start(self):
        self._lib("mariadb_start", str(self.dir), str(self.port), self.password)

    def create(self):
        self.start()
        with self.db.connect(database=False) as c, c.cursor() as cur:
            cur.execute("CREATE DATABASE zelta CHARACTER SET utf8mb4")
        self.db.script(SCHEMA.read_text())

    def pid(self) -> int:
        return int((self.dir / "run" / "mysqld.pid").read_text().strip())

    def kill(self):
        """SIGKILL: the server vanishes as on a crash."""
        pid = self.pid()
        os.kill(pid, signal.SIGKILL)
        assert wait_until(lambda: not alive(pid) and not port_open(self.port), 10)
        (self.dir / "run" / "mysqld.pid").unlink(missing_ok=True)

    def stop(self):
        self._lib("mariadb_stop", str(self.dir))


@pytest.fixture
def private_mariadb(tmp_path):
    m = PrivateMariaDb(tmp_path / "mariadb")
    m.create()
    yield m
    m.stop()


# ---- TLS ------------------------------------------------------------------------

def tls_request(port: int, sni: str, host=None, path="/", headers=None, cafile=None, timeout=30.0):
    """One HTTP/1.1 request over TLS to 127.0.0.1:`port` naming `sni` in the
    handshake; verified against `cafile` when given. Returns (status, body,
    peer certificate DER)."""
    import ssl

    if cafile:
        ctx = ssl.create_default_context(cafile=str(cafile))
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw, server_hostname=sni) as s:
            der = s.getpeercert(binary_form=True)
            extra = "".join(f"{k}: {v}\r\n" for k, v in (headers or {}).items())
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host or sni}\r\n{extra}Connection: close\r\n\r\n"
                      .encode())
            r = http.client.HTTPResponse(s)
            r.begin()
            return r.status, r.read(), der


def served_certificate(port: int, sni: str) -> str:
    """The subject and names of the certificate that `openssl s_client`
    gets for `sni`, or its error text when the handshake fails."""
    p = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", sni],
                       input=b"", capture_output=True, timeout=30)
    out = p.stdout.decode(errors="replace")
    begin = out.find("-----BEGIN CERTIFICATE-----")
    if begin < 0:
        return "no certificate: " + p.stderr.decode(errors="replace")[-300:]
    end = out.index("-----END CERTIFICATE-----", begin) + len("-----END CERTIFICATE-----\n")
    x = subprocess.run(["openssl", "x509", "-noout", "-subject", "-ext", "subjectAltName"],
                       input=out[begin:end].encode(), capture_output=True, timeout=10)
    return x.stdout.decode()
