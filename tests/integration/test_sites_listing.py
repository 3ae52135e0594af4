"""The site listing of many rows, which goes out while the rows still arrive,
checked byte for byte against an independent rendering of the stored rows:
the servers' JSON string escapes, stored JSON compacted and made HTML-safe,
and the snake_case rewrite applied to the whole answer text."""
import json
import re

import pytest
import requests

from config_api import JSON_TYPE, api  # noqa: F401 (fixture)

COLUMNS = ("id,uid,host,description,mode,rules,ip_whitelist,url_whitelist,deny_page,"
           "is_websocket,is_ml,skip_cache,ip_source,ip_order,ip_header,upstream,update_time")


def quoted(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif ord(ch) < 0x20 or ch in "<>&":
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out) + '"'


def compact(raw):
    """A stored JSON text without white space outside strings, HTML-safe."""
    json.loads(raw)
    out, in_string, i = [], False, 0
    while i < len(raw):
        c = raw[i]
        if in_string:
            if c == "\\":
                out.append(raw[i:i + 2])
                i += 2
                continue
            if c == '"':
                in_string = False
            out.append({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026"}.get(c, c))
        elif c not in " \t\n\r":
            if c == '"':
                in_string = True
            out.append(c)
        i += 1
    return "".join(out)


def snake(text):
    def key(m):
        return re.sub(r"([A-Za-z0-9_])([A-Z])", r"\1_\2", m.group(0)).lower()
    return re.sub(r'"[A-Za-z0-9_]+":', key, text)


def servers(upstream):
    pairs = dict(json.loads(upstream, object_pairs_hook=list))["servers"]
    out = []
    for name, weight in pairs:
        host, port = name.rsplit(":", 1)
        out.append('{"ip":%s,"port":%d,"weight":%d}' % (quoted(host.strip("[]")), int(port),
                                                         int(weight)))
    return "[" + ",".join(out) + "]" if out else "null"


def rendered(rows):
    """The listing the stored rows must give, rendered independently."""
    if not rows:
        return "null"
    sites = []
    for r in rows:
        up = dict(json.loads(r["upstream"], object_pairs_hook=list))
        sites.append(
            '{"id":%d,"uid":%d,"host":%s,"description":%s,"mode":%s,"type":%s,"scheme":%s,'
            '"rules":%s,"ip_whitelist":%s,"url_whitelist":%s,"deny_page":%s,"is_websocket":%s,'
            '"is_ml":%s,"skip_cache":%s,"ip_source":%s,"ip_order":%d,"ip_header":%s,'
            '"servers":%s,"update_time":%s}' % (
                r["id"], r["uid"], quoted(r["host"]),
                "null" if r["description"] is None else quoted(r["description"]),
                quoted(r["mode"]), quoted(up["type"]), quoted(up["scheme"]),
                compact(r["rules"]) if r["rules"] else "null",
                compact(r["ip_whitelist"]), compact(r["url_whitelist"]),
                "null" if r["deny_page"] is None else quoted(r["deny_page"]),
                *("true" if r[k] else "false" for k in ("is_websocket", "is_ml", "skip_cache")),
                quoted(r["ip_source"]), r["ip_order"], quoted(r["ip_header"]),
                servers(r["upstream"]),
                quoted(r["update_time"].strftime("%Y-%m-%d %H:%M:%S"))))
    return snake("[" + ",".join(sites) + "]")


def stored(api, where=""):
    rows = api.db.run(f"SELECT {COLUMNS} FROM waf_sites {where}")
    return [dict(zip(COLUMNS.split(","), r)) for r in rows]


# Sites added through the API, in the form it stores them, with content that
# needs care when written.
AWKWARD = [
    {"host": 'q"uote\\back<slash>&.example.com', "description": "说明 <b>&</b> \"x\"\n\t\x01\x7f",
     "mode": "block", "type": "weighted", "scheme": "https", "deny_page": "<html>页面</html>",
     "ip_whitelist": ["10.0.0.0/8", "<&>"], "url_whitelist": [" /a?b ", "/中文"],
     "ip_source": "header", "ip_order": 2, "ip_header": "X-Real-IP", "is_ml": True,
     "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 1},
                 {"ip": "::1", "port": 8080, "weight": 5}],
     "rules": {"ruleIds": [1, 2], "scoreLimit": {"maxScore": 9, "HTTPCode": "x<y"},
               "note": "\"NotAKey\":", "list": [{"deepKey": None}]}},
    {"host": "bare.example.com", "mode": "", "type": "", "scheme": "", "servers": []},
    {"host": "nullrules.example.com", "type": "t", "scheme": "s", "rules": None,
     "ip_whitelist": [], "url_whitelist": None},
]

# Rows written by hand, not in the form the API stores: the listing still
# reads them (white space, a quoted weight, an exponent, escapes).
HAND_WRITTEN = [
    ("hand1.example.com", ' {"ruleIds" : [ 1e3 ], "a\\"Bc": "\\u00e9"} ', '[ "/x" ]', "null",
     '{"type": "t", "scheme": "s", "servers": {"10.0.0.5:081": "7"}}'),
    ("hand2.example.com", "[]", '["a\\"b"]', '["\\u003c"]',
     '{ "scheme":"s", "type":"t", "servers": { "[fe80::1]:1":-0 } }'),
]

BULK = """
INSERT INTO waf_sites (uid, host, description, mode, rules, ip_whitelist, url_whitelist, deny_page,
  is_websocket, is_ml, skip_cache, ip_source, ip_order, ip_header, upstream)
SELECT {uid}, CONCAT('bulk', '{tag}', '-', seq, '.example.com'),
  IF(seq % 5 = 0, NULL, CONCAT('site <', seq, '>')), 'block',
  CONCAT('{"ruleIds":[', seq % 50, '],"scoreLimit":{"maxScore":', seq % 9, '}}'),
  '["10.0.0.0/8","192.168.1.1"]', '["/health","/static/"]', NULL, seq % 2, 0, 1, 'remote_addr', 1,
  'X-Real-IP', CONCAT('{ "type":"weighted", "scheme":"http", "servers": { "10.1.', seq % 250,
  '.1:80":1,"[2001:db8::', HEX(seq), ']:443":3 } }')
FROM seq_1_to_{count}"""


def fill(api, uid, tag, count):
    api.db.run(BULK.replace("{uid}", str(uid)).replace("{tag}", tag).replace("{count}", str(count)))


def add_hand_written(api, prefix=""):
    for host, rules, ipw, urlw, upstream in HAND_WRITTEN:
        api.db.run("INSERT INTO waf_sites (uid, host, rules, ip_whitelist, url_whitelist, "
                   "upstream) VALUES (7, %s, %s, %s, %s, %s)",
                   (prefix + host, rules, ipw, urlw, upstream))


def test_long_listing_is_the_stored_rows_byte_for_byte(api):
    for site in AWKWARD[:1]:
        api.call("POST", "/api/v1/sites/config", role="1", uid="7", json=site)
    fill(api, 7, "a", 400)
    add_hand_written(api)
    for site in AWKWARD[1:]:
        api.call("POST", "/api/v1/sites/config", role="1", uid="7", json=site)
    fill(api, 3, "b", 300)
    for site in AWKWARD:
        api.call("POST", "/api/v1/sites/config", role="1", uid="7",
                 json=dict(site, host="again-" + site["host"]))
    add_hand_written(api, "again-")
    api.db.run("UPDATE waf_sites SET update_time='2024-11-26 11:38:45' WHERE id % 3 = 0")

    r = api.raw("GET", "/api/v1/sites/")
    assert r.headers["Content-Type"] == JSON_TYPE
    body = r.content.decode()
    # Long enough to go out in pieces while rows still arrive.
    assert len(body) > 300_000
    assert body == rendered(stored(api))

    # The owner-scoped read binds the caller's id.
    mine = api.raw("GET", "/api/v1/sites/", role="1", uid="7").content.decode()
    assert mine == rendered(stored(api, "WHERE uid=7"))
    # A caller id is a value, never SQL: this one reads as the number 1, whose
    # owner has no sites.
    assert api.raw("GET", "/api/v1/sites/", role="1", uid="1' OR '1'='1").text == "null"


def test_a_row_that_fails_after_the_first_piece_aborts_the_answer(api):
    fill(api, 1, "a", 1000)
    api.db.run("INSERT INTO waf_sites (host, rules, ip_whitelist, url_whitelist, upstream) "
               "VALUES ('broken.example.com', 'null', 'null', 'null', "
               "'{ \"type\":\"a\", \"servers\": { } }')")
    # Too late for an error answer: the client must see a broken transfer,
    # never a list that looks whole.
    with pytest.raises(requests.exceptions.RequestException):
        api.raw("GET", "/api/v1/sites/").content
    # The server is unharmed and its connections still serve.
    api.db.run("DELETE FROM waf_sites WHERE host='broken.example.com'")
    assert len(api.call("GET", "/api/v1/sites/")) == 1000
