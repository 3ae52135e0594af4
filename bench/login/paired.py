"""Logins and bare bcrypt verifications taken in turns, so both see the same
load of a shared machine: one login over a kept-alive HTTPS connection, then
one verification by libxcrypt through Python's crypt, N times. Prints
RESULT login_p50=... bcrypt_p50=... in microseconds.

usage: paired.py URL CAFILE USR PWD N"""
import statistics
import sys
import time
import warnings

import requests

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt

url, cafile, usr, pwd, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
session = requests.Session()
session.verify = cafile
session.trust_env = False
stored = crypt.crypt(pwd, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
assert stored.startswith("$2b$10$"), stored
body = {"usr": usr, "pwd": pwd, "otp": ""}
login, bare = [], []
for _ in range(n):
    t = time.perf_counter()
    r = session.post(url + "/api/v1/users/login", json=body, timeout=20)
    login.append(time.perf_counter() - t)
    if r.status_code != 200 or "token" not in r.json():
        sys.exit(f"login failed: {r.status_code} {r.text}")
    t = time.perf_counter()
    ok = crypt.crypt(pwd, stored) == stored
    bare.append(time.perf_counter() - t)
    if not ok:
        sys.exit("bcrypt did not verify")
print(f"RESULT login_p50={statistics.median(login) * 1e6:.0f} "
      f"bcrypt_p50={statistics.median(bare) * 1e6:.0f}")
