#!/usr/bin/env bash
# Load comparison of our HTTPS server with nginx: the same index.html (4 KiB),
# the same certificate, protocols and suites, driven in one run by wrk
# (HTTP/1.1, keep-alive, 64 connections) and h2load (HTTP/2, 64 streams in
# flight: 4 connections x 16). Prints requests per second, p99 latency, the
# ratios against nginx and our resident memory after the run.
#
#   LOAD_SECONDS   duration of each load (default 5)
#   LOAD_ROUNDS    rounds, each running all four loads in turn; the figures are
#                  the medians over the rounds (default 3: the machine is shared)
#   SERVER_CMD     our server as a command that takes "--addr A --cert C --key K
#                  --file F" (default: the test server of the release build)
#
# Targets (reported, not enforced): >= 0.7 x nginx requests per second on both
# protocols, p99 <= 1.5 x nginx's, resident memory < 40 MB after the run.
# Only loopback addresses are used; every load stops by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECS=${LOAD_SECONDS:-5}
ROUNDS=${LOAD_ROUNDS:-3}

if [ -z "${SERVER_CMD:-}" ]; then
  BUILD=$ROOT/build/frame
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DZELTA_TESTS=ON -DZELTA_BENCH=OFF \
    -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target test_server >/dev/null
  SERVER_CMD=$BUILD/tests/net/test_server
fi

WORK=$(mktemp -d /tmp/frame-load.XXXXXX)
chmod 755 "$WORK"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "load: nothing listens on $1" >&2
  return 1
}

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/server.key" -out "$WORK/server.crt" \
  -days 2 -subj /CN=localhost 2>/dev/null
mkdir -p "$WORK/www"
{
  echo '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>console</title></head><body>'
  for i in $(seq 60); do echo "<p class=\"row\">line $i of the console page, padding it to a few KiB</p>"; done
  echo '</body></html>'
} >"$WORK/www/index.html"
chmod -R a+rX "$WORK"

OURS=$(free_port)
"$SERVER_CMD" --addr "127.0.0.1:$OURS" --cert "$WORK/server.crt" --key "$WORK/server.key" \
  --file "$WORK/www/index.html" >"$WORK/ours.log" 2>&1 &
OURS_PID=$!
pids+=("$OURS_PID")

NGINX=$(free_port)
SUITES="ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA"
SUITES+=":ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"
SUITES+=":ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305"
mkdir -p "$WORK/nginx/logs"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
error_log $WORK/nginx/logs/error.log;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX ssl http2;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_ciphers $SUITES;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256;
    ssl_prefer_server_ciphers on;
    root $WORK/www;
    location = / { try_files /index.html =404; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
pids+=("$!")

wait_port "$OURS"
wait_port "$NGINX"

# wrk: "Requests/sec:" and the 99% line of --latency, in ms.
run_wrk() {
  local out
  out=$(wrk -t2 -c64 -d"${SECS}s" --latency "https://127.0.0.1:$1/index.html")
  echo "$out" >>"$WORK/wrk.log"
  /usr/bin/python3 - "$out" <<'PY'
import re, sys
out = sys.argv[1]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
v, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
p99 = float(v) * {"us": 0.001, "ms": 1, "s": 1000}[unit]
errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
print(f"{rps:.0f} {p99:.2f} {'errors' if errors else 'clean'}")
PY
}

# h2load: req/s from its summary; p99 from the per-request log (microseconds).
run_h2load() {
  local log=$WORK/h2load-$1.tsv out
  out=$(h2load -c4 -m16 -t1 -D "$SECS" --log-file="$log" "https://127.0.0.1:$1/index.html")
  echo "$out" >>"$WORK/h2load.log"
  /usr/bin/python3 - "$out" "$log" <<'PY'
import re, sys
out, log = sys.argv[1], sys.argv[2]
rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
proto = re.search(r"Application protocol: (\S+)", out).group(1)
durs = sorted(int(l.split("\t")[2]) for l in open(log) if l.strip())
p99 = durs[min(len(durs) - 1, int(len(durs) * 0.99))] / 1000 if durs else float("nan")
failed = re.search(r"requests: .* (\d+) failed", out).group(1)
print(f"{rps:.0f} {p99:.2f} {'clean' if failed == '0' and proto == 'h2' else 'errors'}")
PY
}

echo "== warm-up"
wrk -t1 -c8 -d2s "https://127.0.0.1:$OURS/index.html" >/dev/null
wrk -t1 -c8 -d2s "https://127.0.0.1:$NGINX/index.html" >/dev/null

declare -A R
for round in $(seq "$ROUNDS"); do
  for proto in h1 h2; do
    for who in ours nginx; do
      port=$OURS; [ "$who" = nginx ] && port=$NGINX
      if [ "$proto" = h1 ]; then fig=$(run_wrk "$port"); else fig=$(run_h2load "$port"); fi
      echo "== round $round $proto $who: $fig"
      R[$proto.$who]+="$fig,"
    done
  done
done
RSS_KB=$(awk '/^VmRSS/ {print $2}' "/proc/$OURS_PID/status")

/usr/bin/python3 - "$RSS_KB" "${R[h1.ours]}" "${R[h1.nginx]}" "${R[h2.ours]}" "${R[h2.nginx]}" <<'PY'
import statistics, sys
rss = int(sys.argv[1]) / 1024

def med(runs):
    runs = [r.split() for r in runs.split(",") if r]
    return (statistics.median(float(r[0]) for r in runs), statistics.median(float(r[1]) for r in runs),
            all(r[2] == "clean" for r in runs))

rows = [("HTTP/1.1 (wrk, 64 conns)", sys.argv[2], sys.argv[3]),
        ("HTTP/2 (h2load, 64 streams)", sys.argv[4], sys.argv[5])]
print("medians over the rounds")
print(f"{'':30} {'ours req/s':>11} {'nginx req/s':>11} {'ratio':>6}   {'ours p99':>9} {'nginx p99':>9} {'ratio':>6}")
ok = True
for name, ours, nginx in rows:
    o_rps, o_p99, o_clean = med(ours)
    n_rps, n_p99, _ = med(nginx)
    r_rps, r_p99 = o_rps / n_rps, o_p99 / n_p99
    good = r_rps >= 0.7 and r_p99 <= 1.5 and o_clean
    ok &= good
    print(f"{name:30} {o_rps:11.0f} {n_rps:11.0f} {r_rps:6.2f}   {o_p99:7.2f}ms {n_p99:7.2f}ms {r_p99:6.2f}"
          f"   {'ok' if good else 'MISSED'}{'' if o_clean else ' (errors)'}")
print(f"resident memory after the run: {rss:.1f} MB {'ok' if rss < 40 else 'MISSED'} (target < 40 MB)")
print("targets: req/s ratio >= 0.70, p99 ratio <= 1.50:", "ok" if ok else "MISSED")
PY
