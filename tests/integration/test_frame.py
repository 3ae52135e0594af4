"""The HTTPS frame of vantor seen from a client: static console files, the
token check of the API with tokens made by python3-jwt, redirects and 404s."""
import http.client
import re
import ssl
import time

import jwt
import pytest
import requests

from conftest import wait_port, write_config

KEY = "frame-test-key-0123456789abcdefg"
JSON_TYPE = "application/json; charset=utf-8"
# An API path no handler will ever take: past the token check it is a 404.
PROBE = "/api/v1/frame-probe"


@pytest.fixture
def server(vantor, console_cert):
    static = vantor.root / "web" / "static"
    (static / "index.html").write_text("<html>console</html>")
    (static / "css").mkdir()
    (static / "css" / "app.css").write_text("body{}")
    (static / "js").mkdir()
    (static / "js" / "app.js").write_text("let a;")
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY,
                                      "version": "6.3.0"})
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    base = f"https://127.0.0.1:{vantor.https_port}"
    s = requests.Session()
    ca = str(console_cert / "server.crt")

    def call(method, path, token=None, **kw):
        headers = kw.pop("headers", {})
        if token is not None:
            headers["Authorization"] = token
        # verify per request: a session-wide one loses to REQUESTS_CA_BUNDLE.
        return s.request(method, base + path, headers=headers, allow_redirects=False,
                         timeout=10, verify=ca, **kw)

    call.vantor = vantor
    call.ca = ca
    return call


def claims(**over):
    now = int(time.time())
    c = {"aud": "0", "exp": now + 3600, "jti": "1", "iat": now, "sub": "admin"}
    c.update(over)
    return {k: v for k, v in c.items() if v is not None}


def test_console_files_need_no_token(server):
    r = server("GET", "/")
    assert r.status_code == 200
    assert r.text == "<html>console</html>"
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    r = server("GET", "/css/app.css")
    assert (r.status_code, r.text) == (200, "body{}")
    assert r.headers["Content-Type"] == "text/css; charset=utf-8"
    r = server("HEAD", "/js/app.js")
    assert r.status_code == 200 and r.text == ""
    assert r.headers["Content-Length"] == "6"
    for path in ["/css/missing.css", "/css/", "/favicon.ico", "/index.html",
                 "/css/..%2f..%2fconf%2fserver.key", "/css/%2e%2e/%2e%2e/conf/server.key",
                 "/js/..%5c..%5cconf%5cserver.key", "/js/..\\..\\conf\\server.key"]:
        r = server("GET", path)
        assert r.status_code == 404, path
        assert "PRIVATE KEY" not in r.text


def test_api_needs_a_valid_token(server):
    good = jwt.encode(claims(), KEY, algorithm="HS256")
    r = server("GET", "/api/v1/sites/")
    assert r.status_code == 401
    assert r.json() == {"err": "token contains an invalid number of segments"}
    assert r.headers["Content-Type"] == JSON_TYPE

    cases = [
        ("Bearer " + good, "tokenstring should not contain 'bearer '"),
        (jwt.encode(claims(), "another key", algorithm="HS256"), "signature is invalid"),
        (jwt.encode(claims(), None, algorithm="none"), "'none' signature type is not allowed"),
        (jwt.encode(claims(aud=""), KEY, algorithm="HS256"), "token claims empty"),
        (jwt.encode(claims(sub=None), KEY, algorithm="HS256"), "token claims empty"),
        (jwt.encode(claims(nbf=int(time.time()) + 600), KEY, algorithm="HS256"),
         "token is not valid yet"),
        (jwt.encode(claims(iat=int(time.time()) + 600), KEY, algorithm="HS256"),
         "Token used before issued"),
        ("a.b", "token contains an invalid number of segments"),
    ]
    for token, err in cases:
        r = server("GET", PROBE, token)
        assert r.status_code == 401, token
        assert r.json() == {"err": err}, token

    # Expired 90 s ago (a second may pass before the server looks).
    exp = int(time.time()) - 90
    r = server("GET", PROBE, jwt.encode(claims(exp=exp), KEY, algorithm="HS256"))
    assert r.status_code == 401
    assert re.fullmatch(r"token is expired by 1m3[01]s", r.json()["err"]), r.text

    # HS256 and HS512 under the right key pass the check and reach the router.
    for alg in ["HS256", "HS512"]:
        r = server("GET", PROBE, jwt.encode(claims(), KEY, algorithm=alg))
        assert r.status_code == 404, alg
        assert r.text == "404 page not found"


def test_open_paths_and_redirects(server):
    # The login path and everything outside /api/v1/ are not token-checked.
    assert server("POST", "/api/v1/users/login", json={}).status_code != 401
    assert server("GET", "/api/acme?sni=a.example").status_code != 401
    r = server("GET", "/nothing/here")
    assert (r.status_code, r.text) == (404, "404 page not found")

    # A registered path with a missing trailing slash: 301 for GET, 307 else,
    # before the token check.
    r = server("GET", "/css?x=1")
    assert r.status_code == 301
    assert r.headers["Location"] == "/css/?x=1"
    r = server("HEAD", "/js")
    assert r.status_code == 307
    assert r.headers["Location"] == "/js/"

    # An encoded letter does not open an API path.
    assert server("GET", "/%61pi/v1/frame-probe").status_code == 401


def raw_get(server, path):
    """GET with the path sent byte for byte (requests would re-quote "%zz")."""
    ctx = ssl.create_default_context(cafile=server.ca)
    conn = http.client.HTTPSConnection("127.0.0.1", server.vantor.https_port, context=ctx,
                                       timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def test_serves_on_after_bad_requests(server):
    for _ in range(3):
        assert raw_get(server, "/api/v1/%zz") == (400, b"400 Bad Request")
        assert raw_get(server, "/css/..%2F..%2Fconf%2Fserver.key")[0] == 404
        assert server("GET", PROBE, "x.y.z").status_code == 401
    assert server("GET", "/").status_code == 200
    assert server.vantor.proc.poll() is None


def test_console_and_api_over_http2(server, console_cert):
    """Console files are answered on the connection's own thread, the API by
    the workers; over HTTP/2 both must reach the same router."""
    import subprocess
    port = server.vantor.https_port
    out = subprocess.run(
        ["curl", "-s", "--http2", "--cacert", str(console_cert / "server.crt"),
         "-w", "\\n%{http_version} %{http_code}",
         f"https://localhost:{port}/", "--next", "--http2", "--cacert",
         str(console_cert / "server.crt"), "-w", "\\n%{http_version} %{http_code}",
         f"https://localhost:{port}/api/v1/sites/", "--next", "--http2", "--head",
         "--cacert", str(console_cert / "server.crt"), "-w", "%{http_version} %{http_code}",
         f"https://localhost:{port}/css/app.css"],
        capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "<html>console</html>\n2 200" in text
    assert '{"err":"token contains an invalid number of segments"}\n2 401' in text
    assert "content-length: 6" in text.lower() and text.rstrip().endswith("2 200")
