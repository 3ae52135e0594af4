"""The online update end to end: vantor asks a local HTTPS update server
(certificate from a CA made by the test) for the latest release, downloads a
package built by the test around the real updater, unpacks it over its
installation root and starts the updater, which finishes against that root."""
import http.server
import io
import json
import os
import pathlib
import ssl
import stat
import subprocess
import tarfile
import threading
import time

import jwt
import pytest
import requests

from conftest import program, wait_port, write_config

KEY = "update-test-key-0123456789abcdef"
FINAL = "恭喜你，成功升级到v6.3.0版"


@pytest.fixture(scope="module")
def update_ca(tmp_path_factory):
    """Our own CA and a certificate for 127.0.0.1 signed by it (openssl)."""
    d = tmp_path_factory.mktemp("update-ca")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *a: subprocess.run(a, check=True, capture_output=True, cwd=d)
    run("openssl", "req", "-x509", *ec, "-days", "2", "-subj", "/CN=Update Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("openssl", "req", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "srv.key", "-out", "srv.csr")
    (d / "ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "srv.crt")
    return d


class UpdateServer:
    """Serves /wafversion and /update.tgz; None answers 404. Records paths."""

    def __init__(self, ca_dir: pathlib.Path):
        self.version = "6.3.0\n"
        self.package = None
        self.paths = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.paths.append(self.path)
                body = {"/wafversion": server.version, "/update.tgz": server.package}.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                data = body.encode() if isinstance(body, str) else body
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ca_dir / "srv.crt", ca_dir / "srv.key")
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def tgz(entries) -> bytes:
    """entries: (name, content or None for a directory, mode, type)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.GNU_FORMAT) as t:
        for name, content, mode, kind in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            info.mtime = 1700000000
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            elif kind == "symlink":
                info.type = tarfile.SYMTYPE
                info.linkname = content
                t.addfile(info)
            else:
                data = content if isinstance(content, bytes) else content.encode()
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


@pytest.fixture
def online(vantor, vantor_env, update_ca, tmp_path):
    server = UpdateServer(update_ca)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls.log"
    (bin_dir / "systemctl").write_text(f'#!/bin/sh\necho "systemctl $*" >> "{calls}"\n')
    (bin_dir / "systemctl").chmod(0o755)
    root = pathlib.Path(os.path.realpath(vantor.root))
    vantor_env.update({"ZELTA_TEST_UPDATE_SERVER": server.url,
                       "ZELTA_TEST_UPDATE_CA": str(update_ca / "ca.crt"),
                       "ZELTA_TEST_ROOT": str(root),
                       "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"})
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY, "version": "6.3.0"})
    vantor.start()
    base = f"https://127.0.0.1:{vantor.https_port}"
    assert wait_port(vantor.https_port), vantor.output()

    class Online:
        pass
    o = Online()
    o.server, o.root, o.calls, o.vantor = server, root, calls, vantor

    def get(path, role="0"):
        now = int(time.time())
        token = jwt.encode({"aud": role, "jti": "1", "sub": "admin", "iat": now, "exp": now + 600},
                           KEY, algorithm="HS256")
        r = requests.get(base + path, headers={"Authorization": token}, timeout=60,
                         verify=str(vantor.root / "web" / "conf" / "server.crt"))
        assert r.status_code == 200, (r.status_code, r.text)
        return r.json()
    o.get = get
    yield o
    server.close()


def test_version_check_and_refusals(online):
    s, root = online.server, online.root
    # The exact text of the server, for any role; the same release is not downloaded.
    assert online.get("/api/v1/sys/version", role="1") == "6.3.0\n"
    assert online.get("/api/v1/sys/update") == {"err": "已是最新版"}
    assert "/update.tgz" not in s.paths and not (root / "update.tgz").exists()
    assert online.get("/api/v1/sys/update", role="1") == {"err": "无权访问"}

    # Any other answer goes on, older or newer.
    s.version = "6.2.9"
    assert online.get("/api/v1/sys/update") == {"err": "no update found"}
    assert s.paths[-1] == "/update.tgz"

    # The container edition refuses before asking the server.
    (root / "waf.sql").write_text("")
    s.paths.clear()
    assert online.get("/api/v1/sys/update") == {"err": "Docker版请使用zelta.sh管理脚本更新"}
    assert s.paths == []
    (root / "waf.sql").unlink()

    # Names that would leave the root are refused.
    for name in ["../x", "update/../../x"]:
        s.package = tgz([("update/ok", "ok", 0o644, "file"), (name, "bad", 0o644, "file")])
        assert online.get("/api/v1/sys/update") == {"err": f"entry contains '..': {name}"}
        assert not (root.parent / "x").exists()

    s.package = tgz([("update", None, 0o755, "dir"), ("update/d", None, 0o700, "dir")])
    assert online.get("/api/v1/sys/update") == {"err": f"empty archive: {root}/update.tgz"}

    # Absolute names land below the root, links become plain files, modes lose
    # the umask. No updater in this package, so starting it fails.
    s.package = tgz([("/etc/zelta-update-test", "abs", 0o644, "file"),
                     ("update/link", "/etc/passwd", 0o777, "symlink"),
                     ("update/run.sh", "#!/bin/sh\n", 0o777, "file")])
    ans = online.get("/api/v1/sys/update")
    assert ans["err"].startswith(f"fork/exec {root}/update/updater"), ans
    assert (root / "etc" / "zelta-update-test").read_text() == "abs"
    assert not pathlib.Path("/etc/zelta-update-test").exists()
    link = root / "update" / "link"
    assert not link.is_symlink() and link.read_bytes() == b""
    assert stat.S_IMODE((root / "update" / "run.sh").stat().st_mode) == 0o755

    # The server gone: the version check says why, the update says timeout.
    s.close()
    ans = online.get("/api/v1/sys/version")
    assert "wafversion" in ans["err"], ans
    assert online.get("/api/v1/sys/update") == {"err": "服务器连接超时"}


def test_update_end_to_end(online):
    s, root = online.server, online.root
    s.version = "6.2.9"
    updater = program("src/updater/updater").read_bytes()
    s.package = tgz([("update", None, 0o755, "dir"),
                     ("update/updater", updater, 0o755, "file"),
                     ("update/data/web/static/index.html", "<p>new console</p>", 0o644, "file"),
                     ("update/data/zelta", "#!/bin/sh\n# new engine\n", 0o755, "file"),
                     ("update/data/vantor", "#!/bin/sh\n# new vantor\n", 0o755, "file")])
    assert online.get("/api/v1/sys/update") == {"result": "success"}
    end = time.time() + 60
    log = root / "update.log"
    while time.time() < end and not (log.exists() and FINAL in log.read_text()):
        time.sleep(0.2)
    assert log.exists() and FINAL in log.read_text(), log.read_text() if log.exists() else "no log"
    assert online.calls.read_text().splitlines() == ["systemctl start zelta"]
    assert (root / "vantor").read_text() == "#!/bin/sh\n# new vantor\n"
    assert (root / "web" / "static" / "index.html").read_text() == "<p>new console</p>"
    assert not (root / "update").exists() and not (root / "update.tgz").exists()
