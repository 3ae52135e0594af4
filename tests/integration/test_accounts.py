"""Console accounts against the real vantor and MariaDB: login with lock-out,
password lifetime and one-time passwords, session tokens, account
administration, OTP enrolment and the audit trail. Codes come from
python3-pyotp and tokens are read with python3-jwt."""
import warnings
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt
import hashlib
import os
import re
import subprocess
import time
import urllib.parse
import warnings

import jwt
import pyotp
import pytest
import requests

from conftest import REPO, wait_port, write_config

KEY = "accounts-test-key-0123456789abcd"
EXPIRE = 3600
ADMIN_PW = "Admin#2024x"
OPS_PW = "Opera#2024x"
AUDITOR_PW = "Audit#2024x"
BCRYPT_ALPHABET = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def bcrypt_hash(pw: str) -> str:
    salt = "".join(BCRYPT_ALPHABET[b % 64] for b in os.urandom(22))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return crypt.crypt(pw, "$2a$10$" + salt)


def totp(url_or_secret):
    secret = url_or_secret
    if url_or_secret.startswith("otpauth://"):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(url_or_secret).query)
        secret = q["secret"][0]
    return pyotp.TOTP(secret, digest=hashlib.sha256, digits=6, interval=30)


class Api:
    def __init__(self, vantor, cert):
        self.vantor = vantor
        self.db = vantor.db
        self.base = f"https://127.0.0.1:{vantor.https_port}"
        self.s = requests.Session()
        self.s.verify = str(cert / "server.crt")
        self.s.trust_env = False  # else REQUESTS_CA_BUNDLE of the environment wins over verify

    def call(self, method, path, token=None, **kw):
        headers = kw.pop("headers", {})
        if token:
            headers["Authorization"] = token
        r = self.s.request(method, self.base + path, headers=headers, timeout=20, **kw)
        assert r.status_code == 200, (r.status_code, r.text)
        return r

    def login(self, usr, pwd, otp=""):
        return self.call("POST", "/api/v1/users/login", json={"usr": usr, "pwd": pwd, "otp": otp}).json()

    def token(self, usr, pwd, otp=""):
        ans = self.login(usr, pwd, otp)
        assert "token" in ans, ans
        return ans["token"]

    def add_account(self, usr, pwd, role, first=1, otp_secret=None, **cols):
        otp = ""
        if otp_secret:
            otp = (f"otpauth://totp/Zelta:{usr}?algorithm=SHA256&digits=6&issuer=Zelta"
                   f"&period=30&secret={otp_secret}")
        self.db.run("INSERT INTO waf_users (usr, pwd, role, otp, first) VALUES (%s,%s,%s,%s,%s)",
                    (usr, bcrypt_hash(pwd), role, otp, first))
        uid = self.db.run("SELECT id FROM waf_users WHERE usr=%s", (usr,))[0][0]
        for k, v in cols.items():
            self.db.run(f"UPDATE waf_users SET {k}=%s WHERE id=%s", (v, uid))
        return uid

    def row(self, usr):
        with self.db.connect() as c, c.cursor() as cur:
            cur.execute("SELECT * FROM waf_users WHERE usr=%s", (usr,))
            names = [d[0] for d in cur.description]
            r = cur.fetchone()
            return dict(zip(names, r)) if r else None

    def audits(self):
        return [dict(zip(["usr", "type", "info", "ip"], r)) for r in
                self.db.run("SELECT usr, type, info, ip FROM waf_audits ORDER BY id")]


@pytest.fixture
def api(vantor, console_cert):
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": KEY,
                                      "expireTime": EXPIRE, "version": "6.3.0"})
    a = Api(vantor, console_cert)
    a.add_account("admin", ADMIN_PW, "0")
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    return a


def test_lockout_sequence(api):
    api.add_account("ops", OPS_PW, "1")
    for left in (4, 3, 2, 1, 0):
        assert api.login("ops", "Wrong#Pass1") == {"err": f"用户名或密码错误，还剩{left}次机会！"}
    assert api.row("ops")["fail"] == 5
    # Locked, even with the right password; the state stays as it is.
    assert api.login("ops", OPS_PW) == {"err": "连续5次登录失败，账号锁定15分钟！"}
    assert api.row("ops")["fail"] == 5
    infos = [a["info"] for a in api.audits() if a["usr"] == "ops"]
    assert infos == ["用户ops登录密码错误"] * 5 + ["用户ops连续5次登录失败，账号锁定15分钟"]

    # 16 minutes later the lock is over and a wrong password restarts the count at 1.
    api.db.run("UPDATE waf_users SET update_time = update_time - INTERVAL 16 MINUTE WHERE usr='ops'")
    assert api.login("ops", "Wrong#Pass1") == {"err": "用户名或密码错误，还剩4次机会！"}
    assert api.row("ops")["fail"] == 1
    assert "token" in api.login("ops", OPS_PW)
    assert api.row("ops")["fail"] == 0


def test_refusals_before_and_without_the_account(api):
    before = len(api.audits())
    assert api.login("admin", "alllowercase") == {"err": "不满足密码复杂度策略"}
    assert len(api.audits()) == before, "no audit record for a policy refusal"
    assert api.login(" ghost ", "Ghost#2024x") == {"err": "用户名或密码错误！"}
    last = api.audits()[-1]
    assert (last["usr"], last["type"], last["info"]) == ("ghost", "用户", "登录错误: 用户不存在")
    assert last["ip"] == "127.0.0.1"
    r = api.call("POST", "/api/v1/users/login", data="{not json")
    assert "err" in r.json()


def test_one_time_password_window(api):
    secret = pyotp.random_base32()
    api.add_account("sec", OPS_PW, "1", first=0, otp_secret=secret)
    t = totp(secret)
    # Away from a step's turn: the logins below take a while (bcrypt under the
    # sanitizers), and a step turning between a code's making and its check
    # would shift the window by one.
    if time.time() % 30 > 15:
        time.sleep(30.5 - time.time() % 30)
    now = time.time()
    assert api.login("sec", OPS_PW, t.at(now - 30))["token"]
    assert api.login("sec", OPS_PW, t.at(now + 30))["token"]
    assert api.login("sec", OPS_PW, t.at(now + 60)) == {"err": "动态口令错误，还剩4次机会！"}
    assert api.login("sec", OPS_PW, t.at(now - 60)) == {"err": "动态口令错误，还剩3次机会！"}
    assert api.login("sec", OPS_PW, t.now()[:5]) == {"err": "动态口令错误，还剩2次机会！"}
    assert api.row("sec")["fail"] == 3
    assert api.audits()[-1]["info"] == "用户sec登录动态口令错误"
    # While `first` is set the code is not asked for at all.
    api.db.run("UPDATE waf_users SET first=1 WHERE usr='sec'")
    assert "token" in api.login("sec", OPS_PW, "000000")


def test_expired_password_and_token_claims(api):
    api.add_account("old", OPS_PW, "2", pwd_expired_duration=90,
                    pwd_expired_at="2020-01-01 00:00:00")
    assert api.login("old", OPS_PW) == {"err": "密码已过使用有效期！"}

    token = api.token("admin", ADMIN_PW)
    header = jwt.get_unverified_header(token)
    assert header == {"alg": "HS256", "typ": "JWT"}
    claims = jwt.decode(token, KEY, algorithms=["HS256"], audience="0")
    assert list(claims) == ["aud", "exp", "jti", "iat", "sub"]
    assert claims["aud"] == "0" and claims["jti"] == "1" and claims["sub"] == "admin"
    assert claims["exp"] - claims["iat"] == EXPIRE
    assert abs(claims["iat"] - time.time()) < 60
    assert api.audits()[-1]["info"] == "用户admin登录成功"


def test_enrolment_flow(api):
    admin = api.token("admin", ADMIN_PW)
    pw = "Newbie#2024"
    ans = api.call("POST", "/api/v1/users/config", admin,
                   json={"usr": "newbie", "pwd": pw, "newPwd": pw, "role": "1"}).json()
    assert ans["result"] == "success" and list(ans) == ["LastInsertId", "result"]
    uid = ans["LastInsertId"]
    row = api.row("newbie")
    assert row["first"] == 1 and row["pwd"].startswith("$2a$10$")
    assert row["otp"].startswith("otpauth://totp/Zelta:newbie?algorithm=SHA256&digits=6&issuer=Zelta&period=30&secret=")
    assert api.audits()[-1]["info"] == f"添加用户Id：{uid}、用户名：newbie"

    user = api.token("newbie", pw)  # no code while `first` is set
    prof = api.call("GET", "/api/v1/users/profile", user).json()
    assert prof["usr"] == "newbie" and prof["pwd"] == "" and prof["fail"] == 0
    assert prof["update_time"] == ""
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00", prof["pwd_expired_at"])
    code = totp(prof["otp"])

    new = "Changed#2024"
    change = {"id": uid, "role": "1", "oldPwd": pw, "pwd": new, "newPwd": new}
    assert api.call("PUT", "/api/v1/users/config", user, json={**change, "otp": "000000"}).json() == {"err": "动态口令错误！"}
    assert api.call("PUT", "/api/v1/users/config", user,
                    json={**change, "oldPwd": "Wrong#2024", "otp": code.now()}).json() == {"err": "旧密码错误！"}
    assert api.call("PUT", "/api/v1/users/config", user, json={**change, "role": "0"}).json() == {"err": "用户角色错误！"}
    assert api.call("PUT", "/api/v1/users/config", user, json={**change, "id": 1}).json() == {"err": "用户ID错误！"}
    assert api.call("PUT", "/api/v1/users/config", user,
                    json={**change, "otp": code.now(), "pwd_expired_duration": 30}).json() == {"err": "无权修改密码有效期！"}
    ans = api.call("PUT", "/api/v1/users/config", user, json={**change, "otp": code.now()}).json()
    assert ans == {"RowsAffected": 1, "result": "success"}
    assert api.row("newbie")["first"] == 0

    assert api.login("newbie", new, "000000") == {"err": "动态口令错误，还剩4次机会！"}
    assert "token" in api.login("newbie", new, code.now())

    # An administrator resets the password without proof: `first` is set again.
    reset = "Reset#2024x"
    ans = api.call("PUT", "/api/v1/users/config", admin,
                   json={"id": uid, "role": "2", "pwd": reset, "newPwd": reset,
                         "pwd_expired_duration": 10}).json()
    assert ans == {"RowsAffected": 1, "result": "success"}
    row = api.row("newbie")
    assert row["first"] == 1 and row["role"] == "2" and row["pwd_expired_duration"] == 10
    assert 9 <= (row["pwd_expired_at"] - row["update_time"]).days <= 10
    assert "token" in api.login("newbie", reset)
    # An administrator changing its own password must prove it like everyone.
    assert api.call("PUT", "/api/v1/users/config", admin,
                    json={"id": 1, "role": "0", "pwd": reset, "newPwd": reset, "oldPwd": ADMIN_PW}).json() == {"err": "动态口令错误！"}


def test_account_administration_answers(api):
    admin = api.token("admin", ADMIN_PW)
    pw = "Second#2024"
    body = {"usr": "admin", "pwd": pw, "newPwd": "Other#2024x", "role": "1"}
    assert api.call("POST", "/api/v1/users/config", admin, json=body).json() == {"err": "用户已存在"}
    cases = [
        ({"usr": "b", "pwd": pw, "newPwd": "Other#2024x"}, "两次密码输入不一致"),
        ({"usr": "b", "pwd": "weakweak", "newPwd": "weakweak"}, "不满足密码复杂度策略"),
        ({"usr": "", "pwd": pw, "newPwd": pw}, "AccountName must be set"),
        ({"usr": "b", "pwd": "Aa1#" + "x" * 76, "newPwd": "Aa1#" + "x" * 76},
         "bcrypt: password length exceeds 72 bytes"),
    ]
    for body, err in cases:
        assert api.call("POST", "/api/v1/users/config", admin, json=body).json() == {"err": err}, body
    # The caller's own id in any spelling the number parser reads.
    for own in ("1", "01", "+1", "0001"):
        assert api.call("DELETE", f"/api/v1/users/{own}", admin).json() == {"err": "禁止删除自身"}, own
    assert api.row("admin") is not None
    assert api.call("DELETE", "/api/v1/users/abc", admin).json() == {"err": 'strconv.Atoi: parsing "abc": invalid syntax'}
    assert api.call("DELETE", "/api/v1/users/999", admin).json() == {"RowsAffected": 0, "result": "success"}
    assert api.audits()[-1]["info"] == "删除用户Id：999"


def test_role_matrix(api):
    api.add_account("ops", OPS_PW, "1")
    api.add_account("aud", AUDITOR_PW, "2")
    tokens = {"0": api.token("admin", ADMIN_PW), "1": api.token("ops", OPS_PW),
              "2": api.token("aud", AUDITOR_PW)}
    no = {"err": "无权访问"}
    for role in ("1", "2"):
        t = tokens[role]
        assert api.call("POST", "/api/v1/users/config", t, json={"usr": "x"}).json() == no
        assert api.call("DELETE", "/api/v1/users/5", t).json() == no
        assert api.call("DELETE", "/api/v1/audits/", t, data="2000-01-01 00:00:00").json() == no
        listed = api.call("GET", "/api/v1/users/", t).json()
        assert len(listed) == 1 and listed[0]["role"] == role
        assert listed[0]["pwd"] == "" and listed[0]["fail"] == 0
    assert api.call("GET", "/api/v1/audits/", tokens["1"]).json() == no
    assert api.call("POST", "/api/v1/audits/", tokens["1"], json={"type": "All"}).json() == no
    assert isinstance(api.call("GET", "/api/v1/audits/", tokens["2"]).json(), list)
    assert isinstance(api.call("POST", "/api/v1/audits/", tokens["2"], json={"type": "All"}).json(), list)
    everyone = api.call("GET", "/api/v1/users/", tokens["0"]).json()
    assert [u["usr"] for u in everyone] == ["aud", "ops", "admin"]
    assert list(everyone[0]) == ["id", "usr", "pwd", "fail", "role", "otp", "first",
                                 "pwd_expired_duration", "pwd_expired_at", "update_time"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", everyone[0]["update_time"])


def test_audit_search_and_purge(api):
    admin = api.token("admin", ADMIN_PW)
    api.db.run("DELETE FROM waf_audits")
    assert api.call("GET", "/api/v1/audits/", admin).text == "null"
    rows = [("a", "站点", "添加站点Id：1、域名：x", "2024-01-01 10:00:00"),
            ("a", "站点", "修改站点Id：12、域名：x", "2024-01-02 10:00:00"),
            ("b", "规则", "删除规则Id：100", "2024-01-03 10:00:00"),
            ("b", "", "empty type", "2024-01-04 10:00:00")]
    for usr, typ, info, t in rows:
        api.db.run("INSERT INTO waf_audits (usr, type, info, ip, update_time) VALUES (%s,%s,%s,'10.0.0.1',%s)",
                   (usr, typ, info, t))

    def search(**q):
        return [a["info"] for a in api.call("POST", "/api/v1/audits/", admin, json=q).json() or []]

    assert search(type="All") == [r[2] for r in reversed(rows)]
    assert search(type="") == ["empty type"]
    assert search(type="All", date=["2024-01-02 10:00:00", "2024-01-03 10:00:00"]) == \
        ["删除规则Id：100", "修改站点Id：12、域名：x"]
    assert search(type="All", date=["2024-01-02 10:00:00"]) == [r[2] for r in reversed(rows)]
    assert search(type="All", info="Id：1") == ["删除规则Id：100", "修改站点Id：12、域名：x", "添加站点Id：1、域名：x"]
    assert search(type="站点", usr="a", ip="10.0.0.1") == ["修改站点Id：12、域名：x", "添加站点Id：1、域名：x"]
    listed = api.call("GET", "/api/v1/audits/", admin).json()
    assert list(listed[0]) == ["id", "usr", "type", "info", "ip", "update_time"]
    assert listed[-1]["update_time"] == "2024-01-01 10:00:00"

    ans = api.call("DELETE", "/api/v1/audits/", admin, data="2024-01-02 10:00:00").json()
    assert ans == {"RowsAffected": 2, "result": "success"}
    left = api.audits()
    assert [a["info"] for a in left] == ["删除规则Id：100", "empty type", "删除2024-01-02 10:00:00以前审计记录"]
    assert left[-1]["type"] == "审计" and left[-1]["usr"] == "admin"


def mariadb(action):
    d = os.environ.get("ZELTA_TEST_DB_DIR")
    if not d:
        pytest.skip("ZELTA_TEST_DB_DIR is not set")
    cmd = f'source {REPO}/scripts/lib/mariadb.sh && mariadb_{action} "$ZELTA_TEST_DB_DIR"'
    if action == "start":
        cmd += f' {os.environ["ZELTA_TEST_DB_PORT"]} "$ZELTA_TEST_DB_PASSWORD"'
    subprocess.run(["bash", "-c", cmd], check=True)


def test_database_stopped_mid_run(api):
    assert "token" in api.login("admin", ADMIN_PW)
    mariadb("stop")
    try:
        assert api.login("admin", ADMIN_PW) == {"err": "数据库连接失败"}
    finally:
        mariadb("start")
    assert "token" in api.login("admin", ADMIN_PW)
