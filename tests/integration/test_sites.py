"""Protected sites against the real vantor, MariaDB and the stand-in engine:
each change read back from the table (the upstream text byte for byte), the
listing round trip, the owner scope, the auditor refused, and what reaches
the engine and the audit trail."""
import json

import pytest

from config_api import JSON_TYPE, api, closed_port, start_api  # noqa: F401 (fixtures)

SITE = {
    "host": "  shop.example.com ",
    "mode": "block",
    "type": "weighted",
    "scheme": "https",
    "url_whitelist": [" /health?probe=1 ", "/static"],
    "description": "the shop",
    "deny_page": None,
    "is_websocket": True,
    "is_ml": False,
    "skip_cache": True,
    "ip_source": "header",
    "ip_order": 0,
    "ip_header": " X-Real-IP ",
    "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 1},
                {"ip": "backend.internal", "port": 80, "weight": 3},
                {"ip": " ::1 ", "port": 8080, "weight": 5}],
}
UPSTREAM = '{ "type":"weighted", "scheme":"https", "servers": { "10.0.0.1:80":1,"[::1]:8080":5 } }'
# Stored as sent, white space and all.
RULES_TEXT = '{"ruleIds":[3, 1],  "Level":{"maxScore":5}}'
COLUMNS = ("id,uid,host,description,mode,rules,ip_whitelist,url_whitelist,deny_page,"
           "is_websocket,is_ml,skip_cache,ip_source,ip_order,ip_header,upstream")


def row(api, site_id):
    rows = api.db.run(f"SELECT {COLUMNS} FROM waf_sites WHERE id=%s", (site_id,))
    return dict(zip(COLUMNS.split(","), rows[0])) if rows else None


def with_rules(site, rules=RULES_TEXT):
    """The request body text with `rules` spliced in verbatim."""
    return json.dumps(site)[:-1] + ', "rules": ' + rules + "}"


def test_add_site_stores_the_row_the_engine_reads(api):
    r = api.raw("POST", "/api/v1/sites/config", usr="alice", data=with_rules(SITE))
    assert r.text == '{"LastInsertId":1,"result":"success"}'
    assert r.headers["Content-Type"] == JSON_TYPE
    stored = row(api, 1)
    assert stored == {
        "id": 1, "uid": 1, "host": "shop.example.com", "description": "the shop", "mode": "block",
        "rules": RULES_TEXT,
        "ip_whitelist": "null", "url_whitelist": '["/health","/static"]', "deny_page": None,
        "is_websocket": 1, "is_ml": 0, "skip_cache": 1, "ip_source": "header", "ip_order": 1,
        "ip_header": "X-Real-IP", "upstream": UPSTREAM}
    assert api.engine_calls() == [("GET", "sites", "")]
    assert api.audits() == [("alice", "站点", "添加站点Id：1、域名：shop.example.com", "127.0.0.1")]


@pytest.mark.parametrize("servers,upstream_tail", [
    ([], '"servers": { } }'),
    (None, '"servers": { } }'),
    ([{"ip": "[2001:db8::7]", "port": 443, "weight": 2}, {"ip": "10.1.1.1", "port": 81, "weight": 0}],
     '"servers": { "[2001:db8::7]:443":2,"10.1.1.1:81":0 } }'),
    ([{"ip": "010.0.0.1", "port": 1, "weight": 1}, {"ip": "fe80::1%eth0", "port": 1, "weight": 1}],
     '"servers": { } }'),
])
def test_upstream_text_of_the_servers(api, servers, upstream_tail):
    site = dict(SITE, host="u.example.com", servers=servers)
    assert api.call("POST", "/api/v1/sites/config", json=site)["result"] == "success"
    upstream = api.db.run("SELECT upstream FROM waf_sites")[0][0]
    assert upstream == '{ "type":"weighted", "scheme":"https", ' + upstream_tail


def test_type_and_scheme_are_escaped_inside_the_upstream_text(api):
    site = dict(SITE, host="q.example.com", type='we"ird\\', scheme="<h>")
    assert api.call("POST", "/api/v1/sites/config", json=site)["result"] == "success"
    upstream = api.db.run("SELECT upstream FROM waf_sites")[0][0]
    assert json.loads(upstream) == {"type": 'we"ird\\', "scheme": "<h>",
                                    "servers": {"10.0.0.1:80": 1, "[::1]:8080": 5}}
    listed = api.call("GET", "/api/v1/sites/")[0]
    assert (listed["type"], listed["scheme"]) == ('we"ird\\', "<h>")


def test_listing_round_trip(api):
    api.call("POST", "/api/v1/sites/config", data=with_rules(SITE))
    bare = {"host": "bare.example.com", "ip_whitelist": [], "servers": []}
    api.call("POST", "/api/v1/sites/config", json=bare)
    api.db.run("UPDATE waf_sites SET update_time='2024-11-26 11:38:45' WHERE id=1")
    r = api.raw("GET", "/api/v1/sites/")
    assert r.headers["Content-Type"] == JSON_TYPE
    first, second = sorted(r.json(), key=lambda s: s["id"])
    assert list(first) == ["id", "uid", "host", "description", "mode", "type", "scheme", "rules",
                           "ip_whitelist", "url_whitelist", "deny_page", "is_websocket", "is_ml",
                           "skip_cache", "ip_source", "ip_order", "ip_header", "servers",
                           "update_time"]
    assert first == {
        "id": 1, "uid": 1, "host": "shop.example.com", "description": "the shop", "mode": "block",
        "type": "weighted", "scheme": "https",
        # The snake_case rewrite reaches inside the embedded rules value.
        "rules": {"rule_ids": [3, 1], "level": {"max_score": 5}},
        "ip_whitelist": None, "url_whitelist": ["/health", "/static"], "deny_page": None,
        "is_websocket": True, "is_ml": False, "skip_cache": True, "ip_source": "header",
        "ip_order": 1, "ip_header": "X-Real-IP",
        "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 1},
                    {"ip": "::1", "port": 8080, "weight": 5}],
        "update_time": "2024-11-26 11:38:45"}
    # Absent rules are stored as null and listed as null; an empty white list stays [].
    assert (second["rules"], second["ip_whitelist"], second["url_whitelist"], second["servers"]) \
        == (None, [], None, None)
    assert api.db.run("SELECT rules FROM waf_sites WHERE id=2")[0][0] == "null"


def test_empty_listing_is_null_and_a_broken_row_fails_the_whole_list(api):
    assert api.raw("GET", "/api/v1/sites/").text == "null"
    api.call("POST", "/api/v1/sites/config", json=SITE)
    api.db.run("INSERT INTO waf_sites(host,rules,ip_whitelist,url_whitelist,upstream) "
               "VALUES ('broken.example.com','null','null','null','{ \"type\":\"a\", \"servers\": { } }')")
    assert api.call("GET", "/api/v1/sites/") == {"err": "Key path not found"}
    api.db.run("UPDATE waf_sites SET upstream='{ \"type\":\"a\", \"scheme\":\"b\", "
               "\"servers\": { \"10.0.0.9\":1 } }' WHERE host='broken.example.com'")
    assert api.call("GET", "/api/v1/sites/") == \
        {"err": "address 10.0.0.9: missing port in address"}


def test_duplicate_host_on_add_only(api):
    api.call("POST", "/api/v1/sites/config", role="1", uid="7", json=dict(SITE, host="a.example.com"))
    # Another owner's host counts; the trimmed form is compared.
    assert api.call("POST", "/api/v1/sites/config", json=dict(SITE, host=" a.example.com")) == \
        {"err": "站点已存在"}
    api.call("POST", "/api/v1/sites/config", json=dict(SITE, host="b.example.com"))
    api.clear_calls()
    ans = api.call("PUT", "/api/v1/sites/config", json=dict(SITE, id=2, host="a.example.com"))
    assert ans == {"RowsAffected": 1, "result": "success"}
    assert [h for (h,) in api.db.run("SELECT host FROM waf_sites ORDER BY id")] == \
        ["a.example.com", "a.example.com"]
    assert api.engine_calls() == [("GET", "sites", "")]


def test_update_changes_the_row_and_its_time(api):
    api.call("POST", "/api/v1/sites/config", role="1", uid="7", json=SITE)
    api.db.run("UPDATE waf_sites SET update_time='2020-01-01 00:00:00'")
    change = dict(SITE, id=1, uid=99, host="new.example.com", ip_order=-3,
                  ip_whitelist=[" 10.0.0.0/8 "], servers=[{"ip": "192.168.1.1", "port": 8000, "weight": 9}])
    ans = api.call("PUT", "/api/v1/sites/config", role="1", uid="7", usr="bob", json=change)
    assert ans == {"RowsAffected": 1, "result": "success"}
    stored = row(api, 1)
    assert (stored["uid"], stored["host"], stored["ip_order"], stored["ip_whitelist"]) == \
        (7, "new.example.com", 1, '["10.0.0.0/8"]')
    assert stored["upstream"] == \
        '{ "type":"weighted", "scheme":"https", "servers": { "192.168.1.1:8000":9 } }'
    assert str(api.db.run("SELECT update_time FROM waf_sites")[0][0]) > "2020-01-01 00:00:00"
    assert api.audits()[-1] == ("bob", "站点", "修改站点Id：1、域名：new.example.com", "127.0.0.1")


def test_owner_scope(api):
    api.call("POST", "/api/v1/sites/config", json=dict(SITE, host="admin.example.com"))
    api.call("POST", "/api/v1/sites/config", role="1", uid="7", json=dict(SITE, host="op.example.com"))
    api.clear_calls()
    # An operator sees and touches only its own rows, yet notifies and audits.
    listed = api.call("GET", "/api/v1/sites/", role="1", uid="7")
    assert [s["host"] for s in listed] == ["op.example.com"]
    ans = api.call("PUT", "/api/v1/sites/config", role="1", uid="7",
                   json=dict(SITE, id=1, host="stolen.example.com"))
    assert ans == {"RowsAffected": 0, "result": "success"}
    ans = api.call("DELETE", "/api/v1/sites/1", role="1", uid="7", usr="op")
    assert ans == {"RowsAffected": 0, "result": "success"}
    assert row(api, 1)["host"] == "admin.example.com"
    assert api.engine_calls() == [("GET", "sites", "")] * 2
    assert api.audits()[-1] == ("op", "站点", "删除站点Id：1", "127.0.0.1")
    # The administrator reaches every row.
    assert len(api.call("GET", "/api/v1/sites/")) == 2
    assert api.call("DELETE", "/api/v1/sites/2") == {"RowsAffected": 1, "result": "success"}
    assert row(api, 2) is None


AUDITOR_REFUSED = [
    ("POST", "/api/v1/sites/config", SITE),
    ("PUT", "/api/v1/sites/config", dict(SITE, id=1)),
    ("DELETE", "/api/v1/sites/1", None),
    ("GET", "/api/v1/sites/", None),
    ("GET", "/api/v1/sites/rules", None),
    ("POST", "/api/v1/rules/config", {"name": "r", "content": "return false"}),
    ("PUT", "/api/v1/rules/config", {"id": 1, "name": "r", "content": "return false"}),
    ("DELETE", "/api/v1/rules/1", None),
    ("GET", "/api/v1/rules/", None),
    ("GET", "/api/v1/sysconf/unlock", None),
]


def test_auditor_is_refused_everywhere(api):
    api.call("POST", "/api/v1/sites/config", json=SITE)
    api.db.run("INSERT INTO waf_rules(uid,name,description,content) VALUES (1,'r','','return false')")
    before = (row(api, 1), api.db.run("SELECT * FROM waf_rules"), api.audits())
    api.clear_calls()
    for method, path, body in AUDITOR_REFUSED:
        assert api.call(method, path, role="2", uid="1", json=body) == {"err": "无权访问"}, path
    assert (row(api, 1), api.db.run("SELECT * FROM waf_rules"), api.audits()) == before
    assert api.engine_calls() == []


@pytest.mark.parametrize("body,err", [
    ({"host": "x", "ip_whitelist": 5}, "json: cannot unmarshal number into field ip_whitelist of type []string"),
    ({"host": "x", "servers": {"ip": "1.1.1.1"}}, "json: cannot unmarshal object into field servers of type []object"),
    ({"host": 1}, "json: cannot unmarshal number into field host of type string"),
    ({"host": "x", "description": 3}, "json: cannot unmarshal number into field description of type NullString"),
])
def test_bad_bodies_answer_the_decoders_message(api, body, err):
    assert api.call("POST", "/api/v1/sites/config", json=body) == {"err": err}
    assert api.db.run("SELECT count(*) FROM waf_sites")[0][0] == 0
    assert api.engine_calls() == []


def test_bad_id(api):
    assert api.call("DELETE", "/api/v1/sites/abc") == \
        {"err": 'strconv.Atoi: parsing "abc": invalid syntax'}
    assert api.engine_calls() == []


def test_failed_notification_keeps_the_row_and_writes_no_audit(start_api):
    port = closed_port()
    api = start_api(nodes=[f"127.0.0.1:{port}"])
    ans = api.call("POST", "/api/v1/sites/config", json=SITE)
    assert ans["err"].startswith(f'Get "http://127.0.0.1:{port}/zelta/admin/sites": '), ans
    assert row(api, 1)["host"] == "shop.example.com"
    assert api.audits() == []
