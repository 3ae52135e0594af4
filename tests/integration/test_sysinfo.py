"""System information against the real vantor: every figure compared with
what the operating system's own tools report, read in the test."""
import json
import os
import subprocess
import threading
import time
from datetime import datetime

import jwt
import pytest
import requests

from conftest import REPO, wait_port, write_config

KEY = "sysinfo-test-key-0123456789abcdef"
GIB = 1024.0 ** 3
KEYS = ["mem_total", "mem_used_percent", "cpu_used_percent", "cpu_type", "disk_total",
        "disk_used_percent", "host_name", "boot_time", "os", "platform", "platform_version",
        "net_bytes_recv", "net_bytes_send", "net_packets_recv", "net_packets_sent", "version"]


def token(role):
    now = int(time.time())
    return jwt.encode({"aud": role, "exp": now + 3600, "jti": "1", "iat": now, "sub": "u"},
                      KEY, algorithm="HS256")


@pytest.fixture
def get(vantor, console_cert):
    vantor.env["TZ"] = "Asia/Shanghai"
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY, "version": "6.3.0"})
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    ca = str(console_cert / "server.crt")
    base = f"https://127.0.0.1:{vantor.https_port}"

    def call(path="/api/v1/sys/info", role="2"):
        r = requests.get(base + path, headers={"Authorization": token(role)}, verify=ca,
                         timeout=30)
        assert r.status_code == 200, r.text
        return r

    call.vantor = vantor
    return call


def net_counters():
    rb = rp = sb = sp = 0
    with open("/proc/net/dev") as f:
        for line in f.readlines()[2:]:
            v = [int(x) for x in line.split(":", 1)[1].split()]
            rb, rp, sb, sp = rb + v[0], rp + v[1], sb + v[8], sp + v[9]
    return rb, rp, sb, sp


def os_release():
    out = {}
    with open("/etc/os-release") as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                out[k] = v.strip('"')
    return out


def test_figures_match_the_operating_system(get):
    before = net_counters()
    r = get()
    after = net_counters()
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    info = json.loads(r.text)
    assert list(info) == KEYS  # in this order

    mem_total = int(subprocess.run(["free", "-b"], capture_output=True, text=True,
                                   check=True).stdout.splitlines()[1].split()[1])
    assert info["mem_total"] == pytest.approx(mem_total / GIB, rel=1e-9)
    assert 0 < info["mem_used_percent"] < 100
    assert 0 <= info["cpu_used_percent"] <= 100

    with open("/proc/cpuinfo") as f:
        model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    assert info["cpu_type"] == model

    df = subprocess.run(["df", "-B1", "--output=size,used,avail", str(get.vantor.root)],
                        capture_output=True, text=True, check=True).stdout.splitlines()[1]
    size, used, avail = (int(x) for x in df.split())
    assert info["disk_total"] == pytest.approx(size / GIB, rel=1e-6)
    # df rounds its percentage up; the files of other users move the figures a little.
    assert info["disk_used_percent"] == pytest.approx(used / (used + avail) * 100, abs=0.5)

    uname = os.uname()
    assert info["host_name"] == uname.nodename
    assert info["os"] == uname.sysname.lower()
    rel = os_release()
    assert (info["platform"], info["platform_version"]) == (rel["ID"], rel.get("VERSION_ID", ""))

    with open("/proc/stat") as f:
        btime = next(int(l.split()[1]) for l in f if l.startswith("btime"))
    os.environ["TZ"] = "Asia/Shanghai"
    time.tzset()
    assert info["boot_time"] == datetime.fromtimestamp(btime).strftime("%Y-%m-%d %H:%M:%S")

    assert before[1] <= info["net_packets_recv"] <= after[1]
    assert before[3] <= info["net_packets_sent"] <= after[3]
    assert before[0] / GIB <= info["net_bytes_recv"] <= after[0] / GIB
    assert before[2] / GIB <= info["net_bytes_send"] <= after[2] / GIB
    assert isinstance(info["net_packets_recv"], int)
    assert info["version"] == "6.3.0"


def test_each_request_samples_the_processor_and_others_go_on(get):
    # Every role may read it; each request waits for its own 250 ms sample.
    for role in ("0", "1", "2"):
        start = time.monotonic()
        assert "err" not in get(role=role).json()
        assert time.monotonic() - start >= 0.25

    # While samples are being taken, other routes answer.
    done = []
    threads = [threading.Thread(target=lambda: done.append(get().json())) for _ in range(3)]
    for t in threads:
        t.start()
    other = get("/api/v1/audits/", role="0").json()
    assert other is None or isinstance(other, list)
    for t in threads:
        t.join()
    assert len(done) == 3 and all(d["version"] == "6.3.0" for d in done)


@pytest.mark.parametrize("recorded, model", [("cpuinfo-arm64-neoverse-n1.txt", "ARM Neoverse-N1"),
                                             ("cpuinfo-arm64-raspberry-pi-4.txt", "ARM Cortex-A72")])
def test_host_without_model_name(vantor, console_cert, recorded, model):
    # A 64-bit ARM host's /proc/cpuinfo, recorded, laid over the real one in
    # a mount namespace of vantor's own: it names no "model name".
    fixture = REPO / "tests" / "unit" / "vantor" / "fixtures" / recorded
    assert "model name" not in fixture.read_text()
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY, "version": "6.3.0"})
    vantor.log_file = open(vantor.log_path, "ab")
    vantor.proc = subprocess.Popen(
        ["unshare", "-m", "--propagation", "private", "sh", "-c",
         'mount --bind "$0" /proc/cpuinfo && exec "$1"', str(fixture), str(vantor.root / "vantor")],
        env=vantor.env, stdout=vantor.log_file, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    assert wait_port(vantor.https_port), vantor.output()
    r = requests.get(f"https://127.0.0.1:{vantor.https_port}/api/v1/sys/info",
                     headers={"Authorization": token("2")}, verify=str(console_cert / "server.crt"),
                     timeout=30)
    info = r.json()
    assert "err" not in info, info
    assert info["cpu_type"] == model
    assert list(info) == KEYS
