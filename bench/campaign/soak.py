"""The soak driver: CONNECTIONS kept-alive HTTPS connections that run a mix of
every read and write route of the console API against a running vantor for
SOAK_SECONDS, printing vantor's resident memory, open descriptors and the
requests so far every 30 seconds, then the totals and a verdict.

Writes create their own records and delete them again, so the data stays
bounded. One connection also keeps a ledger: CDN entries that are never
deleted, each with a unique URI, so that the end can count the rows against
the answers and see whether anything was written twice.

With FAULTS=1 the run also goes through three faults while the load goes on:
MariaDB killed with SIGKILL and started again, the engine node stopped and
then hanging, and tessel killed. Only requests that overlap a fault's window
may fail, and only with the answers that fault explains.

Standard library only; bench/campaign/soak.sh sets up the system and the
environment this reads.
"""
import base64
import collections
import hashlib
import hmac
import http.client
import json
import os
import random
import re
import signal
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

ENV = os.environ
PORT = int(ENV["PORT"])
CONNECTIONS = int(ENV.get("CONNECTIONS", "64"))
SECONDS = int(ENV.get("SOAK_SECONDS", "600"))
FAULTS = ENV.get("FAULTS", "0") == "1"
INTERVAL = int(ENV.get("SAMPLE_SECONDS", "30"))
VANTOR_PID = int(ENV["VANTOR_PID"])
ENGINE_TIMEOUT = float(ENV.get("ENGINE_TIMEOUT", "5"))
ROOT = ENV["ROOT"]
DB_DIR = ENV["DB_DIR"]
CERT_PEM = open(ENV["SOAK_CERT"]).read()
KEY_PEM = open(ENV["SOAK_KEY"]).read()
RUN = f"{random.randrange(16**6):06x}"  # marks this run's records

T0 = time.monotonic()


def now():
    return time.monotonic() - T0


def log(text):
    print(text, flush=True)


# ---- one-time codes (RFC 6238, SHA-256, 6 digits, 30 s) ----------------------

def totp(secret_b32, at=None):
    key = base64.b32decode(secret_b32 + "=" * (-len(secret_b32) % 8))
    counter = int((at if at is not None else time.time()) // 30)
    mac = hmac.new(key, struct.pack(">Q", counter), hashlib.sha256).digest()
    off = mac[-1] & 0x0F
    code = (struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000
    return f"{code:06d}"


# ---- records of every request -------------------------------------------------

class Record:
    __slots__ = ("route", "start", "end", "status", "body", "error", "allowed")

    def __init__(self, route, start, end, status, body, error):
        self.route, self.start, self.end = route, start, end
        self.status, self.body, self.error = status, body, error
        self.allowed = None  # set by the fault accounting

    @property
    def failed(self):
        return self.error is not None

    @property
    def seconds(self):
        return self.end - self.start


records = []
records_lock = threading.Lock()
stop = threading.Event()


class Failed(Exception):
    pass


class Client:
    """One kept-alive HTTPS connection with the session token it logged in with."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.conn = None
        self.token = None

    def connect(self):
        self.conn = http.client.HTTPSConnection("127.0.0.1", PORT, context=self.ctx, timeout=60)

    def request(self, method, path, route=None, body=None, ctype="application/json",
                check=None, auth=True):
        """Sends one request and records it. The answer counts as failed when
        the transport fails, the status is not 200, or `check` (default: no
        "err" key in a JSON object) refuses the body. Raises Failed then."""
        route = route or f"{method} {path}"
        headers = {}
        if auth and self.token:
            headers["Authorization"] = self.token
        if body is not None:
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body, ensure_ascii=False)
            if isinstance(body, str):
                body = body.encode()
            headers["Content-Type"] = ctype
        if self.conn is None:
            self.connect()
        start = now()
        status, data, error = None, b"", None
        try:
            self.conn.request(method, path, body=body, headers=headers)
            resp = self.conn.getresponse()
            status = resp.status
            data = resp.read()
            if resp.will_close:
                self.conn.close()
                self.conn = None
        except Exception as e:  # transport: connection refused, reset, time-out
            error = f"transport: {type(e).__name__}: {e}"
            try:
                self.conn.close()
            except Exception:
                pass
            self.conn = None
        end = now()
        value = None
        if error is None:
            if status != 200:
                error = f"HTTP {status}"
            else:
                try:
                    value = (check or default_check)(data)
                except Exception as e:
                    error = f"answer refused: {e}"
        rec = Record(route, start, end, status, data[:300].decode(errors="replace"), error)
        with records_lock:
            records.append(rec)
        if error is not None:
            raise Failed(error)
        return value


def default_check(data):
    value = json.loads(data)
    if isinstance(value, dict) and "err" in value:
        raise ValueError(value["err"])
    return value


def expect_err(text):
    def check(data):
        value = json.loads(data)
        if value != {"err": text}:
            raise ValueError(f"expected the answer {text!r}")
        return value
    return check


def backup_check(data):
    text = data.decode(errors="replace")
    if "waf_users" not in text or text.lstrip().startswith('{"err"'):
        raise ValueError("not a dump of the tables")
    return None


def local_text(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


# ---- the records this run creates and deletes ---------------------------------

# marker -> state: "open" (created, not yet deleted), "deleted", "failed"
# (the create's answer failed). The end compares them with the tables.
markers = {}
markers_lock = threading.Lock()
ledger = {}  # uri -> LastInsertId, or None for a failed answer
counter = iter(range(1, 1 << 62))
counter_lock = threading.Lock()


def unique(kind):
    with counter_lock:
        n = next(counter)
    return f"{kind}{RUN}x{n}"


def mark(kind, marker, state):
    with markers_lock:
        markers[(kind, marker)] = state


SITE = {"mode": "block", "type": "weighted", "scheme": "http", "url_whitelist": ["/health"],
        "description": "soak", "deny_page": None, "is_websocket": False, "is_ml": False,
        "skip_cache": True, "ip_source": "remote_addr", "ip_order": 0, "ip_header": "X-Real-IP",
        "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 1}, {"ip": "10.0.0.2", "port": 8080, "weight": 2}]}
RULE_SCRIPT = "local m = waf.uri\nreturn false"


def created_id(answer):
    if not isinstance(answer, dict) or answer.get("result") != "success" or "LastInsertId" not in answer:
        raise Failed(f"no LastInsertId: {answer}")
    return answer["LastInsertId"]


def site_chain(c):
    m = unique("s")
    host = f"{m}.soak.example.com"
    try:
        sid = created_id(c.request("POST", "/api/v1/sites/config", body=dict(SITE, host=host)))
    except Failed:
        mark("site", host, "failed")
        raise
    mark("site", host, "open")
    c.request("PUT", "/api/v1/sites/config", body=dict(SITE, id=sid, host=host, description="soak 2"))
    c.request("DELETE", f"/api/v1/sites/{sid}", route="DELETE /api/v1/sites/:id")
    mark("site", host, "deleted")


def rule_chain(c):
    name = unique("r")
    body = {"level": "2", "name": name, "type": "1", "description": "soak", "content": RULE_SCRIPT}
    try:
        rid = created_id(c.request("POST", "/api/v1/rules/config", body=body))
    except Failed:
        mark("rule", name, "failed")
        raise
    mark("rule", name, "open")
    c.request("PUT", "/api/v1/rules/config", body=dict(body, id=rid, description="soak 2"))
    c.request("DELETE", f"/api/v1/rules/{rid}", route="DELETE /api/v1/rules/:id")
    mark("rule", name, "deleted")


def cdn_add(c, uri):
    try:
        return created_id(c.request("POST", "/api/v1/cdn/config",
                                    body={"host": "soak.example.com", "uri": uri, "enable": True,
                                          "cache_time": "3600"}))
    except Failed:
        mark("cdn", uri, "failed")
        raise


def cdn_chain(c):
    uri = "/" + unique("c")
    cid = cdn_add(c, uri)
    mark("cdn", uri, "open")
    c.request("PUT", "/api/v1/cdn/config",
              body={"id": cid, "host": "soak.example.com", "uri": uri, "enable": False, "cache_time": "60"})
    c.request("DELETE", f"/api/v1/cdn/{cid}", route="DELETE /api/v1/cdn/:id")
    mark("cdn", uri, "deleted")


def cdn_batch(c):
    uris = ["/" + unique("c"), "/" + unique("c")]
    ids = []
    for uri in uris:
        ids.append(cdn_add(c, uri))
        mark("cdn", uri, "open")
    ans = c.request("DELETE", "/api/v1/cdn/", body=ids)
    if ans.get("RowsAffected") != 2:
        raise Failed(f"batch delete: {ans}")
    for uri in uris:
        mark("cdn", uri, "deleted")


def cert_chain(c):
    form = urllib.parse.urlencode({"cert": CERT_PEM, "key": KEY_PEM})
    record = c.request("POST", "/api/v1/certs/check", body=form, ctype="application/x-www-form-urlencoded")
    sni = json.dumps([unique("t") + ".soak.example.com"])
    try:
        tid = created_id(c.request("POST", "/api/v1/certs/config", body=dict(record, sni=sni)))
    except Failed:
        mark("cert", sni, "failed")
        raise
    mark("cert", sni, "open")
    c.request("PUT", "/api/v1/certs/config", body=dict(record, id=tid, sni=sni))
    c.request("DELETE", f"/api/v1/certs/{tid}", route="DELETE /api/v1/certs/:id")
    mark("cert", sni, "deleted")


def user_chain(c):
    usr = unique("u")
    pw = "Soak#User2024"
    try:
        uid = created_id(c.request("POST", "/api/v1/users/config",
                                   body={"usr": usr, "pwd": pw, "newPwd": pw, "role": "1"}))
    except Failed:
        mark("user", usr, "failed")
        raise
    mark("user", usr, "open")
    pw2 = "Soak#User2025"
    c.request("PUT", "/api/v1/users/config", body={"id": uid, "role": "2", "pwd": pw2, "newPwd": pw2})
    c.request("DELETE", f"/api/v1/users/{uid}", route="DELETE /api/v1/users/:id")
    mark("user", usr, "deleted")


def login(c):
    ans = c.request("POST", "/api/v1/users/login", auth=False,
                    body={"usr": ENV["ADMIN_USR"], "pwd": ENV["ADMIN_PWD"], "otp": totp(ENV["ADMIN_OTP_SECRET"])})
    if not isinstance(ans, dict) or not ans.get("token"):
        raise Failed(f"no token: {ans}")
    c.token = ans["token"]


def read(path):
    return lambda c: c.request("GET", path)


def logs_search(c):
    body = random.choice([{"ip": "10.0.1.1"}, {"city": "深圳"}, {"host": "h3.example.com", "type": "All"},
                          {"date": [local_text(time.time() - 86400 * 3), local_text(time.time())]},
                          {"data": "union", "url": "/p/1"}])
    c.request("POST", "/api/v1/logs/", body=body)


def audits_search(c):
    c.request("POST", "/api/v1/audits/", body=random.choice(
        [{"type": "All"}, {"type": "站点", "usr": ENV["ADMIN_USR"]}, {"type": "All", "info": "Id"}]))


def audits_purge(c):
    # Every change writes an audit record: keep the last few minutes only.
    c.request("DELETE", "/api/v1/audits/", body=local_text(time.time() - 180), ctype="text/plain")


def logs_purge(c):
    # Before the oldest sample row: the purge runs, and the sample stays.
    c.request("DELETE", "/api/v1/logs/", body="2001-01-01 00:00:00", ctype="text/plain")


def purge(c):
    c.request("POST", "/api/v1/cdn/purge", body={"host": "soak.example.com", "uri": "/static/"})


OPS = [
    (login, 2),
    (read("/api/v1/users/profile"), 3),
    (read("/api/v1/sites/"), 3), (read("/api/v1/sites/rules"), 2), (site_chain, 3),
    (read("/api/v1/rules/"), 2), (rule_chain, 2),
    (read("/api/v1/cdn/"), 2), (cdn_chain, 2), (cdn_batch, 1), (purge, 1),
    (read("/api/v1/certs/"), 2), (cert_chain, 2),
    (read("/api/v1/users/"), 2), (user_chain, 1),
    (read("/api/v1/logs/"), 2), (logs_search, 3), (logs_purge, 1),
    (read("/api/v1/logs/today"), 1), (read("/api/v1/logs/top-ip"), 1), (read("/api/v1/logs/top-type"), 1),
    (read("/api/v1/logs/top-city"), 1), (read("/api/v1/logs/last-10d"), 1),
    (read("/api/v1/logs/last-year"), 1), (read("/api/v1/logs/last-total-year"), 1),
    (read("/api/v1/audits/"), 2), (audits_search, 2), (audits_purge, 1),
    (read("/api/v1/sys/info"), 2), (read("/api/v1/sys/version"), 1),
    (lambda c: c.request("GET", "/api/v1/sys/update", check=expect_err("已是最新版")), 1),
    (read("/api/v1/sysconf/unlock"), 1),
    (lambda c: c.request("GET", "/api/v1/sysconf/backup", check=backup_check), 1),
]
OP_FUNCS = [f for f, w in OPS for _ in range(w)]


def worker(n, ctx):
    c = Client(ctx)
    rnd = random.Random(n)
    next_ledger = now() + 1
    while not stop.is_set():
        try:
            if c.token is None:
                login(c)
            if n == 0 and now() >= next_ledger:
                next_ledger = now() + 1
                uri = "/" + unique("ledger")
                try:
                    ledger[uri] = cdn_add(c, uri)
                except Failed:
                    ledger[uri] = None
                    raise
                continue
            rnd.choice(OP_FUNCS)(c)
        except Failed:
            time.sleep(0.05)  # a failing server is not hammered in a tight loop
    if c.conn:
        c.conn.close()


# ---- vantor's figures -----------------------------------------------------------

def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def tcp_sockets():
    """inode -> (local port, remote port, listening) of every TCP socket."""
    out = {}
    for name in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(name).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            out[f[9]] = (int(f[1].rsplit(":", 1)[1], 16), int(f[2].rsplit(":", 1)[1], 16), f[3] == "0A")
    return out


def fd_kinds(pid):
    """vantor's descriptors by kind: console connections, database
    connections, listeners, other sockets, files and the rest."""
    tcp = tcp_sockets()
    kinds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            t = tcp.get(target[8:-1])
            if t is None:
                kinds["other socket"] += 1
            elif t[2]:
                kinds["listener"] += 1
            elif t[0] == PORT:
                kinds["console connection"] += 1
            elif t[1] == int(ENV["DB_PORT"]):
                kinds["database connection"] += 1
            elif t[1] == int(ENV["ENGINE_ADDR"].rsplit(":", 1)[1]):
                kinds["engine connection"] += 1
            elif t[1] == int(ENV["UPDATES_PORT"]):
                kinds["update server connection"] += 1
            else:
                kinds["other tcp"] += 1
        elif target.startswith("/"):
            kinds["file"] += 1
        else:
            kinds[target.split(":")[0]] += 1
    return kinds


def kinds_text(k):
    return ", ".join(f"{n} {name}" for name, n in sorted(k.items()))


samples = []  # (t, rss kB, fds, requests, failed)


def sample():
    with records_lock:
        n = len(records)
        failed = sum(1 for r in records if r.failed)
    s = (now(), rss_kb(VANTOR_PID), fds(VANTOR_PID), n, failed)
    samples.append(s)
    log(f"t={s[0]:5.0f}s  VmRSS={s[1]:7d} kB  fds={s[2]:4d}  requests={s[3]:7d}  failed={s[4]:5d}  "
        f"threads={threads_of(VANTOR_PID)}")


# ---- faults -----------------------------------------------------------------------

windows = []  # (name, start, end, kind)


def pid_of(exe):
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink(f"/proc/{p}/exe") == exe:
                    return int(p)
            except OSError:
                pass
    return None


def port_open(addr):
    import socket
    host, port = addr.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=1):
            return True
    except OSError:
        return False


def mariadb(action):
    cmd = f'source "{ENV["REPO"]}/scripts/lib/mariadb.sh" && mariadb_{action} "{DB_DIR}"'
    if action == "start":
        cmd += f' {ENV["DB_PORT"]} "{ENV["DB_PASSWORD"]}"'
    subprocess.run(["bash", "-c", cmd], check=True, stdout=subprocess.DEVNULL)


def sleep_until(t):
    while now() < t and not stop.is_set():
        time.sleep(0.2)


def faults():
    T = SECONDS
    # MariaDB: SIGKILL, down for 10 s, started again on the same data.
    sleep_until(T * 0.15)
    pid = int(open(f"{DB_DIR}/run/mysqld.pid").read())
    t = now()
    os.kill(pid, signal.SIGKILL)
    log(f"t={t:5.0f}s  fault: MariaDB (pid {pid}) killed with SIGKILL")
    time.sleep(10)
    mariadb("start")
    windows.append(("database killed and restarted", t, now(), "db"))
    log(f"t={now():5.0f}s  fault: MariaDB started again ({now() - t:.1f} s after the kill)")

    # The engine node: killed (nothing listens), then started and stopped
    # with SIGSTOP (it accepts connections and never answers).
    sleep_until(T * 0.40)
    launcher = os.path.join(ROOT, "sbin", "zelta")
    exe = os.path.join(ROOT, "sbin", "engine-stub")
    pid = pid_of(exe)
    t = now()
    os.kill(pid, signal.SIGKILL)
    log(f"t={t:5.0f}s  fault: engine node (pid {pid}) killed")
    time.sleep(15)
    windows.append(("engine node stopped", t, now(), "engine"))
    t = now()
    env = dict(ENV, ZELTA_ENGINE_ADMIN=ENV["ENGINE_ADDR"])
    subprocess.run([launcher], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pid = pid_of(exe)
    os.kill(pid, signal.SIGSTOP)
    log(f"t={now():5.0f}s  fault: engine node started again and hanging (pid {pid} SIGSTOP)")
    time.sleep(20)
    os.kill(pid, signal.SIGCONT)
    windows.append(("engine node hanging", t, now(), "engine"))
    log(f"t={now():5.0f}s  fault: engine node answers again (SIGCONT)")

    # tessel: killed; vantor serves on.
    sleep_until(T * 0.70)
    exe = os.path.join(ROOT, "captcha", "captcha-bin")
    pid = pid_of(exe)
    if pid is None:
        log(f"t={now():5.0f}s  fault: tessel is not running before its fault; the phase is skipped")
        return
    before = port_open(ENV["TESSEL_ADDR"])
    t = now()
    os.kill(pid, signal.SIGKILL)
    time.sleep(1)
    log(f"t={t:5.0f}s  fault: tessel (pid {pid}) killed; its port answered before: {before}, "
        f"after: {port_open(ENV['TESSEL_ADDR'])}")
    windows.append(("tessel killed", t, SECONDS + 1e9, "tessel"))


DB_MESSAGE = re.compile(r"数据库连接失败|MySQL|MariaDB|server has gone away|Lost connection|"
                        r"Can't connect|Connection refused|\b(2002|2006|2013)\b", re.I)
ENGINE_SLACK = 1.5


def err_text(rec):
    try:
        v = json.loads(rec.body)
        return v.get("err") if isinstance(v, dict) else None
    except Exception:
        return None


def account(rec):
    """Whether a failed request is explained by the fault window it overlaps."""
    for name, s, e, kind in windows:
        if rec.end < s or rec.start > e:
            continue
        text = err_text(rec)
        if kind == "db" and text is not None and DB_MESSAGE.search(text):
            return name
        # A download that cannot go on is cut off, never ended as if complete.
        if kind == "db" and rec.route == "GET /api/v1/sysconf/backup" and \
                rec.error.startswith("transport: IncompleteRead"):
            return name + " (backup download cut off)"
        if kind == "engine" and text is not None and rec.seconds <= ENGINE_TIMEOUT + ENGINE_SLACK:
            return name
    return None


# ---- the end ------------------------------------------------------------------------

def sql(query):
    out = subprocess.run(["mariadb", "--no-defaults", f"--socket={DB_DIR}/run/mysqld.sock", "-uroot",
                          "-N", "-B", "zelta", "-e", query],
                         env=dict(ENV, MYSQL_PWD=ENV["DB_PASSWORD"]), check=True,
                         capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def write_check():
    """Rows against answers: nothing written twice, every deleted record gone,
    and every ledger entry answered with success stored once under its id."""
    problems = []
    tables = {"site": ("waf_sites", "host"), "rule": ("waf_rules", "name"),
              "cdn": ("waf_cdn", "uri"), "cert": ("waf_certs", "sni"), "user": ("waf_users", "usr")}
    for kind, (table, col) in tables.items():
        rows = sql(f"SELECT {col}, COUNT(*) FROM {table} WHERE {col} LIKE '%{RUN}x%' "
                   f"AND {col} NOT LIKE '%ledger%' GROUP BY {col}")
        present = {r[0]: int(r[1]) for r in rows}
        states = {m: s for (k, m), s in markers.items() if k == kind}
        twice = [m for m, n in present.items() if n > 1]
        stray = [m for m in present if states.get(m) == "deleted"]
        unknown = [m for m in present if m not in states]
        stored_failed = [m for m in present if states.get(m) == "failed"]
        open_ = sum(1 for s in states.values() if s == "open")
        log(f"  {table:10} created {len(states):6d}  left {len(present):4d} "
            f"(chain cut short {open_}, stored though answered failed {len(stored_failed)})  "
            f"written twice {len(twice)}  deleted yet present {len(stray)}  unknown {len(unknown)}")
        if twice or stray or unknown:
            problems.append(f"{table}: twice {twice[:3]} stray {stray[:3]} unknown {unknown[:3]}")
    rows = sql(f"SELECT uri, COUNT(*), MIN(id) FROM waf_cdn WHERE uri LIKE '/ledger{RUN}x%' GROUP BY uri")
    present = {r[0]: (int(r[1]), int(r[2])) for r in rows}
    ok = sum(1 for v in ledger.values() if v is not None)
    bad = [u for u, v in ledger.items() if v is not None and present.get(u) != (1, v)]
    twice = [u for u, (n, _) in present.items() if n > 1]
    failed_stored = [u for u, v in ledger.items() if v is None and u in present]
    failed_absent = [u for u, v in ledger.items() if v is None and u not in present]
    log(f"  ledger: {len(ledger)} adds, {ok} answered success and stored once under their id: "
        f"{ok - len(bad)}; written twice {len(twice)}; answered failed: {len(failed_stored)} stored, "
        f"{len(failed_absent)} not stored")
    if bad or twice:
        problems.append(f"ledger: wrong {bad[:3]} twice {twice[:3]}")
    return problems


def main():
    ctx = ssl.create_default_context(cafile=ENV["CA"])
    idle_before = fds(VANTOR_PID)
    kinds_before = fd_kinds(VANTOR_PID)
    log(f"soak: {CONNECTIONS} connections, {SECONDS} s, faults {'on' if FAULTS else 'off'}, "
        f"engine time-out {ENGINE_TIMEOUT:g} s; vantor pid {VANTOR_PID}, idle descriptors {idle_before}")
    sample()
    threads = [threading.Thread(target=worker, args=(i, ctx), daemon=True) for i in range(CONNECTIONS)]
    for t in threads:
        t.start()
    fault_thread = None
    if FAULTS:
        fault_thread = threading.Thread(target=faults, daemon=True)
        fault_thread.start()
    next_sample = INTERVAL
    while now() < SECONDS:
        time.sleep(min(1, max(0.05, next_sample - now())))
        if now() >= next_sample:
            sample()
            next_sample += INTERVAL
        if not os.path.exists(f"/proc/{VANTOR_PID}"):
            log("vantor is gone")
            break
    stop.set()
    for t in threads:
        t.join(timeout=120)
    alive = os.path.exists(f"/proc/{VANTOR_PID}")
    time.sleep(3)  # the server's side of the closed connections
    idle_after = fds(VANTOR_PID) if alive else -1
    if alive:
        log(f"after the load: VmRSS={rss_kb(VANTOR_PID)} kB, threads={threads_of(VANTOR_PID)}")
    kinds_after = fd_kinds(VANTOR_PID) if alive else collections.Counter()

    # ---- totals ----
    for r in records:
        if r.failed:
            r.allowed = account(r)
    total = len(records)
    failed = [r for r in records if r.failed]
    unexplained = [r for r in failed if r.allowed is None]
    log("")
    log(f"total requests: {total}   failed: {len(failed)}   failed outside what a fault explains: "
        f"{len(unexplained)}   ({total / max(1, SECONDS):.1f} req/s)")
    by_route = collections.OrderedDict()
    for r in sorted(records, key=lambda r: r.route):
        s = by_route.setdefault(r.route, [0, 0, 0.0])
        s[0] += 1
        s[1] += r.failed
        s[2] = max(s[2], r.seconds)
    log(f"routes exercised: {len(by_route)}")
    for route, (n, f, mx) in by_route.items():
        log(f"  {route:38} {n:7d} requests  {f:4d} failed  slowest {mx * 1000:7.0f} ms")
    if failed:
        groups = collections.Counter((r.route, r.error, r.body[:160]) for r in unexplained)
        for (route, error, body), n in groups.most_common(20):
            log(f"  UNEXPLAINED x{n}: {route}: {error}: {body}")
    if FAULTS:
        log("")
        log("fault phases:")
        for name, s, e, kind in windows:
            e_show = min(e, SECONDS)
            inside = [r for r in records if not (r.end < s or r.start > e)]
            fails = [r for r in inside if r.failed]
            worst = max((r.seconds for r in inside), default=0)
            worst_fail = max((r.seconds for r in fails), default=0)
            log(f"  {name} ({s:.0f}-{e_show:.0f} s): {len(inside)} requests, {len(fails)} failed "
                f"({sum(1 for r in fails if r.allowed)} explained by the fault), slowest answer "
                f"{worst:.2f} s, slowest failure {worst_fail:.2f} s")
            for (route, text), n in collections.Counter(
                    (r.route, err_text(r) or r.error) for r in fails).most_common(8):
                log(f"      x{n} {route}: {text[:140]}")
        last_end = max((e for _, _, e, k in windows if k != "tessel"), default=0)
        after = [r for r in records if r.start > last_end and r.failed and r.allowed is None]
        log(f"  after the database and engine faults ({last_end:.0f} s on): "
            f"{sum(1 for r in records if r.start > last_end)} requests, {len(after)} failed")

    log("")
    log("write check:")
    if not alive:
        problems = ["vantor is gone"]
    else:
        try:
            problems = write_check()
        except subprocess.CalledProcessError as e:
            problems = [f"the database cannot be read: {e.stderr.strip()}"]
            log(f"  {problems[0]}")

    # ---- memory and descriptors ----
    log("")
    log("VmRSS curve (kB): " + " ".join(f"{s[0]:.0f}s={s[1]}" for s in samples))
    log("descriptors:      " + " ".join(f"{s[0]:.0f}s={s[2]}" for s in samples))
    # Warm-up: the first third (pools, caches and the allocator's arenas
    # fill). After it, memory is flat when the least-squares trend over the
    # samples, carried over ten minutes, stays within max(4 MiB, 5 %); a
    # single sample's swing does not decide it.
    warm = max(60, SECONDS // 3)
    steady = [s for s in samples if s[0] >= warm]
    verdicts = []
    if len(steady) >= 3:
        xs = [s[0] for s in steady]
        ys = [s[1] for s in steady]
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
        per10 = slope * 600
        base, last = ys[0], ys[-1]
        limit = max(4096, base // 20)
        flat = per10 <= limit
        log(f"VmRSS after warm-up ({xs[0]:.0f} s): {base} kB, at the end {last} kB (growth {last - base:+d} kB, "
            f"min {min(ys)}, max {max(ys)}); trend {per10:+.0f} kB per 10 min, flat means <= {limit} kB: "
            f"{'flat' if flat else 'GROWING'}")
        verdicts.append(flat)
        fd_grow = steady[-1][2] - steady[0][2]
        log(f"descriptors under load after warm-up {steady[0][2]}, at the end {steady[-1][2]} ({fd_grow:+d})")
    else:
        log("VmRSS: the run is too short for a curve after warm-up")
        verdicts.append(False)
    log(f"descriptors idle before the load {idle_before} ({kinds_text(kinds_before)})")
    log(f"descriptors idle after the load  {idle_after} ({kinds_text(kinds_after)})")
    # The database pool keeps up to its idle limit of connections once it has
    # needed them, and the HTTP client keeps its connections to the engine and
    # the update server for the next call; every other kind must be back where
    # it started.
    pool_idle_limit = 10
    cached = ("database connection", "engine connection", "update server connection")
    others_before = sum(n for k, n in kinds_before.items() if k not in cached)
    others_after = sum(n for k, n in kinds_after.items() if k not in cached)
    fd_ok = alive and others_after <= others_before and \
        kinds_after["database connection"] <= pool_idle_limit
    log(f"descriptors other than pooled and cached connections: before {others_before}, after "
        f"{others_after}; pooled database connections after: {kinds_after['database connection']} "
        f"(pool idle limit {pool_idle_limit})")
    verdicts.append(fd_ok)
    zero = not unexplained and not problems
    log("")
    log(f"VERDICT: failures {'none' if not failed else ('only those the faults explain' if not unexplained else 'YES: ' + str(len(unexplained)))}; "
        f"writes {'consistent' if not problems else 'INCONSISTENT: ' + '; '.join(problems)}; "
        f"memory {'flat' if verdicts[0] else 'NOT flat'}; descriptors {'no growth' if fd_ok else 'GROWN'}; "
        f"vantor {'alive' if alive else 'GONE'} -> {'PASS' if zero and all(verdicts) and alive else 'FAIL'}")
    return 0 if zero and all(verdicts) and alive else 1


if __name__ == "__main__":
    sys.exit(main())
