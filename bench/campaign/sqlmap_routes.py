"""Writes one raw request file per API route that takes input, for sqlmap's
-r option, into the directory given as the first argument, and prints the
routes' names in order. It logs in as the console administrator (password and
one-time code) for the session token and creates one record of each kind, so
that the requests with ids point at rows that exist.

Injection points: sqlmap finds the JSON values and form fields itself; path
ids and the plain-text bodies are marked with "*".
"""
import base64
import hashlib
import hmac
import http.client
import json
import os
import ssl
import struct
import sys
import time
import urllib.parse

ENV = os.environ
PORT = int(ENV["PORT"])
OUT = sys.argv[1]
CTX = ssl.create_default_context(cafile=ENV["CA"])


def totp(secret_b32):
    key = base64.b32decode(secret_b32 + "=" * (-len(secret_b32) % 8))
    mac = hmac.new(key, struct.pack(">Q", int(time.time() // 30)), hashlib.sha256).digest()
    off = mac[-1] & 0x0F
    return f"{(struct.unpack('>I', mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000:06d}"


def call(method, path, body=None, token=None, ctype="application/json"):
    c = http.client.HTTPSConnection("127.0.0.1", PORT, context=CTX, timeout=60)
    headers = {"Content-Type": ctype}
    if token:
        headers["Authorization"] = token
    if body is not None and not isinstance(body, str):
        body = json.dumps(body, ensure_ascii=False)
    c.request(method, path, body=body.encode() if body is not None else None, headers=headers)
    data = c.getresponse().read()
    c.close()
    value = json.loads(data)
    if isinstance(value, dict) and "err" in value:
        raise SystemExit(f"{method} {path}: {value['err']}")
    return value


LOGIN = {"usr": ENV["ADMIN_USR"], "pwd": ENV["ADMIN_PWD"], "otp": totp(ENV["ADMIN_OTP_SECRET"])}
token = call("POST", "/api/v1/users/login", LOGIN)["token"]

SITE = {"host": "probe.example.com", "mode": "block", "type": "weighted", "scheme": "http",
        "url_whitelist": ["/health"], "description": "probe", "deny_page": "denied", "is_websocket": False,
        "is_ml": False, "skip_cache": True, "ip_source": "remote_addr", "ip_order": 0,
        "ip_header": "X-Real-IP", "servers": [{"ip": "10.0.0.1", "port": 80, "weight": 1}]}
RULE = {"level": "2", "name": "probe", "type": "1", "description": "probe",
        "content": "local m = waf.uri\nreturn false"}
CDN = {"host": "probe.example.com", "uri": "/static/", "enable": True, "cache_time": "3600"}
USER = {"usr": "probe", "pwd": "Probe#2024x", "newPwd": "Probe#2024x", "role": "1"}
CERT_FORM = urllib.parse.urlencode({"cert": open(ENV["PROBE_CERT"]).read(), "key": open(ENV["PROBE_KEY"]).read()})

site = call("POST", "/api/v1/sites/config", SITE, token)["LastInsertId"]
rule = call("POST", "/api/v1/rules/config", RULE, token)["LastInsertId"]
cdn = call("POST", "/api/v1/cdn/config", CDN, token)["LastInsertId"]
cdn2 = call("POST", "/api/v1/cdn/config", CDN, token)["LastInsertId"]
user = call("POST", "/api/v1/users/config", USER, token)["LastInsertId"]
cert_record = call("POST", "/api/v1/certs/check", CERT_FORM, token, "application/x-www-form-urlencoded")
cert = call("POST", "/api/v1/certs/config", cert_record, token)["LastInsertId"]

JSON = "application/json"
TEXT = "text/plain"
FORM = "application/x-www-form-urlencoded"
# (name, method, path, content type, body, with the token); the searches and
# purges first, whose statements are put together from the input.
ROUTES = [
    ("logs-search", "POST", "/api/v1/logs/", JSON,
     {"ip": "10.0.1.1", "host": "h1.example.com", "type": "All", "url": "/p/1", "data": "union", "city": "深圳",
      "date": ["2020-01-01 00:00:00", "2030-01-01 00:00:00"]}, True),
    # The window ends now: the audit records the other scans write must not
    # change this answer while sqlmap compares pages (an unstable page reads
    # as a boolean injection, and a growing one slows sqlmap to a crawl).
    ("audits-search", "POST", "/api/v1/audits/", JSON,
     {"type": "All", "usr": ENV["ADMIN_USR"], "ip": "127.0.0.1", "info": "Id",
      "date": ["2020-01-01 00:00:00", time.strftime("%Y-%m-%d %H:%M:%S")]}, True),
    ("logs-delete", "DELETE", "/api/v1/logs/", TEXT, "2001-01-01 00:00:00*", True),
    ("audits-delete", "DELETE", "/api/v1/audits/", TEXT, "2001-01-01 00:00:00*", True),
    ("cdn-batch-delete", "DELETE", "/api/v1/cdn/", JSON, f"[{cdn2}*,{cdn}*]", True),
    ("login", "POST", "/api/v1/users/login", JSON, {"usr": "probe", "pwd": "Probe#2024x", "otp": "123456"}, False),
    ("site-add", "POST", "/api/v1/sites/config", JSON, dict(SITE, host="probe2.example.com"), True),
    ("site-update", "PUT", "/api/v1/sites/config", JSON, dict(SITE, id=site), True),
    ("site-delete", "DELETE", f"/api/v1/sites/{site}*", None, None, True),
    ("rule-add", "POST", "/api/v1/rules/config", JSON, dict(RULE, name="probe2"), True),
    ("rule-update", "PUT", "/api/v1/rules/config", JSON, dict(RULE, id=rule), True),
    ("rule-delete", "DELETE", f"/api/v1/rules/{rule}*", None, None, True),
    ("cdn-add", "POST", "/api/v1/cdn/config", JSON, CDN, True),
    ("cdn-update", "PUT", "/api/v1/cdn/config", JSON, dict(CDN, id=cdn), True),
    ("cdn-delete", "DELETE", f"/api/v1/cdn/{cdn}*", None, None, True),
    ("cdn-purge", "POST", "/api/v1/cdn/purge", JSON, {"host": "probe.example.com", "uri": "/static/"}, True),
    ("cert-check", "POST", "/api/v1/certs/check", FORM, CERT_FORM, True),
    ("cert-add", "POST", "/api/v1/certs/config", JSON, cert_record, True),
    ("cert-update", "PUT", "/api/v1/certs/config", JSON, dict(cert_record, id=cert), True),
    ("cert-delete", "DELETE", f"/api/v1/certs/{cert}*", None, None, True),
    ("user-add", "POST", "/api/v1/users/config", JSON, dict(USER, usr="probe2"), True),
    ("user-update", "PUT", "/api/v1/users/config", JSON,
     {"id": user, "role": "1", "pwd": "Probe#2025x", "newPwd": "Probe#2025x"}, True),
    ("user-delete", "DELETE", f"/api/v1/users/{user}*", None, None, True),
    ("acme", "GET", "/api/acme?sni=probe.example.com", None, None, False),
]

os.makedirs(OUT, exist_ok=True)
for name, method, path, ctype, body, auth in ROUTES:
    if body is not None and not isinstance(body, str):
        body = json.dumps(body, ensure_ascii=False)
    data = body.encode() if body is not None else b""
    head = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{PORT}", "Accept: */*",
            "User-Agent: campaign-probe", "Referer: https://127.0.0.1/"]
    if auth:
        head.append(f"Authorization: {token}")
    if ctype:
        head.append(f"Content-Type: {ctype}")
    if data:
        head.append(f"Content-Length: {len(data)}")
    with open(os.path.join(OUT, name + ".req"), "wb") as f:
        f.write(("\r\n".join(head) + "\r\n\r\n").encode() + data)
    print(name)
