"""CDN cache entries against the real vantor, MariaDB and the stand-in engine:
changes notify `sites`, the batch delete binds every id and the owner, and
the purge goes to every node in order until one fails."""
import re

from config_api import HangingNode, RecordingNode, api, closed_port, start_api  # noqa: F401

ENTRY = {"host": "  cdn.example.com ", "uri": " /static/ ", "enable": True, "cache_time": " 3600 "}


def entries(api):
    return list(api.db.run("SELECT id, uid, host, uri, enable, cache_time FROM waf_cdn ORDER BY id"))


def add(api, uid="1", usr=None, **over):
    return api.call("POST", "/api/v1/cdn/config", uid=uid, usr=usr, json=dict(ENTRY, **over))


def test_entry_changes_are_stored_notified_and_audited(api):
    assert add(api, usr="alice") == {"LastInsertId": 1, "result": "success"}
    assert add(api) == {"LastInsertId": 2, "result": "success"}  # no duplicate check
    assert entries(api) == [(1, 1, "cdn.example.com", "/static/", 1, "3600"),
                            (2, 1, "cdn.example.com", "/static/", 1, "3600")]

    ans = api.call("PUT", "/api/v1/cdn/config",
                   json={"ID": 2, "Host": "b.example", "uri": "/x", "enable": False, "cache_time": "60"})
    assert ans == {"RowsAffected": 1, "result": "success"}
    assert entries(api)[1] == (2, 1, "b.example", "/x", 0, "60")

    r = api.raw("GET", "/api/v1/cdn/")
    listed = r.json()
    assert [e["id"] for e in listed] == [2, 1]
    assert list(listed[0]) == ["id", "uid", "host", "uri", "enable", "cache_time", "update_time"]
    # Times as the database layer renders them: RFC 3339 with the offset.
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00", listed[0]["update_time"])

    assert api.call("DELETE", "/api/v1/cdn/1") == {"RowsAffected": 1, "result": "success"}
    assert api.engine_calls() == [("GET", "sites", "")] * 4
    assert [a[1:3] for a in api.audits()] == [
        ("CDN", "添加CDN条目,Id：1"), ("CDN", "添加CDN条目,Id：2"),
        ("CDN", "修改CDN条目,Id：2"), ("CDN", "删除CDN条目,Id：1")]
    assert api.audits()[0][0] == "alice"


def test_refusals(api):
    assert api.call("POST", "/api/v1/cdn/config", json=dict(ENTRY, cache_time=3600))["err"].startswith(
        "json: cannot unmarshal number")
    for method, path in [("GET", "/api/v1/cdn/"), ("POST", "/api/v1/cdn/config"),
                         ("DELETE", "/api/v1/cdn/1"), ("DELETE", "/api/v1/cdn/"),
                         ("POST", "/api/v1/cdn/purge")]:
        assert api.call(method, path, role="2", data="[1]") == {"err": "无权访问"}, path
    assert api.call("GET", "/api/v1/cdn/") is None
    assert entries(api) == [] and api.engine_calls() == [] and api.audits() == []


def test_batch_delete_by_role_and_owner(api):
    for uid in ["1", "2", "1", "2", "1"]:
        add(api, uid=uid)
    api.clear_calls()
    # Role "1" as user 2: only its own rows among the ids.
    ans = api.call("DELETE", "/api/v1/cdn/", role="1", uid="2", json=[1, 2, 3, 4])
    assert ans == {"RowsAffected": 2, "result": "success"}
    assert [e[0] for e in entries(api)] == [1, 3, 5]
    # Role "0": every listed row.
    ans = api.call("DELETE", "/api/v1/cdn/", json=[3, 5, 8])
    assert ans == {"RowsAffected": 2, "result": "success"}
    assert [e[0] for e in entries(api)] == [1]
    assert [a[2] for a in api.audits()][-2:] == ["批量删除CDN条目,Id：[1 2 3 4]",
                                                  "批量删除CDN条目,Id：[3 5 8]"]
    assert api.engine_calls() == [("GET", "sites", "")] * 2

    api.clear_calls()
    audits = len(api.audits())
    for body in ["[]", "null"]:
        assert api.call("DELETE", "/api/v1/cdn/", data=body) == {
            "err": "empty slice passed to 'in' query"}
    ans = api.call("DELETE", "/api/v1/cdn/", data='[1,"2"]')
    assert ans["err"].startswith("json: cannot unmarshal string")
    # An id that tries to be SQL is refused by the decoder, never run.
    assert "err" in api.call("DELETE", "/api/v1/cdn/", data="[1) or (1=1]")
    assert [e[0] for e in entries(api)] == [1]
    assert api.engine_calls() == [] and len(api.audits()) == audits


def test_purge_reaches_every_node_in_order(vantor, start_api):
    second = RecordingNode()
    try:
        api = start_api(nodes=[f"127.0.0.1:{vantor.engine_port}", second.addr])
        body = '{"host":"a.example","uri":"/x?a=1&b=<2>"} trailing 中文'
        # Two nodes: the body reaches both byte for byte.
        assert api.call("POST", "/api/v1/cdn/purge", data=body.encode()) == {"result": "success"}
        assert api.engine_calls() == [("POST", "purge", body)]
        assert second.calls == [("POST", "/zelta/admin/purge", body)]
        assert api.audits()[-1][1:3] == ("CDN", "清理CDN缓存：" + body)
    finally:
        second.close()


def restart_with(api, start_api, nodes):
    api.vantor.stop()
    return start_api(nodes=nodes)


def test_purge_without_nodes_and_with_the_first_unreachable(start_api):
    second = RecordingNode()
    try:
        api = start_api(nodes=[])
        assert api.call("POST", "/api/v1/cdn/purge", data="x") == {"result": "success"}
        assert api.audits()[-1][2] == "清理CDN缓存：x"

        api = restart_with(api, start_api, [f"127.0.0.1:{closed_port()}", second.addr])
        audits = len(api.audits())
        ans = api.call("POST", "/api/v1/cdn/purge", data="y")
        # The node's failure is itself a small JSON object, carried as text.
        assert ans["err"].startswith('{"err":"') and "connect" in ans["err"], ans
        assert second.calls == [] and len(api.audits()) == audits
    finally:
        second.close()
