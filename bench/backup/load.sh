#!/usr/bin/env bash
# Backup of a large configuration database, in one run on this machine:
#  - vantor's GET /api/v1/sysconf/backup (curl, body to a file as
#    mariadb-dump's is), with the server's resident memory sampled every
#    50 ms: target, the growth during the dump stays under 32 MB;
#  - mariadb-dump of the same tables (--single-transaction --quick), the
#    conventional single-threaded dumper: target, vantor at least as fast;
#  - mydumper of the same tables with several threads, the ceiling to aim at.
# The dumpers run in rounds, alternating, so each round compares them under
# the same load. The speed target is judged on the median of the rounds'
# vantor / mariadb-dump ratios, since this machine's speed drifts by 10-30 %
# from minute to minute; the best times and their ratio are printed beside
# it. Prints the figures; a missed target is reported, not failed.
#
#   CDN_ROWS   rows of waf_cdn (default 1000000)
#   CERT_ROWS  rows of waf_certs (default 30000, about 18 KB of PEM text each)
#   BUILD      a release build tree (default build/release); vantor is built
#              there when missing or out of date.
#   KEEP_DB    a directory that keeps the filled database between runs (it is
#              filled once and left running; stop it with
#              `. scripts/lib/mariadb.sh; mariadb_stop $KEEP_DB/db`).
#   PERF_DATA  a file: `perf record -g` on vantor during the first backup.
#   ROUNDS     rounds of the three dumpers (default 2).
#   VANTOR_BIN a vantor binary to measure instead of building one.
#   KEEP_DUMP  a file: keeps vantor's first dump there (to compare builds).
# Only loopback addresses are used.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${BUILD:-$ROOT/build/release}
CDN_ROWS=${CDN_ROWS:-1000000}
CERT_ROWS=${CERT_ROWS:-30000}
export TZ=Asia/Shanghai
. "$ROOT/scripts/lib/mariadb.sh"

if [ -z "${VANTOR_BIN:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DZELTA_TESTS=OFF -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target vantor >/dev/null
  VANTOR_BIN=$BUILD/src/vantor/vantor
fi

WORK=$(mktemp -d /tmp/backup-load.XXXXXX)
DBDIR=${KEEP_DB:+$KEEP_DB/db}
DBDIR=${DBDIR:-$WORK/db}
VANTOR_PID=
cleanup() {
  local status=$?
  set +e
  # SIGKILL: the shutdown sequence would kill engine processes by name.
  [ -n "$VANTOR_PID" ] && { kill -9 "$VANTOR_PID" && wait "$VANTOR_PID"; } 2>/dev/null
  [ -z "${KEEP_DB:-}" ] && mariadb_stop "$DBDIR"
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT
fail() {
  echo "backup load: $*" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
now() { date +%s.%N; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${KEEP_DB:-}" ] && [ -f "$KEEP_DB/port" ]; then
  DBPORT=$(cat "$KEEP_DB/port")
  DBPW=$(cat "$KEEP_DB/password")
else
  DBPORT=$(free_port)
  DBPW=$($PY -c 'import secrets; print(secrets.token_hex(12))')
fi
mariadb_start "$DBDIR" "$DBPORT" "$DBPW" || fail "MariaDB did not start"
SQL=(mariadb_sql "$DBDIR" "$DBPW")
if [ -n "${KEEP_DB:-}" ] && [ -f "$KEEP_DB/filled" ]; then
  echo "fixture: kept in $KEEP_DB"
else
  "${SQL[@]}" -e 'CREATE DATABASE zelta CHARACTER SET utf8mb4'
  "${SQL[@]}" zelta <"$ROOT/schema/schema.sql"
  t0=$(now)
  "${SQL[@]}" zelta <<SQL
INSERT INTO waf_cdn (uid, host, uri, enable, cache_time)
  SELECT 1 + seq % 5, CONCAT('h', seq, '.cdn.example.com'),
         CONCAT('/static/', seq, '/', REPEAT(MD5(seq), 6)), seq % 2, '3600'
  FROM seq_1_to_$CDN_ROWS;
INSERT INTO waf_certs (sni, cert, \`key\`, expire_time)
  SELECT CONCAT('site', seq, '.example.com'),
         CONCAT('-----BEGIN CERTIFICATE-----\n',
                REPEAT(CONCAT(TO_BASE64(RANDOM_BYTES(48)), '\n'), 200),
                '-----END CERTIFICATE-----\n'),
         CONCAT('-----BEGIN PRIVATE KEY-----\n',
                REPEAT(CONCAT(TO_BASE64(RANDOM_BYTES(48)), '\n'), 70),
                '-----END PRIVATE KEY-----\n'),
         NOW() + INTERVAL seq MINUTE
  FROM seq_1_to_$CERT_ROWS;
SQL
  SIZE=$("${SQL[@]}" -N zelta -e "SELECT ROUND(SUM(data_length + index_length) / 1048576)
    FROM information_schema.tables WHERE table_schema='zelta'")
  echo "fixture: $CDN_ROWS CDN entries, $CERT_ROWS certificates, $SIZE MiB on disk" \
    "(filled in $(awk -v a="$t0" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }') s)"
  if [ -n "${KEEP_DB:-}" ]; then
    echo "$DBPORT" >"$KEEP_DB/port"
    echo "$DBPW" >"$KEEP_DB/password"
    touch "$KEEP_DB/filled"
  fi
fi

R=$WORK/root
mkdir -p "$R/web/conf" "$R/web/static"
cp "$VANTOR_BIN" "$R/vantor"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$R/web/conf/server.key" -out "$R/web/conf/server.crt" 2>/dev/null
PORT=$(free_port)
KEY=$($PY -c 'import secrets; print(secrets.token_hex(16))')
cat >"$R/web/conf/config.json" <<CONF
{"addr":"127.0.0.1:$PORT","dsn":"root:$DBPW@tcp(127.0.0.1:$DBPORT)/zelta?charset=utf8mb4&parseTime=true&loc=Local",
 "jwtKey":"$KEY","expireTime":3600,"version":"6.3.0"}
CONF
chmod 600 "$R/web/conf/config.json"
"$R/vantor" >"$R/vantor.out" 2>&1 </dev/null &
VANTOR_PID=$!
wait_port "$PORT" || fail "vantor does not listen; its output: $(cat "$R/vantor.out")"
TOKEN=$($PY -c '
import sys, time, jwt
now = int(time.time())
print(jwt.encode({"aud": "0", "jti": "1", "sub": "bench", "iat": now, "exp": now + 7200},
                 sys.argv[1], algorithm="HS256"))' "$KEY")
URL=https://127.0.0.1:$PORT/api/v1/sysconf/backup
TABLES=(waf_cdn waf_certs waf_ml waf_rules waf_sites waf_users)

rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$VANTOR_PID/status"; }
# Processor time a process has used so far (user and system), in ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
HZ=$(getconf CLK_TCK)
DB_PID=$(cat "$DBDIR/run/mysqld.pid")
# cpu_s TICKS: seconds.
cpu_s() { awk -v t="$1" -v hz="$HZ" 'BEGIN { printf "%.1f", t / hz }'; }
# The processor time of a finished client, from /usr/bin/time's "-f %U %S".
client_s() { awk 'END { printf "%.1f", $1 + $2 }' "$1"; }

# run_vantor: seconds, bytes, the peak resident growth in KB and the
# processor seconds of vantor, curl and the database server, on one line.
run_vantor() {
  local base peak=0 t1 t2 c0 s0
  base=$(rss_kb)
  c0=$(cpu_ticks "$VANTOR_PID")
  s0=$(cpu_ticks "$DB_PID")
  local ppid=
  if [ -n "${PERF_DATA:-}" ]; then
    perf record -g -o "$PERF_DATA" -p "$VANTOR_PID" >/dev/null 2>&1 &
    ppid=$!
    PERF_DATA=
    sleep 0.5
  fi
  /usr/bin/time -f '%U %S' -o "$WORK/curl.time" \
    curl -sS --cacert "$R/web/conf/server.crt" -H "Authorization: $TOKEN" -o "$WORK/vantor.sql" \
    "$URL" &
  local cpid=$!
  t1=$(now)
  while kill -0 "$cpid" 2>/dev/null; do
    local r
    r=$(rss_kb)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.05
  done
  wait "$cpid" || fail "the backup download failed"
  t2=$(now)
  [ -n "$ppid" ] && { kill -INT "$ppid"; wait "$ppid" || true; }
  tail -1 "$WORK/vantor.sql" | grep -q '^-- Dump completed on' || fail "the dump has no footer"
  echo "$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.2f", b - a }') $(stat -c %s "$WORK/vantor.sql") $((peak - base))" \
    "$(cpu_s $(($(cpu_ticks "$VANTOR_PID") - c0))) $(client_s "$WORK/curl.time")" \
    "$(cpu_s $(($(cpu_ticks "$DB_PID") - s0)))"
  if [ -n "${KEEP_DUMP:-}" ]; then
    mv "$WORK/vantor.sql" "$KEEP_DUMP"
    KEEP_DUMP=
  fi
  rm -f "$WORK/vantor.sql"
}
run_mariadb_dump() {
  local t1 t2 s0
  s0=$(cpu_ticks "$DB_PID")
  t1=$(now)
  MYSQL_PWD=$DBPW /usr/bin/time -f '%U %S' -o "$WORK/mdump.time" mariadb-dump --no-defaults -h127.0.0.1 -P"$DBPORT" -uroot --single-transaction \
    --quick zelta "${TABLES[@]}" >"$WORK/mdump.sql" || fail "mariadb-dump failed"
  t2=$(now)
  echo "$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.2f", b - a }') $(stat -c %s "$WORK/mdump.sql")" \
    "$(client_s "$WORK/mdump.time") $(cpu_s $(($(cpu_ticks "$DB_PID") - s0)))"
  rm -f "$WORK/mdump.sql"
}
run_mydumper() {
  local t1 t2 list
  command -v mydumper >/dev/null || { echo "- -"; return; }
  # With -B, mydumper 0.10 takes the bare table names.
  list=$(printf '%s,' "${TABLES[@]}")
  rm -rf "$WORK/myd"
  t1=$(now)
  mydumper -h 127.0.0.1 -P "$DBPORT" -u root -p "$DBPW" -B zelta -T "${list%,}" -t 4 \
    -r 50000 --trx-consistency-only -o "$WORK/myd" >/dev/null 2>&1 || fail "mydumper failed"
  t2=$(now)
  [ -f "$WORK/myd/zelta.waf_cdn.sql" ] || ls "$WORK/myd"/zelta.waf_cdn.*.sql >/dev/null 2>&1 ||
    fail "mydumper wrote no data for waf_cdn: $(ls "$WORK/myd")"
  echo "$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.2f", b - a }') $(du -sb "$WORK/myd" | cut -f1)"
  rm -rf "$WORK/myd"
}

best() { sort -n | head -1; }
V=()
M=()
D=()
ROUNDS=${ROUNDS:-2}
for round in $(seq "$ROUNDS"); do
  V+=("$(run_vantor)")
  M+=("$(run_mariadb_dump)")
  D+=("$(run_mydumper)")
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq 0 $((ROUNDS - 1))); do
  echo "round $((i + 1)): vantor ${V[$i]%% *} s, mariadb-dump ${M[$i]%% *} s, mydumper ${D[$i]%% *} s"
  echo "$(echo "${V[$i]}" | awk '{ printf "  processor s: vantor %s + curl %s + server %s", $4, $5, $6 }');" \
    "$(echo "${M[$i]}" | awk '{ printf "mariadb-dump %s + server %s", $3, $4 }')"
done
vs=$(printf '%s\n' "${V[@]}" | awk '{ print $1 }' | best)
vb=$(echo "${V[0]}" | awk '{ print $2 }')
growth=$(printf '%s\n' "${V[@]}" | awk '{ print $3 }' | sort -n | tail -1)
ms=$(printf '%s\n' "${M[@]}" | awk '{ print $1 }' | best)
mb=$(echo "${M[0]}" | awk '{ print $2 }')
ds=$(printf '%s\n' "${D[@]}" | awk '{ print $1 }' | best)
db=$(echo "${D[0]}" | awk '{ print $2 }')
awk -v vs="$vs" -v vb="$vb" -v ms="$ms" -v mb="$mb" -v ds="$ds" -v db="$db" -v g="$growth" 'BEGIN {
  printf "vantor backup     %7.2f s  %8.1f MiB  %7.1f MiB/s\n", vs, vb / 1048576, vb / 1048576 / vs
  printf "mariadb-dump      %7.2f s  %8.1f MiB  %7.1f MiB/s\n", ms, mb / 1048576, mb / 1048576 / ms
  if (ds != "-") printf "mydumper -t 4     %7.2f s  %8.1f MiB\n", ds, db / 1048576
  printf "vantor / mariadb-dump, best times:     %.2f\n", vs / ms
  if (ds != "-") printf "vantor / mydumper time:     %.2f (ceiling)\n", vs / ds
  printf "vantor resident growth during the dump: %.1f MiB (target < 32 MB)%s\n", g / 1024,
    g * 1024 < 32000000 ? "" : "  MISSED"
}'
ratios=$(for i in $(seq 0 $((ROUNDS - 1))); do
  awk -v v="${V[$i]%% *}" -v m="${M[$i]%% *}" 'BEGIN { printf "%.4f\n", v / m }'
done)
echo "vantor / mariadb-dump, per round: $(echo "$ratios" | awk '{ printf " %.2f", $1 }')"
echo "$ratios" | sort -n | awk '{ r[NR] = $1 }
END {
  med = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
  printf "vantor / mariadb-dump, median of the rounds: %.2f (target <= 1.00)%s\n", med,
    med <= 1 ? "" : "  MISSED"
}'
