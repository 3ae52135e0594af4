"""What the log and dashboard tests share: a running vantor with three
accounts (roles "0", "1", "2"), session tokens made with python3-jwt, rules
and log rows placed directly in the database, and the answers read back."""
import os
import time
from datetime import datetime
from zoneinfo import ZoneInfo

import jwt
import pytest
import requests

from conftest import wait_port, write_config

KEY = "logs-test-key-0123456789abcdefgh"
LOCAL = ZoneInfo(os.environ.get("TZ", "Asia/Shanghai"))
ROLES = {"admin": ("1", "0"), "ops": ("2", "1"), "auditor": ("3", "2")}
LOG_KEYS = ["id", "uid", "name", "level", "ip", "host", "url", "data", "country", "province",
            "city", "latitude", "longitude", "rule_id", "update_time"]


def local_now() -> datetime:
    """The local wall clock as vantor reads it: naive, whole seconds."""
    return datetime.now(LOCAL).replace(tzinfo=None, microsecond=0)


def moment(t: datetime) -> str:
    return t.strftime("%Y-%m-%d %H:%M:%S")


class LogApi:
    def __init__(self, vantor, cert):
        self.db = vantor.db
        self.base = f"https://127.0.0.1:{vantor.https_port}"
        self.s = requests.Session()
        self.s.trust_env = False  # else REQUESTS_CA_BUNDLE of the environment wins over verify
        self.verify = str(cert / "server.crt")
        now = int(time.time())
        self.tokens = {name: jwt.encode({"jti": uid, "sub": name, "aud": role, "iat": now,
                                         "exp": now + 3600}, KEY, algorithm="HS256")
                       for name, (uid, role) in ROLES.items()}

    def call(self, method, path, who="admin", **kw):
        r = self.s.request(method, self.base + path, headers={"Authorization": self.tokens[who]},
                           timeout=60, verify=self.verify, **kw)
        assert r.status_code == 200, (r.status_code, r.text)
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        return r

    def get(self, path, who="admin"):
        return self.call("GET", path, who).json()

    def add_rule(self, rid, name, level, uid=1):
        self.db.run("INSERT INTO waf_rules (id, uid, level, name, type, description, content) "
                    "VALUES (%s, %s, %s, %s, '0', '', '')", (rid, uid, level, name))

    def add_log(self, **row):
        cols = dict(uid=1, ip="10.0.0.1", host="a.example", url="/", data="", country="",
                    province="", city="", latitude=0.0, longitude=0.0, rule_id=1)
        cols.update(row)
        if isinstance(cols.get("update_time"), datetime):
            cols["update_time"] = moment(cols["update_time"])
        names = ", ".join(cols)
        marks = ", ".join(["%s"] * len(cols))
        with self.db.connect() as c, c.cursor() as cur:
            cur.execute(f"INSERT INTO waf_logs ({names}) VALUES ({marks})", tuple(cols.values()))
            return cur.lastrowid

    def add_stats(self, day, visits, clients, update_time, host="a.example"):
        self.db.run("INSERT INTO waf_stats (host, day, visits, clients, update_time) "
                    "VALUES (%s, %s, %s, %s, %s)", (host, day, visits, clients, moment(update_time)))

    def logs(self):
        """Every log row with its rule's name and level, as the oracle reads them."""
        with self.db.connect() as c, c.cursor() as cur:
            cur.execute("SELECT a.id, a.uid, b.name, b.level, a.ip, a.host, a.url, a.data, "
                        "a.country, a.province, a.city, a.latitude, a.longitude, a.rule_id, "
                        "a.update_time FROM waf_logs a LEFT JOIN waf_rules b ON a.rule_id = b.id "
                        "ORDER BY a.id DESC")
            rows = []
            for r in cur.fetchall():
                d = dict(zip(LOG_KEYS, r))
                d["update_time"] = moment(d["update_time"])
                rows.append(d)
            return rows


@pytest.fixture
def logapi(vantor, console_cert):
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY,
                                      "expireTime": 3600, "version": "6.3.0"})
    for name, (uid, role) in ROLES.items():
        vantor.db.run("INSERT INTO waf_users (id, usr, pwd, role, first) VALUES (%s, %s, '', %s, 0)",
                      (uid, name, role))
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    a = LogApi(vantor, console_cert)
    a.vantor = vantor
    return a
