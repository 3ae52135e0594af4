"""Shared fixtures: the built programs, temporary installation roots, a
throwaway database per test and a running vantor.

scripts/test.sh sets ZELTA_BUILD_DIR (the build tree with the programs) and
ZELTA_TEST_DB_PORT / ZELTA_TEST_DB_PASSWORD of the MariaDB it started.
"""
import os
import pathlib
import secrets
import shutil
import signal
import socket
import subprocess
import time

import pymysql
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SCHEMA = REPO / "schema" / "schema.sql"


def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ.get("ZELTA_BUILD_DIR", REPO / "build" / "test"))


def program(relpath: str) -> pathlib.Path:
    p = build_dir() / relpath
    if not p.exists():
        pytest.fail(f"{p} is not built")
    return p


_ports_given: set[int] = set()


def free_port() -> int:
    """A port that nothing listens on now, and never one this process gave
    before: the kernel may hand out a port it just gave again, and a program
    given it for two of its listeners refuses to start."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _ports_given:
            _ports_given.add(port)
            return port


def wait_port(port: int, timeout: float = 15.0) -> bool:
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def kill_named(name: str):
    subprocess.run(["pkill", "-9", "-x", name], check=False)


# ---- parallel workers -------------------------------------------------------

def _mariadb_lib(call: str, *args):
    subprocess.run(["bash", "-c", f'source scripts/lib/mariadb.sh && {call} "$@"', "mariadb", *args],
                   cwd=REPO, check=True, timeout=120)


def pytest_configure(config):
    """A pytest-xdist worker gets a MariaDB server of its own, started inside
    the worker's PID namespace: a test stops and restarts the server, which
    must neither cut off the other worker's tests nor go by a process id that
    only the outer namespace knows."""
    worker = getattr(config, "workerinput", {}).get("workerid")
    if not worker or "ZELTA_TEST_DB_DIR" not in os.environ:
        return
    d = f"{os.environ['ZELTA_TEST_DB_DIR']}-{worker}"
    port = str(free_port())
    _mariadb_lib("mariadb_start", d, port, os.environ["ZELTA_TEST_DB_PASSWORD"])
    os.environ["ZELTA_TEST_DB_DIR"] = d
    os.environ["ZELTA_TEST_DB_PORT"] = port
    config._zelta_worker_db = d


def pytest_unconfigure(config):
    d = getattr(config, "_zelta_worker_db", None)
    if d:
        _mariadb_lib("mariadb_stop", d)


# ---- database -------------------------------------------------------------

class Db:
    def __init__(self, name: str):
        self.name = name
        self.port = int(os.environ["ZELTA_TEST_DB_PORT"])
        self.password = os.environ["ZELTA_TEST_DB_PASSWORD"]

    def connect(self, database=True):
        return pymysql.connect(host="127.0.0.1", port=self.port, user="root",
                               password=self.password,
                               database=self.name if database else None,
                               autocommit=True, charset="utf8mb4")

    def dsn(self) -> str:
        return (f"root:{self.password}@tcp(127.0.0.1:{self.port})/{self.name}"
                "?charset=utf8mb4&parseTime=true&loc=Local")

    def run(self, sql: str, args=None):
        with self.connect() as c, c.cursor() as cur:
            cur.execute(sql, args)
            return cur.fetchall()

    def script(self, text: str):
        with self.connect() as c, c.cursor() as cur:
            for stmt in [s.strip() for s in text.split(";")]:
                if stmt and not all(l.strip().startswith("--") for l in stmt.splitlines() if l.strip()):
                    cur.execute(stmt)


@pytest.fixture
def db():
    """A fresh database with the schema; dropped afterwards."""
    if "ZELTA_TEST_DB_PORT" not in os.environ:
        pytest.fail("ZELTA_TEST_DB_PORT is not set: run the tests through scripts/test.sh")
    d = Db("zt_" + secrets.token_hex(6))
    with d.connect(database=False) as c, c.cursor() as cur:
        cur.execute(f"CREATE DATABASE `{d.name}` CHARACTER SET utf8mb4")
    d.script(SCHEMA.read_text())
    yield d
    with d.connect(database=False) as c, c.cursor() as cur:
        cur.execute(f"DROP DATABASE IF EXISTS `{d.name}`")


# ---- installation roots and vantor ------------------------------------------

@pytest.fixture(scope="session")
def console_cert(tmp_path_factory):
    """A self-signed certificate and key for localhost, made by openssl."""
    d = tmp_path_factory.mktemp("cert")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(d / "server.key"), "-out", str(d / "server.crt")],
                   check=True, capture_output=True)
    return d


@pytest.fixture
def make_root(tmp_path):
    """Returns a function that lays out an installation root with a copy of
    vantor (a copy, since the root is found through the resolved executable
    path), the stand-in engine as sbin/zelta and web/conf, web/static."""

    made = []

    def make(name="zelta", engine=True):
        root = tmp_path / name
        (root / "web" / "conf").mkdir(parents=True)
        (root / "web" / "static").mkdir(parents=True)
        shutil.copy2(program("src/vantor/vantor"), root / "vantor")
        if engine:
            (root / "sbin").mkdir()
            shutil.copy2(program("tools/engine-stub/zelta"), root / "sbin" / "zelta")
        made.append(root)
        return root

    yield make
    # The sanitized vantor is over 100 MB and a run makes hundreds of roots; pytest keeps
    # the last runs' directories, so the copies would fill the disk within a few runs.
    for root in made:
        for exe in (root / "vantor", root / "sbin" / "zelta"):
            if exe.is_file() and not exe.is_symlink():
                exe.unlink()


class Vantor:
    """One vantor process in a temporary root, with its output collected."""

    def __init__(self, root: pathlib.Path, env: dict):
        self.root = root
        self.env = env
        self.proc = None
        self.log_path = root / "vantor.out"

    @property
    def config_path(self):
        return self.root / "web" / "conf" / "config.json"

    def start(self, *args, wait_engine=True):
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen([str(self.root / "vantor"), *args], env=self.env,
                                     stdout=self.log_file, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        if wait_engine:
            assert wait_port(self.engine_port), f"engine did not start:\n{self.output()}"
        return self

    def run(self, *args, timeout=30):
        """Runs vantor to its end; returns (status, output)."""
        p = subprocess.run([str(self.root / "vantor"), *args], env=self.env,
                           capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)
        return p.returncode, (p.stdout + p.stderr).decode(errors="replace")

    def output(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_output(self, text: str, timeout=10.0) -> bool:
        end = time.time() + timeout
        while time.time() < end:
            if text in self.output():
                return True
            time.sleep(0.05)
        return False

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=15.0) -> int:
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        kill_named("zelta")
        kill_named("tessel")


@pytest.fixture
def vantor_env():
    """Environment for vantor and its stand-in engine: a free engine admin
    port, the tests' time zone, no leak report at the process's hard exit."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTA_")}
    env["TZ"] = os.environ.get("TZ", "Asia/Shanghai")
    env["ASAN_OPTIONS"] = "detect_leaks=0"
    env["ZELTA_ENGINE_ADMIN"] = f"127.0.0.1:{free_port()}"
    return env


@pytest.fixture
def vantor(make_root, db, console_cert, vantor_env):
    """A root with certificate and a config.json for the test database and a
    free HTTPS port; `vantor.start()` runs the server."""
    root = make_root()
    shutil.copy2(console_cert / "server.crt", root / "web" / "conf" / "server.crt")
    shutil.copy2(console_cert / "server.key", root / "web" / "conf" / "server.key")
    v = Vantor(root, vantor_env)
    v.db = db
    v.https_port = free_port()
    v.engine_port = int(vantor_env["ZELTA_ENGINE_ADMIN"].rsplit(":", 1)[1])
    v.engine_calls = root / "sbin" / "engine-calls.log"
    write_config(v.config_path, {"addr": f"127.0.0.1:{v.https_port}", "dsn": db.dsn(),
                                 "version": "6.3.0"})
    yield v
    v.stop()


def write_config(path: pathlib.Path, values: dict):
    import json
    path.write_text(json.dumps(values))
    path.chmod(0o600)
