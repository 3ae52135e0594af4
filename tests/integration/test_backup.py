"""Backup download and restore against the real vantor and MariaDB: the dump
text line for line, the dump loaded by the mariadb client, a mariadb-dump file
restored through the API, the round trip, failures part-way and downloads cut
by the client."""
import os
import re
import subprocess
import threading
import time

import jwt
import pytest
import requests

from conftest import wait_port, write_config

KEY = "backup-test-key-0123456789abcdef"
IGNORED = ("waf_logs", "waf_audits", "waf_stats")
CONFIG = ("waf_cdn", "waf_certs", "waf_rules", "waf_sites", "waf_users")


def token(role="0", usr="admin", uid="1"):
    now = int(time.time())
    return jwt.encode({"aud": role, "exp": now + 3600, "jti": uid, "iat": now, "sub": usr},
                      KEY, algorithm="HS256")


class Api:
    def __init__(self, vantor, ca):
        self.vantor = vantor
        self.db = vantor.db
        self.ca = ca
        self.base = f"https://127.0.0.1:{vantor.https_port}"
        self.s = requests.Session()

    def call(self, method, path, role="0", **kw):
        headers = kw.pop("headers", {})
        headers["Authorization"] = token(role)
        kw.setdefault("timeout", 60)
        r = self.s.request(method, self.base + path, headers=headers, verify=self.ca, **kw)
        assert r.status_code == 200, (r.status_code, r.text)
        return r

    def backup(self, role="0"):
        return self.call("GET", "/api/v1/sysconf/backup", role)

    def recover(self, *files, role="0"):
        return self.call("POST", "/api/v1/sysconf/recover", role,
                         files=[("backupFiles[]", (f"f{i}.sql", content))
                                for i, content in enumerate(files)]).json()

    def curl(self, path, *extra):
        return subprocess.run(["curl", "-sS", "--cacert", self.ca, "-H",
                               f"Authorization: {token()}", *extra, self.base + path],
                              capture_output=True, timeout=120)

    def audit_infos(self):
        return [r[0] for r in self.db.run("SELECT info FROM waf_audits ORDER BY id")]


@pytest.fixture
def api(vantor, console_cert):
    vantor.env["TZ"] = "Asia/Shanghai"
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY, "version": "6.3.0"})
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    return Api(vantor, str(console_cert / "server.crt"))


def mariadb_cli(db, *args, stdin=None, database=None):
    env = dict(os.environ, MYSQL_PWD=db.password)
    cmd = ["mariadb", "--no-defaults", "-h127.0.0.1", f"-P{db.port}", "-uroot",
           "--max-allowed-packet=512M", *args]
    if database:
        cmd.append(database)
    return subprocess.run(cmd, input=stdin, capture_output=True, env=env, timeout=300)


def checksums(db, database, tables):
    with db.connect(database=False) as c, c.cursor() as cur:
        names = ", ".join(f"`{database}`.`{t.replace('`', '``')}`" for t in tables)
        cur.execute("CHECKSUM TABLE " + names)
        return {r[0].split(".", 1)[1]: r[1] for r in cur.fetchall()}


# ---- the fixture: only tables of its own beside the three ignored ones --------

FIXTURE = r"""
CREATE TABLE t_values (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(64) NULL,
  price DOUBLE NULL,
  data BLOB NULL,
  born DATETIME NULL,
  seen TIMESTAMP NULL DEFAULT NULL,
  amount DECIMAL(10,2) NULL,
  big BIGINT UNSIGNED NULL,
  doubled INT AS (id * 2) VIRTUAL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
CREATE TABLE t_empty (id INT NOT NULL PRIMARY KEY) ENGINE=InnoDB;
CREATE VIEW v_names AS SELECT id, name FROM t_values
"""


def make_fixture(db):
    for t in ("waf_users", "waf_sites", "waf_rules", "waf_cdn", "waf_certs", "waf_ml"):
        db.run(f"DROP TABLE IF EXISTS {t}")
    db.script(FIXTURE)
    with db.connect() as c, c.cursor() as cur:
        cur.execute("SET time_zone='+00:00'")
        cur.execute("INSERT INTO t_values (id,name,price,data,born,seen,amount,big) VALUES "
                    "(1,%s,2,'', '2024-05-01 10:00:00','2024-05-01 02:00:00',12.5,7),"
                    "(2,NULL,NULL,NULL,NULL,NULL,NULL,NULL),"
                    "(3,%s,-1.25,%s,'2024-01-02 03:04:05.678',NULL,-3.10,0)",
                    ("O'Brien\\", "\0'\"\b\n\r\x1a\\\tend", b"\x00\xff'\\"))
        cur.execute("INSERT INTO waf_logs (ip,url,data) VALUES ('1.2.3.4','/x','attack')")


def expected_dump(db, completion):
    version = db.run("SELECT version()")[0][0]
    create = {t: db.run(f"SHOW CREATE TABLE `{t}`")[0][1] for t in ("t_empty", "t_values", "v_names")}
    head = ("INSERT INTO `t_values` (`id`, `name`, `price`, `data`, `born`, `seen`, `amount`, "
            "`big`) VALUES ")
    # Date-times as their wall clock, with no offset a server could convert;
    # timestamps (read in UTC) in UTC.
    rows = ["(1,'O\\'Brien\\\\',2.000000,_binary '','2024-05-01 10:00:00',"
            "'2024-05-01T02:00:00Z','12.50',7)",
            "(2,NULL,NULL,NULL,NULL,NULL,NULL,NULL)",
            "(3,'\\0\\'\\\"\\b\\n\\r\\Z\\\\\tend',-1.250000,_binary '\\0\udcff\\'\\\\',"
            "'2024-01-02 03:04:05','NULL','-3.10',0)"]
    # The server drops the fraction a DATETIME column cannot hold.
    rows[2] = rows[2].replace("'NULL'", "NULL")
    lines = [
        "-- MIROX MySQL Dumper 0.7.0", "--",
        "-- ------------------------------------------------------",
        "-- Server version\t" + version, "",
        "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;",
        "/*!40101 SET @OLD_CHARACTER_SET_RESULTS=@@CHARACTER_SET_RESULTS */;",
        "/*!40101 SET @OLD_COLLATION_CONNECTION=@@COLLATION_CONNECTION */;",
        " SET NAMES utf8mb4 ;",
        "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;",
        "/*!40103 SET TIME_ZONE='+00:00' */;",
        "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;",
        "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;",
        "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;",
        "/*!40111 SET @OLD_SQL_NOTES=@@SQL_NOTES, SQL_NOTES=0 */;",
    ]

    def table(name, inserts):
        n = f"`{name}`"
        return ["", "--", f"-- Table structure for table {n}", "--", "",
                f"DROP TABLE IF EXISTS {n};",
                "/*!40101 SET @saved_cs_client     = @@character_set_client */;",
                " SET character_set_client = utf8mb4 ;",
                *(create[name] + ";").split("\n"),
                "/*!40101 SET character_set_client = @saved_cs_client */;",
                "", "--", f"-- Dumping data for table {n}", "--", "",
                f"LOCK TABLES {n} WRITE;", f"/*!40000 ALTER TABLE {n} DISABLE KEYS */;",
                *inserts,
                f"/*!40000 ALTER TABLE {n} ENABLE KEYS */;", "UNLOCK TABLES;"]

    lines += table("t_empty", [])
    lines += table("t_values", [head + ",".join(rows) + ";"])
    lines += ["", "--", "-- View structure for view `v_names`", "--", "",
              "DROP VIEW IF EXISTS `v_names`;",
              "/*!40101 SET @saved_cs_client     = @@character_set_client */;",
              " SET character_set_client = utf8mb4 ;",
              *(create["v_names"] + ";").split("\n"),
              "/*!40101 SET character_set_client = @saved_cs_client */;"]
    lines += ["/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;", "",
              "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;",
              "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;",
              "/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;",
              "/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;",
              "/*!40101 SET CHARACTER_SET_RESULTS=@OLD_CHARACTER_SET_RESULTS */;",
              "/*!40101 SET COLLATION_CONNECTION=@OLD_COLLATION_CONNECTION */;",
              "/*!40111 SET SQL_NOTES=@OLD_SQL_NOTES */;", "",
              "-- Dump completed on " + completion, ""]
    return "\n".join(lines).encode("utf-8", "surrogateescape")


COMPLETION = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{0,8}[1-9])? \+0800 CST "
                        r"m=\+\d+\.\d{9}")


def test_backup_text_line_for_line(api):
    make_fixture(api.db)
    r = api.backup()
    assert r.headers["Content-Type"] == "application/octet-stream"
    assert r.headers["Cache-Control"] == "no-cache"
    assert r.headers["Content-Disposition"] == 'attachment; filename="backup.sql"'
    body = r.content
    last = body.rstrip(b"\n").rsplit(b"\n", 1)[1].decode()
    completion = last.removeprefix("-- Dump completed on ")
    assert COMPLETION.fullmatch(completion), last
    expected = expected_dump(api.db, completion)
    got_lines = body.split(b"\n")
    want_lines = expected.split(b"\n")
    for i, (g, w) in enumerate(zip(got_lines, want_lines)):
        assert g == w, f"line {i + 1}"
    assert len(got_lines) == len(want_lines)
    assert api.audit_infos()[-1] == "备份数据成功"


def test_dump_loads_into_an_empty_database(api):
    make_fixture(api.db)
    # Enough rows for several statements under the 4 MiB limit, and one row
    # longer than the limit on its own.
    api.db.run("CREATE TABLE t_big (id INT PRIMARY KEY, body MEDIUMTEXT, bin MEDIUMBLOB)")
    api.db.run("INSERT INTO t_big SELECT seq, REPEAT(CHAR(65 + seq % 26), 3000), "
               "UNHEX(REPEAT('00275C0A', 100)) FROM seq_1_to_3000")
    api.db.run("INSERT INTO t_big VALUES (5000000, REPEAT('z', 5000000), NULL)")
    dump = api.backup().content
    inserts = [l for l in dump.split(b"\n") if l.startswith(b"INSERT INTO `t_big`")]
    assert len(inserts) >= 3
    assert all(len(l) <= 4194304 for l in inserts if b"zzzzz" not in l)
    assert any(len(l) > 4194304 and l.count(b"),(") == 0 for l in inserts)

    target = api.db.name + "_copy"
    api.db.run(f"CREATE DATABASE `{target}`")
    try:
        p = mariadb_cli(api.db, stdin=dump, database=target)
        assert p.returncode == 0, p.stderr
        tables = ["t_values", "t_empty", "t_big"]
        assert checksums(api.db, target, tables) == checksums(api.db, api.db.name, tables)
        view = api.db.run(f"SELECT id, name FROM `{target}`.v_names ORDER BY id")
        assert [r[0] for r in view] == [1, 2, 3]
        ignored = api.db.run("SELECT table_name FROM information_schema.tables "
                             "WHERE table_schema=%s AND table_name LIKE 'waf\\_%%'", (target,))
        assert ignored == ()
    finally:
        api.db.run(f"DROP DATABASE `{target}`")


def seed_config(db):
    db.run("INSERT INTO waf_users (usr, pwd, role) VALUES ('admin', 'x', '0'), ('ops', 'y', '1')")
    db.run("INSERT INTO waf_sites (host, description, rules, ip_whitelist, url_whitelist, upstream)"
           " VALUES ('a.example', NULL, '[]', '[]', '[]', '{\"u\":\"O''Brien\\\\\"}')")
    db.run("INSERT INTO waf_rules (name, description, content) VALUES ('r1', 'd', 'return 1\n')")
    db.run("INSERT INTO waf_cdn (host, uri) SELECT CONCAT('h', seq, '.example'), '/x' "
           "FROM seq_1_to_500")
    db.run("INSERT INTO waf_certs (sni, cert, `key`) VALUES ('a.example', 'C', 'K')")
    db.run("INSERT INTO waf_logs (ip, url, data) VALUES ('1.1.1.1', '/a', 'd')")
    db.run("INSERT INTO waf_stats (day, visits) VALUES ('2024-05-01', 3)")


def config_state(db):
    return checksums(db, db.name, CONFIG)


def test_round_trip_restores_configuration_and_keeps_logs(api):
    seed_config(api.db)
    before = config_state(api.db)
    dump = api.backup().content
    assert dump.endswith(b"\n") and b"-- Dump completed on" in dump
    # Changes after the backup, to configuration and to the ignored tables.
    api.db.run("DELETE FROM waf_cdn WHERE id > 10")
    api.db.run("UPDATE waf_sites SET host='changed'")
    api.db.run("INSERT INTO waf_rules (name, description, content) VALUES ('new', '', '')")
    api.db.run("INSERT INTO waf_logs (ip, url, data) VALUES ('2.2.2.2', '/b', 'e')")
    api.db.run("INSERT INTO waf_stats (day, visits) VALUES ('2024-05-02', 4)")
    kept = checksums(api.db, api.db.name, ["waf_logs", "waf_stats"])
    audits = api.db.run("SELECT COUNT(*) FROM waf_audits")[0][0]
    assert config_state(api.db) != before

    ans = api.recover(dump)
    assert "err" not in ans and isinstance(ans, dict), ans
    assert config_state(api.db) == before
    assert checksums(api.db, api.db.name, ["waf_logs", "waf_stats"]) == kept
    assert api.db.run("SELECT COUNT(*) FROM waf_audits")[0][0] == audits + 1
    assert api.audit_infos()[-1] == "导入备份数据成功"


def test_dump_of_an_older_release_restores_as_before(api):
    # Older dumps wrote date-times with the local offset, which only the
    # header's SQL mode (not strict) lets through; restored here they keep
    # their wall clock, as they always did.
    old = ("/*!40103 SET TIME_ZONE='+00:00' */;\n"
           "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
           "DROP TABLE IF EXISTS `t_old`;\n"
           "CREATE TABLE `t_old` (`id` INT PRIMARY KEY, `born` DATETIME NULL);\n"
           "INSERT INTO `t_old` (`id`, `born`) VALUES (1,'2024-05-01T10:00:00+08:00'),"
           "(2,'0001-01-01T00:00:00Z');\n"
           "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n")
    ans = api.recover(old.encode())
    assert "err" not in ans, ans
    got = [(i, str(b)) for i, b in api.db.run("SELECT id, born FROM t_old ORDER BY id")]
    assert got == [(1, "2024-05-01 10:00:00"), (2, "0001-01-01 00:00:00")]


def test_mariadb_dump_file_restores(api):
    seed_config(api.db)
    before = config_state(api.db)
    env = dict(os.environ, MYSQL_PWD=api.db.password)
    dump = subprocess.run(["mariadb-dump", "--no-defaults", "-h127.0.0.1", f"-P{api.db.port}",
                           "-uroot", api.db.name, *CONFIG], capture_output=True, env=env,
                          timeout=120)
    assert dump.returncode == 0, dump.stderr
    api.db.run("DELETE FROM waf_cdn")
    api.db.run("DROP TABLE waf_certs")
    ans = api.recover(dump.stdout)
    assert "err" not in ans, ans
    assert config_state(api.db) == before


def test_only_the_last_file_is_restored(api):
    first = b"INSERT INTO waf_cdn (host, uri) VALUES ('first.example', '/');"
    second = b"INSERT INTO waf_cdn (host, uri) VALUES ('second.example', '/');"
    assert "err" not in api.recover(first, second)
    assert [r[0] for r in api.db.run("SELECT host FROM waf_cdn")] == ["second.example"]
    # No file at all is an empty request, which the database refuses.
    r = api.call("POST", "/api/v1/sysconf/recover",
                 files=[("other", ("x.sql", b"SELECT 1"))]).json()
    assert set(r) == {"err"} and r["err"]


def test_restore_failing_part_way_leaves_nothing_behind(api):
    seed_config(api.db)
    bad = (b"SET time_zone='+05:00'; LOCK TABLES waf_cdn WRITE; "
           b"INSERT INTO waf_cdn (host, uri) VALUES ('partial.example', '/'); "
           b"INSERT INTO no_such_table VALUES (1); UNLOCK TABLES;")
    ans = api.recover(bad)
    assert set(ans) == {"err"} and "no_such_table" in ans["err"], ans
    # The statements before the failing one stay applied.
    assert api.db.run("SELECT COUNT(*) FROM waf_cdn WHERE host='partial.example'")[0][0] == 1
    # The write lock went with the connection: other sessions can write, and
    # vantor's next requests (a restore, a backup) run normally.
    api.db.run("INSERT INTO waf_cdn (host, uri) VALUES ('after.example', '/')")
    assert "err" not in api.recover(b"DELETE FROM waf_cdn WHERE host='after.example';")
    assert b"-- Dump completed on" in api.backup().content
    assert api.db.run("SELECT COUNT(*) FROM information_schema.processlist "
                      "WHERE db=%s AND state LIKE 'Waiting%%lock%%'", (api.db.name,))[0][0] == 0


def test_restore_size_is_bounded_by_the_packet_limit(api):
    limit = api.db.run("SELECT @@max_allowed_packet")[0][0]
    assert limit >= 256 << 20, "the test database raises the packet limit"
    # Beyond the 16 MiB of a default server, within the raised limit.
    value = "v" * (12 << 20)
    ans = api.recover(f"INSERT INTO waf_rules (name, description, content) "
                      f"VALUES ('big', '', '{value}'), ('big', '', '{value}');".encode())
    assert "err" not in ans, ans
    assert api.db.run("SELECT SUM(LENGTH(content)) FROM waf_rules WHERE name='big'")[0][0] == \
        2 * len(value)
    with api.db.connect() as c, c.cursor() as cur:
        cur.execute("SET GLOBAL max_allowed_packet=1048576")
    try:
        # A new session sees the lowered limit.
        big = b"SELECT '" + b"x" * (2 << 20) + b"';"
        ans = api.recover(big)
        assert set(ans) == {"err"} and "max_allowed_packet" in ans["err"], ans
    finally:
        with api.db.connect() as c, c.cursor() as cur:
            cur.execute(f"SET GLOBAL max_allowed_packet={limit}")


def test_names_with_backticks_round_trip(api):
    api.db.run("CREATE TABLE `t``q` (`i``d` INT PRIMARY KEY, `v``al` VARCHAR(10))")
    api.db.run("INSERT INTO `t``q` VALUES (1, 'a'), (2, NULL)")
    dump = api.backup().content
    assert b"INSERT INTO `t``q` (`i``d`, `v``al`) VALUES (1,'a'),(2,NULL);" in dump
    target = api.db.name + "_copy"
    api.db.run(f"CREATE DATABASE `{target}`")
    try:
        p = mariadb_cli(api.db, stdin=dump, database=target)
        assert p.returncode == 0, p.stderr
        assert checksums(api.db, target, ["t`q"]) == checksums(api.db, api.db.name, ["t`q"])
    finally:
        api.db.run(f"DROP DATABASE `{target}`")


def test_backups_beside_writers_never_stall(api):
    """A dump locks no table: many backups at once, beside many writers on a
    dumped table, all finish, and the pool is shared without a stall."""
    api.db.run("INSERT INTO waf_cdn (host, uri) SELECT CONCAT('h', seq), '/' FROM seq_1_to_2000")
    stop = time.time() + 6
    errors, done = [], []

    def loop(fn):
        s = requests.Session()
        try:
            while time.time() < stop:
                fn(s)
            done.append(1)
        except Exception as e:  # noqa: BLE001 (reported below)
            errors.append(repr(e))

    def backup(s):
        r = s.get(api.base + "/api/v1/sysconf/backup", headers={"Authorization": token()},
                  verify=api.ca, timeout=30)
        assert r.status_code == 200 and r.content.endswith(b"\n"), r.status_code

    def write(s):
        r = s.post(api.base + "/api/v1/cdn/config", headers={"Authorization": token()},
                   json={"host": "w.example", "uri": "/w", "enable": True, "cache_time": "60"},
                   verify=api.ca, timeout=30)
        assert r.status_code == 200, r.status_code

    threads = ([threading.Thread(target=loop, args=(backup,)) for _ in range(8)] +
               [threading.Thread(target=loop, args=(write,)) for _ in range(40)])
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert not errors, errors[:3]
    assert len(done) == len(threads)


def big_table(db, rows=40000):
    db.run("CREATE TABLE t_bulk (id INT PRIMARY KEY, body VARCHAR(2000))")
    db.run(f"INSERT INTO t_bulk SELECT seq, REPEAT('b', 1000) FROM seq_1_to_{rows}")


def vantor_selects(db):
    rows = db.run("SELECT info FROM information_schema.processlist WHERE info IS NOT NULL")
    return sum(1 for (info,) in rows if info.startswith("SELECT `id`, `body` FROM `t_bulk`"))


@pytest.mark.parametrize("proto", ["http1.1", "http2"])
def test_download_cut_by_the_client_leaves_no_stuck_task(api, proto):
    big_table(api.db)
    for _ in range(2):
        # curl stops reading after the first bytes and leaves.
        p = subprocess.run(f"curl -sS --{proto} --cacert {api.ca} -H 'Authorization: {token()}' "
                           f"{api.base}/api/v1/sysconf/backup | head -c 100000 | head -c 21",
                           shell=True, timeout=120, capture_output=True)
        assert p.stdout == b"-- MIROX MySQL Dumper"
    end = time.time() + 20
    while vantor_selects(api.db) and time.time() < end:
        time.sleep(0.2)
    assert vantor_selects(api.db) == 0, (api.db.run(
        "SELECT id, command, time, state, LEFT(info, 60) FROM information_schema.processlist"),
        api.vantor.output()[-2000:])
    assert "备份数据成功" not in api.audit_infos()
    # The next backups work, several at once: the pool lost no connection.
    results = []
    threads = [threading.Thread(target=lambda: results.append(api.backup().content))
               for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 3 and all(b"-- Dump completed on" in d for d in results)


def test_failed_dump_aborts_the_download(api):
    make_fixture(api.db)
    big_table(api.db, rows=3000)
    # An unsigned value beyond the signed 64-bit range cannot be read.
    api.db.run("INSERT INTO t_values (id, big) VALUES (9, 18446744073709551615)")
    for proto in ("--http1.1", "--http2"):
        p = api.curl("/api/v1/sysconf/backup", proto)
        assert p.returncode != 0, (proto, p.stdout[-200:])
        assert b"-- Dump completed on" not in p.stdout
        # Nothing after the failing table.
        assert b"`v_names`" not in p.stdout
    assert "备份数据成功" not in api.audit_infos()


@pytest.mark.parametrize("role", ["1", "2"])
def test_refusals(api, role):
    r = api.backup(role=role)
    assert r.text == "无权访问"
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert api.recover(b"DROP TABLE waf_cdn;", role=role) == {"err": "无权访问"}
    assert api.db.run("SHOW TABLES LIKE 'waf_cdn'")
