"""Certificates on demand: a site without a stored certificate gets one
issued through vantor by a real ACME server (pebble), whose HTTP-01
validation the engine itself answers on its HTTP port."""
import pytest

from conftest import wait_port, write_config
from engine_harness import add_site, engines, raw_exchange, tls_request, upstreams  # noqa: F401
from test_acme import Pebble


@pytest.fixture(scope="module")
def pebble(tmp_path_factory):
    p = Pebble(tmp_path_factory.mktemp("pebble"))
    p.start()
    yield p
    p.close()


@pytest.fixture
def webroot(tmp_path):
    d = tmp_path / "html"
    (d / ".well-known" / "acme-challenge").mkdir(parents=True)
    return d


@pytest.fixture
def acme_vantor(vantor, vantor_env, pebble, webroot):
    """vantor set up for pebble; the challenge files go to `webroot`."""
    vantor.env = dict(vantor_env, ZELTA_ACME_DIRECTORY=pebble.directory,
                      ZELTA_ACME_WEBROOT=str(webroot), ZELTA_ACME_CA_FILE=str(pebble.ca_file))
    return vantor


def test_certificate_issued_on_demand_through_vantor_by_pebble(acme_vantor, pebble, webroot, engines,
                                                                db, upstreams):
    vantor = acme_vantor
    up = upstreams("secure")
    add_site(db, "acme.example.com", {up: 1})
    # pebble validates on its HTTP-01 port: the engine's HTTP listener. The
    # certificate source is vantor's /api/acme, found through config.json.
    node = engines("node", root=vantor.root, admin=f"127.0.0.1:{vantor.engine_port}",
                   listen_http=f"127.0.0.1:{pebble.http_port}", acme_webroot=str(webroot),
                   acme_ca_file="web/conf/server.crt")
    node.write_conf()
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "version": "6.3.0"})
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    assert node.running(), vantor.output() + node.log()
    assert db.run("SELECT COUNT(*) FROM waf_certs") == ((0,),)

    try:
        status, body, _ = tls_request(node.https_port, "acme.example.com", cafile=pebble.root_file,
                                      timeout=90)
    except Exception as ex:  # noqa: BLE001 - shown with the logs
        pytest.fail(f"{ex!r}\nengine:\n{node.log()}\nvantor:\n{vantor.output()[-3000:]}")
    assert (status, body) == (200, b"secure")
    assert (vantor.root / "web" / "certificates" / "acme.example.com.crt").exists()
    # The engine keeps the certificate: with vantor gone (killed alone, so
    # it takes no engine with it) the next handshakes still complete.
    vantor.proc.kill()
    vantor.proc.wait(10)
    for _ in range(2):
        assert tls_request(node.https_port, "acme.example.com", cafile=pebble.root_file,
                           timeout=10)[:2] == (200, b"secure"), node.log()


def test_http01_files_are_served_for_any_host(engines, db, upstreams, webroot):
    up = upstreams("site")
    add_site(db, "site.test", {up: 1})
    token = "tok-123_ABCdef"
    (webroot / ".well-known" / "acme-challenge" / token).write_text(token + ".key-authorisation")
    (webroot / "secret.txt").write_text("not for the world")
    e = engines("http01", acme_webroot=str(webroot))
    e.start()
    for host in ("site.test", "unknown.test", "127.0.0.1", f"SITE.test:{e.http_port}"):
        r = e.get(host, f"/.well-known/acme-challenge/{token}")
        assert (r.status_code, r.text) == (200, token + ".key-authorisation"), host
    assert up.hits() == 0
    # Only the challenge files: nothing else of the folder, no way out of it.
    for path in ("/.well-known/acme-challenge/missing", "/.well-known/acme-challenge/../../secret.txt",
                 "/.well-known/acme-challenge/..%2f..%2fsecret.txt", "/secret.txt"):
        status, _, body, _ = raw_exchange(
            e.http_port, f"GET {path} HTTP/1.1\r\nHost: unknown.test\r\n\r\n".encode(), timeout=5)
        assert status == 404 and b"not for the world" not in body, (path, status, body[:100])
