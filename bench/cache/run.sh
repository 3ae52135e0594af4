#!/usr/bin/env bash
# CDN cache benchmark: cached answers of 1 KB and 100 KB served by the engine (no rules, one CDN
# entry covering the site) against nginx with proxy_cache, both in front of one upstream that
# serves the same two files, in one run:
#   - before the load each proxy must answer both objects byte for byte, the second time as a
#     cache hit;
#   - wrk over HTTP/1.1 keep-alive per object size, the two proxies alternating; requests per
#     second, p99 latency, and the proxy's resident memory at its peak during the round;
#   - the upstream's access log proves that no measured request reached it.
# Prints the results and writes them to bench/cache/results.txt.
#
#   CACHE_BENCH_SECONDS   seconds per wrk round (default 10)
#   CACHE_BENCH_ROUNDS    rounds per proxy and size, alternating (default 3)
#   CACHE_BENCH_CONNS     connections (default 64)
#   CACHE_BENCH_THREADS   wrk threads (default 2)
#   CACHE_ENGINE          the engine binary (default build/release/src/engine/zelta, not rebuilt)
#   CACHE_BENCH_PERF      1: afterwards profile the engine under one more round per size with
#                         perf and write the top of the report to bench/cache/perf.txt
#
# Run by hand as root: bench/cache/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
HERE=$REPO/bench/cache
source scripts/lib/mariadb.sh
source bench/lib/engine_root.sh

for cmd in nginx wrk curl mariadbd; do
  command -v "$cmd" >/dev/null || { echo "$cmd is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done

SECONDS_PER=${CACHE_BENCH_SECONDS:-10}
ROUNDS=${CACHE_BENCH_ROUNDS:-3}
CONNS=${CACHE_BENCH_CONNS:-64}
WRK_THREADS=${CACHE_BENCH_THREADS:-2}
ENGINE_BIN=${CACHE_ENGINE:-$REPO/build/release/src/engine/zelta}
SITE=cdn.example.com
[ -x "$ENGINE_BIN" ] || { echo "no engine at $ENGINE_BIN: build the release tree or set CACHE_ENGINE" >&2; exit 1; }

W=$(mktemp -d /tmp/zelta-cache-bench.XXXXXX)
chmod 755 "$W" # nginx workers run as another user
DB_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 12)
UP=$(free_port); NGX=$(free_port)
ENG_HTTP=$(free_port); ENG_HTTPS=$(free_port); ENG_ADMIN=$(free_port)

cleanup() {
  [ -f "$W/root/logs/zelta.pid" ] && kill "$(cat "$W/root/logs/zelta.pid")" 2>/dev/null || true
  for c in up px; do [ -f "$W/ngx/$c.pid" ] && kill "$(cat "$W/ngx/$c.pid")" 2>/dev/null || true; done
  mariadb_stop "$W/db" >/dev/null 2>&1 || true
  rm -rf "$W"
}
trap cleanup EXIT

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== content, upstream and nginx proxy_cache in $W"
mkdir -p "$W/www" "$W/ngx/logs" "$W/ngx/tmp" "$W/ngx/cache" "$W/root/sbin" "$W/root/conf" \
  "$W/root/web/conf" "$W/root/cache"
chown -R www-data: "$W/ngx/cache" "$W/ngx/tmp" 2>/dev/null || chmod 777 "$W/ngx/cache" "$W/ngx/tmp"
declare -A SIZE=([1k]=1024 [100k]=102400)
OBJECTS=(1k 100k)
for o in "${OBJECTS[@]}"; do
  head -c "${SIZE[$o]}" /dev/urandom >"$W/www/$o.bin"
done
chmod 644 "$W/www/"*

# The upstream logs every request it serves: a line more after the warm-up is a request that
# one of the proxies did not answer from its cache.
cat >"$W/ngx/up.conf" <<EOF
daemon on; worker_processes 1; pid $W/ngx/up.pid; error_log $W/ngx/logs/up.err;
events { worker_connections 4096; }
http { access_log $W/ngx/logs/up.access; keepalive_requests 1000000; sendfile on;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$UP; root $W/www; } }
EOF

# The reference: nginx's own cache as its documentation sets it up, two workers as the engine
# has two threads, answers kept an hour. sendfile stays off: with Debian's stock "sendfile on"
# nginx served the 100 KB hits about 3.5 times slower on our build machine (and 1 KB ones a
# little slower), so off is the stronger reference.
cat >"$W/ngx/px.conf" <<EOF
daemon on; worker_processes 2; pid $W/ngx/px.pid; error_log $W/ngx/logs/px.err;
events { worker_connections 4096; }
http { access_log off; keepalive_requests 1000000; sendfile off;
  proxy_temp_path $W/ngx/tmp;
  proxy_cache_path $W/ngx/cache levels=1:2 keys_zone=cdn:10m max_size=1g inactive=1h use_temp_path=off;
  upstream up { server 127.0.0.1:$UP; keepalive 32; }
  server { listen 127.0.0.1:$NGX; server_name $SITE;
    location / {
      proxy_cache cdn; proxy_cache_valid 200 301 1h; proxy_cache_lock on;
      add_header X-Cache \$upstream_cache_status;
      proxy_pass http://up; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_set_header Host \$host;
    } } }
EOF
nginx -p "$W/ngx" -c "$W/ngx/up.conf"
nginx -p "$W/ngx" -c "$W/ngx/px.conf"

echo "== MariaDB and the engine"
bench_database "$W/db" "$DB_PORT" "$DB_PASSWORD"
$PY - "$DB_PORT" "$DB_PASSWORD" "$UP" "$SITE" <<'PY'
import sys, pymysql
port, pw, up, site = sys.argv[1:5]
c = pymysql.connect(host="127.0.0.1", port=int(port), user="root", password=pw, database="bench",
                    autocommit=True)
cur = c.cursor()
upstream = '{ "type":"roundrobin", "scheme":"http", "servers": { "127.0.0.1:%s":1 } }' % up
cur.execute("INSERT INTO waf_sites(host,mode,rules,ip_whitelist,url_whitelist,upstream) "
            "VALUES(%s,'protect','[]','[]','[]',%s)", (site, upstream))
cur.execute("INSERT INTO waf_cdn(host,uri,enable,cache_time) VALUES(%s,'/',1,'1h')", (site,))
PY
bench_engine_root "$W/root" "$ENGINE_BIN" "$DB_PORT" "$DB_PASSWORD" "$ENG_HTTP" "$ENG_HTTPS" "$ENG_ADMIN"
cat >>"$W/root/conf/zelta.conf" <<EOF
cache_dir = $W/root/cache
EOF
"$W/root/sbin/zelta"
ENGINE_PID=$(cat "$W/root/logs/zelta.pid")

declare -A PORT=([engine]=$ENG_HTTP [nginx]=$NGX)
PROXIES=(engine nginx)

# Both objects through both proxies: the body must be the file, the second answer a hit.
for p in "${PROXIES[@]}"; do
  for i in $(seq 1 50); do
    curl -s -o /dev/null -H "Host: $SITE" "http://127.0.0.1:${PORT[$p]}/1k.bin" && break
    sleep 0.2
  done
  for o in "${OBJECTS[@]}"; do
    url="http://127.0.0.1:${PORT[$p]}/$o.bin"
    curl -s -o "$W/got" -H "Host: $SITE" "$url"
    cmp -s "$W/got" "$W/www/$o.bin" || { echo "$p answers /$o.bin wrongly" >&2; exit 1; }
    state=$(curl -s -o "$W/got" -D - -H "Host: $SITE" "$url" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache" {print $2}')
    cmp -s "$W/got" "$W/www/$o.bin" || { echo "$p answers /$o.bin wrongly from its cache" >&2; exit 1; }
    if [ "$state" != HIT ]; then
      echo "$p does not answer /$o.bin from its cache (X-Cache: ${state:-none})" >&2
      tail -5 "$W/root/logs/zelta.log" "$W/ngx/logs/px.err" >&2 2>/dev/null || true
      exit 1
    fi
  done
done
UP_WARM=$(wc -l <"$W/ngx/logs/up.access")

rss_of() { # pid...: the resident kB of the processes together
  local total=0 kb
  for pid in "$@"; do
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}
pids_of() { # proxy: its processes (nginx: the master and its workers)
  if [ "$1" = engine ]; then
    echo "$ENGINE_PID"
  else
    local master
    master=$(cat "$W/ngx/px.pid")
    echo "$master $(pgrep -P "$master" | tr '\n' ' ')"
  fi
}
to_ms() { # wrk's latency text (850.00us, 1.20ms, 1.01s) in milliseconds
  awk -v t="$1" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /m$/) v *= 60000; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v }'
}

echo "== load: $ROUNDS rounds of ${SECONDS_PER}s per proxy and size, $CONNS connections, alternating"
declare -A RPS P99 RSS ERRS
for o in "${OBJECTS[@]}"; do
  for round in $(seq 1 "$ROUNDS"); do
    for p in "${PROXIES[@]}"; do
      pids=$(pids_of "$p")
      peak=$(rss_of $pids)
      wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECONDS_PER}s" --latency -H "Host: $SITE" \
        "http://127.0.0.1:${PORT[$p]}/$o.bin" >"$W/wrk.out" &
      wrk_pid=$!
      while kill -0 "$wrk_pid" 2>/dev/null; do
        now=$(rss_of $pids)
        [ "$now" -gt "$peak" ] && peak=$now
        sleep 0.2
      done
      wait "$wrk_pid"
      rps=$(awk '/Requests\/sec/ {print $2}' "$W/wrk.out")
      p99=$(to_ms "$(awk '$1 == "99%" {print $2}' "$W/wrk.out")")
      errs=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$W/wrk.out")
      RPS[$p.$o]+="$rps "
      P99[$p.$o]+="$p99 "
      RSS[$p.$o]+="$peak "
      ERRS[$p.$o]=$(( ${ERRS[$p.$o]:-0} + errs ))
      printf '   %-5s round %s %-6s %10s req/s  p99 %8s ms  rss %6d kB  errors %s\n' \
        "$o" "$round" "$p" "$rps" "$p99" "$peak" "$errs"
    done
  done
done
UP_AFTER=$(wc -l <"$W/ngx/logs/up.access")
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
NGX_CACHE_KB=$(du -sk "$W/ngx/cache" | cut -f1)

if [ "${CACHE_BENCH_PERF:-0}" = 1 ]; then
  command -v perf >/dev/null || { echo "perf is missing" >&2; exit 1; }
  echo "== profile of the engine: one more round per size under perf"
  : >"$HERE/perf.txt"
  for o in "${OBJECTS[@]}"; do
    wrk -t"$WRK_THREADS" -c"$CONNS" -d"$((SECONDS_PER + 2))s" -H "Host: $SITE" \
      "http://127.0.0.1:$ENG_HTTP/$o.bin" >/dev/null &
    wrk_pid=$!
    sleep 1
    perf record -q -F 499 -g -p "$ENGINE_PID" -o "$W/perf.$o.data" -- sleep "$SECONDS_PER" 2>/dev/null
    wait "$wrk_pid"
    {
      echo "== /$o.bin: where the engine's time goes (perf, self time, entries above 1 %)"
      perf report -i "$W/perf.$o.data" --stdio --no-children --sort dso,symbol --percent-limit 1 \
        -g none 2>/dev/null | grep -v '^#' | sed -E 's/[[:space:]]+(-[[:space:]]+-)?[[:space:]]*$//' |
        grep . | cut -c1-110 | head -40
      echo
    } >>"$HERE/perf.txt"
  done
fi

{
  echo "CDN cache benchmark, $(date '+%Y-%m-%d %H:%M %Z'), $(uname -m), $(nproc) cores," \
    "load average $LOAD_BEFORE before and $LOAD_AFTER after"
  echo "repository $(git -C "$REPO" rev-parse --short HEAD); engine binary $ENGINE_BIN," \
    "file dated $(date -r "$ENGINE_BIN" '+%Y-%m-%d %H:%M %Z')"
  echo "engine: site $SITE without rules, one CDN entry (uri /, cache_time 1h), 2 threads," \
    "cache_memory default (256m)"
  echo "reference: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') proxy_cache (disk cache, keys_zone 10m," \
    "2 workers, sendfile off)"
  echo "upstream: nginx serving the same two files; requests it served during the load:" \
    "$((UP_AFTER - UP_WARM)) (every measured answer came from the proxies' caches when 0)"
  echo "nginx's cache folder after the run: ${NGX_CACHE_KB} kB"
  echo
  $PY - "$SECONDS_PER" "$ROUNDS" "$CONNS" "$WRK_THREADS" <<PY
import statistics, sys
secs, rounds, conns, threads = sys.argv[1:5]
data = {}
for line in """$(for k in "${!RPS[@]}"; do echo "$k;${RPS[$k]};${P99[$k]};${RSS[$k]};${ERRS[$k]}"; done)""".splitlines():
    key, rps, p99, rss, errs = line.split(";")
    data[key] = ([float(v) for v in rps.split()], [float(v) for v in p99.split()],
                 [int(v) for v in rss.split()], int(errs))
print(f"wrk -t{threads} -c{conns}, HTTP/1.1 keep-alive, {rounds} rounds of {secs} s per proxy and size,"
      " proxies alternating; medians over the rounds (each listed at the end); RSS: peak during a round")
print(f"{'object':8}{'proxy':8}{'req/s':>10}{'p99 ms':>9}{'RSS MB':>9}{'errors':>8}   rounds (req/s)")
for o in ("1k", "100k"):
    for p in ("engine", "nginx"):
        rps, p99, rss, errs = data[f"{p}.{o}"]
        print(f"{o:8}{p:8}{statistics.median(rps):>10.0f}{statistics.median(p99):>9.2f}"
              f"{max(rss) / 1024:>9.1f}{errs:>8}   {' '.join(f'{v:.0f}' for v in rps)}")
    ratio = statistics.median(data[f"engine.{o}"][0]) / statistics.median(data[f"nginx.{o}"][0])
    print(f"{'':8}engine / nginx requests per second: {ratio:.2f} (target >= 1.00)")
PY
} | tee "$HERE/results.txt"
