"""Rules against the real vantor, MariaDB and the stand-in engine, which
checks scripts by compiling them with Lua 5.1: a rejected script is answered
with the engine's own body and never stored."""
import re

import requests

from config_api import JSON_TYPE, api, start_api  # noqa: F401 (fixtures)

GOOD = "local m = waf.uri\nreturn false"
BAD = "if then return true"
RULE = {"level": "2", "name": "sqli", "type": "1", "description": "d", "content": GOOD}


def engine_check(api, content):
    """What the stand-in engine answers to a check of `content`, asked directly."""
    r = requests.post(f"http://127.0.0.1:{api.vantor.engine_port}/zelta/admin/check",
                      data=content.encode(), timeout=10)
    api.clear_calls()
    return r.content


def rules(api):
    return list(api.db.run("SELECT id, uid, level, name, type, description, content FROM waf_rules ORDER BY id"))


def test_add_rule_checked_then_stored(api):
    r = api.raw("POST", "/api/v1/rules/config", usr="alice", json=dict(RULE, uid=55, id=9))
    assert r.text == '{"LastInsertId":1,"result":"success"}'
    assert rules(api) == [(1, 1, "2", "sqli", "1", "d", GOOD)]
    assert api.engine_calls() == [("POST", "check", GOOD), ("GET", "rules", "")]
    assert api.audits() == [("alice", "规则", "添加规则Id：1、名称：sqli", "127.0.0.1")]


def test_rejected_script_is_answered_byte_for_byte_and_nothing_stored(api):
    expected = engine_check(api, BAD)
    assert b"success" not in expected and expected.startswith(b'{"err":')
    r = api.raw("POST", "/api/v1/rules/config", json=dict(RULE, content=BAD))
    assert r.content == expected
    assert r.headers["Content-Type"] == JSON_TYPE
    assert rules(api) == []
    # A change is refused the same way and the row keeps its old script.
    api.call("POST", "/api/v1/rules/config", json=RULE)
    api.clear_calls()
    r = api.raw("PUT", "/api/v1/rules/config", json=dict(RULE, id=1, name="new", content=BAD))
    assert r.content == expected
    assert rules(api) == [(1, 1, "2", "sqli", "1", "d", GOOD)]
    assert api.engine_calls() == [("POST", "check", BAD)]
    assert [a[2] for a in api.audits()] == ["添加规则Id：1、名称：sqli"]


def test_engine_failure_body_is_answered_whole(api):
    api.engine_answers('check 200 {"verdict":"no","why":"blocked"}\n')
    r = api.raw("POST", "/api/v1/rules/config", json=RULE)
    assert r.text == '{"verdict":"no","why":"blocked"}'
    assert rules(api) == []


def test_level_as_number_is_refused_before_the_engine(api):
    ans = api.call("POST", "/api/v1/rules/config", json=dict(RULE, level=2))
    assert ans == {"err": "json: cannot unmarshal number into field level of type string"}
    assert api.engine_calls() == []


def test_update_and_delete_with_owner_scope(api):
    api.db.run("INSERT INTO waf_rules(uid,level,name,type,description,content) VALUES "
               "(1,'0','builtin','0','',''), (7,'1','mine','1','','return false')")
    # The check runs before the owner scope: another user's row is checked, not changed.
    ans = api.call("PUT", "/api/v1/rules/config", role="1", uid="7", usr="op",
                   json=dict(RULE, id=1, name="taken"))
    assert ans == {"RowsAffected": 0, "result": "success"}
    assert api.engine_calls() == [("POST", "check", GOOD), ("GET", "rules", "")]
    assert rules(api)[0][3] == "builtin"
    ans = api.call("PUT", "/api/v1/rules/config", role="1", uid="7", usr="op",
                   json=dict(RULE, id=2, name="mine2"))
    assert ans == {"RowsAffected": 1, "result": "success"}
    assert rules(api)[1] == (2, 7, "2", "mine2", "1", "d", GOOD)
    assert api.call("DELETE", "/api/v1/rules/1", role="1", uid="7", usr="op") == \
        {"RowsAffected": 0, "result": "success"}
    assert [a[2] for a in api.audits()] == ["修改规则Id：1、名称：taken", "修改规则Id：2、名称：mine2",
                                           "删除规则Id：1"]
    # Deleting a rule some site still selects is allowed.
    api.db.run("INSERT INTO waf_sites(host,rules,ip_whitelist,url_whitelist,upstream) VALUES "
               "('s.example.com','[2]','null','null','{ \"type\":\"\", \"scheme\":\"\", \"servers\": { } }')")
    assert api.call("DELETE", "/api/v1/rules/2") == {"RowsAffected": 1, "result": "success"}
    assert len(rules(api)) == 1


def test_lists_and_picker(api):
    assert api.raw("GET", "/api/v1/rules/").text == "null"
    api.db.run("INSERT INTO waf_rules(uid,level,name,type,description,content,update_time) VALUES "
               "(1,'0','builtin','0','b','return false','2024-11-26 11:38:45'),"
               "(7,'1','mine','1','m','return true','2024-11-26 11:38:46'),"
               "(8,'1','other','1','o','return true','2024-11-26 11:38:47')")
    everything = api.call("GET", "/api/v1/rules/")
    assert [r["id"] for r in everything] == [3, 2, 1]
    # Times as the database layer renders them, with the zone offset.
    assert everything[2] == {"id": 1, "uid": 1, "level": "0", "name": "builtin", "type": "0",
                             "description": "b", "content": "return false",
                             "update_time": "2024-11-26T11:38:45+08:00"}
    assert [r["name"] for r in api.call("GET", "/api/v1/rules/", role="1", uid="7")] == ["mine"]
    picked = api.call("GET", "/api/v1/sites/rules", role="1", uid="7")
    assert picked == [
        {"id": 2, "uid": 0, "level": "1", "name": "mine", "type": "1", "description": "m",
         "content": "", "update_time": ""},
        {"id": 1, "uid": 0, "level": "0", "name": "builtin", "type": "0", "description": "b",
         "content": "", "update_time": ""}]
    assert [r["id"] for r in api.call("GET", "/api/v1/sites/rules")] == [3, 2, 1]
    assert api.raw("GET", "/api/v1/rules/", role="1", uid="9").text == "null"
    assert api.engine_calls() == []


def test_without_nodes(start_api):
    api = start_api(nodes=[])
    r = api.raw("POST", "/api/v1/rules/config", json=RULE)
    assert r.text == '{"err":"No WafNodes"}'
    assert r.headers["Content-Type"] == JSON_TYPE
    assert rules(api) == []
    # Notifications and the unlock need no node.
    assert api.call("DELETE", "/api/v1/rules/5") == {"RowsAffected": 0, "result": "success"}
    assert api.call("GET", "/api/v1/sysconf/unlock") == {"result": "success"}
    assert api.engine_calls() == []
