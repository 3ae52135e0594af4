"""The engine's configuration while it runs: changes made in the console
reach the told node at once and an untold node by itself, the database may
go away and come back, a reload under load loses nothing, and the traffic
counters reach waf_stats and the dashboard."""
import threading
import time

import requests

from config_api import start as start_vantor
from engine_harness import (KeepAlive, add_site, engines, private_mariadb,  # noqa: F401
                            upstreams, wait_until)


def site_json(host, upstream, **more):
    site = {"host": host, "mode": "block", "type": "roundrobin", "scheme": "http",
            "url_whitelist": [], "description": "", "deny_page": None, "is_websocket": False,
            "is_ml": False, "skip_cache": False, "ip_source": "", "ip_order": 1, "ip_header": "",
            "servers": [{"ip": "127.0.0.1", "port": upstream.port, "weight": 1}]}
    site.update(more)
    return site


def answer(e, host):
    try:
        r = e.get(host, timeout=5)
        return r.status_code, r.text if r.status_code == 200 else ""
    except requests.RequestException as ex:
        return 0, repr(ex)


def converge(e, host, want, timeout=5.0):
    """Seconds until `e` answers `want` for `host`, or None."""
    t0 = time.time()
    if wait_until(lambda: answer(e, host) == want, timeout, 0.1):
        return time.time() - t0
    return None


def engine_in_vantor_root(engines, vantor, **conf):
    """The real engine as the installation's sbin/zelta, which vantor starts
    itself; its admin address is vantor's first (and only) node."""
    return engines("node1", root=vantor.root, admin=f"127.0.0.1:{vantor.engine_port}", **conf)


def test_console_change_reaches_the_told_node_at_once_and_another_node_within_5s(
        vantor, console_cert, engines, upstreams):
    a, b = upstreams("a"), upstreams("b")
    # The told node polls too seldom to matter: what it serves comes from the notice.
    node1 = engine_in_vantor_root(engines, vantor, poll_interval="1h")
    node1.write_conf()
    api = start_vantor(vantor, console_cert)
    assert node1.running(), vantor.output() + node1.log()
    # The second node shares the database and keeps its default poll interval.
    node2 = engines("node2", node_name="node2")
    node2.start()
    assert answer(node1, "cfg.test")[0] == 404 and answer(node2, "cfg.test")[0] == 404

    added = api.call("POST", "/api/v1/sites/config", json=site_json("cfg.test", a))
    assert added["result"] == "success", added
    assert answer(node1, "cfg.test") == (200, "a"), node1.log()
    took = converge(node2, "cfg.test", (200, "a"))
    assert took is not None, node2.log()

    site_id = added["LastInsertId"]
    changed = api.call("PUT", "/api/v1/sites/config", json=site_json("cfg.test", b, id=site_id))
    assert changed["result"] == "success", changed
    assert answer(node1, "cfg.test") == (200, "b"), node1.log()
    assert converge(node2, "cfg.test", (200, "b")) is not None, node2.log()

    assert api.call("DELETE", f"/api/v1/sites/{site_id}")["result"] == "success"
    assert answer(node1, "cfg.test") == (404, "")
    assert converge(node2, "cfg.test", (404, "")) is not None, node2.log()


class Traffic:
    """A steady client in a thread: one kept-alive session, and every fifth
    request on a connection of its own. Records every answer and the longest
    wait for one."""

    def __init__(self, e, host):
        self.e, self.host = e, host
        self.answers = []
        self.slowest = 0.0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        s = requests.Session()
        i = 0
        while not self.stop_event.is_set():
            i += 1
            t0 = time.time()
            try:
                r = self.e.get(self.host, session=None if i % 5 == 0 else s, timeout=5)
                self.answers.append((r.status_code, r.text))
                self.slowest = max(self.slowest, time.time() - t0)
            except requests.RequestException as ex:
                self.answers.append((0, repr(ex)))
            time.sleep(0.01)

    def stop(self):
        self.stop_event.set()
        self.thread.join(15)
        return self.answers


def test_database_killed_and_restarted_while_traffic_flows(engines, private_mariadb, upstreams):
    up = upstreams("steady")
    pdb = private_mariadb.db
    add_site(pdb, "steady.test", {up: 1})
    e = engines("dbaway", dsn=pdb.dsn(), poll_interval="1s", stats_interval="1s")
    e.start()
    traffic = Traffic(e, "steady.test")
    try:
        time.sleep(1.5)
        private_mariadb.kill()
        down = len(traffic.answers)
        time.sleep(4)
        during = len(traffic.answers) - down
        private_mariadb.start()
        # Nobody tells the engine: it finds the database back by itself.
        add_site(pdb, "later.test", {up: 1})
        took = converge(e, "later.test", (200, "steady"), timeout=10)
        time.sleep(1)
    finally:
        answers = traffic.stop()
    assert took is not None, e.log()
    bad = [a for a in answers if a != (200, "steady")]
    assert bad == [] and during > 20, (len(answers), during, bad[:5])
    # No request waited for the database.
    assert traffic.slowest < 1.0, traffic.slowest

    log = e.log()
    outage = [l for l in log.splitlines() if "unreachable" in l]
    # Said once by the configuration reader; the counters' writer, which
    # notices on its own, may say it once more.
    config_outage = [l for l in outage if "stats:" not in l]
    assert len(config_outage) == 1, outage
    assert len(outage) - len(config_outage) <= 1, outage
    back = [l for l in log.splitlines() if "reachable again" in l and "stats:" not in l]
    assert len(back) == 1, log

    # The visits counted while the database was away are written once it is back.
    visits = up.hits()

    def stored():
        rows = pdb.run("SELECT SUM(visits) FROM waf_stats WHERE host=%s", ("dbaway",))
        return rows[0][0] == visits

    assert wait_until(stored, 5), (pdb.run("SELECT host, day, visits, clients FROM waf_stats"), visits)


def test_reload_under_load_loses_no_request(engines, db, upstreams):
    up = upstreams("r")
    add_site(db, "r.test", {up: 1})
    e = engines("reload", client_max_body_size="1m")
    e.start()
    pid = e.pid()
    stop = threading.Event()
    failures, counts = [], []

    def kept_alive():
        n = 0
        try:
            c = KeepAlive(e.http_port, "r.test")
            while not stop.is_set():
                status, body = c.get()
                if (status, body) != (200, b"r"):
                    failures.append((status, body[:100]))
                n += 1
        except Exception as ex:  # noqa: BLE001 - every failure counts
            failures.append(repr(ex))
        counts.append(n)

    clients = [threading.Thread(target=kept_alive) for _ in range(4)]
    fresh = Traffic(e, "r.test")
    for t in clients:
        t.start()
    try:
        for size in ("2m", "3m", "4m", "1k"):
            time.sleep(0.5)
            e.write_conf(client_max_body_size=size)
            p = e.reload()
            assert p.returncode == 0, p.stderr
        time.sleep(0.5)
    finally:
        stop.set()
        for t in clients:
            t.join(15)
        fresh_answers = fresh.stop()
    assert failures == [], failures[:5]
    assert [a for a in fresh_answers if a != (200, "r")] == []
    assert len(counts) == 4 and min(counts) >= 20, counts
    assert e.pid() == pid and e.running()
    assert wait_until(lambda: e.log().count("reloaded") == 4, 3), e.log()

    # The new limit is in force.
    def refused():
        return requests.post(e.url("/"), headers={"Host": "r.test"}, data=b"x" * 2048,
                             timeout=5).status_code == 413

    assert wait_until(refused, 3)

    # A broken file is refused with the reason; the engine keeps running
    # with the configuration it has.
    e.write_conf_text("client_max_body_size = 1m\nnonsense = 1\n")
    p = e.reload()
    assert p.returncode != 0 and 'line 2: unknown key "nonsense"' in p.stderr, p.stderr
    assert e.pid() == pid and e.running()
    assert refused() and answer(e, "r.test") == (200, "r")


def test_traffic_counters_reach_waf_stats_and_the_dashboard(vantor, console_cert, engines, db,
                                                            upstreams):
    up = upstreams("counted")
    node = engine_in_vantor_root(engines, vantor, stats_interval="1s", node_name="edge-stats")
    node.write_conf()
    api = start_vantor(vantor, console_cert)
    assert node.running(), vantor.output() + node.log()
    add_site(db, "count.test", {up: 1}, ip_source="x-forwarded-for")
    node.notify("sites")

    n = 30
    s = requests.Session()
    for i in range(n):
        r = node.get("count.test", session=s, headers={"X-Forwarded-For": f"198.51.100.{i % 3 + 1}"})
        assert r.status_code == 200
    day = time.strftime("%Y-%m-%d")

    def row():
        return db.run("SELECT visits, clients FROM waf_stats WHERE host=%s AND day=%s",
                      ("edge-stats", day))

    assert wait_until(lambda: row() == ((n, 3),), 4), (row(), db.run("SELECT * FROM waf_stats"))
    assert api.call("GET", "/api/v1/logs/today") == [n, 0, 3, 0]
