#!/usr/bin/env bash
# The site listing end to end: GET /api/v1/sites/ over HTTPS (curl) with
# 10,000 stored sites, each with three upstream servers, white lists and a
# rules value, against the bare Connector/C fetch of the same rows
# (bench/sites/fetch.cpp) in the same run. Rounds of the two alternate, so
# both see the same load on a shared machine. Target: the median listing on an
# open connection at most 2 x the bare fetch's median (the fetch, too, times
# an open connection); the listing on a new connection, TLS handshake
# included, is reported beside it. Prints the figures; a missed target is
# reported, not failed.
#
#   ROUNDS  rounds of each (default 15)
#   SITES   stored sites (default 10000)
#   PROFILE a file: record vantor with perf during the rounds and write the
#           report there (by inclusive time, then by self time)
#   BUILD   a release build tree (default build/release, as scripts/bench.sh
#           makes it); vantor and sites_fetch are built there when out of date.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROUNDS=${ROUNDS:-15}
SITES=${SITES:-10000}
BUILD=${BUILD:-$ROOT/build/release}
export TZ=Asia/Shanghai
. "$ROOT/scripts/lib/mariadb.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZELTA_BENCH=ON -DZELTA_TESTS=OFF -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j2 --target vantor bench_sites_fetch >/dev/null

WORK=$(mktemp -d /tmp/sites-load.XXXXXX)
VANTOR_PID=
cleanup() {
  local status=$?
  set +e
  # SIGKILL: vantor's own shutdown kills engine and captcha processes by name.
  [ -n "$VANTOR_PID" ] && { kill -9 "$VANTOR_PID" && wait "$VANTOR_PID"; } 2>/dev/null
  mariadb_stop "$WORK/db"
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT
fail() {
  echo "sites load: $*" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

DBPORT=$(free_port)
DBPW=$($PY -c 'import secrets; print(secrets.token_hex(12))')
mariadb_start "$WORK/db" "$DBPORT" "$DBPW" || fail "MariaDB did not start"
mariadb_sql "$WORK/db" "$DBPW" -e 'CREATE DATABASE zelta CHARACTER SET utf8mb4'
mariadb_sql "$WORK/db" "$DBPW" zelta <"$ROOT/schema/schema.sql"
# Rows as addSite stores them, generated on the server.
mariadb_sql "$WORK/db" "$DBPW" zelta -e "
INSERT INTO waf_sites (uid, host, description, mode, rules, ip_whitelist, url_whitelist, deny_page,
  is_websocket, is_ml, skip_cache, ip_source, ip_order, ip_header, upstream)
SELECT 1 + seq % 3, CONCAT('site', seq, '.example.com'), CONCAT('site number ', seq), 'block',
  CONCAT('{\"ruleIds\":[', seq % 50, ',', seq % 7, ',3],\"scoreLimit\":{\"maxScore\":', seq % 9, '}}'),
  '[\"10.0.0.0/8\",\"192.168.1.1\"]', '[\"/health\",\"/static/\"]', NULL,
  seq % 2, 0, 1, 'remote_addr', 1, 'X-Real-IP',
  CONCAT('{ \"type\":\"weighted\", \"scheme\":\"http\", \"servers\": { \"10.1.', seq % 250, '.1:80\":1,',
         '\"10.2.', seq % 250, '.2:8080\":2,\"[2001:db8::', HEX(seq), ']:443\":3 } }')
FROM seq_1_to_${SITES}"

R=$WORK/root
mkdir -p "$R/web/conf" "$R/web/static"
cp "$BUILD/src/vantor/vantor" "$R/vantor"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$R/web/conf/server.key" -out "$R/web/conf/server.crt" 2>/dev/null
PORT=$(free_port)
KEY=$($PY -c 'import secrets; print(secrets.token_hex(16))')
cat >"$R/web/conf/config.json" <<CONF
{"addr":"127.0.0.1:$PORT","dsn":"root:$DBPW@tcp(127.0.0.1:$DBPORT)/zelta?charset=utf8mb4&parseTime=true&loc=Local",
 "jwtKey":"$KEY","expireTime":3600,"wafNodes":[],"version":"6.3.0"}
CONF
chmod 600 "$R/web/conf/config.json"
"$R/vantor" >"$R/vantor.out" 2>&1 </dev/null &
VANTOR_PID=$!
wait_port "$PORT" || fail "vantor does not listen; its output: $(cat "$R/vantor.out")"
TOKEN=$($PY -c 'import jwt, sys, time; t = int(time.time())
print(jwt.encode({"aud": "0", "jti": "1", "sub": "bench", "iat": t, "exp": t + 3600}, sys.argv[1], algorithm="HS256"))' "$KEY")

URL=https://127.0.0.1:$PORT/api/v1/sites/
CURL=(curl -sS --max-time 60 --cacert "$R/web/conf/server.crt" -H "Authorization: $TOKEN")
# The answer must be the whole list.
"${CURL[@]}" -o "$WORK/list.json" "$URL"
$PY - "$WORK/list.json" "$SITES" <<'PY' || fail "the listing is not the $SITES sites: $(head -c 300 "$WORK/list.json")"
import json, sys
sites = json.load(open(sys.argv[1]))
assert len(sites) == int(sys.argv[2]), len(sites)
s = sites[0]
assert len(s["servers"]) == 3 and s["rules"]["rule_ids"] and s["url_whitelist"] == ["/health", "/static/"], s
PY
BYTES=$(stat -c %s "$WORK/list.json")

# Rounds in turns: one bare fetch, one HTTPS listing. Each round is a fresh
# program; the fetch times only the query and the reading of its rows, the
# listing the whole exchange, TLS handshake included.
"$BUILD/bench/sites/sites_fetch" 127.0.0.1 "$DBPORT" root "$DBPW" zelta 1 >/dev/null # warm-up
: >"$WORK/fetch.txt"
: >"$WORK/https.txt"
PERF_PID=
if [ -n "${PROFILE:-}" ]; then
  perf record -q -g -o "$WORK/perf.data" -p "$VANTOR_PID" >/dev/null 2>&1 &
  PERF_PID=$!
  sleep 1
fi
# vantor's processor time in clock ticks, threads that have ended included
# (idle workers end while the rounds run).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The same bytes as a static file: what TLS, the HTTP frame and curl alone
# cost for an answer of this size, the floor under any listing.
mkdir -p "$R/web/static/js"
cp "$WORK/list.json" "$R/web/static/js/sites-list.json"
STATIC_URL=https://127.0.0.1:$PORT/js/sites-list.json
: >"$WORK/static.txt"
V_TICKS=0
S_TICKS=0
for _ in $(seq "$ROUNDS"); do
  "$BUILD/bench/sites/sites_fetch" 127.0.0.1 "$DBPORT" root "$DBPW" zelta 1 >>"$WORK/fetch.txt"
  V0=$(cpu_ticks "$VANTOR_PID")
  # Two listings on one connection: the first pays the handshake, the second
  # runs on the open connection, as the bare fetch does and as the console's
  # browser does with its kept-alive connection.
  "${CURL[@]}" -o /dev/null -o /dev/null -w "%{time_total} %{time_appconnect} %{time_starttransfer}\n" \
    "$URL" "$URL" >>"$WORK/https.txt"
  V_TICKS=$((V_TICKS + $(cpu_ticks "$VANTOR_PID") - V0))
  V0=$(cpu_ticks "$VANTOR_PID")
  "${CURL[@]}" -o /dev/null -o /dev/null -w "%{time_total}\n" "$STATIC_URL" "$STATIC_URL" >>"$WORK/static.txt"
  S_TICKS=$((S_TICKS + $(cpu_ticks "$VANTOR_PID") - V0))
done
if [ -n "$PERF_PID" ]; then
  kill -INT "$PERF_PID"
  wait "$PERF_PID" || true
  {
    perf report -i "$WORK/perf.data" --children --percent-limit 2 --stdio -g none
    # The same samples by self time, per shared object and symbol: where the
    # processor time itself goes.
    perf report -i "$WORK/perf.data" --no-children --stdio -g none --sort dso
    perf report -i "$WORK/perf.data" --no-children --percent-limit 0.5 --stdio -g none \
      --sort dso,symbol
  } >"$PROFILE" 2>/dev/null || true
fi
kill -0 "$VANTOR_PID" 2>/dev/null || fail "vantor is gone: $(tail -20 "$R/vantor.out")"
# vantor's processor time per listing: on a shared machine the wall-clock
# figures include waiting for a processor.
HZ=$(getconf CLK_TCK)
V_CPU_MS=$(awk -v t="$V_TICKS" -v hz="$HZ" -v n="$((2 * ROUNDS))" 'BEGIN { printf "%.1f", t * 1000 / hz / n }')
S_CPU_MS=$(awk -v t="$S_TICKS" -v hz="$HZ" -v n="$((2 * ROUNDS))" 'BEGIN { printf "%.1f", t * 1000 / hz / n }')

$PY - "$WORK/fetch.txt" "$WORK/https.txt" "$SITES" "$BYTES" "$V_CPU_MS" "$WORK/static.txt" "$S_CPU_MS" <<'PY'
import statistics, sys
fetch = [float(l.split()[1]) for l in open(sys.argv[1])]
rows, dbbytes = open(sys.argv[1]).readline().split()[2:4]
both = [[float(x) * 1000 for x in l.split()] for l in open(sys.argv[2])]
rounds, kept = both[0::2], [r[0] for r in both[1::2]]
https = [r[0] for r in rounds]
def line(label, v):
    print(f"{label:<44} median {statistics.median(v):8.1f} ms  min {min(v):8.1f}  max {max(v):8.1f}  ({len(v)} rounds)")
print(f"{sys.argv[3]} sites: {rows} rows, {int(dbbytes) / 1e6:.1f} MB from the database, "
      f"{int(sys.argv[4]) / 1e6:.1f} MB of JSON answered")
line("bare Connector/C fetch (SELECT * FROM waf_sites)", fetch)
line("GET /api/v1/sites/, open HTTPS connection", kept)
line("GET /api/v1/sites/, new HTTPS connection", https)
line("  of which TLS connection set up", [r[1] for r in rounds])
line("  of which waiting for the first byte", [r[2] - r[1] for r in rounds])
line("  of which receiving the body", [r[0] - r[2] for r in rounds])
line("same bytes as a static file, open connection", [float(l) * 1000 for l in open(sys.argv[6])][1::2])
print(f"vantor processor time per listing: {sys.argv[5]} ms (per static answer of the same bytes: {sys.argv[7]} ms)")
# The fetch runs on a connection it opened before its clock started, so the
# like-for-like listing is the one on an open connection; the one that pays
# curl's handshake is shown beside it.
ratio = statistics.median(kept) / statistics.median(fetch)
print(f"ratio listing / bare fetch, both on open connections: {ratio:.2f} "
      f"(target <= 2.00: {'met' if ratio <= 2 else 'MISSED'})")
print(f"ratio with a new HTTPS connection per listing: {statistics.median(https) / statistics.median(fetch):.2f}")
PY
