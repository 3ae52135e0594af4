#!/usr/bin/env bash
# The engine without rules against nginx proxy_pass, same machine, same run,
# same upstream: requests per second and p99 latency with wrk over HTTP/1.1
# keep-alive and HTTPS, resident memory after the load, and a 1 GB download
# through the engine with its resident memory sampled all along.
#
#   ENGINE_BENCH_SECONDS   seconds per wrk round (default 10)
#   ENGINE_BENCH_ROUNDS    rounds per case, alternating engine and nginx (default 3)
#   ENGINE_BENCH_CONNS     connections (default 64)
#
# Run by hand as root: bench/engine/load.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
source scripts/lib/mariadb.sh
source bench/lib/engine_root.sh
scripts/deps.sh

SECONDS_PER=${ENGINE_BENCH_SECONDS:-10}
ROUNDS=${ENGINE_BENCH_ROUNDS:-3}
CONNS=${ENGINE_BENCH_CONNS:-64}
BUILD=$REPO/build/release
W=$(mktemp -d /tmp/zelta-engine-bench.XXXXXX)
chmod 755 "$W"  # nginx workers read the upstream files as another user
DB_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 12)
UP=$(free_port); NGX_HTTP=$(free_port); NGX_HTTPS=$(free_port)
ENG_HTTP=$(free_port); ENG_HTTPS=$(free_port); ENG_ADMIN=$(free_port)

cleanup() {
  [ -f "$W/root/logs/zelta.pid" ] && kill "$(cat "$W/root/logs/zelta.pid")" 2>/dev/null || true
  for c in up px; do [ -f "$W/ngx/$c.pid" ] && kill "$(cat "$W/ngx/$c.pid")" 2>/dev/null || true; done
  mariadb_stop "$W/db" || true
  rm -rf "$W"
}
trap cleanup EXIT

echo "== build (release)"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target zelta_engine

echo "== fixtures in $W"
mkdir -p "$W/ngx/logs" "$W/ngx/www" "$W/root/sbin" "$W/root/conf" "$W/root/web/conf"
printf 'hello from the upstream: a small answer of about one hundred bytes, like an API reply {"ok":1}\n' \
  >"$W/ngx/www/small"
truncate -s 1G "$W/ngx/www/big"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$W/bench.key" -out "$W/bench.crt" 2>/dev/null

cat >"$W/ngx/up.conf" <<EOF
daemon on; worker_processes 1; pid $W/ngx/up.pid; error_log $W/ngx/logs/up.err;
events { worker_connections 4096; }
http { access_log off; sendfile on; keepalive_requests 1000000;
  server { listen 127.0.0.1:$UP; root $W/ngx/www; } }
EOF
cat >"$W/ngx/px.conf" <<EOF
daemon on; worker_processes 2; pid $W/ngx/px.pid; error_log $W/ngx/logs/px.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000;
  upstream up { server 127.0.0.1:$UP; keepalive 32; }
  server {
    listen 127.0.0.1:$NGX_HTTP; listen 127.0.0.1:$NGX_HTTPS ssl;
    ssl_certificate $W/bench.crt; ssl_certificate_key $W/bench.key; ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host; proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto \$scheme; proxy_buffering on;
    } } }
EOF
nginx -p "$W/ngx" -c "$W/ngx/up.conf"
nginx -p "$W/ngx" -c "$W/ngx/px.conf"

bench_database "$W/db" "$DB_PORT" "$DB_PASSWORD"
$PY - "$DB_PORT" "$DB_PASSWORD" "$UP" "$W" <<'PY'
import sys, pymysql
port, pw, up, w = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
c = pymysql.connect(host="127.0.0.1", port=port, user="root", password=pw, database="bench", autocommit=True)
cur = c.cursor()
cur.execute("INSERT INTO waf_sites(host,mode,rules,ip_whitelist,url_whitelist,upstream) VALUES(%s,'protect','[]','null','null',%s)",
            ("bench.test", '{ "type":"roundrobin", "scheme":"http", "servers": { "127.0.0.1:%s":1 } }' % up))
cur.execute("INSERT INTO waf_certs(sni,cert,`key`,expire_time) VALUES(%s,%s,%s,'2099-01-01 00:00:00')",
            ('["bench.test"]', open(w + "/bench.crt").read(), open(w + "/bench.key").read()))
PY

bench_engine_root "$W/root" "$BUILD/src/engine/zelta" "$DB_PORT" "$DB_PASSWORD" "$ENG_HTTP" "$ENG_HTTPS" "$ENG_ADMIN"
"$W/root/sbin/zelta"
ENG_PID=$(cat "$W/root/logs/zelta.pid")
check() {
  curl -sfk "$@" >/dev/null && return
  echo "the engine does not serve the bench site ($*):" >&2
  curl -sk -i "$@" | head -5 >&2
  tail -5 "$W/root/logs/zelta.log" >&2
  exit 1
}
check -H 'Host: bench.test' "http://127.0.0.1:$ENG_HTTP/small"
check --resolve "bench.test:$ENG_HTTPS:127.0.0.1" "https://bench.test:$ENG_HTTPS/small"

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
nginx_rss_kb() {
  local total=0 p
  for p in $(pgrep -f "nginx: worker process" ) $(cat "$W/ngx/px.pid"); do
    # Only the proxy's processes: the master and workers whose parent it is.
    if [ "$p" = "$(cat "$W/ngx/px.pid")" ] || [ "$(ps -o ppid= -p "$p" | tr -d ' ')" = "$(cat "$W/ngx/px.pid")" ]; then
      total=$((total + $(rss_kb "$p")))
    fi
  done
  echo $total
}

# wrk prints latency in us/ms/s; the helper turns it into milliseconds.
run_wrk() {
  local url=$1 out
  out=$(wrk -t2 -c"$CONNS" -d"${SECONDS_PER}s" --latency -H 'Host: bench.test' "$url")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  local errs
  errs=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  $PY -c "
import sys
v=sys.argv[2]
ms=float(v[:-2])/1000 if v.endswith('us') else float(v[:-2]) if v.endswith('ms') else float(v[:-1])*1000
print(sys.argv[1], round(ms,3))" "$rps" "$p99"
  [ -z "$errs" ] || echo "   ($url: $errs)" >&2
}

declare -A RES
echo "== load: $ROUNDS rounds of ${SECONDS_PER}s per case, $CONNS connections, engine and nginx alternating"
for round in $(seq 1 "$ROUNDS"); do
  for case in http https; do
    if [ $case = http ]; then eu="http://127.0.0.1:$ENG_HTTP/small"; nu="http://127.0.0.1:$NGX_HTTP/small"
    else eu="https://127.0.0.1:$ENG_HTTPS/small"; nu="https://127.0.0.1:$NGX_HTTPS/small"; fi
    # wrk sends no SNI for an IP address; the Host header names the site, and
    # both servers fall back to their one certificate.
    RES[engine-$case]+="$(run_wrk "$eu");"
    RES[nginx-$case]+="$(run_wrk "$nu");"
    echo "   round $round $case: engine ${RES[engine-$case]##*;}" >/dev/null
  done
done
ENG_RSS=$(rss_kb "$ENG_PID")
NGX_RSS=$(nginx_rss_kb)

echo "== 1 GB download through the engine, resident memory sampled every 0.2 s"
samples=()
curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}\n' -H 'Host: bench.test' \
  "http://127.0.0.1:$ENG_HTTP/big" >"$W/big.out" &
CURL=$!
while kill -0 $CURL 2>/dev/null; do samples+=("$(rss_kb "$ENG_PID")"); sleep 0.2; done
read -r code size speed <"$W/big.out"

$PY - "$ENG_RSS" "$NGX_RSS" "$code" "$size" "$speed" "${samples[*]}" "${RES[engine-http]}" \
  "${RES[nginx-http]}" "${RES[engine-https]}" "${RES[nginx-https]}" <<'PY'
import statistics, sys
eng_rss, ngx_rss, code, size, speed, samples = sys.argv[1:7]
cases = dict(zip(["engine-http", "nginx-http", "engine-https", "nginx-https"], sys.argv[7:11]))
def parse(s):
    rows = [r.split() for r in s.split(";") if r.strip()]
    return [float(a) for a, _ in rows], [float(b) for _, b in rows]
print()
print("| case | engine req/s | nginx req/s | ratio (target >= 0.9) | engine p99 ms | nginx p99 ms | ratio (target <= 1.2) |")
print("|---|---|---|---|---|---|---|")
for proto in ("http", "https"):
    er, ep = parse(cases["engine-" + proto]); nr, np = parse(cases["nginx-" + proto])
    mer, mnr, mep, mnp = map(statistics.median, (er, nr, ep, np))
    label = "HTTP/1.1 keep-alive" if proto == "http" else "HTTPS (HTTP/1.1)"
    print(f"| {label} | {mer:.0f} | {mnr:.0f} | {mer/mnr:.2f} | {mep:.2f} | {mnp:.2f} | {mep/mnp:.2f} |")
print()
print(f"Resident memory after the load: engine {int(eng_rss)/1024:.1f} MB, nginx proxy (master and workers) {int(ngx_rss)/1024:.1f} MB")
s = [int(x) for x in samples.split()] or [0]
print(f"1 GB download through the engine: status {code}, {int(size)} bytes at {float(speed)/1e6:.0f} MB/s; "
      f"engine resident memory during it: min {min(s)/1024:.1f} MB, max {max(s)/1024:.1f} MB over {len(s)} samples")
PY
