"""The first administrator that a new installation creates (scripts/run.sh
through scripts/lib/first-admin.sh) has its own one-time-password key, so it
can go through the enrolment flow from its first login: log in without a
code, read its key, change its own password with the old password and a code
of that key, and from then on log in with a code."""
import subprocess

import pytest

from conftest import REPO, wait_port, write_config
from test_accounts import Api, totp

FIRST_PW = "First#2024x"
NEW_PW = "Second#2024y"


def first_admin_sql(name, password):
    script = (f"source '{REPO}/scripts/lib/mariadb.sh'; source '{REPO}/scripts/lib/first-admin.sh'; "
              'first_admin_sql "$1" "$2"')
    return subprocess.run(["bash", "-c", script, "first-admin", name, password],
                          check=True, capture_output=True, text=True).stdout


@pytest.fixture
def api(vantor, console_cert):
    write_config(vantor.config_path, {"addr": f"127.0.0.1:{vantor.https_port}",
                                      "dsn": vantor.db.dsn(), "jwtKey": "first-admin-key-0123456789",
                                      "version": "6.3.0"})
    vantor.db.script(first_admin_sql("admin", FIRST_PW))
    vantor.start()
    assert wait_port(vantor.https_port), vantor.output()
    return Api(vantor, console_cert)


def test_first_admin_enrols_from_its_first_login(api):
    row = api.row("admin")
    assert (row["id"], row["role"], row["first"]) == (1, "0", 1)
    assert row["otp"].startswith("otpauth://totp/Zelta:admin?algorithm=SHA256&digits=6&issuer=Zelta"
                                 "&period=30&secret=")
    secret = row["otp"].rsplit("secret=", 1)[1]
    assert len(secret) == 32 and "=" not in secret

    token = api.token("admin", FIRST_PW)  # no code while enrolling
    profile = api.call("GET", "/api/v1/users/profile", token).json()
    assert profile["otp"] == row["otp"]

    change = {"id": 1, "role": "0", "oldPwd": FIRST_PW, "pwd": NEW_PW, "newPwd": NEW_PW,
              "pwd_expired_duration": 0}
    assert api.call("PUT", "/api/v1/users/config", token,
                    json={**change, "otp": "000000" if totp(row["otp"]).now() != "000000" else "111111"}
                    ).json() == {"err": "动态口令错误！"}
    ans = api.call("PUT", "/api/v1/users/config", token,
                   json={**change, "otp": totp(profile["otp"]).now()}).json()
    assert ans == {"RowsAffected": 1, "result": "success"}
    assert api.row("admin")["first"] == 0

    # Enrolled: the new password alone no longer logs in, with a code it does.
    assert api.login("admin", NEW_PW)["err"].startswith("动态口令错误")
    assert "token" in api.login("admin", NEW_PW, totp(row["otp"]).now())


def test_each_installation_gets_its_own_key():
    a, b = first_admin_sql("admin", FIRST_PW), first_admin_sql("admin", FIRST_PW)
    secret = lambda sql: sql.split("secret=", 1)[1].split("'", 1)[0]
    assert secret(a) != secret(b)
    # A name with characters outside a URL path is percent-encoded in the key URL.
    assert "otpauth://totp/Zelta:ad%20min%27s?" in first_admin_sql("ad min's", FIRST_PW)
