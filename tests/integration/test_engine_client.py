"""The engine-node client as the handlers use it: which nodes are asked, how
answers are judged, transport failures on GET and POST, the time-out, and
the unlock."""
import json
import time

import pytest

from config_api import (HangingNode, RecordingNode, api, closed_port,  # noqa: F401
                        start_api)

SITE = {"host": "e.example.com", "type": "t", "scheme": "http",
        "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 1}]}
RULE = {"level": "1", "name": "n", "type": "1", "description": "", "content": "return false"}


@pytest.fixture
def second():
    node = RecordingNode()
    yield node
    node.close()


def test_only_the_first_of_two_nodes_is_told(start_api, second, vantor):
    api = start_api(nodes=[f"127.0.0.1:{vantor.engine_port}", second.addr])
    assert api.call("POST", "/api/v1/sites/config", json=SITE)["result"] == "success"
    assert api.call("POST", "/api/v1/rules/config", json=RULE)["result"] == "success"
    assert api.call("GET", "/api/v1/sysconf/unlock") == {"result": "success"}
    assert api.engine_calls() == [("GET", "sites", ""), ("POST", "check", "return false"),
                                  ("GET", "rules", ""), ("GET", "unlock", "")]
    assert second.calls == []


def test_the_first_node_is_the_one_asked(start_api, second, vantor):
    api = start_api(nodes=[second.addr, f"127.0.0.1:{vantor.engine_port}"])
    assert api.call("POST", "/api/v1/rules/config", json=RULE)["result"] == "success"
    assert api.call("DELETE", "/api/v1/sites/1")["result"] == "success"
    # The raw script is the body, sent as it is.
    assert second.calls == [("POST", "/zelta/admin/check", "return false"),
                            ("GET", "/zelta/admin/rules", ""), ("GET", "/zelta/admin/sites", "")]
    assert api.engine_calls() == []


@pytest.mark.parametrize("answer,err", [
    ('500 {"result":"success"}', None),
    ("200 unsuccessful, but the word is there", None),
    ('200 {"result":"busy"}', '{"result":"busy"}'),
    ("404 not here", "not here"),
])
def test_answers_are_judged_by_their_body(api, answer, err):
    api.engine_answers(f"sites {answer}\n")
    ans = api.call("DELETE", "/api/v1/sites/1")
    assert ans == ({"RowsAffected": 0, "result": "success"} if err is None else {"err": err})
    assert len(api.audits()) == (1 if err is None else 0)


def test_refused_connection(start_api):
    port = closed_port()
    api = start_api(nodes=[f"127.0.0.1:{port}"])
    # GET: the transport's message as it is.
    get_err = api.call("DELETE", "/api/v1/sites/1")["err"]
    prefix = f'Get "http://127.0.0.1:{port}/zelta/admin/sites": '
    assert get_err.startswith(prefix) and len(get_err) > len(prefix)
    # POST: the JSON error text, only the double quotes escaped, as the whole body.
    body = api.raw("POST", "/api/v1/rules/config", json=RULE).text
    assert body.startswith('{"err":"Post \\"http://127.0.0.1:%d/zelta/admin/check\\": ' % port)
    message = json.loads(body)["err"]
    assert body == '{"err":"' + message.replace('"', '\\"') + '"}'
    assert api.db.run("SELECT count(*) FROM waf_rules")[0][0] == 0


def test_a_hanging_node_is_cut_by_the_time_out(start_api):
    node = HangingNode()
    try:
        api = start_api(nodes=[node.addr], timeout=1)
        t = time.monotonic()
        ans = api.call("POST", "/api/v1/sites/config", json=SITE)
        took = time.monotonic() - t
        assert "timed out" in ans["err"] and ans["err"].startswith(f'Get "http://{node.addr}/'), ans
        assert took < 10, took
        # The row stays; no audit record.
        assert api.db.run("SELECT host FROM waf_sites")[0][0] == "e.example.com"
        assert api.audits() == []
        body = api.raw("POST", "/api/v1/rules/config", json=RULE).text
        assert "timed out" in json.loads(body)["err"]
    finally:
        node.close()


def test_unlock_is_for_the_administrator(api):
    for role in ("1", "2"):
        assert api.call("GET", "/api/v1/sysconf/unlock", role=role) == {"err": "无权访问"}
    assert api.engine_calls() == []
    assert api.call("GET", "/api/v1/sysconf/unlock") == {"result": "success"}
    assert api.engine_calls() == [("GET", "unlock", "")]
    api.engine_answers("unlock 200 locked for good\n")
    assert api.call("GET", "/api/v1/sysconf/unlock") == {"err": "locked for good"}
    assert api.audits() == []
