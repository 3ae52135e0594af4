"""Dashboard figures against the real vantor and MariaDB, each compared with
the figure Python computes from the same rows and the same windows: rows sit
on the edges (00:00:00 today, exactly 24 hours ago, ten days ago, the same
day a year ago) and belong to three owners."""
from collections import Counter
from datetime import date, datetime, timedelta

import pytest

from logs_common import ROLES, local_now, logapi, moment  # noqa: F401 (fixture)

PATHS = ["today", "top-ip", "top-type", "top-city", "last-10d", "last-year", "last-total-year"]


def year_before(d: date) -> date:
    try:
        return d.replace(year=d.year - 1)
    except ValueError:  # 29 February
        return date(d.year - 1, 3, 1)


class Oracle:
    """The seven answers from the rows, for one caller at one moment."""

    def __init__(self, logs, stats, now: datetime, uid=None):
        self.logs = [l for l in logs if uid is None or l["uid"] == uid]
        self.stats = stats
        self.now = now
        self.midnight = datetime.combine(now.date(), datetime.min.time())
        self.from24h = now - timedelta(hours=24)
        self.from10d = now - timedelta(days=10)
        self.fromYear = datetime.combine(year_before(now.date()), datetime.min.time())

    def today(self):
        day = self.now.strftime("%Y-%m-%d")
        today = [l for l in self.logs if l["t"] > self.midnight]
        return [sum(s["visits"] for s in self.stats if s["day"] == day), len(today),
                sum(s["clients"] for s in self.stats if s["day"] == day),
                len({l["ip"] for l in today})]

    def last24(self):
        return [l for l in self.logs if self.from24h < l["t"] < self.now]

    def top(self, key, with_id=False):
        c = Counter(key(l) for l in self.last24())
        return sorted(({"id": k[0] if with_id else 0, "ct": n, "nm": k[1] if with_id else k}
                       for k, n in c.items()), key=lambda e: (-e["ct"], str(e["nm"])))

    def top_ip(self):
        return self.top(lambda l: l["ip"])

    def top_type(self):
        return self.top(lambda l: (l["rule_id"], l["name"]), with_id=True)

    def top_city(self):
        return self.top(lambda l: " ".join((l["country"], l["province"], l["city"])))

    def series(self, pairs):
        c = Counter()
        for nm, n in pairs:
            c[nm] += n
        return [{"id": 0, "ct": c[k], "nm": k} for k in sorted(c)]

    def last_10d(self):
        return [self.series((s["day"], s["visits"]) for s in self.stats if s["t"] >= self.from10d),
                self.series((l["t"].strftime("%Y-%m-%d"), 1) for l in self.logs
                            if l["t"] >= self.from10d)]

    def last_year(self):
        return self.series((l["t"].strftime("%Y/%m"), 1) for l in self.logs if l["t"] >= self.fromYear)

    def last_total_year(self):
        year = [l for l in self.logs if l["t"] >= self.fromYear]
        stats = [s for s in self.stats if s["t"] >= self.fromYear]
        return [sum(s["visits"] for s in stats), sum(s["clients"] for s in stats), len(year),
                len({l["ip"] for l in year})]


def ranked(got, want):
    """Rankings: highest count first, at most 10; equal counts in any order."""
    assert [e["ct"] for e in got] == sorted((e["ct"] for e in got), reverse=True)
    key = lambda e: (-e["ct"], str(e["nm"]), e["id"])  # noqa: E731
    assert sorted(got, key=key) == sorted(want[:10], key=key)


@pytest.fixture
def board(logapi):
    a = logapi
    a.add_rule(1, "SQL注入", "high")
    a.add_rule(2, "XSS", "low", uid=2)
    now = local_now()
    midnight = datetime.combine(now.date(), datetime.min.time())
    ago = lambda **kw: now - timedelta(**kw)  # noqa: E731
    sz = dict(country="中国", province="广东", city="深圳")
    rows = [
        dict(uid=1, ip="1.1.1.1", rule_id=1, update_time=midnight, **sz),   # not today
        dict(uid=1, ip="1.1.1.1", rule_id=1, update_time=midnight + timedelta(seconds=1), **sz),
        dict(uid=2, ip="2.2.2.2", rule_id=2, update_time=ago(hours=24)),  # out of the rankings
        dict(uid=2, ip="2.2.2.2", rule_id=2, update_time=ago(hours=24) + timedelta(minutes=1),
             country="中国", province="北京", city="北京"),
        dict(uid=2, ip="3.3.3.3", rule_id=99, update_time=ago(minutes=10), country="中国"),
        dict(uid=1, ip="1.1.1.1", rule_id=1, update_time=ago(minutes=20), **sz),
        dict(uid=3, ip="4.4.4.4", rule_id=2, update_time=ago(minutes=30), country="德国"),
        dict(uid=1, ip="5.5.5.5", rule_id=1, update_time=ago(days=10, minutes=1)),
        dict(uid=2, ip="5.5.5.5", rule_id=2, update_time=ago(days=10) + timedelta(minutes=1)),
        dict(uid=2, ip="6.6.6.6", rule_id=1, update_time=ago(days=3)),
        dict(uid=1, ip="6.6.6.6", rule_id=99, update_time=ago(days=40)),
        dict(uid=2, ip="7.7.7.7", rule_id=1, update_time=ago(days=200)),
        dict(uid=1, ip="8.8.8.8", rule_id=1,
             update_time=datetime.combine(year_before(now.date()), datetime.min.time())),
        dict(uid=2, ip="9.9.9.9", rule_id=2,
             update_time=datetime.combine(year_before(now.date()), datetime.min.time())
             - timedelta(seconds=1)),
    ]
    # Twelve more addresses and rules of distinct counts above the others: the
    # rankings cut at 10 without a tie at the cut.
    for k in range(1, 13):
        a.add_rule(100 + k, f"rule{k}", "low")
        for _ in range(k + 3):
            rows.append(dict(uid=1, ip=f"10.0.0.{k}", rule_id=100 + k, update_time=ago(hours=2),
                             country="美国", province=f"州{k}", city=""))
    for r in rows:
        a.add_log(**r)

    def stat(day: date, visits, clients, t: datetime, host="a.example"):
        a.add_stats(day.strftime("%Y-%m-%d"), visits, clients, t, host)
        return dict(day=day.strftime("%Y-%m-%d"), visits=visits, clients=clients, t=t)

    end_of = lambda d: datetime.combine(d, datetime.min.time()) + timedelta(seconds=86399)  # noqa
    y = year_before(now.date())
    stats = [stat(now.date(), 100, 10, now), stat(now.date(), 20, 2, now, "b.example"),
             stat(now.date() - timedelta(days=3), 300, 30, end_of(now.date() - timedelta(days=3))),
             stat(now.date() - timedelta(days=9), 900, 90, end_of(now.date() - timedelta(days=9))),
             stat(now.date() - timedelta(days=11), 1100, 110, end_of(now.date() - timedelta(days=11))),
             stat(y, 5000, 500, datetime.combine(y, datetime.min.time())),
             stat(y - timedelta(days=1), 7000, 700, end_of(y - timedelta(days=1)))]

    logs = a.logs()
    for l in logs:
        l["t"] = datetime.strptime(l["update_time"], "%Y-%m-%d %H:%M:%S")
    a.oracle = lambda uid=None: Oracle(logs, stats, local_now(), uid)
    return a


def test_every_figure_for_every_role(board):
    for who, (uid, role) in ROLES.items():
        o = board.oracle(None if role == "0" else int(uid))
        assert board.get("/api/v1/logs/today", who) == o.today(), who
        ranked(board.get("/api/v1/logs/top-ip", who), o.top_ip())
        ranked(board.get("/api/v1/logs/top-type", who), o.top_type())
        ranked(board.get("/api/v1/logs/top-city", who), o.top_city())
        assert board.get("/api/v1/logs/last-10d", who) == o.last_10d(), who
        assert board.get("/api/v1/logs/last-year", who) == o.last_year(), who
        assert board.get("/api/v1/logs/last-total-year", who) == o.last_total_year(), who


def test_edges_named_outright(board):
    o = board.oracle()
    today = board.get("/api/v1/logs/today")
    # visits 120 and clients 12 from two rows of today; the midnight log is
    # not today's, the one a second later is; the two numbers of traffic sit
    # first and third here, first and second in the year's totals.
    assert today[0] == 120 and today[2] == 12
    assert today[1] == sum(1 for l in o.logs if l["t"].date() == o.now.date()) - 1
    total = board.get("/api/v1/logs/last-total-year")
    assert total[:2] == [120 + 300 + 900 + 1100 + 5000, 12 + 30 + 90 + 110 + 500]
    ips = [e["nm"] for e in board.get("/api/v1/logs/top-ip")]
    assert len(ips) == 10 and ips[0] == "10.0.0.12" and ips[-1] == "10.0.0.3"
    # Of the two logs of 2.2.2.2, the one of exactly 24 hours ago is out.
    assert {"id": 0, "ct": 1, "nm": "2.2.2.2"} in board.get("/api/v1/logs/top-ip", "ops")
    types = {e["id"]: e for e in board.get("/api/v1/logs/top-type", "ops")}
    assert types[99] == {"id": 99, "ct": 1, "nm": None}  # deleted rule: id and count, no name
    assert {"id": 0, "ct": 1, "nm": "中国  "} in board.get("/api/v1/logs/top-city", "ops")
    # The same day a year ago counts from its midnight; the second before does not.
    months = board.get("/api/v1/logs/last-year")
    assert months[0]["nm"] == year_before(o.now.date()).strftime("%Y/%m")
    visits, attacks = board.get("/api/v1/logs/last-10d")
    assert [v["ct"] for v in visits] == [900, 300, 120]


def test_nothing_recorded(logapi):
    for who in ROLES:
        assert logapi.get("/api/v1/logs/today", who) == [0, 0, 0, 0]
        assert logapi.get("/api/v1/logs/last-total-year", who) == [0, 0, 0, 0]
        for path in ("top-ip", "top-type", "top-city", "last-year"):
            assert logapi.call("GET", f"/api/v1/logs/{path}", who).text == "[]"
        assert logapi.call("GET", "/api/v1/logs/last-10d", who).text == "[[],[]]"


def test_database_failure_answers_its_error(logapi):
    logapi.db.run("RENAME TABLE waf_stats TO waf_stats_gone")
    for path in ("today", "last-10d", "last-total-year"):
        got = logapi.get(f"/api/v1/logs/{path}")
        assert list(got) == ["err"] and "waf_stats" in got["err"], path
