#!/usr/bin/env bash
# HTTP load on tessel, in one run on this machine:
#  - info + verify (the challenge store under load) against nginx answering a
#    fixed small JSON body, same wrk settings; target: >= 0.7 x nginx;
#  - img at 120 px from the shipped pictures, requests per second, for the
#    record beside bench_tessel's in-process figures.
#
#   LOAD_SECONDS  duration of each load (default 10)
#   BUILD         a release build tree with src/tessel/tessel and its pictures
#                 (default build/release, made by scripts/bench.sh)
# Only loopback addresses are used; every load stops by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECS=${LOAD_SECONDS:-10}
BUILD=${BUILD:-$ROOT/build/release}
[ -x "$BUILD/src/tessel/tessel" ] || cmake --build "$BUILD" -j2 --target tessel tessel_images

WORK=$(mktemp -d /tmp/tessel-load.XXXXXX)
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
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }

# tessel in a root of its own with the shipped pictures.
mkdir -p "$WORK/captcha/images"
cp "$BUILD/src/tessel/tessel" "$WORK/captcha/tessel"
cp "$BUILD"/src/tessel/images/*.png "$WORK/captcha/images/"
OURS=$(free_port)
TESSEL_TEST_ADDR="127.0.0.1:$OURS" "$WORK/captcha/tessel" >"$WORK/tessel.log" 2>&1 &
pids+=($!)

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
  server {
    listen 127.0.0.1:$NGINX;
    location / {
      default_type application/json;
      add_header Cache-Control "private, no-cache, no-store, must-revalidate";
      return 200 '{"code":0,"msg":"c0000000000000000000"}\n';
    }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
pids+=($!)
wait_port "$OURS"
wait_port "$NGINX"

WRK=(wrk -t2 -c64 -d"${SECS}s" --latency)
"${WRK[@]}" -s "$ROOT/bench/tessel/info_verify.lua" "http://127.0.0.1:$OURS/" >"$WORK/ours.txt"
"${WRK[@]}" -s "$ROOT/bench/tessel/info_verify.lua" "http://127.0.0.1:$NGINX/" >"$WORK/nginx.txt"

ID=$(curl -s "http://127.0.0.1:$OURS/api/v1/captcha/info" | sed 's/.*"msg":"\([0-9a-v]*\)".*/\1/')
# Every img call restarts the id's life, so one id serves the whole load.
"${WRK[@]}" "http://127.0.0.1:$OURS/api/v1/captcha/img?id=$ID" >"$WORK/img.txt"
CODES=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "http://127.0.0.1:$OURS/api/v1/captcha/img?id=$ID")

ours=$(rps "$WORK/ours.txt")
ref=$(rps "$WORK/nginx.txt")
img=$(rps "$WORK/img.txt")
echo "info+verify  tessel: $ours req/s   nginx (fixed JSON): $ref req/s"
grep -E "99%|Non-2xx" "$WORK/ours.txt" | sed 's/^/  tessel /' || true
grep -E "99%" "$WORK/nginx.txt" | sed 's/^/  nginx  /' || true
/usr/bin/python3 -c "import sys; r=float(sys.argv[1])/float(sys.argv[2]); print(f'ratio tessel/nginx {r:.2f} (target >= 0.70): ' + ('met' if r >= 0.7 else 'MISSED'))" "$ours" "$ref"
echo "img 120 px   tessel: $img req/s (last answer: $CODES)"
grep -E "99%|Non-2xx" "$WORK/img.txt" | sed 's/^/  img    /' || true
