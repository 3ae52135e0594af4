"""`vantor -c`: the private CA and the console certificate, run for real in a
temporary root and checked with openssl and python3-cryptography."""
import base64
import datetime
import hashlib
import ipaddress
import os
import re
import stat
import subprocess
import zoneinfo

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID, SignatureAlgorithmOID

TZ = "Asia/Shanghai"
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
UTC = datetime.timezone.utc
CA_FILES = ("rootCA.crt", "rootCA.key")
ALL_FILES = ("rootCA.crt", "rootCA.key", "server.crt", "server.key")


def run_c(root, *hosts):
    """Runs `vantor -c h1 -c h2 ...`; returns (exit status, messages without the date prefix)."""
    args = [str(root / "vantor")]
    for h in hosts:
        args += ["-c", h]
    p = subprocess.run(args, capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, TZ=TZ), preexec_fn=lambda: os.umask(0o022))
    msgs = []
    for line in p.stderr.splitlines():
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        msgs.append(m.group(1))
    return p.returncode, msgs


def conf(root):
    return root / "web" / "conf"


def snapshot(root):
    """File name -> bytes of everything below web/conf."""
    return {p.name: p.read_bytes() for p in conf(root).iterdir() if p.is_file()}


def single_pem(path, kind):
    """The DER body of a file that must hold exactly one PEM block of type `kind`."""
    text = path.read_text()
    assert text.startswith(f"-----BEGIN {kind}-----\n"), text[:40]
    assert text.endswith(f"-----END {kind}-----\n")
    assert text.count("-----BEGIN ") == 1
    return text


def load_cert(path):
    single_pem(path, "CERTIFICATE")
    return x509.load_pem_x509_certificate(path.read_bytes())


def load_key(path):
    text = single_pem(path, "PRIVATE KEY")
    key = serialization.load_pem_private_key(text.encode(), password=None)
    # Unencrypted PKCS #8, nothing else under that label.
    body = "".join(text.splitlines()[1:-1])
    assert base64.b64decode(body) == key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())
    return key


def attrs(name):
    return [(a.oid, a.value) for a in name]


def utc(dt):
    return dt.replace(tzinfo=UTC)


def add_calendar(moment, years, months):
    """Whole years and months on the local date of `moment` in TZ, with day overflow rolled into
    the next month, as a UTC datetime."""
    local = moment.astimezone(zoneinfo.ZoneInfo(TZ))
    m0 = local.month - 1 + months
    first = local.replace(year=local.year + years + m0 // 12, month=m0 % 12 + 1, day=1)
    return (first + datetime.timedelta(days=local.day - 1)).astimezone(UTC)


def openssl_verify(root, *extra):
    p = subprocess.run(["openssl", "verify", "-x509_strict", "-purpose", "sslserver", *extra,
                        "-CAfile", str(conf(root) / "rootCA.crt"), str(conf(root) / "server.crt")],
                       capture_output=True, text=True)
    assert p.returncode == 0 and p.stdout.strip().endswith(": OK"), p.stdout + p.stderr


def check_ca(root, started, ended):
    ca = load_cert(conf(root) / "rootCA.crt")
    key = load_key(conf(root) / "rootCA.key")
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 3072
    assert key.private_numbers().public_numbers.e == 65537
    assert key.public_key().public_numbers() == ca.public_key().public_numbers()

    want = [(NameOID.ORGANIZATION_NAME, "MIROX"), (NameOID.ORGANIZATIONAL_UNIT_NAME, "IT Dept"),
            (NameOID.COMMON_NAME, "MIROX Root CA")]
    assert attrs(ca.subject) == want and attrs(ca.issuer) == want
    assert ca.version == x509.Version.v3
    assert 0 <= ca.serial_number < 2**128
    assert ca.signature_algorithm_oid == SignatureAlgorithmOID.RSA_WITH_SHA256

    assert started - datetime.timedelta(seconds=1) <= utc(ca.not_valid_before) <= ended
    assert utc(ca.not_valid_after) == add_calendar(utc(ca.not_valid_before), 10, 0)

    exts = {e.oid: e for e in ca.extensions}
    assert set(exts) == {ExtensionOID.KEY_USAGE, ExtensionOID.BASIC_CONSTRAINTS,
                         ExtensionOID.SUBJECT_KEY_IDENTIFIER}
    ku = exts[ExtensionOID.KEY_USAGE].value
    assert ku.key_cert_sign and not any(
        [ku.digital_signature, ku.content_commitment, ku.key_encipherment, ku.data_encipherment,
         ku.key_agreement, ku.crl_sign])
    bc = exts[ExtensionOID.BASIC_CONSTRAINTS]
    assert bc.value.ca is True and bc.value.path_length == 0 and bc.critical
    # SHA-1 over the subjectPublicKey bits, computed here from the parsed key.
    ski = exts[ExtensionOID.SUBJECT_KEY_IDENTIFIER].value.digest
    assert ski == x509.SubjectKeyIdentifier.from_public_key(ca.public_key()).digest
    spki = ca.public_key().public_bytes(serialization.Encoding.DER,
                                        serialization.PublicFormat.PKCS1)
    assert ski == hashlib.sha1(spki).digest()
    return ca


def check_console(root, ca, hosts, started, ended):
    cert = load_cert(conf(root) / "server.crt")
    key = load_key(conf(root) / "server.key")
    assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == 2048
    assert key.private_numbers().public_numbers.e == 65537
    assert key.public_key().public_numbers() == cert.public_key().public_numbers()

    assert attrs(cert.subject) == [(NameOID.ORGANIZATION_NAME, "MIROX"),
                                   (NameOID.ORGANIZATIONAL_UNIT_NAME, "MIROX Tech"),
                                   (NameOID.COMMON_NAME, hosts[0])]
    assert cert.issuer == ca.subject
    assert 0 <= cert.serial_number < 2**128 and cert.serial_number != ca.serial_number
    assert started - datetime.timedelta(seconds=1) <= utc(cert.not_valid_before) <= ended
    assert utc(cert.not_valid_after) == add_calendar(utc(cert.not_valid_before), 2, 3)

    exts = {e.oid: e for e in cert.extensions}
    assert set(exts) == {ExtensionOID.KEY_USAGE, ExtensionOID.EXTENDED_KEY_USAGE,
                         ExtensionOID.AUTHORITY_KEY_IDENTIFIER,
                         ExtensionOID.SUBJECT_ALTERNATIVE_NAME}
    ku = exts[ExtensionOID.KEY_USAGE].value
    assert ku.digital_signature and ku.key_encipherment
    assert not any([ku.content_commitment, ku.data_encipherment, ku.key_agreement,
                    ku.key_cert_sign, ku.crl_sign])
    assert list(exts[ExtensionOID.EXTENDED_KEY_USAGE].value) == [ExtendedKeyUsageOID.SERVER_AUTH]
    aki = exts[ExtensionOID.AUTHORITY_KEY_IDENTIFIER].value
    ca_ski = ca.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
    assert aki.key_identifier == ca_ski
    assert aki.authority_cert_issuer is None and aki.authority_cert_serial_number is None

    want = []
    for h in hosts:
        try:
            want.append(x509.IPAddress(ipaddress.ip_address(h)))
        except ValueError:
            want.append(x509.DNSName(h))
    assert list(exts[ExtensionOID.SUBJECT_ALTERNATIVE_NAME].value) == want
    return cert


def now():
    return datetime.datetime.now(UTC).replace(microsecond=0)


def test_first_run_makes_ca_and_console_pair(make_root):
    root = make_root(engine=False)
    hosts = ["192.0.2.10", "console.example.test", "::1"]
    started = now()
    rc, msgs = run_c(root, *hosts)
    ended = now() + datetime.timedelta(seconds=1)
    assert (rc, msgs) == (0, ["证书生成成功！"])

    modes = {n: stat.S_IMODE((conf(root) / n).stat().st_mode) for n in ALL_FILES}
    assert modes == {"rootCA.key": 0o400, "rootCA.crt": 0o644, "server.key": 0o600,
                     "server.crt": 0o644}
    # The four PEM files and nothing else: no configuration is written.
    assert sorted(p.name for p in conf(root).iterdir()) == sorted(ALL_FILES)

    ca = check_ca(root, started, ended)
    cert = check_console(root, ca, hosts, started, ended)
    assert cert.signature_algorithm_oid == SignatureAlgorithmOID.RSA_WITH_SHA256
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert san.get_values_for_type(x509.IPAddress) == [ipaddress.ip_address("192.0.2.10"),
                                                       ipaddress.ip_address("::1")]
    assert san.get_values_for_type(x509.DNSName) == ["console.example.test"]
    openssl_verify(root, "-verify_ip", "192.0.2.10")
    openssl_verify(root, "-verify_ip", "::1")
    openssl_verify(root, "-verify_hostname", "console.example.test")


def test_second_run_keeps_ca_and_replaces_console_pair(make_root):
    root = make_root(engine=False)
    # -c reads no configuration: a file that is not even JSON stays as it is and does no harm.
    (conf(root) / "config.json").write_text("not json {")
    assert run_c(root, "127.0.0.1")[0] == 0
    first = snapshot(root)
    ca_stat = {n: (conf(root) / n).stat() for n in CA_FILES}

    started = now()
    rc, msgs = run_c(root, "localhost", "127.0.0.1")
    ended = now() + datetime.timedelta(seconds=1)
    assert (rc, msgs) == (0, ["证书生成成功！"])
    second = snapshot(root)
    for n in CA_FILES:
        assert second[n] == first[n]
        assert (conf(root) / n).stat().st_mtime_ns == ca_stat[n].st_mtime_ns
    assert second["server.crt"] != first["server.crt"]
    assert second["server.key"] != first["server.key"]
    assert second["config.json"] == b"not json {"

    ca = x509.load_pem_x509_certificate(second["rootCA.crt"])
    check_console(root, ca, ["localhost", "127.0.0.1"], started, ended)
    openssl_verify(root, "-verify_hostname", "localhost")
    modes = {n: stat.S_IMODE((conf(root) / n).stat().st_mode) for n in ALL_FILES}
    assert modes["server.key"] == 0o600 and modes["rootCA.key"] == 0o400


def test_hosts_are_taken_as_typed(make_root):
    root = make_root(engine=False)
    hosts = ["*.example.test", "my host", "1.2.3.04", "::ffff:10.1.2.3"]
    assert run_c(root, *hosts) == (0, ["证书生成成功！"])
    cert = load_cert(conf(root) / "server.crt")
    assert cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "*.example.test"
    san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    # A mapped IPv4 address is written in the 4-byte form.
    assert list(san) == [x509.DNSName("*.example.test"), x509.DNSName("my host"),
                         x509.DNSName("1.2.3.04"),
                         x509.IPAddress(ipaddress.ip_address("10.1.2.3"))]
    openssl_verify(root, "-verify_hostname", "a.example.test")


@pytest.fixture(scope="module")
def foreign_ca():
    """A CA made with python3-cryptography: (certificate PEM, key, key PEM as PKCS #8)."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Test CA")])
    t = datetime.datetime.now(UTC)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(7)
            .not_valid_before(t - datetime.timedelta(days=1))
            .not_valid_after(t + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    return (cert.public_bytes(serialization.Encoding.PEM), key,
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


def pem(kind, der=b"\x30\x03\x02\x01\x00"):
    return (f"-----BEGIN {kind}-----\n{base64.b64encode(der).decode()}\n-----END {kind}-----\n"
            .encode())


def test_ca_files_that_cannot_be_used(make_root, foreign_ca):
    ca_pem, ca_key, key_pem = foreign_ca
    pkcs1 = ca_key.private_bytes(serialization.Encoding.PEM,
                                 serialization.PrivateFormat.TraditionalOpenSSL,
                                 serialization.NoEncryption())
    other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048).private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())
    cases = [
        # (rootCA.crt, rootCA.key or None, expected line; a trailing ": " means any reason)
        (ca_pem, None, "ERROR: can't create new certificates because the CA key is missing"),
        (key_pem, key_pem, "ERROR: failed to read the CA certificate: unexpected content"),
        (b"just text\n", key_pem, "ERROR: failed to read the CA certificate: unexpected content"),
        (b"", key_pem, "ERROR: failed to read the CA certificate: unexpected content"),
        (pem("CERTIFICATE"), key_pem, "ERROR: failed to parse the CA certificate: "),
        (ca_pem, pkcs1, "ERROR: failed to read the CA key: unexpected content"),
        (ca_pem, ca_pem, "ERROR: failed to read the CA key: unexpected content"),
        (ca_pem, pem("PRIVATE KEY"), "ERROR: failed to parse the CA key: "),
        # A key of another CA would sign a certificate that does not chain to rootCA.crt.
        (ca_pem, other_key, "ERROR: failed to generate certificate: "),
    ]
    for i, (crt, key, want) in enumerate(cases):
        root = make_root(f"r{i}", engine=False)
        (conf(root) / "rootCA.crt").write_bytes(crt)
        if key is not None:
            (conf(root) / "rootCA.key").write_bytes(key)
        before = snapshot(root)
        rc, msgs = run_c(root, "localhost")
        assert rc == 1, (i, msgs)
        assert len(msgs) == 1, (i, msgs)
        if want.endswith(": "):
            assert msgs[0].startswith(want) and len(msgs[0]) > len(want), (i, msgs)
        else:
            assert msgs[0] == want, (i, msgs)
        assert snapshot(root) == before, i  # nothing written, nothing replaced


def test_ecdsa_ca_key_in_pkcs8_is_accepted(make_root):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "EC CA")])
    t = datetime.datetime.now(UTC)
    ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
          .public_key(key.public_key()).serial_number(9)
          .not_valid_before(t - datetime.timedelta(days=1))
          .not_valid_after(t + datetime.timedelta(days=3650))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, False, False,
                                       False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                         critical=False)
          .sign(key, hashes.SHA256()))
    root = make_root(engine=False)
    (conf(root) / "rootCA.crt").write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    (conf(root) / "rootCA.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption()))
    assert run_c(root, "localhost") == (0, ["证书生成成功！"])
    cert = load_cert(conf(root) / "server.crt")
    assert cert.issuer == ca.subject
    assert cert.signature_algorithm_oid == SignatureAlgorithmOID.ECDSA_WITH_SHA256
    aki = cert.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value
    assert aki.key_identifier == x509.SubjectKeyIdentifier.from_public_key(key.public_key()).digest
    openssl_verify(root, "-verify_hostname", "localhost")


def test_write_failures_name_the_file(make_root):
    # web/conf is not created by -c.
    root = make_root("noconf", engine=False)
    (root / "web" / "conf").rmdir()
    rc, msgs = run_c(root, "localhost")
    assert rc == 1
    assert msgs == [f"ERROR: failed to save CA key: open {root}/web/conf/rootCA.key: "
                    "no such file or directory"]

    # The CA is written before the console pair; a console file that cannot be written stops the
    # run there, and the CA stays for the next run.
    root = make_root("blocked", engine=False)
    (conf(root) / "server.crt").mkdir()
    rc, msgs = run_c(root, "localhost")
    assert rc == 1
    assert msgs == [f"ERROR: failed to save certificate: open {root}/web/conf/server.crt: "
                    "is a directory"]
    assert sorted(p.name for p in conf(root).iterdir()) == ["rootCA.crt", "rootCA.key",
                                                            "server.crt"]
    (conf(root) / "server.crt").rmdir()
    ca_before = {n: snapshot(root)[n] for n in CA_FILES}
    assert run_c(root, "localhost") == (0, ["证书生成成功！"])
    assert {n: snapshot(root)[n] for n in CA_FILES} == ca_before
    openssl_verify(root, "-verify_hostname", "localhost")
