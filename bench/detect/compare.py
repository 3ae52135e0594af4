#!/usr/bin/python3
"""Sends every case of the corpora to several proxies and prints one table of what each blocked.

A case counts as blocked when the answer lacks the header `X-Upstream: 1`, which the upstream
behind every proxy adds to each answer; a connection that fails counts as blocked too and is
shown in the errors row, so a broken proxy cannot pass for a strict one.

Usage: compare.py --host shop.example.com --target NAME=127.0.0.1:PORT [--target ...] FILE...
"""
import argparse
import collections
import json
import socket
import sys
from concurrent.futures import ThreadPoolExecutor

FAMILIES = [("942", "SQL injection"), ("941", "XSS"), ("932", "command injection (RCE)"),
            ("930", "path traversal (LFI)"), ("931", "remote file inclusion"), ("933", "PHP"),
            ("934", "generic / Node / SSTI"), ("943", "session fixation"), ("944", "Java"),
            ("921", "protocol attacks")]


def raw_request(case, host):
    """The case as bytes on the wire: its own headers with our Host, a Content-Length for the
    body, and Connection: close so that one case is one connection."""
    body = case.get("body")
    b = body.encode("utf-8", "surrogateescape") if isinstance(body, str) else b""
    lines = [f"{case['method']} {case['uri']} HTTP/1.1"]
    have_len = False
    for k, v in case["headers"].items():
        if k.lower() == "host":
            v = host
        if k.lower() == "content-length":
            have_len = True
        if k.lower() in ("connection", "proxy-connection", "keep-alive"):
            continue
        lines.append(f"{k}: {v}")
    if not any(k.lower() == "host" for k in case["headers"]):
        lines.append(f"Host: {host}")
    if b and not have_len:
        lines.append(f"Content-Length: {len(b)}")
    lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + b


def send(addr, payload):
    """(verdict, status): verdict is "passed", "blocked" or "error"."""
    host, port = addr.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=15) as s:
            s.sendall(payload)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < 65536:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return "error", type(e).__name__
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    if not head.startswith("HTTP/"):
        return "error", "no answer"
    status = head.split(" ", 2)[1]
    passed = any(l.lower().replace(" ", "") == "x-upstream:1" for l in head.split("\r\n")[1:])
    return ("passed" if passed else "blocked"), status


def pct(n, d):
    return f"{100.0 * n / d:5.1f} %" if d else "    -  "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="shop.example.com")
    ap.add_argument("--target", action="append", required=True, help="NAME=ADDR:PORT")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--misses", help="write every case a proxy got wrong to this file")
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    targets = [t.split("=", 1) for t in a.target]
    cases = [json.loads(l) for f in a.files for l in open(f, encoding="utf-8") if l.strip()]
    payloads = [raw_request(c, a.host) for c in cases]

    # counts[target][row] = [blocked, total]; rows are families, "crs-pass", "ordinary".
    counts = {name: collections.defaultdict(lambda: [0, 0]) for name, _ in targets}
    errors = collections.Counter()
    wrong = []
    for name, addr in targets:
        with ThreadPoolExecutor(a.jobs) as ex:
            results = list(ex.map(lambda p: send(addr, p), payloads))
        for case, (verdict, status) in zip(cases, results):
            fam, expect = case["family"], case["expect"]
            blocked = verdict != "passed"
            rows = []
            if fam in ("ordinary", "benign"):
                rows.append("ordinary")
            elif expect == "pass":
                rows.append("crs-pass")
            else:
                rows += [fam, "attacks"]
            for r in rows:
                counts[name][r][0] += blocked
                counts[name][r][1] += 1
            errors[name] += verdict == "error"
            if blocked != (expect == "block"):
                wrong.append((name, case["id"], fam, expect, verdict, status, case["method"], case["uri"][:100]))

    names = [n for n, _ in targets]
    w = 34
    print(f"{'blocked':{w}}" + "".join(f"{n:>16}" for n in names))
    print("-" * (w + 16 * len(names)))

    def row(label, key):
        n = counts[names[0]][key][1]
        print(f"{label + f' ({n})':{w}}" + "".join(f"{pct(*counts[t][key]):>16}" for t in names))

    for fam, label in FAMILIES:
        if counts[names[0]][fam][1]:
            row(f"{fam} {label}", fam)
    print("-" * (w + 16 * len(names)))
    row("all attacks", "attacks")
    row("CRS negative cases", "crs-pass")
    row("our ordinary traffic", "ordinary")
    print(f"{'connection errors':{w}}" + "".join(f"{errors[t]:>16}" for t in names))
    for t in names:
        ords = [x for x in wrong if x[0] == t and x[2] in ("ordinary", "benign")]
        if ords:
            print(f"ordinary requests blocked by {t}: " + ", ".join(f"{x[1]} ({x[5]})" for x in ords))
    if a.misses:
        with open(a.misses, "w", encoding="utf-8") as f:
            for x in wrong:
                f.write("\t".join(str(v) for v in x) + "\n")


if __name__ == "__main__":
    sys.exit(main())
