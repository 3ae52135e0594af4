"""GET /api/acme against the real vantor and a real ACME server (pebble).

pebble-challtestsrv answers pebble's DNS questions with 127.0.0.1 for every
name, and pebble's HTTP-01 port is served by the stand-in engine from the web
root, as the real engine serves /zelta/html/. Pebble keeps its default share
of refused nonces, so the client's badNonce retry is exercised on the way.
"""
import calendar
import datetime
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import threading
import time
import zoneinfo

import pytest
import requests
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

from conftest import free_port, wait_port, write_config

SHANGHAI = zoneinfo.ZoneInfo("Asia/Shanghai")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Pebble:
    """pebble and pebble-challtestsrv on free loopback ports."""

    def __init__(self, d: pathlib.Path):
        self.dir = d
        self.port = free_port()
        self.mgmt_port = free_port()
        self.http_port = free_port()
        self.dns_port = free_port()
        self.procs = []
        # pebble's own TLS: a CA of the test and a certificate for 127.0.0.1.
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-days", "2", "-subj", "/CN=pebble test CA",
                "-keyout", "ca.key", "-out", "ca.crt", cwd=d)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=localhost", "-keyout", "tls.key", "-out", "tls.csr", cwd=d)
        (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        openssl("x509", "-req", "-in", "tls.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "tls.crt", cwd=d)
        self.ca_file = d / "ca.crt"
        (d / "pebble.json").write_text(json.dumps({"pebble": {
            "listenAddress": f"127.0.0.1:{self.port}",
            "managementListenAddress": f"127.0.0.1:{self.mgmt_port}",
            "certificate": str(d / "tls.crt"), "privateKey": str(d / "tls.key"),
            "httpPort": self.http_port, "tlsPort": free_port(),
            "ocspResponderURL": "", "externalAccountBindingRequired": False}}))

    @property
    def directory(self):
        return f"https://127.0.0.1:{self.port}/dir"

    def start(self):
        log = open(self.dir / "pebble.log", "ab")
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1")
        env.pop("PEBBLE_WFE_NONCEREJECT", None)
        if not self.procs:
            self.procs.append(subprocess.Popen(
                ["pebble-challtestsrv", "-dns01", f"127.0.0.1:{self.dns_port}", "-http01", "",
                 "-https01", "", "-tlsalpn01", "", "-management", f"127.0.0.1:{free_port()}",
                 "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""],
                stdout=log, stderr=subprocess.STDOUT))
        self.pebble = subprocess.Popen(
            ["pebble", "-config", str(self.dir / "pebble.json"),
             "-dnsserver", f"127.0.0.1:{self.dns_port}"],
            env=env, stdout=log, stderr=subprocess.STDOUT)
        assert wait_port(self.port) and wait_port(self.mgmt_port), \
            (self.dir / "pebble.log").read_text()
        # A new issuing root at every start.
        r = requests.get(f"https://127.0.0.1:{self.mgmt_port}/roots/0",
                         verify=str(self.ca_file), timeout=10)
        r.raise_for_status()
        self.root_file = self.dir / "root.pem"
        self.root_file.write_text(r.text)

    def stop(self):
        self.pebble.terminate()
        self.pebble.wait(timeout=10)

    def close(self):
        if self.pebble.poll() is None:
            self.stop()
        for p in self.procs:
            p.terminate()
            p.wait(timeout=10)


@pytest.fixture(scope="module")
def pebble(tmp_path_factory):
    p = Pebble(tmp_path_factory.mktemp("pebble"))
    p.start()
    yield p
    p.close()


@pytest.fixture
def webroot(tmp_path):
    d = tmp_path / "html"
    d.mkdir()
    return d


@pytest.fixture
def vantor_env(vantor_env, pebble, webroot):
    env = dict(vantor_env)
    env["ZELTA_ENGINE_ACME_ADDR"] = f"127.0.0.1:{pebble.http_port}"
    env["ZELTA_ENGINE_ACME_DIR"] = str(webroot)
    env["ZELTA_ACME_DIRECTORY"] = pebble.directory
    env["ZELTA_ACME_WEBROOT"] = str(webroot)
    env["ZELTA_ACME_CA_FILE"] = str(pebble.ca_file)
    return env


@pytest.fixture
def acme(vantor, console_cert, pebble):
    """vantor listening on every interface; call(name) asks it for `name`."""
    write_config(vantor.config_path, {"addr": f":{vantor.https_port}", "dsn": vantor.db.dsn(),
                                      "version": "6.3.0"})
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    assert wait_port(pebble.http_port), "the stand-in engine does not serve HTTP-01"
    base = f"https://127.0.0.1:{vantor.https_port}/api/acme"
    ca = str(console_cert / "server.crt")

    def call(sni):
        r = requests.get(base, params={"sni": sni}, verify=ca, timeout=120)
        assert r.status_code == 200
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        return r.json()

    call.vantor = vantor
    call.web = vantor.root / "web"
    call.certs = vantor.root / "web" / "certificates"
    call.account = (vantor.root / "web" / "accounts" / f"127.0.0.1_{pebble.port}"
                    / "admin@example.com")
    return call


def one_month_later(now: datetime.datetime) -> datetime.datetime:
    """now + 1 calendar month on the Shanghai wall clock, day overflow carried."""
    local = now.astimezone(SHANGHAI)
    y, m = (local.year + 1, 1) if local.month == 12 else (local.year, local.month + 1)
    first = local.replace(year=y, month=m, day=1)
    return first + datetime.timedelta(days=local.day - 1)


def verify_chain(pebble, leaf_pem: str, issuer_pem: str, tmp: pathlib.Path):
    (tmp / "leaf.pem").write_text(leaf_pem)
    (tmp / "chain.pem").write_text(issuer_pem)
    r = subprocess.run(["openssl", "verify", "-CAfile", str(pebble.root_file),
                        "-untrusted", str(tmp / "chain.pem"), str(tmp / "leaf.pem")],
                       capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip().endswith(": OK"), r.stdout + r.stderr


def check_answer(pebble, ans, name, tmp):
    """The answer is a chain for `name` that pebble's root accepts, with its
    RSA key, and a ttl of validity minus one month. Returns the leaf."""
    assert list(ans) == ["cert", "key", "ttl"], ans
    end = "-----END CERTIFICATE-----\n"
    leaf = ans["cert"][:ans["cert"].index(end) + len(end)]
    assert ans["cert"][len(leaf)] == "\n"
    issuer = ans["cert"][len(leaf) + 1:]
    assert issuer.startswith("-----BEGIN CERTIFICATE-----")
    verify_chain(pebble, leaf, issuer, tmp)
    cert = x509.load_pem_x509_certificate(leaf.encode())
    sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert sans.get_values_for_type(x509.DNSName) == [name]
    assert ans["key"].startswith("-----BEGIN RSA PRIVATE KEY-----\n")
    key = serialization.load_pem_private_key(ans["key"].encode(), None)
    assert key.key_size == 2048
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()
    expected = (cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
                - one_month_later(datetime.datetime.now(datetime.timezone.utc))).total_seconds()
    assert abs(ans["ttl"] - expected) < 60, (ans["ttl"], expected)
    return leaf, issuer


def pem_blocks(text):
    return [l for l in text.splitlines() if l.startswith("-----BEGIN ")]


def test_first_issue_store_and_reuse(acme, pebble, webroot, tmp_path):
    ans = acme("a.example.com")
    assert "err" not in ans, ans
    leaf, issuer = check_answer(pebble, ans, "a.example.com", tmp_path)

    # The account: an EC key and account.json with the registration.
    key_file = acme.account / "keys" / "admin@example.com.key"
    assert pem_blocks(key_file.read_text()) == ["-----BEGIN EC PRIVATE KEY-----"]
    assert (acme.account / "keys").stat().st_mode & 0o777 == 0o700
    account_text = (acme.account / "account.json").read_text()
    assert account_text.startswith('{\n\t"email": "admin@example.com",\n\t"registration": {')
    account = json.loads(account_text)
    assert account["registration"]["body"]["status"] == "valid"
    assert account["registration"]["uri"].startswith(f"https://127.0.0.1:{pebble.port}/")
    assert (acme.account / "account.json").stat().st_mode & 0o777 == 0o600

    # The five files of the name.
    base = acme.certs / "a.example.com"
    for ext in (".crt", ".issuer.crt", ".key", ".pem", ".json"):
        p = pathlib.Path(str(base) + ext)
        assert p.stat().st_mode & 0o777 == 0o600, ext
    assert (acme.certs.stat().st_mode & 0o777) == 0o700
    crt = pathlib.Path(str(base) + ".crt").read_text()
    key = pathlib.Path(str(base) + ".key").read_text()
    assert crt == leaf
    assert pathlib.Path(str(base) + ".issuer.crt").read_text() == issuer
    assert key == ans["key"]
    assert pathlib.Path(str(base) + ".pem").read_text() == crt + key
    meta = json.loads(pathlib.Path(str(base) + ".json").read_text())
    assert meta["domain"] == "a.example.com" and meta["certUrl"] == meta["certStableUrl"] != ""
    # The challenge file was removed once answered.
    assert list((webroot / ".well-known" / "acme-challenge").iterdir()) == []

    # A second name under example.com uses the same account.
    ans_b = acme("b.example.com")
    assert "err" not in ans_b, ans_b
    check_answer(pebble, ans_b, "b.example.com", tmp_path)
    assert [p.name for p in acme.account.parent.iterdir()] == ["admin@example.com"]
    assert (acme.account / "account.json").read_text() == account_text
    assert pem_blocks(key_file.read_text()) == ["-----BEGIN EC PRIVATE KEY-----"]

    # With the ACME server gone, a stored certificate is still answered.
    pebble.stop()
    try:
        again = acme("a.example.com")
        assert again["cert"] == ans["cert"] and again["key"] == ans["key"]
        assert abs(again["ttl"] - ans["ttl"]) < 60
        # ... while a new name now fails with the client's error.
        fresh = acme("c.example.com")
        assert fresh["err"].startswith(f"get directory at '{pebble.directory}'"), fresh
    finally:
        pebble.start()


def make_cert(name, days):
    """A self-signed certificate for `name` ending in `days` days."""
    k = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    c = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
         .public_key(k.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=days)).sign(k, hashes.SHA256()))
    return c.public_bytes(serialization.Encoding.PEM).decode()


def test_near_end_or_incomplete_store_is_reissued(acme, pebble, tmp_path):
    first = acme("r.example.com")
    assert "err" not in first, first
    crt = pathlib.Path(str(acme.certs / "r.example.com") + ".crt")
    key = pathlib.Path(str(acme.certs / "r.example.com") + ".key")
    issuer = pathlib.Path(str(acme.certs / "r.example.com") + ".issuer.crt")

    # Twenty days left: a new certificate replaces the stored one.
    crt.write_text(make_cert("r.example.com", 20))
    second = acme("r.example.com")
    assert "err" not in second, second
    leaf, _ = check_answer(pebble, second, "r.example.com", tmp_path)
    assert second["key"] != first["key"]
    assert crt.read_text() == leaf and key.read_text() == second["key"]

    # Forty days left is more than a month: answered as stored.
    old = make_cert("r.example.com", 40)
    crt.write_text(old)
    kept = acme("r.example.com")
    assert kept["cert"].startswith(old) and kept["key"] == second["key"]
    assert 0 < kept["ttl"] < 11 * 86400

    # Answered again from memory, yet a file rewritten in place, at the same
    # size, is seen by the very next request.
    assert acme("r.example.com")["key"] == second["key"]
    key.write_text(second["key"].swapcase())
    assert acme("r.example.com")["key"] == second["key"].swapcase()
    key.write_text(second["key"])
    assert acme("r.example.com")["key"] == second["key"]

    # A lost issuer file makes the stored set unusable: issued again.
    issuer.unlink()
    third = acme("r.example.com")
    assert "err" not in third, third
    check_answer(pebble, third, "r.example.com", tmp_path)
    assert third["key"] != second["key"]
    assert issuer.exists()


def test_account_repair_and_foreign_key(acme, pebble, tmp_path):
    assert "err" not in acme("s.example.com")
    account_file = acme.account / "account.json"
    uri = json.loads(account_file.read_text())["registration"]["uri"]

    # A lost registration is found again by the account key and written back.
    account_file.write_text('{"email": "admin@example.com", "registration": null}')
    ans = acme("t.example.com")
    assert "err" not in ans, ans
    check_answer(pebble, ans, "t.example.com", tmp_path)
    repaired = json.loads(account_file.read_text())
    assert repaired["registration"]["uri"] == uri
    assert repaired["registration"]["body"]["status"] == "valid"
    assert account_file.read_text().startswith('{\n\t"email"')

    # A PKCS #8 account key is not ours to read.
    key_file = acme.account / "keys" / "admin@example.com.key"
    subprocess.run(["openssl", "pkey", "-in", str(key_file), "-out", str(key_file) + ".p8"],
                   check=True)
    os.replace(str(key_file) + ".p8", key_file)
    assert pem_blocks(key_file.read_text()) == ["-----BEGIN PRIVATE KEY-----"]
    assert acme("u.example.com") == {
        "err": f"Could not load RSA private key from file {key_file}: unknown private key type"}


def curl_acme(port, host, sni, interface=None, headers=()):
    cmd = ["curl", "-sk", "-g", "--max-time", "20"]
    if interface:
        cmd += ["--interface", interface]
    for h in headers:
        cmd += ["-H", h]
    cmd.append(f"https://{host}:{port}/api/acme?sni={sni}")
    r = subprocess.run(cmd, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_callers_and_names_refused(acme):
    port = acme.vantor.https_port
    refused = {"err": "your ip is not allowed"}
    assert curl_acme(port, "[::1]", "a.example.com") == refused
    # No token is asked for, and a forwarding header does not make a local caller.
    assert curl_acme(port, "127.0.0.1", "a.example.com", interface="127.0.0.2",
                     headers=("X-Forwarded-For: 127.0.0.1", "X-Real-IP: 127.0.0.1")) == refused
    cases = {
        "abc": "bad sni: abc",
        "A.example.com": "bad sni: A.example.com",
        "*.example.com": "bad sni: *.example.com",
        "a_b.example.com": "bad sni: a_b.example.com",
        "a" * 61 + ".com": "bad sni: " + "a" * 61 + ".com",
        "10.20.30.40": "acme doesn't support for ip: 10.20.30.40",
    }
    for sni, err in cases.items():
        assert acme(sni) == {"err": err}, sni
    assert not (acme.web / "accounts").exists()


def test_simultaneous_first_requests(acme, pebble, tmp_path):
    answers = [None, None]

    def ask(i):
        answers[i] = acme("same.example.com")

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, ans in enumerate(answers):
        assert ans is not None and "err" not in ans, ans
        d = tmp_path / str(i)
        d.mkdir()
        check_answer(pebble, ans, "same.example.com", d)
    # Whichever save came last, the stored pair belongs together.
    base = str(acme.certs / "same.example.com")
    stored_key = pathlib.Path(base + ".key").read_text()
    assert stored_key in (answers[0]["key"], answers[1]["key"])
    cert = x509.load_pem_x509_certificate(pathlib.Path(base + ".crt").read_bytes())
    key = serialization.load_pem_private_key(stored_key.encode(), None)
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()
    assert pem_blocks(pathlib.Path(str(acme.account / "keys" / "admin@example.com.key"))
                      .read_text()) == ["-----BEGIN EC PRIVATE KEY-----"]
