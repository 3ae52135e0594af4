"""Endpoint benchmarks of the attack logs and the dashboard against the bare
statements in the mariadb client, EXPLAIN plans, and the purge beside an
engine-like insert load. Driven by bench/logs/bench.sh, which starts the
database and vantor; figures are printed, not asserted."""
import argparse
import http.client
import json
import os
import re
import ssl
import statistics
import subprocess
import threading
import time
import urllib.parse
from datetime import date, datetime, timedelta

import jwt
import pymysql

ap = argparse.ArgumentParser()
ap.add_argument("--url", required=True)
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--db-port", type=int, required=True)
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--purge", action="store_true")
ap.add_argument("--only", default="", help="run only the cases whose label holds this text")
ap.add_argument("--static", required=True, help="the directory vantor serves as /js/: each answer is put "
                "there and fetched as a file, the cost of its bytes without statements")
args = ap.parse_args()
PW = os.environ["MYSQL_PWD"]
# The session vantor's connections have (utf8mb4), so both sides group and
# compare text the same way.
CLIENT = ["mariadb", "--no-defaults", "--default-character-set=utf8mb4", "-h127.0.0.1",
          f"-P{args.db_port}", "-uroot", "zelta"]


def token(uid, role):
    now = int(time.time())
    return jwt.encode({"jti": uid, "sub": "bench", "aud": role, "iat": now, "exp": now + 7200},
                      args.key, algorithm="HS256")


ADMIN, OPS = token("1", "0"), token("2", "1")


class Answer:
    def __init__(self, status, body):
        self.status_code = status
        self.body = body
        self.text = body.decode("utf-8", "replace")


class Client:
    """One kept-alive HTTPS connection. The standard library's client, not
    requests: requests adds most of a millisecond of its own to every call,
    which would be counted against the server on the small answers."""

    def __init__(self, url, cert):
        u = urllib.parse.urlsplit(url)
        self.host, self.port = u.hostname, u.port
        self.ctx = ssl.create_default_context(cafile=cert)
        self.ctx.check_hostname = False
        self.conn = None

    def request(self, method, path, headers, body):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx,
                                                        timeout=3600)
            try:
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                return Answer(r.status, r.read())
            except (http.client.HTTPException, ConnectionError):
                # The server closed an idle connection: once more on a new one.
                self.conn.close()
                self.conn = None
                if attempt:
                    raise


S = Client(args.url, args.cert)


def call(method, path, tok, body=None):
    t = time.perf_counter()
    r = S.request(method, path, {"Authorization": tok}, body)
    dt = time.perf_counter() - t
    assert r.status_code == 200, r.text[:200]
    assert not r.text.startswith('{"err"'), r.text[:300]
    return dt, r


def curl_args(method, path, tok, body):
    one = ["-sS", "--cacert", args.cert, "-o", "/dev/null", "-X", method,
           "-H", f"Authorization: {tok}"]
    if body is not None:
        one += ["-H", "Content-Type: application/json", "--data-binary",
                body.decode() if isinstance(body, bytes) else body]
    return one + [args.url + path]


def curl_time(method, path, tok, body):
    """Seconds of one exchange as curl times it: two requests on one
    connection, the second timed. The bare side is timed inside the mariadb
    client, a C program on an open connection; so is this side, without the
    handshake and without the milliseconds Python's own HTTP client adds."""
    one = ["-w", "%{http_code} %{time_total}\n"] + curl_args(method, path, tok, body)
    out = subprocess.run(["curl"] + one + ["--next"] + one, capture_output=True, text=True,
                         check=True).stdout.split("\n")
    status, seconds = out[1].split()
    assert status == "200", out
    return float(seconds)


def wall(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def curl_median(one, n):
    """The median of curl's own times of n exchanges of `one` (curl's
    arguments for one request) on one connection, the first left out."""
    many = []
    for i in range(n):
        many += (["--next"] if i else []) + ["-w", "%{time_total}\n"] + one
    out = subprocess.run(["curl"] + many, check=True, capture_output=True, text=True).stdout
    return statistics.median(float(x) for x in out.split()[1:])


def steady(method, path, tok, body, sqls, n):
    """Seconds per exchange and per statement set in a steady state on one
    open connection: vantor's is the median of curl's own times of n
    exchanges, the first left out; the client's is the wall time of n
    repetitions of the statements less that of one, over n - 1 (it has no
    finer timer of its own). Neither counts process start, connection or
    handshake, nor the whole-millisecond rounding of the client's timer."""
    v = curl_median(curl_args(method, path, tok, body), n)
    b = (wall(CLIENT + ["--batch", "-e", ";\n".join(sqls * n)]) -
         wall(CLIENT + ["--batch", "-e", ";\n".join(sqls)])) / (n - 1)
    return v, b


def carriage(answer, n):
    """Seconds of one exchange of `answer` (bytes) served as a static file,
    timed as steady() times vantor: what the answer costs in TLS, HTTP/2,
    curl and the server's frame without any statement."""
    with open(os.path.join(args.static, "answer.json"), "wb") as f:
        f.write(answer)
    one = curl_args("GET", "/js/answer.json", ADMIN, None)
    return statistics.median(curl_median(one, n) for _ in range(args.rounds))


def lit(v):
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"


def bind(sql, vals):
    parts = sql.split("?")
    assert len(parts) == len(vals) + 1, sql
    return "".join(p + (lit(v) if i < len(vals) else "") for i, (p, v) in
                   enumerate(zip(parts, list(vals) + [None])))


def client(sqls):
    """Runs the statements in one mariadb client session; the client's own
    timing of each (query and fetch) in seconds."""
    out = subprocess.run(CLIENT + ["-vvv", "--batch", "-e", ";\n".join(sqls)],
                         capture_output=True, text=True, check=True).stdout
    times = []
    for m in re.finditer(r"(?:rows? in set|Empty set|row in set)[^(]*\(((\d+) min )?([\d.]+) sec\)", out):
        times.append(int(m.group(2) or 0) * 60 + float(m.group(3)))
    assert len(times) == len(sqls), out[-2000:]
    return times


def explain(sql):
    return subprocess.run(CLIENT + ["-t", "-e", "EXPLAIN " + sql], capture_output=True, text=True,
                          check=True).stdout


def windows():
    now = datetime.now().replace(microsecond=0)
    d = now.date()
    try:
        y = d.replace(year=d.year - 1)
    except ValueError:
        y = date(d.year - 1, 3, 1)
    f = lambda t: t.strftime("%Y-%m-%d %H:%M:%S")  # noqa: E731
    return dict(today=d.strftime("%Y-%m-%d"), now=f(now), from24h=f(now - timedelta(hours=24)),
                from10d=f(now - timedelta(days=10)), fromYear=y.strftime("%Y-%m-%d"))


SEL = "SELECT a.*, b.name,b.level FROM waf_logs a LEFT JOIN waf_rules b ON a.rule_id = b.id"


def cases():
    w = windows()
    own = lambda sql, vals, cond="and uid=? ": (sql.replace("GROUP BY", cond + "GROUP BY")  # noqa
                                                 if "GROUP BY" in sql else sql + " " + cond.strip(),
                                                 vals + ["2"])
    top_ip = ("SELECT count(*) as ct, ip as nm FROM waf_logs WHERE update_time > ? and update_time < ? "
              "GROUP BY nm order by ct desc limit 10", [w["from24h"], w["now"]])
    top_type = ("SELECT a.rule_id as id,count(a.id) as ct, b.name as nm FROM waf_logs a LEFT JOIN waf_rules b "
                "ON a.rule_id = b.id WHERE a.update_time > ? and a.update_time < ? GROUP BY a.rule_id "
                "order by ct desc limit 10", [w["from24h"], w["now"]])
    top_city = ("SELECT count(*) as ct, concat_ws(' ',country,province,city) as nm FROM waf_logs WHERE "
                "update_time > ? and update_time < ? GROUP BY nm order by ct desc limit 10",
                [w["from24h"], w["now"]])
    days10 = ("SELECT count(*) AS ct, DATE_FORMAT( update_time, '%Y-%m-%d' ) AS nm FROM waf_logs WHERE "
              "update_time>=? GROUP BY nm order by nm asc", [w["from10d"]])
    year = ("SELECT count(*) as ct, DATE_FORMAT( update_time, '%Y/%m' ) AS nm FROM waf_logs WHERE "
            "update_time>=? GROUP BY nm order by nm asc", [w["fromYear"]])
    today = [("SELECT IFNULL(SUM(visits),0) FROM waf_stats WHERE day = ?", [w["today"]]),
             ("SELECT count(*) FROM waf_logs WHERE update_time > ?", [w["today"]]),
             ("SELECT IFNULL(SUM(clients),0) FROM waf_stats WHERE day = ?", [w["today"]]),
             ("SELECT count(DISTINCT ip) FROM waf_logs WHERE update_time > ?", [w["today"]])]
    total = [("SELECT IFNULL(SUM(visits),0) FROM waf_stats WHERE update_time>=?", [w["fromYear"]]),
             ("SELECT IFNULL(SUM(clients),0) FROM waf_stats WHERE update_time>=?", [w["fromYear"]]),
             ("SELECT COUNT(*) FROM waf_logs WHERE update_time>=?", [w["fromYear"]]),
             ("SELECT COUNT( DISTINCT ip ) FROM waf_logs WHERE update_time>=?", [w["fromYear"]])]
    visits10 = ("SELECT IFNULL(SUM(visits),0) AS ct, day AS nm FROM waf_stats WHERE update_time>=? "
                "group by nm order by nm asc", [w["from10d"]])
    srch = lambda conds, vals: (SEL + " where " + " AND ".join(conds) + " order by a.id desc limit 300", vals)  # noqa
    return [
        ("GET /logs/ (role 0)", "GET", "/api/v1/logs/", ADMIN, None,
         [(SEL + " order by a.id desc limit 1000", [])]),
        ("GET /logs/ (role 1)", "GET", "/api/v1/logs/", OPS, None,
         [(SEL + " where a.uid=? order by a.id desc limit 1000", ["2"])]),
        ("POST /logs/ {} (role 0)", "POST", "/api/v1/logs/", ADMIN, "{}",
         [(SEL + " order by a.id desc limit 300", [])]),
        ("POST /logs/ ip (role 0)", "POST", "/api/v1/logs/", ADMIN, '{"ip":"45.10.0.7"}',
         [srch(["a.ip = ?"], ["45.10.0.7"])]),
        ("POST /logs/ ip (role 1)", "POST", "/api/v1/logs/", OPS, '{"ip":"45.10.0.7"}',
         [srch(["a.ip = ?", "a.uid = ?"], ["45.10.0.7", "2"])]),
        ("POST /logs/ host (role 0)", "POST", "/api/v1/logs/", ADMIN, '{"host":"www.site7.com"}',
         [srch(["a.host = ?"], ["www.site7.com"])]),
        ("POST /logs/ type (role 0)", "POST", "/api/v1/logs/", ADMIN, '{"type":"XSS-9"}',
         [("SELECT id FROM waf_rules WHERE name = ?", ["XSS-9"]), srch(["a.rule_id IN (?)"], [9])]),
        ("POST /logs/ data (role 0)", "POST", "/api/v1/logs/", ADMIN, '{"data":"passwd #12"}',
         [srch(["a.data like ?"], ["%passwd #12%"])]),
        ("POST /logs/ date (role 0)", "POST", "/api/v1/logs/", ADMIN,
         json.dumps({"date": [w["from10d"], w["now"]]}),
         [srch(["a.update_time >= ?", "a.update_time <= ?"], [w["from10d"], w["now"]])]),
        ("GET /logs/today (role 0)", "GET", "/api/v1/logs/today", ADMIN, None, today),
        ("GET /logs/today (role 1)", "GET", "/api/v1/logs/today", OPS, None,
         [today[0], own(*today[1], "and uid=?"), today[2], own(*today[3], "and uid=?")]),
        ("GET /logs/top-ip (role 0)", "GET", "/api/v1/logs/top-ip", ADMIN, None, [top_ip]),
        ("GET /logs/top-ip (role 1)", "GET", "/api/v1/logs/top-ip", OPS, None, [own(*top_ip)]),
        ("GET /logs/top-type (role 0)", "GET", "/api/v1/logs/top-type", ADMIN, None, [top_type]),
        ("GET /logs/top-type (role 1)", "GET", "/api/v1/logs/top-type", OPS, None,
         [own(*top_type, "and a.uid=? ")]),
        ("GET /logs/top-city (role 0)", "GET", "/api/v1/logs/top-city", ADMIN, None, [top_city]),
        ("GET /logs/top-city (role 1)", "GET", "/api/v1/logs/top-city", OPS, None, [own(*top_city)]),
        ("GET /logs/last-10d (role 0)", "GET", "/api/v1/logs/last-10d", ADMIN, None, [visits10, days10]),
        ("GET /logs/last-10d (role 1)", "GET", "/api/v1/logs/last-10d", OPS, None,
         [visits10, own(*days10)]),
        ("GET /logs/last-year (role 0)", "GET", "/api/v1/logs/last-year", ADMIN, None, [year]),
        ("GET /logs/last-year (role 1)", "GET", "/api/v1/logs/last-year", OPS, None, [own(*year)]),
        ("GET /logs/last-total-year (role 0)", "GET", "/api/v1/logs/last-total-year", ADMIN, None, total),
        ("GET /logs/last-total-year (role 1)", "GET", "/api/v1/logs/last-total-year", OPS, None,
         [total[0], total[1], own(*total[2], "and uid=?"), own(*total[3], "and uid=?")]),
    ]


# Below this the client's own timer (whole milliseconds) and a cold first
# exchange weigh too much: such cases are also timed by repetition, and the
# summary takes those figures.
SHORT = 0.05


def ratio(v, b):
    return v / b if b > 0 else float("inf")


def endpoints():
    print(f"load average: {open('/proc/loadavg').read().split()[:3]}")
    rows = []
    for label, method, path, tok, body, stmts in cases():
        if args.only not in label:
            continue
        sqls = [bind(s, v) for s, v in stmts]
        _, answer = call(method, path, tok, body)  # warm: caches, connections
        client(sqls)
        vt, bt = [], []
        for i in range(args.rounds):
            # Alternate which goes first: both see the same load.
            if i % 2:
                bt.append(sum(client(sqls)))
                vt.append(curl_time(method, path, tok, body))
            else:
                vt.append(curl_time(method, path, tok, body))
                bt.append(sum(client(sqls)))
        v, b = statistics.median(vt), statistics.median(bt)
        print(f"{label:36s} vantor {v * 1000:9.1f} ms   bare {b * 1000:9.1f} ms   "
              f"ratio {ratio(v, b):5.2f}", flush=True)
        if b < SHORT:
            # Short statements: both sides repeated on an open connection.
            n = max(5, min(200, int(0.3 / max(b, 0.0005))))
            sv, sb = [], []
            for _ in range(args.rounds):
                x, y = steady(method, path, tok, body, sqls, n)
                sv.append(x)
                sb.append(y)
            v, b = statistics.median(sv), statistics.median(sb)
            print(f"{'  repeated %d times' % n:36s} vantor {v * 1000:9.2f} ms   "
                  f"bare {b * 1000:9.2f} ms   ratio {ratio(v, b):5.2f}",
                  flush=True)
        c = carriage(answer.body, 100)
        print(f"{'  its answer as a static file':36s} {c * 1000:9.2f} ms for {len(answer.body)} bytes",
              flush=True)
        rows.append((label, v, b, c))
        for s in sqls:
            print("  " + s)
            print("    " + explain(s).rstrip().replace("\n", "\n    "))
    # serial: the ratio of a server whose statements took the bare time and
    # whose answer then cost what the same bytes cost as a static file. A
    # server that sends rows while later ones are still read can go below it;
    # for answers of a few bytes it is a floor.
    print("\nsummary (medians of %d rounds; statements under %d ms timed by repetition;"
          "\nserial: bare statements, then the answer's bytes as a static file)"
          % (args.rounds, SHORT * 1000))
    for label, v, b, c in rows:
        print(f"RESULT {label:36s} vantor_ms={v * 1000:.1f} bare_ms={b * 1000:.1f} "
              f"ratio={ratio(v, b):.2f} serial={ratio(b + c, b):.2f}")


def purge():
    conn = pymysql.connect(host="127.0.0.1", port=args.db_port, user="root", password=PW,
                           database="zelta", autocommit=True)
    with conn.cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM waf_logs")
        total, = cur.fetchone()
        cur.execute("SELECT update_time FROM waf_logs ORDER BY id LIMIT 1 OFFSET %s", (total // 2 - 1,))
        cutoff, = cur.fetchone()
        cutoff = cutoff.strftime("%Y-%m-%d %H:%M:%S")
        cur.execute("SELECT COUNT(*) FROM waf_logs WHERE update_time <= %s", (cutoff,))
        doomed, = cur.fetchone()
    print(f"\npurge: {doomed} of {total} rows, cut-off {cutoff}")

    lat, stop = [], threading.Event()

    def engine():
        c = pymysql.connect(host="127.0.0.1", port=args.db_port, user="root", password=PW,
                            database="zelta", autocommit=True)
        with c.cursor() as cur:
            while not stop.is_set():
                t = time.perf_counter()
                cur.execute("INSERT INTO waf_logs (uid, ip, host, url, data, country, province, city, "
                            "latitude, longitude, rule_id) VALUES (3, '45.10.0.7', 'www.site1.com', "
                            "'/login?id=1', 'id=1'' or 1=1', '中国', '广东', '深圳', 22.54, 114.06, 7)")
                lat.append(time.perf_counter() - t)
                time.sleep(0.02)

    def run_engine(seconds=None, until=None):
        lat.clear()
        stop.clear()
        th = threading.Thread(target=engine)
        th.start()
        if until:
            until()
        else:
            time.sleep(seconds)
        stop.set()
        th.join()
        return sorted(lat)

    def show(name, l):
        print(f"RESULT {name}: inserts={len(l)} median_ms={statistics.median(l) * 1000:.1f} "
              f"p99_ms={l[int(len(l) * 0.99) - 1] * 1000:.1f} max_ms={l[-1] * 1000:.1f}")

    show("engine inserts alone (5 s)", run_engine(5))
    result = {}

    def do_purge():
        t = time.perf_counter()
        _, r = call("DELETE", "/api/v1/logs/", ADMIN, cutoff.encode())
        result["dt"], result["body"] = time.perf_counter() - t, r.text

    l = run_engine(until=do_purge)
    print(f"RESULT purge: {result['body']} in {result['dt']:.1f} s")
    show("engine inserts during the purge", l)


endpoints()
if args.purge:
    purge()
