"""The updater against a throw-away installation root and MariaDB: the
migration steps each installed version needs, the configuration conversion,
the final moves and the service restart, and the runs that stop early."""
import json
import os
import re
import shutil
import stat
import subprocess
import urllib.request

import pytest

from conftest import free_port, kill_named, program
from updater_fixtures import (ENGINE_CONF, FINAL, NEW_CIPHERS, PACKAGE_FILES, build_setting,
                              make_installation, rule_script)

STEP_530_RULES = [23, 26, 57, 15, 69]
STEP_630_RULES = [45, 47, 49, 51, 53, 55, 56]
# Shipped with new installations only: no migration step writes them.
SCHEMA_ONLY_RULES = [71, 72, 73, 74]
TURNSTILE = "Turnstile人机验证"
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*)$")


def mode(p):
    return stat.S_IMODE(os.stat(p).st_mode)


def log_messages(inst):
    lines = inst.log().splitlines()
    for line in lines:
        assert LOG_LINE.match(line), line
    return [LOG_LINE.match(line).group(1) for line in lines]


def rules(db):
    return {rid: content for rid, content in db.run("SELECT id, content FROM waf_rules")}


def turnstiles(db):
    return db.run("SELECT id, uid, level, type, description, content, update_time FROM waf_rules "
                  "WHERE name=%s", (TURNSTILE,))


def json_config(inst, **values):
    base = {"id": "1", "dsn": inst.dsn}
    base.update(values)
    inst.write("web/conf/config.json", json.dumps(base), 0o600)


@pytest.fixture
def inst(tmp_path, db):
    i = make_installation(tmp_path)
    i.db = db
    i.dsn = db.dsn()
    # Every rule starts with an old script, so a rewrite shows.
    db.run("UPDATE waf_rules SET content='old'")
    return i


def expected_engine_conf():
    dns = build_setting("ZELTA_UPDATER_DNS_RESOLVER")
    return (ENGINE_CONF
            .replace("    lua_shared_dict ipCache  \t16m;",
                     f"    resolver {dns} valid=30s ipv6=off;\n    lua_shared_dict ipCache    16m;")
            .replace("    lua_ssl_verify_depth   5;",
                     "    lua_ssl_trusted_certificate /etc/ssl/certs/ca-bundle.crt;\n"
                     "    lua_ssl_verify_depth 5;")
            .replace("ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3", "ssl_protocols TLSv1.2 TLSv1.3")
            .replace(ENGINE_CONF.split("ssl_ciphers ")[1].split(";")[0], NEW_CIPHERS)
            .replace("proxy_cache_valid 200 0;",
                     "proxy_cache_valid 200 0;\n            proxy_next_upstream error timeout "
                     "http_500 http_502 http_503 http_504;"))


def assert_final_moves(inst, out):
    for rel, target in [("data/web/static/index.html", "web/static/index.html"),
                        ("data/zelta", "sbin/zelta"), ("data/vantor", "vantor")]:
        assert inst.path(target).read_text() == PACKAGE_FILES[rel]
    assert not inst.path("web/static/old.html").exists()  # the console tree is replaced whole
    assert mode(inst.path("sbin/zelta")) == 0o700
    assert mode(inst.path("vantor")) == 0o700
    assert not inst.path("update").exists()
    assert not inst.path("update.tgz").exists()
    assert out == FINAL + "\n"
    assert log_messages(inst)[-1] == FINAL
    assert mode(inst.path("update.log")) == 0o600
    calls = inst.recorded()
    assert calls[0].endswith("zelta/vantor -s stop")
    assert calls[-1].endswith("bin/systemctl start zelta")


def test_from_520_with_yaml_runs_every_step_once(inst):
    db = inst.db
    db.run("ALTER TABLE waf_users DROP COLUMN pwd_expired_duration, DROP COLUMN pwd_expired_at")
    db.run("INSERT INTO waf_users (usr, pwd, role) VALUES ('admin', 'h1', '0'), ('ops', 'h2', '1')")
    # A new installation's Turnstile row would make the insert a no-op; an old one has none.
    db.run("DELETE FROM waf_rules WHERE name=%s", (TURNSTILE,))
    inst.write("web/conf/conf.yaml",
               f"id: \"9\"\naddr: \":4443\"\ndsn: \"{inst.dsn}\"\njwtKey: \"k<&>\"\n"
               "expireTime: 3600\nwafNodes:\n  - 127.0.0.1:4447\n  - 10.0.0.2:4447\n"
               "mlServer: http://127.0.0.1:4445\napiKey: old-key\nlogDb: false\n", 0o644)
    # The YAML file wins over a JSON one beside it.
    json_config(inst, dsn="root:x@tcp(127.0.0.1:1)/none", version="6.3.0")
    inst.make_package()

    out = inst.run()

    # The configuration: converted, private, YAML and the old IP database gone.
    conf_path = inst.path("web/conf/config.json")
    assert mode(conf_path) == 0o600
    expected = {"id": "1", "addr": ":4443", "dsn": inst.dsn, "jwtKey": "k<&>", "expireTime": 3600,
                "wafNodes": ["127.0.0.1:4447", "10.0.0.2:4447"], "mlServer": "http://127.0.0.1:4445",
                "apiKey": build_setting("ZELTA_UPDATER_API_KEY"), "logDb": True, "version": ""}
    text = json.dumps(expected, indent=1, ensure_ascii=False)
    for c, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
        text = text.replace(c, esc)
    assert conf_path.read_text() == text
    assert not inst.path("web/conf/conf.yaml").exists()
    assert not inst.path("conf/ip.xdb").exists()

    # 5.3.0: columns and the one password reset, rules, swrr module, engine configuration.
    cols = {r[0] for r in db.run("SHOW COLUMNS FROM waf_users")}
    assert {"pwd_expired_duration", "pwd_expired_at"} <= cols
    default_hash = build_setting("ZELTA_UPDATER_PASSWORD_HASH")
    assert [r[0] for r in db.run("SELECT pwd FROM waf_users")] == [default_hash] * 2
    got = rules(db)
    for rid in STEP_530_RULES + STEP_630_RULES:
        assert got[rid] == rule_script(str(rid)), rid
    assert inst.path("luajit/share/lua/5.1/resty/swrr.lua").read_text() == "-- swrr\n"
    assert inst.path("conf/zelta.conf").read_text() == expected_engine_conf()
    # 6.1.0: location modules.
    for rel, target in [("data/lib/mmdb.lua", "luajit/share/lua/5.1/mmdb.lua"),
                        ("data/lib/libmaxminddb.so", "luajit/lib/lua/5.1/libmaxminddb.so"),
                        ("data/geoip.mmdb", "conf/geoip.mmdb"),
                        ("data/lib/libinjection.so", "luajit/lib/lua/5.1/libinjection.so")]:
        assert inst.path(target).read_text() == PACKAGE_FILES[rel]
    # 6.2.0: Turnstile rule and the captcha server.
    rows = turnstiles(db)
    assert len(rows) == 1
    _, uid, level, typ, desc, content, update_time = rows[0]
    assert (uid, level, typ) == (1, "0", "0")
    assert desc.startswith("使用Cloudflare Turnstile来进行自动人机验证")
    assert content == rule_script("turnstile")
    assert str(update_time) == "2024-11-26 11:38:45"
    assert inst.path("captcha/tessel").read_text() == PACKAGE_FILES["data/tessel"]
    assert mode(inst.path("captcha/tessel")) == 0o700
    assert_final_moves(inst, out)
    assert "执行sql错误" not in inst.log()

    # A second run before vantor has written the new version repeats the steps:
    # passwords stay, the engine configuration and the Turnstile rule are not doubled.
    db.run("UPDATE waf_users SET pwd='changed'")
    engine_conf = inst.path("conf/zelta.conf").read_text()
    inst.make_package()
    out = inst.run()
    assert out == FINAL + "\n"
    assert [r[0] for r in db.run("SELECT pwd FROM waf_users")] == ["changed"] * 2
    assert inst.path("conf/zelta.conf").read_text() == engine_conf
    assert len(turnstiles(db)) == 1
    assert inst.path("luajit/share/lua/5.1/resty/swrr.lua").read_text() == "-- swrr\n"


def test_from_625_runs_only_the_last_step(inst):
    json_config(inst, version="6.2.5")
    inst.make_package()
    out = inst.run()
    got = rules(inst.db)
    for rid in STEP_630_RULES:
        assert got[rid] == rule_script(str(rid)), rid
    for rid in STEP_530_RULES + SCHEMA_ONLY_RULES:
        assert got[rid] == "old", rid
    assert inst.path("conf/zelta.conf").read_text() == ENGINE_CONF
    assert not inst.path("luajit/lib/lua/5.1/libinjection.so").exists()
    assert inst.path("captcha/tessel").read_text() == "#!/bin/sh\n# old tessel\n"
    assert inst.path("conf/ip.xdb").exists()
    assert_final_moves(inst, out)


@pytest.mark.parametrize("version", ["6.3.0", "v7", "6.0.0-beta"])
def test_current_or_prerelease_runs_no_step(inst, version):
    json_config(inst, version=version)
    inst.make_package()
    out = inst.run()
    assert set(rules(inst.db).values()) == {"old"}
    assert inst.path("conf/zelta.conf").read_text() == ENGINE_CONF
    assert not inst.path("luajit/share/lua/5.1/resty/swrr.lua").exists()
    assert_final_moves(inst, out)


def test_runs_that_stop_early(inst):
    # No log file: said on standard output, nothing else happens.
    inst.make_package()
    json_config(inst, version="6.3.0")
    inst.path("update.log").mkdir()
    out = inst.run()
    assert out.startswith("打开日志文件失败: open ") and out.endswith("update.log: Is a directory\n")
    assert inst.recorded() == []
    inst.path("update.log").rmdir()
    inst.path("web/conf/config.json").unlink()

    # Neither configuration: nothing is stopped.
    out = inst.run()
    assert out == "没有检测到曜岚安装目录\n"
    assert log_messages(inst) == ["没有检测到曜岚安装目录"]
    assert inst.recorded() == []

    # An unreadable version: the service stays stopped, the package stays.
    json_config(inst, version="six")
    assert inst.run() == ""
    assert log_messages(inst)[-1] == "版本解析错误：Invalid Semantic Version"
    assert [c.rsplit("/", 1)[1] for c in inst.recorded()] == ["vantor -s stop"]
    assert inst.path("update/updater").exists() and inst.path("update.tgz").exists()

    # A package without the new vantor: the engine is in place, vantor is not,
    # the service is not started.
    json_config(inst, version="6.3.0")
    inst.make_package(skip={"data/vantor"})
    assert inst.run() == ""
    last = log_messages(inst)[-1]
    assert last.startswith("移动文件vantor错误: stat ") and last.endswith("No such file or directory")
    assert inst.path("sbin/zelta").read_text() == PACKAGE_FILES["data/zelta"]
    assert not any(c.endswith("systemctl start zelta") for c in inst.recorded())
    assert inst.path("update").exists()

    # A broken YAML file stops before anything is converted.
    inst.write("web/conf/conf.yaml", "expireTime: [1\n")
    assert inst.run() == ""
    assert log_messages(inst)[-1] == "配置文件conf.yaml读取错误"
    assert inst.path("web/conf/conf.yaml").exists()


def test_new_installation_has_the_shipped_rules_and_the_engine_accepts_them(db, tmp_path):
    rows = {rid: (uid, name, content) for rid, uid, name, content in
            db.run("SELECT id, uid, name, content FROM waf_rules")}
    shipped = {rid: str(rid) for rid in STEP_530_RULES + STEP_630_RULES + SCHEMA_ONLY_RULES}
    turnstile = [rid for rid, (_, name, _) in rows.items() if name == TURNSTILE]
    assert len(turnstile) == 1
    shipped[turnstile[0]] = "turnstile"
    assert set(rows) == set(shipped)
    for rid, script in shipped.items():
        assert rows[rid][0] == 1
        assert rows[rid][2] == rule_script(script), rid

    engine = tmp_path / "zelta"
    shutil.copy2(program("tools/engine-stub/zelta"), engine)
    port = free_port()
    env = dict(os.environ, ZELTA_ENGINE_ADMIN=f"127.0.0.1:{port}")
    subprocess.run([str(engine)], env=env, check=True, timeout=15)
    try:
        def check(script):
            req = urllib.request.Request(f"http://127.0.0.1:{port}/zelta/admin/check",
                                         data=script.encode(), method="POST")
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())
        for rid, (_, _, content) in rows.items():
            assert check(content) == {"result": "success"}, rid
        assert "err" in check(rule_script("15").replace("end", "", 1))
    finally:
        kill_named("zelta")
