#!/usr/bin/env bash
# Load comparison of vantor with nginx: the same index.html (4 KiB) at GET /,
# the same certificate, protocols and suites, driven in one run by wrk
# (HTTP/1.1, keep-alive, 64 connections) and h2load (HTTP/2, 64 streams in
# flight). Prints requests per second, p99 latency, the ratios against nginx
# and our resident memory after the run.
#
# vantor runs from a temporary installation root holding a copy of the release
# binary, the certificate and key nginx uses, the page as web/static/index.html
# and a config.json whose database is unreachable: the pool connects lazily, and
# GET / needs no database. It is started with "-s run" and stopped with SIGTERM.
# Beware that "-s run" and its shutdown kill every process named zelta or tessel
# on the machine.
#
#   LOAD_SERVER    vantor (default) or test_server (the HTTP layer alone, under
#                  tests/net, without vantor's router, middleware and files)
#   SERVER_CMD     with LOAD_SERVER=test_server: a command that takes
#                  "--addr A --cert C --key K --file F" (default: the test
#                  server of a release build in build/frame)
#   LOAD_SECONDS   duration of each load (default 5)
#   LOAD_ROUNDS    rounds, each running all four loads in turn; the figures are
#                  the medians over the rounds (default 3: the machine is shared)
#   LOAD_H2_CONNS  h2load connections sharing the 64 streams: 4 (default, 16
#                  streams each), 1 (64 streams on one connection), 2, 8...
#
# Targets (reported, not enforced): >= 0.7 x nginx requests per second on both
# protocols, p99 <= 1.5 x nginx's, resident memory < 40 MB after the run.
# Only loopback addresses are used; every load stops by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECS=${LOAD_SECONDS:-5}
ROUNDS=${LOAD_ROUNDS:-3}
SERVER=${LOAD_SERVER:-vantor}
H2_CONNS=${LOAD_H2_CONNS:-4}
H2_STREAMS=$((64 / H2_CONNS))
if [ $((H2_CONNS * H2_STREAMS)) -ne 64 ]; then
  echo "load: LOAD_H2_CONNS must divide 64" >&2
  exit 2
fi

case "$SERVER" in
  vantor)
    BUILD=$ROOT/build/release
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTA_TESTS=OFF \
      -DZELTA_BENCH=ON >/dev/null
    cmake --build "$BUILD" -j2 --target vantor >/dev/null
    ;;
  test_server)
    if [ -z "${SERVER_CMD:-}" ]; then
      BUILD=$ROOT/build/frame
      cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DZELTA_TESTS=ON -DZELTA_BENCH=OFF \
        -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
      cmake --build "$BUILD" -j2 --target test_server >/dev/null
      SERVER_CMD=$BUILD/tests/net/test_server
    fi
    ;;
  *)
    echo "load: LOAD_SERVER is vantor or test_server, not $SERVER" >&2
    exit 2
    ;;
esac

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
if [ "$SERVER" = vantor ]; then
  # A copy, not a link: vantor finds its installation root from its own path.
  INST=$WORK/inst/
  mkdir -p "${INST}web/conf" "${INST}web/static"
  cp "$BUILD/src/vantor/vantor" "${INST}vantor"
  cp "$WORK/server.crt" "$WORK/server.key" "${INST}web/conf/"
  cp "$WORK/www/index.html" "${INST}web/static/index.html"
  cat >"${INST}web/conf/config.json" <<CONF
{"addr":"127.0.0.1:$OURS","dsn":"root:x@tcp(127.0.0.1:1)/none?charset=utf8mb4&parseTime=true&loc=Local","jwtKey":"$(openssl rand -hex 16)","version":"6.3.0"}
CONF
  "${INST}vantor" -s run >"$WORK/ours.log" 2>&1 &
else
  "$SERVER_CMD" --addr "127.0.0.1:$OURS" --cert "$WORK/server.crt" --key "$WORK/server.key" \
    --file "$WORK/www/index.html" >"$WORK/ours.log" 2>&1 &
fi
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

if ! wait_port "$OURS"; then
  cat "$WORK/ours.log" >&2
  exit 1
fi
wait_port "$NGINX"

# Both must answer GET / with the very page, or the figures compare nothing.
for port in "$OURS" "$NGINX"; do
  if ! curl -skf --http1.1 "https://127.0.0.1:$port/" | cmp -s - "$WORK/www/index.html" ||
    ! curl -skf --http2 "https://127.0.0.1:$port/" | cmp -s - "$WORK/www/index.html"; then
    echo "load: GET / on $port does not answer the page" >&2
    exit 1
  fi
done

# wrk: "Requests/sec:" and the 99% line of --latency, in ms.
run_wrk() {
  local out
  out=$(wrk -t2 -c64 -d"${SECS}s" --latency "https://127.0.0.1:$1/")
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
  out=$(h2load -c"$H2_CONNS" -m"$H2_STREAMS" -t1 -D "$SECS" --log-file="$log" "https://127.0.0.1:$1/")
  echo "$out" >>"$WORK/h2load.log"
  /usr/bin/python3 - "$out" "$log" <<'PY'
import re, sys
out, log = sys.argv[1], sys.argv[2]
rps = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
proto = re.search(r"Application protocol: (\S+)", out).group(1)
durs = sorted(int(l.split("\t")[2]) for l in open(log) if l.strip())
p99 = durs[min(len(durs) - 1, int(len(durs) * 0.99))] / 1000 if durs else float("nan")
failed = re.search(r"requests: .* (\d+) failed", out).group(1)
codes = re.search(r"status codes: \d+ 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out).groups()
clean = failed == "0" and proto == "h2" and codes == ("0", "0", "0")
print(f"{rps:.0f} {p99:.2f} {'clean' if clean else 'errors'}")
PY
}

echo "== warm-up"
wrk -t1 -c8 -d2s "https://127.0.0.1:$OURS/" >/dev/null
wrk -t1 -c8 -d2s "https://127.0.0.1:$NGINX/" >/dev/null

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
kill -TERM "$OURS_PID"
rc=0
wait "$OURS_PID" || rc=$?
echo "== $SERVER stopped by SIGTERM, exit status $rc"
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared)"

/usr/bin/python3 - "$RSS_KB" "${R[h1.ours]}" "${R[h1.nginx]}" "${R[h2.ours]}" "${R[h2.nginx]}" \
  "${H2_CONNS}x$H2_STREAMS streams" "$SERVER" <<'PY'
import statistics, sys
rss = int(sys.argv[1]) / 1024

def med(runs):
    runs = [r.split() for r in runs.split(",") if r]
    return (statistics.median(float(r[0]) for r in runs), statistics.median(float(r[1]) for r in runs),
            all(r[2] == "clean" for r in runs))

rows = [("HTTP/1.1 (wrk, 64 conns)", sys.argv[2], sys.argv[3]),
        (f"HTTP/2 (h2load, {sys.argv[6]})", sys.argv[4], sys.argv[5])]
print(f"medians over the rounds; ours is {sys.argv[7]}")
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
