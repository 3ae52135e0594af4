"""Attack logs against the real vantor and MariaDB: the newest rows, the
search with its filters, and the purge; every answer compared with what
Python computes from the same rows."""
import os
import pathlib
import subprocess
import time
from datetime import datetime, timedelta

import pytest

from conftest import REPO, wait_port
from logs_common import LOG_KEYS, local_now, logapi, moment  # noqa: F401 (fixture)

TOP = datetime(2024, 5, 1, 10, 0, 0)


def expect(rows, limit, who_uid=None, pred=lambda r: True):
    out = [r for r in rows if pred(r) and (who_uid is None or r["uid"] == who_uid)][:limit]
    return out or None


@pytest.fixture
def sample(logapi):
    """Logs of three owners around two rules and a deleted one, with `%`, `_`
    and `\\` in URLs and data, and times on the edges of a date search."""
    a = logapi
    a.add_rule(1, "SQL注入", "high")
    a.add_rule(2, "XSS", "low", uid=2)
    a.add_rule(3, "XSS", "medium", uid=3)  # a second rule of the same name
    rows = [
        dict(uid=1, rule_id=1, ip="1.1.1.1", host="a.example", url="/shop/100%_off?x=1",
             data="id=1%27 and 1_2", country="中国", province="广东", city="深圳",
             latitude=22.54, longitude=114.06, update_time=TOP),
        dict(uid=2, rule_id=2, ip="2.2.2.2", host="b.example", url="/shop/100abc_off",
             data="id=1x27 and 1x2", country="中国", province="广东", city="广州",
             latitude=23.13, longitude=113.26, update_time=TOP + timedelta(days=1)),
        dict(uid=2, rule_id=1, ip="1.1.1.1", host="a.example", url="/x/shop/100%",
             data="C:\\win\\_tmp", country="美国", province="", city="",
             update_time=TOP + timedelta(days=1, seconds=1)),
        dict(uid=1, rule_id=99, ip="3.3.3.3", host="c.example", url="/deleted/rule",
             data="<script>&", country="广东人", province="x", city="y",
             update_time=TOP - timedelta(seconds=1)),
        dict(uid=3, rule_id=2, ip="2.2.2.2", host="b.example", url="/shop/100%_offer",
             data="100%", country="德国", province="黑森", city="法兰克福",
             update_time=TOP + timedelta(hours=5)),
        dict(uid=1, rule_id=3, ip="4.4.4.4", host="d.example", url="/dup",
             update_time=TOP + timedelta(hours=2)),
    ]
    for r in rows:
        a.add_log(**r)
    return a


def test_listing_newest_first_by_owner(sample):
    rows = sample.logs()
    for who, uid in (("admin", None), ("ops", 2), ("auditor", 3)):
        r = sample.call("GET", "/api/v1/logs/", who)
        got = r.json()
        assert got == expect(rows, 1000, uid), who
        assert all(list(g) == LOG_KEYS for g in got)
    # The log of a deleted rule is listed, with null name and level; the
    # display time is local and without zone; HTML characters are escaped.
    text = sample.call("GET", "/api/v1/logs/").text
    assert '"name":null,"level":null' in text
    assert '"data":"\\u003cscript\\u003e\\u0026"' in text
    deleted = [g for g in sample.get("/api/v1/logs/") if g["rule_id"] == 99][0]
    assert deleted["update_time"] == "2024-05-01 09:59:59"


def test_awkward_text_read_back_exactly(logapi):
    # The listing and the search write their JSON straight from the rows:
    # text that looks like JSON, escapes, controls and four-byte characters
    # come back as stored, and object keys inside values are left alone.
    a = logapi
    a.add_rule(1, '规则 "Ab":1', "high")
    awkward = ['{"UserName":"Ab","x\\"Cd":1}', '"Ab":', 'Ab":1', 'back\\slash\\"',
               'tab\tnew\nline\rctl\x01\x1f', '<a href="x">&amp;</a>', '😀 中文 \u2028',
               '%_\\%']
    for i, text in enumerate(awkward):
        a.add_log(uid=1, rule_id=1, ip=f"9.9.9.{i}", host=text, url=text, data=text,
                  country=text, province="", city=text[:16], latitude=-0.5 * i,
                  longitude=0.125 * i, update_time=TOP + timedelta(seconds=i))
    rows = a.logs()
    r = a.call("GET", "/api/v1/logs/")
    assert r.json() == expect(rows, 1000)
    assert '"data":"\\"Ab\\":"' in r.text and '"name":"规则 \\"Ab\\":1"' in r.text
    for text in awkward:
        got = a.call("POST", "/api/v1/logs/", json={"data": text}).json()
        assert got == expect(rows, 300, None, lambda x: text in x["data"]), text


def test_listing_is_bounded_and_empty_is_null(logapi):
    assert logapi.call("GET", "/api/v1/logs/").text == "null"
    assert logapi.call("POST", "/api/v1/logs/", json={}).text == "null"
    logapi.db.run("INSERT INTO waf_logs (uid, ip, url, data, update_time) "
                  "SELECT 1 + seq % 2, '9.9.9.9', CONCAT('/', seq), '', '2024-01-01' "
                  "FROM seq_1_to_1205")
    got = logapi.get("/api/v1/logs/")
    assert [g["id"] for g in got] == list(range(1205, 205, -1))
    got = logapi.call("POST", "/api/v1/logs/", json={}).json()
    assert [g["id"] for g in got] == list(range(1205, 905, -1))
    # A non-administrator's listing is the newest 1000 of own rows.
    got = logapi.get("/api/v1/logs/", "ops")
    assert [g["id"] for g in got] == [i for i in range(1205, 0, -1) if i % 2 == 1][:1000]


SEARCHES = [
    # (body, predicate over the oracle row)
    ({}, lambda r: True),
    ({"type": "SQL注入"}, lambda r: r["name"] == "SQL注入"),
    ({"type": "XSS"}, lambda r: r["name"] == "XSS"),
    ({"type": "no such rule"}, lambda r: False),
    ({"ip": "1.1.1.1"}, lambda r: r["ip"] == "1.1.1.1"),
    ({"host": "b.example"}, lambda r: r["host"] == "b.example"),
    # url matches from the start; % and _ are literal
    ({"url": "/shop/100%"}, lambda r: r["url"].startswith("/shop/100%")),
    ({"url": "/shop/100%_off"}, lambda r: r["url"].startswith("/shop/100%_off")),
    ({"url": "shop"}, lambda r: r["url"].startswith("shop")),
    ({"data": "1_2"}, lambda r: "1_2" in r["data"]),
    ({"data": "%"}, lambda r: "%" in r["data"]),
    ({"data": "\\_"}, lambda r: "\\_" in r["data"]),
    ({"city": "广东"}, lambda r: any("广东" in r[k] for k in ("country", "province", "city"))),
    ({"city": "_"}, lambda r: any("_" in r[k] for k in ("country", "province", "city"))),
    # two dates: both ends included; other counts: no time filter
    ({"date": ["2024-05-01 10:00:00", "2024-05-02 10:00:00"]},
     lambda r: "2024-05-01 10:00:00" <= r["update_time"] <= "2024-05-02 10:00:00"),
    ({"date": ["2024-05-01 10:00:00"]}, lambda r: True),
    ({"date": ["2024-05-01 10:00:00", "2024-05-02 10:00:00", "2024-05-03"]}, lambda r: True),
    ({"DATA": "and", "Ip": "2.2.2.2"}, lambda r: "and" in r["data"] and r["ip"] == "2.2.2.2"),
    ({"type": "XSS", "host": "b.example", "city": "中国"},
     lambda r: r["name"] == "XSS" and r["host"] == "b.example" and "中国" in r["country"]),
    ({"ip": "' or '1'='1"}, lambda r: False),
    ({"type": "", "ip": "", "date": []}, lambda r: True),
]


def test_search_against_the_oracle(sample):
    rows = sample.logs()
    for body, pred in SEARCHES:
        for who, uid in (("admin", None), ("ops", 2), ("auditor", 3)):
            got = sample.call("POST", "/api/v1/logs/", who, json=body).json()
            assert got == expect(rows, 300, uid, pred), (who, body)


def test_search_owner_condition_binds_city_alone(sample):
    # The administrator's row matches 广东 on province and on country; ops
    # sees only its own.
    got = sample.call("POST", "/api/v1/logs/", "ops", json={"city": "广东"}).json()
    assert [g["uid"] for g in got] == [2]
    assert len(sample.call("POST", "/api/v1/logs/", "admin", json={"city": "广东"}).json()) == 3


def test_search_refuses_bodies_it_cannot_read(sample):
    for body in ("not json", '{"date": "2024-05-01"}', '{"ip": 5}', "[1,2]"):
        got = sample.call("POST", "/api/v1/logs/", data=body.encode()).json()
        assert list(got) == ["err"] and got["err"], body


def audits(db):
    return [tuple(r) for r in db.run("SELECT usr, type, info FROM waf_audits ORDER BY id")]


def test_purge_by_role_and_cutoff(sample):
    before = sample.logs()
    for who in ("ops", "auditor"):
        assert sample.call("DELETE", "/api/v1/logs/", who,
                           data="2030-01-01 00:00:00").json() == {"err": "只有管理员才有权限删除"}
    assert sample.logs() == before and audits(sample.db) == []

    cutoff = "2024-05-01 10:00:00"
    r = sample.call("DELETE", "/api/v1/logs/", data=cutoff.encode())
    gone = [x for x in before if x["update_time"] <= cutoff]
    assert r.text == '{"RowsAffected":%d,"result":"success"}' % len(gone)
    assert sample.logs() == [x for x in before if x["update_time"] > cutoff]
    assert audits(sample.db) == [("admin", "日志", "删除" + cutoff + "以前日志记录")]
    # Nothing left that old: zero rows, still audited.
    assert sample.call("DELETE", "/api/v1/logs/", data=cutoff.encode()).json() == \
        {"RowsAffected": 0, "result": "success"}
    assert len(audits(sample.db)) == 2


def fill(db, n, old, new, gap_every=0):
    """n logs; every third one new, the rest old; ids with holes every
    `gap_every` rows when set."""
    db.run("INSERT INTO waf_logs (id, uid, ip, url, data, update_time) "
           "SELECT seq + IF(%s > 0, (seq DIV GREATEST(%s, 1)) * 100000, 0), 1, '9.9.9.9', '', '', "
           "IF(seq %% 3 = 0, %s, %s) FROM seq_1_to_" + str(n), (gap_every, gap_every, new, old))


def test_purge_in_steps_deletes_the_same_rows(logapi):
    # More rows than one step, new rows among the old ones, and id gaps far
    # wider than a step.
    fill(logapi.db, 12001, "2023-06-01 00:00:00", "2024-06-01 00:00:00", gap_every=4000)
    keep = logapi.db.run("SELECT id FROM waf_logs WHERE update_time > '2024-01-01' ORDER BY id")
    r = logapi.call("DELETE", "/api/v1/logs/", data=b"2024-01-01 00:00:00").json()
    assert r == {"RowsAffected": 12001 - 4000, "result": "success"}
    assert logapi.db.run("SELECT id FROM waf_logs ORDER BY id") == keep


def test_purge_failing_part_way_keeps_finished_steps(logapi):
    fill(logapi.db, 12000, "2023-06-01 00:00:00", "2023-07-01 00:00:00")
    # A statement that fails for one row in the third step of 5000.
    logapi.db.run("CREATE TRIGGER stop_purge BEFORE DELETE ON waf_logs FOR EACH ROW "
                  "IF OLD.id = 11000 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
                  "'purge stopped here'; END IF")
    got = logapi.call("DELETE", "/api/v1/logs/", data=b"2024-01-01 00:00:00").json()
    assert list(got) == ["err"] and "purge stopped here" in got["err"]
    # The first two steps stay deleted; the failing step deleted nothing. The
    # trail still records the rows that went.
    assert logapi.db.run("SELECT MIN(id), MAX(id), COUNT(*) FROM waf_logs") == ((10001, 12000, 2000),)
    assert audits(logapi.db) == [
        ("admin", "日志", "删除2024-01-01 00:00:00以前日志记录（中途失败，已删除10000条）")]
    # A purge that fails before deleting anything leaves no record.
    got = logapi.call("DELETE", "/api/v1/logs/", data=b"2024-01-01 00:00:00").json()
    assert list(got) == ["err"] and "purge stopped here" in got["err"]
    assert len(audits(logapi.db)) == 1


INDEXES = {"idx_time_ip_rule": ["update_time", "ip", "rule_id"],
           "idx_uid_time_ip_rule": ["uid", "update_time", "ip", "rule_id"],
           "idx_host": ["host"]}


def log_indexes(db):
    got = {}
    for name, col in db.run("SELECT index_name, column_name FROM information_schema.statistics "
                            "WHERE table_schema = DATABASE() AND table_name = 'waf_logs' "
                            "ORDER BY index_name, seq_in_index"):
        got.setdefault(name, []).append(col)
    return got


def wait_for(pred, timeout=30.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.1)
    return False


def test_missing_log_indexes_are_built_once_serving(vantor):
    full = log_indexes(vantor.db)
    assert all(full[k] == v for k, v in INDEXES.items())
    # An installation from before the indexes, with the log table held by a
    # long reader: an index build would wait for it.
    vantor.db.run("ALTER TABLE waf_logs DROP INDEX idx_time_ip_rule, DROP INDEX idx_host")
    holder = vantor.db.connect()
    with holder.cursor() as cur:
        cur.execute("LOCK TABLES waf_logs READ")
    try:
        # -s status and -s stop (the updater's first step) never build them.
        for action in ("status", "stop"):
            t = time.monotonic()
            status, out = vantor.run("-s", action, timeout=20)
            assert time.monotonic() - t < 10, (action, out)
        # run serves first and builds them beside.
        vantor.start()
        assert wait_port(vantor.https_port), vantor.output()
        assert vantor.wait_output("database: adding index idx_time_ip_rule to waf_logs")
        assert "idx_host" not in log_indexes(vantor.db)
    finally:
        holder.close()
    assert wait_for(lambda: log_indexes(vantor.db) == full), vantor.output()
    assert vantor.wait_output("database: index idx_host of waf_logs added in")
    vantor.stop()
    # A second start changes nothing and says nothing.
    before = vantor.output()
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    time.sleep(1)
    assert log_indexes(vantor.db) == full
    assert "adding index" not in vantor.output()[len(before):]


def test_fixture_generator_small(db):
    """The generator of the ten-million-row benchmark fixture, at a small size."""
    env = dict(os.environ, MYSQL_PWD=db.password, TZ=os.environ.get("TZ", "Asia/Shanghai"))
    subprocess.run([str(REPO / "bench" / "logs" / "fixture.sh"), "20000", db.name,
                    "-h127.0.0.1", f"-P{db.port}", "-uroot"], env=env, check=True, timeout=300)
    (n, recent, users, uids, rules, deleted, ips, hosts, days), = db.run(
        "SELECT COUNT(*), SUM(update_time > NOW() - INTERVAL 1 DAY), "
        "(SELECT COUNT(*) FROM waf_users), COUNT(DISTINCT uid), "
        "(SELECT COUNT(*) FROM waf_rules), "
        "COUNT(DISTINCT IF(rule_id NOT IN (SELECT id FROM waf_rules), rule_id, NULL)), "
        "COUNT(DISTINCT ip), COUNT(DISTINCT host), DATEDIFF(MAX(update_time), MIN(update_time)) "
        "FROM waf_logs")
    assert (n, recent, users, uids, rules, deleted, hosts) == (20000, 200, 20, 20, 192, 8, 50)
    assert ips > 5000 and 398 <= days <= 400
    (stat_days, first), = db.run("SELECT COUNT(DISTINCT day), MIN(day) FROM waf_stats")
    assert stat_days == 400
    # Ids grow with time, as the engine writes them.
    assert db.run("SELECT COUNT(*) FROM waf_logs a JOIN waf_logs b ON b.id = a.id + 1 "
                  "WHERE b.update_time < a.update_time") == ((0,),)
    assert all(log_indexes(db)[k] == v for k, v in INDEXES.items())
