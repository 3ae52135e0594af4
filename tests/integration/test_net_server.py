"""The HTTP server seen from outside: TLS versions, suites and their order
checked with openssl s_client, ALPN and both protocols with curl, and
handlers that do not hold each other up.

The server under test is tests/net/test_server (routes /fast, /slow?ms=N,
/echo, /stream) with a certificate made here by openssl.
"""
import socket
import subprocess
import time

import pytest

from conftest import program

RSA_SUITES_12 = [
    "ECDHE-RSA-AES128-SHA",
    "ECDHE-RSA-AES256-SHA",
    "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-RSA-CHACHA20-POLY1305",
]
ECDSA_SUITES_12 = [
    "ECDHE-ECDSA-AES128-SHA",
    "ECDHE-ECDSA-AES256-SHA",
    "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305",
]
SUITES_13 = ["TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"]


class Server:
    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    def url(self, path):
        return f"https://127.0.0.1:{self.port}{path}"


def start_server(args):
    proc = subprocess.Popen(
        [str(program("tests/net/test_server")), "--addr", "127.0.0.1:0", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    line = proc.stdout.readline()
    if not line.startswith("listening "):
        proc.kill()
        pytest.fail(f"test_server did not start: {line!r} {proc.stderr.read()}")
    return Server(proc, int(line.split()[1]))


def make_cert(d, kind):
    key, crt = d / f"{kind}.key", d / f"{kind}.crt"
    newkey = ["-newkey", "rsa:2048"] if kind == "rsa" else ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    subprocess.run(
        ["openssl", "req", "-x509", *newkey, "-nodes", "-keyout", str(key), "-out", str(crt),
         "-days", "2", "-subj", "/CN=localhost"],
        check=True, capture_output=True,
    )
    return crt, key


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    return {"rsa": make_cert(d, "rsa"), "ec": make_cert(d, "ec")}


@pytest.fixture(scope="module")
def servers(certs):
    started = {}
    for kind, (crt, key) in certs.items():
        started[kind] = start_server(["--cert", str(crt), "--key", str(key)])
    yield started
    for s in started.values():
        s.proc.kill()
        s.proc.wait()


def s_client(port, *args):
    """Runs one handshake; returns (negotiated cipher or None, full output)."""
    r = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost", *args],
        input="", capture_output=True, text=True, errors="replace", timeout=30,
    )
    out = r.stdout + r.stderr
    for line in out.splitlines():
        if "Cipher is" in line:
            cipher = line.split("Cipher is", 1)[1].strip()
            return (None if cipher == "(NONE)" else cipher), out
    return None, out


def curl(*args, timeout=60):
    return subprocess.run(["curl", "-sk", *args], capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("suite", RSA_SUITES_12 + ECDSA_SUITES_12)
def test_each_listed_tls12_suite_is_accepted(servers, suite):
    server = servers["ec" if "ECDSA" in suite else "rsa"]
    cipher, out = s_client(server.port, "-tls1_2", "-cipher", suite)
    assert cipher == suite, out


@pytest.mark.parametrize("suite", SUITES_13)
def test_each_tls13_suite_is_accepted(servers, suite):
    cipher, out = s_client(servers["rsa"].port, "-tls1_3", "-ciphersuites", suite)
    assert cipher == suite, out


@pytest.mark.parametrize("suite", [
    "AES128-GCM-SHA256",            # RSA key exchange
    "ECDHE-RSA-AES128-SHA256",      # CBC with SHA-256, not listed
    "ECDHE-RSA-AES256-SHA384",
    "DHE-RSA-AES128-GCM-SHA256",    # finite-field DH
])
def test_suite_outside_the_list_is_refused(servers, suite):
    cipher, out = s_client(servers["rsa"].port, "-tls1_2", "-cipher", suite + ":@SECLEVEL=0")
    assert cipher is None, out


@pytest.mark.parametrize("version", ["-tls1_1", "-tls1"])
def test_old_protocol_versions_are_refused(servers, version):
    # SECLEVEL=0 lets this openssl offer the old version at all, so the refusal
    # is the server's.
    cipher, out = s_client(servers["rsa"].port, version, "-cipher", "DEFAULT:@SECLEVEL=0")
    assert cipher is None, out
    assert "alert protocol version" in out, out


@pytest.mark.parametrize("offer,expected", [
    # The client prefers CHACHA20, then GCM, then CBC; the server's order puts
    # the CBC suites first.
    ("ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA",
     "ECDHE-RSA-AES256-SHA"),
    ("ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
     "ECDHE-RSA-AES128-GCM-SHA256"),
    ("ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"),
])
def test_server_order_wins_for_tls12(servers, offer, expected):
    cipher, out = s_client(servers["rsa"].port, "-tls1_2", "-cipher", offer)
    assert cipher == expected, out


def test_server_order_wins_for_tls13(servers):
    offer = "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"
    cipher, out = s_client(servers["rsa"].port, "-tls1_3", "-ciphersuites", offer)
    assert cipher == "TLS_AES_128_GCM_SHA256", out


def test_no_client_certificate_is_requested(servers):
    cipher, out = s_client(servers["rsa"].port, "-tls1_2")
    assert cipher, out
    assert "No client certificate CA names sent" in out, out


@pytest.mark.parametrize("offer,expected", [
    ("h2,http/1.1", "h2"),
    ("http/1.1,h2", "h2"),  # the server's order decides
    ("http/1.1", "http/1.1"),
])
def test_alpn(servers, offer, expected):
    cipher, out = s_client(servers["rsa"].port, "-alpn", offer)
    assert f"ALPN protocol: {expected}" in out, out


def test_alpn_unknown_protocol_gets_no_answer_but_handshake_succeeds(servers):
    cipher, out = s_client(servers["rsa"].port, "-alpn", "spdy/3")
    assert cipher, out
    assert "No ALPN negotiated" in out, out


def test_a_request_looks_the_same_over_http2_and_http11(servers):
    s = servers["rsa"]
    answers = {}
    for proto in ("--http2", "--http1.1"):
        r = curl(proto, "-w", "\n%{http_version}", "-H", "Cookie: a=1", "-H", "X-One: 1",
                 "--data-binary", "hello body", s.url("/echo?x=%2F1&y=2"))
        body, version = r.stdout.rsplit("\n", 1)
        answers[version] = body
    assert set(answers) == {"2", "1.1"}
    assert answers["2"] == answers["1.1"]
    assert "method=POST\npath=/echo\nquery=x=%2F1&y=2\npeer=127.0.0.1\n" in answers["2"]
    assert f"header host=127.0.0.1:{s.port}\n" in answers["2"]
    assert "header cookie=a=1\n" in answers["2"]
    assert answers["2"].endswith("body-length=10\nbody=hello body")


@pytest.mark.parametrize("proto,version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_streamed_and_head_answers(servers, proto, version):
    s = servers["rsa"]
    r = curl(proto, "-w", "%{http_version}", s.url("/stream?n=4"))
    assert r.stdout == "piece 0\npiece 1\npiece 2\npiece 3\n" + version
    big = curl(proto, s.url("/stream?n=40&size=100000"))
    assert len(big.stdout) == 4_000_000 and set(big.stdout) == {"x"}
    head = curl(proto, "-I", s.url("/echo"))
    assert "content-length: " in head.stdout.lower()
    assert "body=" not in head.stdout


def test_slow_handler_does_not_delay_another_connection(servers):
    s = servers["rsa"]
    slow = subprocess.Popen(["curl", "-sk", s.url("/slow?ms=6000")], stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(0.3)
        for proto in ("--http2", "--http1.1"):
            r = curl(proto, s.url("/fast"))
            assert r.stdout == "fast"
        assert slow.poll() is None, "the slow answer came before the fast ones"
        assert slow.communicate(timeout=30)[0] == "slow"
    finally:
        slow.kill()


def test_slow_stream_does_not_delay_another_stream_of_the_same_http2_connection(servers):
    s = servers["rsa"]
    # curl -Z multiplexes both transfers over one connection and prints each
    # line as its transfer ends.
    r = curl("--http2", "-Z", "-o", "/dev/null", "-o", "/dev/null",
             "-w", "%{url_effective} %{num_connects} %{http_version}\n",
             s.url("/slow?ms=4000"), s.url("/fast"))
    lines = [l.split() for l in r.stdout.splitlines()]
    assert [l[0].rsplit("/", 1)[1] for l in lines] == ["fast", "slow?ms=4000"], r.stdout
    assert sum(int(l[1]) for l in lines) == 1, r.stdout  # one connection for both
    assert all(l[2] == "2" for l in lines)


def test_handlers_beyond_the_base_pool_run_at_once(certs):
    crt, key = certs["rsa"]
    s = start_server(["--cert", str(crt), "--key", str(key), "--workers", "2"])
    try:
        n = 16
        start = time.monotonic()
        r = curl("--http2", "-Z", "--parallel-max", str(n), "-w", "%{http_code}\n",
                 *([s.url("/slow?ms=1500"), "-o", "/dev/null"] * n))
        elapsed = time.monotonic() - start
        assert r.stdout.split() == ["200"] * n
        # Two workers in turn would need 16 / 2 * 1.5 = 12 s.
        assert elapsed < 8, elapsed
    finally:
        s.proc.kill()
        s.proc.wait()


def test_plain_server_speaks_http11_only(tmp_path):
    s = start_server([])
    try:
        r = curl("-w", "\n%{http_version}", f"http://127.0.0.1:{s.port}/fast")
        assert r.stdout == "fast\n1.1"
        # Prior-knowledge HTTP/2 is not spoken on the plain port.
        r = curl("--http2-prior-knowledge", f"http://127.0.0.1:{s.port}/fast")
        assert r.stdout != "fast"
    finally:
        s.proc.kill()
        s.proc.wait()


def failed_start(args):
    r = subprocess.run([str(program("tests/net/test_server")), *args],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    return r.stderr


def test_start_failures_are_reported(tmp_path, certs):
    crt, key = certs["rsa"]
    missing = tmp_path / "missing.crt"
    assert f"open {missing}: no such file or directory" in failed_start(
        ["--addr", "127.0.0.1:0", "--cert", str(missing), "--key", str(key)])
    _, ec_key = certs["ec"]
    assert "tls: private key does not match public key" in failed_start(
        ["--addr", "127.0.0.1:0", "--cert", str(crt), "--key", str(ec_key)])
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        err = failed_start(["--addr", f"127.0.0.1:{port}", "--cert", str(crt), "--key", str(key)])
        assert f"listen tcp 127.0.0.1:{port}: bind: address already in use" in err


@pytest.mark.parametrize("proto", ["--http2", "--http1.1"])
def test_request_bodies_are_read_whole_and_bounded(certs, tmp_path, proto):
    crt, key = certs["rsa"]
    s = start_server(["--cert", str(crt), "--key", str(key), "--max-body", str(3_000_000)])
    try:
        body = tmp_path / "body"
        body.write_bytes(b"y" * 2_500_000)  # past HTTP/2's default windows
        r = curl(proto, "--data-binary", f"@{body}", s.url("/echo"))
        assert "body-length=2500000\n" in r.stdout
        body.write_bytes(b"y" * 3_000_001)
        r = curl(proto, "-w", "%{http_code}", "-o", "/dev/null", "--data-binary", f"@{body}", s.url("/echo"))
        assert r.stdout == "413"
        r = curl(proto, s.url("/fast"))  # the server is still there
        assert r.stdout == "fast"
    finally:
        s.proc.kill()
        s.proc.wait()
