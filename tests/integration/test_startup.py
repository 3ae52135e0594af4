"""Start-up of the real vantor: command line, configuration file, schema
upgrade, engine supervision and signals."""
import json
import os
import re
import signal
import stat
import subprocess
import time

import pytest

from conftest import write_config, free_port, wait_port

KEY_ORDER = ["id", "addr", "dsn", "jwtKey", "expireTime", "wafNodes", "mlServer", "apiKey",
             "logDb", "version"]


def run_and_stop(v):
    """Starts the server, waits until it has started the engine, stops it."""
    v.start()
    v.signal(signal.SIGTERM)
    assert v.wait() == 0, v.output()


def test_command_line(make_root):
    root = make_root()
    exe = str(root / "vantor")
    p = subprocess.run([exe, "-h"], capture_output=True, text=True)
    assert p.returncode == 0
    assert "service control" in p.stderr and "generate certificate" in p.stderr
    for bad in (["-x"], ["-s"], ["extra"]):
        p = subprocess.run([exe, *bad], capture_output=True, text=True)
        assert p.returncode == 2, bad
        assert "Usage of vantor" in p.stderr


@pytest.mark.parametrize("args", [[], ["-s", "status"], ["-s=stop"]])
def test_missing_certificate_stops_every_action(make_root, args):
    root = make_root()
    p = subprocess.run([str(root / "vantor"), *args], capture_output=True, text=True)
    assert p.returncode == 1
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d please use -c to generate certificate$",
                     p.stderr, re.M), p.stderr
    assert not (root / "web" / "conf" / "config.json").exists()


def test_first_start_writes_config(vantor):
    vantor.config_path.unlink()
    run_and_stop(vantor)
    text = vantor.config_path.read_text()
    assert stat.S_IMODE(os.stat(vantor.config_path).st_mode) == 0o600
    conf = json.loads(text)
    assert list(conf) == KEY_ORDER
    assert conf["addr"] == ":4443" and conf["expireTime"] == 43200
    assert conf["wafNodes"] == ["127.0.0.1:4447"] and conf["logDb"] is True
    assert conf["version"] == "6.3.0" and conf["id"] == "1"
    assert conf["mlServer"] == "http://127.0.0.1:4445"
    for key in ("jwtKey", "apiKey"):
        assert re.fullmatch(r"[0-9A-Za-z]{32}", conf[key]), conf[key]
    m = re.fullmatch(r"root:(.{32})@tcp\(127\.0\.0\.1:3306\)/zelta\?charset=utf8mb4&parseTime=true&loc=Local",
                     conf["dsn"])
    assert m, conf["dsn"]
    # The stored form: one-space indentation, '&' escaped, no final newline.
    assert text.startswith('{\n "id": "1",\n "addr": ":4443",\n')
    assert '\\u0026parseTime=true\\u0026loc=Local"' in text and "&" not in text
    assert ' "wafNodes": [\n  "127.0.0.1:4447"\n ],\n' in text
    assert text.endswith("}")


def test_old_version_rewritten_current_left_alone(vantor):
    dsn = vantor.db.dsn()
    write_config(vantor.config_path, {"ADDR": f"127.0.0.1:{vantor.https_port}", "dsn": dsn,
                                      "version": "6.2.0", "expireTime": 60, "unknown": 1,
                                      "wafNodes": None, "jwtKey": None})
    os.chmod(vantor.config_path, 0o644)
    run_and_stop(vantor)
    conf = json.loads(vantor.config_path.read_text())
    assert list(conf) == KEY_ORDER
    assert conf["version"] == "6.3.0" and conf["expireTime"] == 60
    assert conf["addr"] == f"127.0.0.1:{vantor.https_port}" and conf["dsn"] == dsn
    assert conf["wafNodes"] is None and len(conf["jwtKey"]) == 32
    # It holds the database password and the token key: an older file readable
    # by everyone is replaced by one of mode 0600, with no temporary file left.
    assert stat.S_IMODE(os.stat(vantor.config_path).st_mode) == 0o600
    assert sorted(p.name for p in vantor.config_path.parent.iterdir()) == \
        ["config.json", "server.crt", "server.key"]

    current = '{"version": "6.3.0", "dsn": "%s", "addr": "127.0.0.1:%d"}' % (dsn, vantor.https_port)
    vantor.config_path.write_text(current)
    run_and_stop(vantor)
    assert vantor.config_path.read_text() == current


def test_environment_overrides(vantor):
    before = json.loads(vantor.config_path.read_text())
    vantor.env["ZELTA_API_KEY"] = "key-from-env"
    vantor.env["ZELTA_MYSQL_PASSWORD"] = "p@ss:w/rd"
    run_and_stop(vantor)
    conf = json.loads(vantor.config_path.read_text())
    assert conf["apiKey"] == "key-from-env"
    assert conf["dsn"] != before["dsn"]
    assert re.fullmatch(r"root:p@ss:w/rd@tcp\([^)]+:3306\)/zelta\?charset=utf8mb4&parseTime=true&loc=Local",
                        conf["dsn"]), conf["dsn"]


def test_wrong_type_stops_startup_file_unchanged(vantor):
    text = '{"version": "6.2.0", "expireTime": "43200"}'
    vantor.config_path.write_text(text)
    status, out = vantor.run()
    assert status == 1
    assert re.search(r"error: .*expireTime.*", out), out
    assert vantor.config_path.read_text() == text


OLD_TABLES = ["waf_cdn", "waf_certs", "waf_logs", "waf_ml", "waf_rules", "waf_sites"]


def columns(db, table):
    return [r[0] for r in db.run(f"SHOW COLUMNS FROM {table}")]


def test_upgrade_batch_adds_owner_to_old_schema(vantor):
    db = vantor.db
    for t in OLD_TABLES:
        db.run(f"ALTER TABLE {t} DROP COLUMN uid")
    db.run("INSERT INTO waf_rules (name, description, content) VALUES ('r1', 'd', 'return false')")
    db.run("INSERT INTO waf_cdn (host, uri) VALUES ('a.example', '/x')")
    run_and_stop(vantor)
    for t in OLD_TABLES:
        cols = columns(db, t)
        assert cols[:2] == ["id", "uid"], (t, cols)
    assert db.run("SELECT DISTINCT uid FROM waf_rules") == ((1,),)  # the shipped rules too
    assert db.run("SELECT uid FROM waf_cdn") == ((1,),)

    # A current schema: the first statement fails and nothing changes.
    before = {t: db.run(f"SHOW CREATE TABLE {t}") for t in OLD_TABLES}
    run_and_stop(vantor)
    assert {t: db.run(f"SHOW CREATE TABLE {t}") for t in OLD_TABLES} == before


def fake_tessel(root):
    (root / "captcha").mkdir(exist_ok=True)
    t = root / "captcha" / "tessel"
    t.write_text("#!/bin/sh\nwhile :; do sleep 1; done\n")
    t.chmod(0o755)


def pids(name):
    p = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True)
    return [int(x) for x in p.stdout.split()]


def test_signals_reload_and_shutdown(vantor):
    fake_tessel(vantor.root)
    vantor.start()
    end = time.time() + 5
    while not pids("tessel") and time.time() < end:
        time.sleep(0.05)
    assert pids("tessel"), "captcha server was not started"

    vantor.signal(signal.SIGHUP)
    assert vantor.wait_output('Received signal "hangup"')
    end = time.time() + 5
    while time.time() < end and "reload" not in (vantor.engine_calls.read_text() if vantor.engine_calls.exists() else ""):
        time.sleep(0.05)
    calls = [json.loads(l) for l in vantor.engine_calls.read_text().splitlines()]
    assert {"method": "SIGNAL", "action": "reload", "body": ""} in calls
    time.sleep(0.3)
    assert vantor.proc.poll() is None, "a hang-up must not stop the server"
    assert wait_port(vantor.engine_port, 1), "the engine keeps running after a reload"

    vantor.signal(signal.SIGTERM)
    assert vantor.wait() == 0
    out = vantor.output()
    assert 'Received signal "terminated"' in out
    assert re.search(r"\d\d:\d\d:\d\d Stopped$", out, re.M), out
    time.sleep(0.2)
    assert not [p for p in pids("tessel") if not is_zombie(p)]
    assert not [p for p in pids("zelta") if not is_zombie(p)]


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def test_interrupt_ends_with_status_zero(vantor):
    vantor.start()
    vantor.signal(signal.SIGINT)
    assert vantor.wait() == 0
    assert 'Received signal "interrupt"' in vantor.output()


def test_missing_engine_launcher_does_not_stop_startup(vantor):
    (vantor.root / "sbin" / "zelta").unlink()
    vantor.start(wait_engine=False)
    time.sleep(1.0)
    assert vantor.proc.poll() is None, vantor.output()
    vantor.signal(signal.SIGTERM)
    assert vantor.wait() == 0
