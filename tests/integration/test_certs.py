"""Certificate inspection and the certificate store against the real vantor
and MariaDB. Certificates and keys are made here with python3-cryptography,
which also reads the names and the expiry the answers are compared with."""
import datetime
import re
import ipaddress
import json
import time

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa
from cryptography.x509.oid import NameOID

from config_api import api  # noqa: F401 (fixture)

PEM = serialization.Encoding.PEM
NOENC = serialization.NoEncryption()
TRAD = serialization.PrivateFormat.TraditionalOpenSSL  # PKCS #1 for RSA, SEC 1 for EC
PKCS8 = serialization.PrivateFormat.PKCS8


def make_cert(key, subject, sans=None, issuer_key=None, issuer=None, days=90):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    b = (x509.CertificateBuilder()
         .subject_name(x509.Name(subject))
         .issuer_name(issuer or x509.Name(subject))
         .public_key(key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=days, hours=7, minutes=13)))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName(sans), critical=False)
    signer = issuer_key or key
    algo = None if isinstance(signer, ed25519.Ed25519PrivateKey) else hashes.SHA256()
    return b.sign(signer, algo)


def pem(cert):
    return cert.public_bytes(PEM).decode()


def key_pem(key, fmt=TRAD, enc=NOENC):
    return key.private_bytes(PEM, fmt, enc).decode()


def cn(value):
    return [x509.NameAttribute(NameOID.COMMON_NAME, value)]


def expected_names(cert):
    """The names as the four rules pick them, read by python3-cryptography."""
    try:
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    except x509.ExtensionNotFound:
        san = None
    if san is not None:
        dns = san.get_values_for_type(x509.DNSName)
        if dns:
            return dns
        ips = san.get_values_for_type(x509.IPAddress)
        if ips:
            return [str(ip) for ip in ips]
    attrs = list(cert.subject)
    if len(attrs) > 1:
        return [a.value for a in attrs if a.oid == NameOID.COMMON_NAME]
    return []


def local_end(cert):
    end = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    return end.astimezone().strftime("%Y-%m-%d %H:%M:%S")


@pytest.fixture(scope="module")
def material():
    """Certificates of every shape the inspection must read."""
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    p256 = ec.generate_private_key(ec.SECP256R1())
    p384 = ec.generate_private_key(ec.SECP384R1())
    edk = ed25519.Ed25519PrivateKey.generate()
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name(cn("Test CA"))
    leaf_key = ec.generate_private_key(ec.SECP256R1())
    leaf = make_cert(leaf_key, cn("leaf.example"),
                     [x509.DNSName("leaf.example"), x509.DNSName("*.leaf.example")],
                     issuer_key=ca_key, issuer=ca_name)
    ca = make_cert(ca_key, cn("Test CA"))
    two_dns = make_cert(rsa_key, cn("a.example.com"),
                        [x509.DNSName("b.example.com"), x509.DNSName("a.example.com")])
    return {
        "rsa": (two_dns, rsa_key, key_pem(rsa_key)),
        "ipv4": (make_cert(p256, cn("ip"), [x509.IPAddress(ipaddress.ip_address("10.1.2.3"))]),
                 p256, key_pem(p256)),
        "ipv6": (make_cert(p256, cn("ip6"), [x509.IPAddress(ipaddress.ip_address("2001:db8::7"))]),
                 p256, key_pem(p256, PKCS8)),
        "c_cn": (make_cert(p384, [x509.NameAttribute(NameOID.COUNTRY_NAME, "CN"),
                                  x509.NameAttribute(NameOID.COMMON_NAME, "主机.example")]),
                 p384, key_pem(p384)),
        "cn_only": (make_cert(edk, cn("alone.example")), edk, key_pem(edk, PKCS8)),
        "chain": (leaf, leaf_key, key_pem(leaf_key, PKCS8), pem(leaf) + pem(ca)),
        "rsa_pkcs8": (two_dns, rsa_key, key_pem(rsa_key, PKCS8)),
    }


def inspect_three_ways(api, cert_text, key_text):
    """The inspection through a URL-encoded form, a multipart form of text
    fields and uploaded files; the three answers must agree."""
    answers = [
        api.raw("POST", "/api/v1/certs/check", data={"cert": cert_text, "key": key_text}),
        api.raw("POST", "/api/v1/certs/check",
            files={"cert": (None, cert_text), "key": (None, key_text)}),
        api.raw("POST", "/api/v1/certs/check",
            files=[("mode", (None, "1")), ("cert", (None, "ignored")),
                   ("certFiles[]", ("old.crt", "not this one")),
                   ("certFiles[]", ("site.crt", cert_text)),
                   ("keyFiles[]", ("site.key", key_text))]),
    ]
    for r in answers:
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    bodies = [r.json() for r in answers]
    assert bodies[0] == bodies[1] == bodies[2], bodies
    return answers[0]


@pytest.mark.parametrize("name", ["rsa", "rsa_pkcs8", "ipv4", "ipv6", "c_cn", "cn_only", "chain"])
def test_inspection_reads_names_and_expiry(api, material, name):
    cert, _, key_text, *chain = material[name]
    cert_text = chain[0] if chain else pem(cert)
    r = inspect_three_ways(api, cert_text, key_text)
    body = r.json()
    assert list(body) == ["id", "uid", "sni", "cert", "key", "expire_time", "update_time"]
    assert body["id"] == 0 and body["uid"] == 0 and body["update_time"] == ""
    assert json.loads(body["sni"]) == expected_names(cert)
    assert " " not in body["sni"]
    assert body["expire_time"] == local_end(cert)
    assert body["cert"] == cert_text and body["key"] == key_text


def test_inspection_failures(api, material):
    cert, _, key_text = material["rsa"]
    other = material["ipv4"]
    encrypted = key_pem(material["rsa"][1], PKCS8,
                        serialization.BestAvailableEncryption(b"passphrase"))
    cases = [
        (pem(cert), key_pem(rsa.generate_private_key(public_exponent=65537, key_size=2048)),
         "tls: private key does not match public key"),
        (pem(cert), other[2], "tls: private key type does not match public key type"),
        ("no pem here at all", key_text, "ErrSSLCertificateResolution"),
        ("", "", "ErrSSLCertificateResolution"),
        (pem(cert), "", "tls: failed to find any PEM data in key input"),
        (pem(cert), pem(cert), "tls: found a certificate rather than a key in the PEM for the private key"),
        (pem(cert), encrypted, "tls: the private key is encrypted; upload it without a passphrase"),
    ]
    for cert_text, key, want in cases:
        body = api.raw("POST", "/api/v1/certs/check", data={"cert": cert_text, "key": key}).json()
        assert body == {"err": want}, (want, body)

    # A key block first, then the matching certificate: the pair checks out,
    # then the first block is read as the certificate and is not one.
    body = api.raw("POST", "/api/v1/certs/check",
               data={"cert": key_text + pem(cert), "key": key_text}).json()
    assert body["err"].startswith("x509:"), body

    # Files asked for, but the form is URL-encoded.
    body = api.raw("POST", "/api/v1/certs/check",
               data={"mode": "1", "cert": pem(cert), "key": key_text}).json()
    assert body == {"err": "request Content-Type isn't multipart/form-data"}

    # Files asked for, none sent: the text fields stay.
    body = api.raw("POST", "/api/v1/certs/check",
               files={"mode": (None, "1"), "cert": (None, pem(cert)), "key": (None, key_text)}).json()
    assert json.loads(body["sni"]) == ["b.example.com", "a.example.com"]

    assert api.raw("POST", "/api/v1/certs/check", role="2",
               data={"cert": pem(cert), "key": key_text}).json() == {"err": "无权访问"}


def test_store_round_trip(api, material):
    cert, _, key_text = material["rsa"]
    record = api.call("POST", "/api/v1/certs/check", data={"cert": pem(cert), "key": key_text})
    assert api.call("GET", "/api/v1/certs/") == []
    ans = api.call("POST", "/api/v1/certs/config", usr="alice", json=dict(record, id=7, uid=9))
    assert ans == {"LastInsertId": 1, "result": "success"}
    # The store looks at nothing inside: any sni text is kept as sent.
    other = dict(record, sni="not a list")
    assert api.call("POST", "/api/v1/certs/config", role="1", uid="2", json=other)["LastInsertId"] == 2
    rows = api.db.run("SELECT id, uid, sni, cert, `key` FROM waf_certs ORDER BY id")
    assert rows == ((1, 1, record["sni"], pem(cert), key_text), (2, 2, "not a list", pem(cert), key_text))

    listed = api.call("GET", "/api/v1/certs/")
    assert [c["id"] for c in listed] == [2, 1]
    assert listed[1]["expire_time"] == record["expire_time"]  # local time, as stored
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", listed[1]["update_time"])
    # Role "1" sees and changes only its own.
    assert [c["id"] for c in api.call("GET", "/api/v1/certs/", role="1", uid="2")] == [2]
    ans = api.call("PUT", "/api/v1/certs/config", role="1", uid="2", json=dict(record, id=1))
    assert ans == {"RowsAffected": 0, "result": "success"}
    ans = api.call("PUT", "/api/v1/certs/config", json=dict(record, id=2, sni='["x"]'))
    assert ans == {"RowsAffected": 1, "result": "success"}
    assert api.call("DELETE", "/api/v1/certs/1", role="1", uid="2") == {"RowsAffected": 0, "result": "success"}
    assert api.call("DELETE", "/api/v1/certs/1") == {"RowsAffected": 1, "result": "success"}
    assert api.engine_calls() == [("GET", "cpks", "")] * 6
    assert [a[1:3] for a in api.audits()] == [
        ("证书", "添加证书Id：1、SNI：" + record["sni"]), ("证书", "添加证书Id：2、SNI：not a list"),
        ("证书", "修改证书Id：1、SNI：" + record["sni"]), ("证书", '修改证书Id：2、SNI：["x"]'),
        ("证书", "删除证书Id：1"), ("证书", "删除证书Id：1")]
    assert api.call("POST", "/api/v1/certs/config", json=dict(record, expire_time="soon"))["err"]
    for method, path in [("GET", "/api/v1/certs/"), ("POST", "/api/v1/certs/config"),
                         ("PUT", "/api/v1/certs/config"), ("DELETE", "/api/v1/certs/2")]:
        assert api.call(method, path, role="2", json=record) == {"err": "无权访问"}
