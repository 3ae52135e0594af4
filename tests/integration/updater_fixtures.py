"""Throw-away installations for the updater: an installation root with the
engine's files of an old release, the unpacked package beside the real
updater, recording stand-ins for `vantor -s stop` and `systemctl`, and the
environment that points the updater's fixed root at it."""
import os
import pathlib
import shutil
import subprocess
import time

from conftest import REPO, build_dir, program

RULES_DIR = REPO / "src" / "updater" / "rules"

OLD_CIPHERS = ("ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
               "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
               "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:"
               "ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
               "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
               "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384:"
               "AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:DES-CBC3-SHA")
NEW_CIPHERS = ":".join(OLD_CIPHERS.split(":")[:9])

ENGINE_CONF = f"""http {{
    lua_shared_dict ipCache  \t16m;
    lua_ssl_verify_depth   5;
    server {{
        ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
        ssl_ciphers {OLD_CIPHERS};
        location / {{
            proxy_cache_valid 200 0;
        }}
    }}
}}
"""

PACKAGE_FILES = {
    "data/lib/swrr.lua": "-- swrr\n",
    "data/lib/mmdb.lua": "-- mmdb\n",
    "data/lib/libmaxminddb.so": "maxminddb\n",
    "data/lib/libinjection.so": "injection\n",
    "data/geoip.mmdb": "geoip\n",
    "data/tessel": "#!/bin/sh\n# new tessel\n",
    "data/web/static/index.html": "<p>new console</p>\n",
    "data/web/static/js/app.js": "// new\n",
    "data/zelta": "#!/bin/sh\n# new engine\n",
    "data/vantor": "#!/bin/sh\n# new vantor\n",
}

FINAL = "恭喜你，成功升级到v6.3.0版"


def build_setting(name: str) -> str:
    for line in (build_dir() / "CMakeCache.txt").read_text().splitlines():
        if line.startswith(name + ":"):
            return line.split("=", 1)[1]
    raise KeyError(name)


def rule_script(name: str) -> str:
    return (RULES_DIR / f"{name}.lua").read_text()


RECORDER = """#!/bin/sh
echo "$0 $*" >> "{log}"
"""


class Installation:
    def __init__(self, root: pathlib.Path, bin_dir: pathlib.Path):
        self.root = root
        self.bin_dir = bin_dir
        self.calls = root.parent / "calls.log"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZELTA_")}
        self.env.update({"ZELTA_TEST_ROOT": str(root), "TZ": "Asia/Shanghai",
                         "ASAN_OPTIONS": "detect_leaks=0",
                         "PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}"})

    def path(self, rel: str) -> pathlib.Path:
        return self.root / rel

    def write(self, rel: str, text: str, mode=0o644):
        p = self.root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
        p.chmod(mode)
        return p

    def make_package(self, skip=()):
        """The unpacked release: update/updater (the real one) and update/data/."""
        upd = self.root / "update"
        shutil.rmtree(upd, ignore_errors=True)
        upd.mkdir()
        shutil.copy2(program("src/updater/updater"), upd / "updater")
        for rel, text in PACKAGE_FILES.items():
            if rel not in skip:
                p = upd / rel
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_text(text)
        (self.root / "update.tgz").write_bytes(b"package")

    def recorded(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def log(self) -> str:
        p = self.root / "update.log"
        return p.read_text() if p.exists() else ""

    def run(self):
        p = subprocess.run([str(self.root / "update" / "updater")], env=self.env,
                           capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        assert p.returncode == 0, p.stderr.decode(errors="replace")
        return p.stdout.decode()


def make_installation(tmp_path: pathlib.Path) -> Installation:
    root = tmp_path / "zelta"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    inst = Installation(root, bin_dir)
    rec = RECORDER.format(log=inst.calls)
    for p in (bin_dir / "systemctl", root / "vantor"):
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(rec)
        p.chmod(0o755)
    inst.write("conf/zelta.conf", ENGINE_CONF)
    inst.write("conf/ip.xdb", "old ip database")
    inst.write("sbin/zelta", "#!/bin/sh\n# old engine\n", 0o755)
    inst.write("captcha/tessel", "#!/bin/sh\n# old tessel\n", 0o755)
    inst.write("web/static/old.html", "old")
    (root / "web" / "conf").mkdir(parents=True, exist_ok=True)
    (root / "luajit" / "share" / "lua" / "5.1" / "resty").mkdir(parents=True)
    (root / "luajit" / "lib" / "lua" / "5.1").mkdir(parents=True)
    return inst
