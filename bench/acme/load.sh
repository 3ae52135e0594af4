#!/usr/bin/env bash
# Load comparison of GET /api/acme answered from the store (a warm name)
# with nginx serving a static JSON file of the very same bytes, both over
# HTTPS with the same certificate, in one run: wrk, HTTP/1.1 keep-alive,
# 64 connections. Prints requests per second of both and the ratio.
#
# vantor runs from a temporary installation root holding a copy of the
# release binary, the certificate and key nginx uses, and a store with a
# certificate for warm.example.com valid for 90 days (made here by openssl),
# so every answer comes from the store without any ACME traffic. Its
# config.json names an unreachable database: the pool connects lazily and
# /api/acme needs none. It runs in a PID namespace of its own where possible,
# since "-s run" kills every process named zelta or tessel it can see.
#
#   LOAD_SECONDS   duration of each load (default 5)
#   LOAD_ROUNDS    rounds, each loading both servers in turn; the figures are
#                  the medians over the rounds (default 3: the machine is shared)
#
# Target (reported, not enforced): >= 0.5 x nginx's requests per second.
# Only loopback addresses are used; every load stops by itself.
set -euo pipefail
if [ -z "${ACME_LOAD_NS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -pf --mount-proc true 2>/dev/null; then
  export ACME_LOAD_NS=1
  exec unshare -pf --mount-proc bash -c '"$0" "$@"; exit $?' "$0" "$@"
fi
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECS=${LOAD_SECONDS:-5}
ROUNDS=${LOAD_ROUNDS:-3}
NAME=warm.example.com

BUILD=$ROOT/build/release
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTA_TESTS=OFF \
  -DZELTA_BENCH=ON >/dev/null
cmake --build "$BUILD" -j2 --target vantor >/dev/null

WORK=$(mktemp -d /tmp/acme-load.XXXXXX)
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

INST=$WORK/inst/
CERTS=${INST}web/certificates
mkdir -p "${INST}web/conf" "$CERTS"
chmod 700 "$CERTS"
cp "$BUILD/src/vantor/vantor" "${INST}vantor"
cp "$WORK/server.crt" "$WORK/server.key" "${INST}web/conf/"
# The stored set of the warm name: an issuer, a leaf it signed, the leaf's key.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/issuer.key" -out "$CERTS/$NAME.issuer.crt" \
  -days 3650 -subj "/CN=bench issuer" 2>/dev/null
openssl genrsa -traditional -out "$CERTS/$NAME.key" 2048 2>/dev/null
openssl req -new -key "$CERTS/$NAME.key" -subj "/CN=$NAME" -out "$WORK/leaf.csr" 2>/dev/null
openssl x509 -req -in "$WORK/leaf.csr" -CA "$CERTS/$NAME.issuer.crt" -CAkey "$WORK/issuer.key" \
  -CAcreateserial -days 90 -out "$CERTS/$NAME.crt" 2>/dev/null
cat "$CERTS/$NAME.crt" "$CERTS/$NAME.key" >"$CERTS/$NAME.pem"
printf '{\n\t"domain": "%s",\n\t"certUrl": "",\n\t"certStableUrl": ""\n}' "$NAME" >"$CERTS/$NAME.json"
chmod 600 "$CERTS"/*

OURS=$(free_port)
cat >"${INST}web/conf/config.json" <<CONF
{"addr":"127.0.0.1:$OURS","dsn":"root:x@tcp(127.0.0.1:1)/none?charset=utf8mb4&parseTime=true&loc=Local","jwtKey":"$(openssl rand -hex 16)","version":"6.3.0"}
CONF
# No ACME server is reachable: a miss of the store would show as an error answer.
ZELTA_ACME_DIRECTORY=http://127.0.0.1:1/directory "${INST}vantor" -s run >"$WORK/ours.log" 2>&1 &
OURS_PID=$!
pids+=("$OURS_PID")
if ! wait_port "$OURS"; then
  cat "$WORK/ours.log" >&2
  exit 1
fi

URL_OURS="https://127.0.0.1:$OURS/api/acme?sni=$NAME"
mkdir -p "$WORK/www"
curl -skf --http1.1 "$URL_OURS" >"$WORK/www/acme.json"
if ! /usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert list(d)==["cert","key","ttl"] and d["ttl"]>0' "$WORK/www/acme.json"; then
  echo "load: vantor does not answer the stored certificate:" >&2
  cat "$WORK/www/acme.json" >&2
  exit 1
fi
chmod -R a+rX "$WORK/www"

NGINX=$(free_port)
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
    ssl_prefer_server_ciphers on;
    default_type application/json;
    root $WORK/www;
    location = /api/acme { try_files /acme.json =404; }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
pids+=("$!")
wait_port "$NGINX"
URL_NGINX="https://127.0.0.1:$NGINX/api/acme?sni=$NAME"
if ! curl -skf --http1.1 "$URL_NGINX" | cmp -s - "$WORK/www/acme.json"; then
  echo "load: nginx does not answer the same bytes" >&2
  exit 1
fi
echo "== answer size: $(stat -c %s "$WORK/www/acme.json") bytes from both"

run_wrk() {
  local out
  out=$(wrk -t2 -c64 -d"${SECS}s" --latency "$1")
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

echo "== warm-up"
wrk -t1 -c8 -d2s "$URL_OURS" >/dev/null
wrk -t1 -c8 -d2s "$URL_NGINX" >/dev/null

ours_runs="" nginx_runs=""
for round in $(seq "$ROUNDS"); do
  fig=$(run_wrk "$URL_OURS"); echo "== round $round vantor: $fig"; ours_runs+="$fig,"
  fig=$(run_wrk "$URL_NGINX"); echo "== round $round nginx: $fig"; nginx_runs+="$fig,"
done
# The answer must still be the stored pair after the load (the ttl moves on).
curl -skf --http1.1 "$URL_OURS" >"$WORK/after.json"
same=$(/usr/bin/python3 -c 'import json,sys; a,b=(json.load(open(f)) for f in sys.argv[1:]); print("yes" if (a["cert"],a["key"])==(b["cert"],b["key"]) else "no")' "$WORK/www/acme.json" "$WORK/after.json")
echo "== certificate and key unchanged after the load: $same"
echo "== load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores, shared)"

/usr/bin/python3 - "$ours_runs" "$nginx_runs" <<'PY'
import statistics, sys

def med(runs):
    runs = [r.split() for r in runs.split(",") if r]
    return (statistics.median(float(r[0]) for r in runs),
            statistics.median(float(r[1]) for r in runs), all(r[2] == "clean" for r in runs))

o_rps, o_p99, o_clean = med(sys.argv[1])
n_rps, n_p99, _ = med(sys.argv[2])
ratio = o_rps / n_rps
print("medians over the rounds, HTTP/1.1 (wrk, 64 conns), GET /api/acme (warm name)")
print(f"vantor {o_rps:.0f} req/s (p99 {o_p99:.2f} ms){'' if o_clean else ' (errors)'}")
print(f"nginx  {n_rps:.0f} req/s (p99 {n_p99:.2f} ms)")
print(f"ratio {ratio:.2f} (target >= 0.50): {'ok' if ratio >= 0.5 and o_clean else 'MISSED'}")
PY
