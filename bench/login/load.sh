#!/usr/bin/env bash
# Console login under load, in one run on this machine:
#  - the floor: one bare bcrypt verification of cost 10 (bench-bin/bcrypt,
#    the login handler's own checkPassword; Python's crypt as a second
#    reference);
#  - login latency and throughput with wrk over kept-alive HTTPS connections,
#    1 and 4 at a time; target: latency with one connection at most 1.2 x the
#    bare verification (with more connections than cores, logins queue for the
#    processor and the throughput, not the latency, is the figure);
#  - GET /api/v1/users/profile, a cheap authenticated route, alone and while
#    four connections keep logging in: it must keep answering;
#  - CPU time of vantor and MariaDB per login against bcrypt's own, which
#    tells the request path's work from waiting for a processor;
#  - for the record, logins over a fresh TLS connection each (curl).
# Prints the figures and ratios; a missed target is reported, not failed. It
# fails only when something crashed or a figure could not be measured.
#
#   LOAD_SECONDS  duration of each wrk load (default 10)
#   BUILD         a release build tree (default build/release, as scripts/bench.sh
#                 makes it); vantor and bench_bcrypt are built there when missing
#                 or out of date.
# Only loopback addresses are used; every load stops by itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECS=${LOAD_SECONDS:-10}
BUILD=${BUILD:-$ROOT/build/release}
export TZ=Asia/Shanghai
. "$ROOT/scripts/lib/mariadb.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZELTA_BENCH=ON -DZELTA_TESTS=OFF -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j2 --target vantor bench_bcrypt >/dev/null

WORK=$(mktemp -d /tmp/login-load.XXXXXX)
VANTOR_PID=
LOAD_PID=
cleanup() {
  local status=$?
  set +e
  [ -n "$LOAD_PID" ] && kill "$LOAD_PID" 2>/dev/null
  # SIGKILL, not SIGTERM: the shutdown sequence kills every engine and captcha
  # process of the machine by name, and this root runs neither.
  [ -n "$VANTOR_PID" ] && { kill -9 "$VANTOR_PID" && wait "$VANTOR_PID"; } 2>/dev/null
  mariadb_stop "$WORK/db"
  wait 2>/dev/null
  rm -rf "$WORK"
  exit $status
}
trap cleanup EXIT

fail() {
  echo "login load: $*" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
alive() {
  kill -0 "$VANTOR_PID" 2>/dev/null || fail "vantor is gone; its output:
$(tail -20 "$WORK/root/vantor.out")"
}
# field NAME FILE: a value from wrk.lua's RESULT line.
field() { sed -n "s/.*RESULT.* $1=\([0-9.]*\).*/\1/p" "$2"; }
ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }
# check FILE LABEL: the run measured something and every answer was good.
check() {
  [ -n "$(field requests "$1")" ] || fail "$2: wrk printed no figures: $(cat "$1")"
  [ "$(field requests "$1")" -gt 0 ] || fail "$2: no request completed"
  [ "$(field failed "$1")" -eq 0 ] || fail "$2: $(field failed "$1") failed answers: $(cat "$1")"
}
report() {
  local f=$1 label=$2
  awk -v l="$label" -v n="$(field requests "$f")" -v s="$(field seconds "$f")" \
    -v mean="$(field mean "$f")" -v p50="$(field p50 "$f")" -v p99="$(field p99 "$f")" \
    -v max="$(field max "$f")" 'BEGIN {
      printf "%-34s %6d req %7.1f req/s  mean %6.1f  p50 %6.1f  p99 %6.1f  max %6.1f ms\n",
        l, n, n / s, mean / 1000, p50 / 1000, p99 / 1000, max / 1000 }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# bcrypt_floor TAG: runs the bcrypt benchmark; its JSON is $WORK/bcrypt-TAG.json.
bcrypt_floor() {
  "$BUILD/bench-bin/bcrypt" --benchmark_min_time=0.3 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true --benchmark_out="$WORK/bcrypt-$1.json" \
    --benchmark_out_format=json >"$WORK/bcrypt-$1.txt" 2>&1 ||
    fail "bcrypt benchmark: $(cat "$WORK/bcrypt-$1.txt")"
}
# bcrypt_figure TAG THREADS FIELD: the median's real_time or cpu_time in µs.
bcrypt_figure() {
  $PY -c '
import json, sys
tag, threads, field = sys.argv[1:4]
for b in json.load(open(sys.argv[4]))["benchmarks"]:
    if b.get("aggregate_name") == "median" and b["run_name"].endswith("threads:" + threads):
        print(round(b[field] * 1000))' "$1" "$2" "$3" "$WORK/bcrypt-$1.json"
}
# cpu_ticks PID: user + system time of a process, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
TICK_US=$((1000000 / $(getconf CLK_TCK)))

# The floor, measured before the logins and again after them: the machine is
# shared, so its load can change between the two.
bcrypt_floor before
PY_BCRYPT_US=$($PY -W ignore -c '
import crypt, time
h = crypt.crypt("Bench#Login2024", "$2a$10$abcdefghijklmnopqrstuu")
best = []
for _ in range(9):
    t = time.perf_counter(); assert crypt.crypt("Bench#Login2024", h) == h
    best.append(time.perf_counter() - t)
print(round(sorted(best)[len(best) // 2] * 1e6))')

# A private MariaDB with the schema and one account that needs no one-time
# password.
DBPORT=$(free_port)
DBPW=$($PY -c 'import secrets; print(secrets.token_hex(12))')
mariadb_start "$WORK/db" "$DBPORT" "$DBPW" || fail "MariaDB did not start"
USR=bench
PWD_=Bench#Login2024
mariadb_sql "$WORK/db" "$DBPW" -e 'CREATE DATABASE zelta CHARACTER SET utf8mb4'
mariadb_sql "$WORK/db" "$DBPW" zelta <"$ROOT/schema/schema.sql"
mariadb_sql "$WORK/db" "$DBPW" zelta -e "INSERT INTO waf_users (usr, pwd, role, otp, first)
  VALUES ('$USR', '$(bcrypt_hash "$PWD_")', '0', '', 1)"

# vantor in a root of its own; without sbin/zelta it runs with no engine.
R=$WORK/root
mkdir -p "$R/web/conf" "$R/web/static"
cp "$BUILD/src/vantor/vantor" "$R/vantor"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$R/web/conf/server.key" -out "$R/web/conf/server.crt" 2>/dev/null
PORT=$(free_port)
cat >"$R/web/conf/config.json" <<CONF
{"addr":"127.0.0.1:$PORT","dsn":"root:$DBPW@tcp(127.0.0.1:$DBPORT)/zelta?charset=utf8mb4&parseTime=true&loc=Local",
 "jwtKey":"$($PY -c 'import secrets; print(secrets.token_hex(16))')","expireTime":3600,"version":"6.3.0"}
CONF
chmod 600 "$R/web/conf/config.json"
"$R/vantor" >"$R/vantor.out" 2>&1 </dev/null &
VANTOR_PID=$!
wait_port "$PORT" || fail "vantor does not listen; its output: $(cat "$R/vantor.out")"

URL=https://127.0.0.1:$PORT
CURL=(curl -sS --max-time 10 --cacert "$R/web/conf/server.crt")
LOGIN_BODY="{\"usr\":\"$USR\",\"pwd\":\"$PWD_\",\"otp\":\"\"}"
TOKEN=$("${CURL[@]}" -H 'Content-Type: application/json' -d "$LOGIN_BODY" "$URL/api/v1/users/login" |
  $PY -c 'import json, sys; print(json.load(sys.stdin)["token"])') || fail "the first login gave no token"
"${CURL[@]}" -H "Authorization: $TOKEN" "$URL/api/v1/users/profile" | grep -q "\"usr\":\"$USR\"" ||
  fail "the profile does not answer with the account"

LUA=$ROOT/bench/login/wrk.lua
# CPU time of the server and the database per login tells the request path's
# own work from time spent waiting for a processor on a busy machine.
DBPID=$(cat "$WORK/db/run/mysqld.pid")
v0=$(cpu_ticks "$VANTOR_PID")
d0=$(cpu_ticks "$DBPID")
wrk --timeout 10s -t1 -c1 -d"${SECS}s" -s "$LUA" "$URL" -- login "$USR" "$PWD_" >"$WORK/login1.txt" 2>&1
alive
V_CPU_US=$((($(cpu_ticks "$VANTOR_PID") - v0) * TICK_US))
D_CPU_US=$((($(cpu_ticks "$DBPID") - d0) * TICK_US))
check "$WORK/login1.txt" "logins, 1 connection"
v0=$(cpu_ticks "$VANTOR_PID")
wrk --timeout 10s -t2 -c4 -d"${SECS}s" -s "$LUA" "$URL" -- login "$USR" "$PWD_" >"$WORK/login4.txt" 2>&1
alive
V4_CPU_US=$((($(cpu_ticks "$VANTOR_PID") - v0) * TICK_US))
check "$WORK/login4.txt" "logins, 4 connections"

PSECS=$(((SECS + 1) / 2))
wrk --timeout 10s -t1 -c1 -d"${PSECS}s" -s "$LUA" "$URL" -- profile "$TOKEN" >"$WORK/profile.txt" 2>&1
alive
check "$WORK/profile.txt" "profile alone"
# The profile reads start once the logins are under way and end before them.
wrk --timeout 10s -t2 -c4 -d"$((PSECS + 2))s" -s "$LUA" "$URL" -- login "$USR" "$PWD_" >"$WORK/login4bg.txt" 2>&1 &
LOAD_PID=$!
sleep 1
wrk --timeout 10s -t1 -c1 -d"${PSECS}s" -s "$LUA" "$URL" -- profile "$TOKEN" >"$WORK/profile_load.txt" 2>&1
wait "$LOAD_PID" || true
LOAD_PID=
alive
check "$WORK/login4bg.txt" "logins beside the profile"
check "$WORK/profile_load.txt" "profile under login load"

# Fresh connections: a TLS handshake per login, as a client without keep-alive.
: >"$WORK/fresh.txt"
for _ in $(seq 10); do
  "${CURL[@]}" -o "$WORK/fresh.body" -w '%{time_appconnect} %{time_total}\n' \
    -H 'Content-Type: application/json' -d "$LOGIN_BODY" "$URL/api/v1/users/login" >>"$WORK/fresh.txt"
  grep -q '"token"' "$WORK/fresh.body" || fail "a login over a fresh connection failed: $(cat "$WORK/fresh.body")"
done
alive
# Logins and bare verifications in turns: the pair sees the same load.
$PY "$ROOT/bench/login/paired.py" "$URL" "$R/web/conf/server.crt" "$USR" "$PWD_" 30 \
  >"$WORK/paired.txt" 2>&1 || fail "paired logins: $(cat "$WORK/paired.txt")"
alive
PAIR_LOGIN_US=$(sed -n 's/.*login_p50=\([0-9]*\).*/\1/p' "$WORK/paired.txt")
PAIR_BCRYPT_US=$(sed -n 's/.*bcrypt_p50=\([0-9]*\).*/\1/p' "$WORK/paired.txt")
[ -n "$PAIR_LOGIN_US" ] && [ -n "$PAIR_BCRYPT_US" ] || fail "paired logins: $(cat "$WORK/paired.txt")"
bcrypt_floor after
for tag in before after; do
  for f in "1 real_time" "1 cpu_time" "2 real_time"; do
    [ -n "$(bcrypt_figure $tag $f)" ] || fail "no bcrypt figure in $WORK/bcrypt-$tag.json"
  done
done
# The floor of the ratio: the mean of the two medians around the logins.
BCRYPT_US=$((($(bcrypt_figure before 1 real_time) + $(bcrypt_figure after 1 real_time)) / 2))
BCRYPT_CPU_US=$((($(bcrypt_figure before 1 cpu_time) + $(bcrypt_figure after 1 cpu_time)) / 2))
BCRYPT2_US=$((($(bcrypt_figure before 2 real_time) + $(bcrypt_figure after 2 real_time)) / 2))

echo
echo "bare bcrypt verification (cost 10, checkPassword): $(ms "$BCRYPT_US") ms" \
  "(median before logins $(ms "$(bcrypt_figure before 1 real_time)"), after $(ms "$(bcrypt_figure after 1 real_time)"));" \
  "python crypt $(ms "$PY_BCRYPT_US") ms; 2 threads: $(awk -v t="$BCRYPT2_US" 'BEGIN { printf "%.1f", 2e6 / t }')/s"
report "$WORK/login1.txt" "login, 1 connection"
report "$WORK/login4.txt" "login, 4 connections"
report "$WORK/profile.txt" "profile, alone"
report "$WORK/login4bg.txt" "login, 4 conn. beside profile"
report "$WORK/profile_load.txt" "profile, during 4-conn. logins"
awk '{ h += $1; t += $2; n++ } END {
  printf "login, fresh TLS connection (curl)  %d req  mean total %.1f ms, of which TLS handshake %.1f ms\n",
    n, t / n * 1000, h / n * 1000 }' "$WORK/fresh.txt"
echo
awk -v l="$(field mean "$WORK/login1.txt")" -v p="$(field p50 "$WORK/login1.txt")" -v b="$BCRYPT_US" \
  -v pl="$PAIR_LOGIN_US" -v pb="$PAIR_BCRYPT_US" \
  -v b2="$BCRYPT2_US" -v c4="$V4_CPU_US" -v r4="$(field requests "$WORK/login4.txt")" -v s4="$(field seconds "$WORK/login4.txt")" 'BEGIN {
  # Medians: other work on a shared machine stretches the means of both sides
  # by whatever ran at the time.
  r = p / b
  printf "ratio login p50 (wrk, 1 connection) / bare bcrypt median = %.2f (mean: %.2f; target <= 1.2): %s\n",
    r, l / b, r <= 1.2 ? "ok" : "MISSED"
  r = pl / pb
  printf "ratio login / bare bcrypt taken in turns, 30 pairs: %.1f / %.1f ms = %.2f (target <= 1.2): %s\n",
    pl / 1000, pb / 1000, r, r <= 1.2 ? "ok" : "MISSED"
  printf "login throughput with 4 connections: %.1f/s = %.2f x bare bcrypt on 2 threads;" \
    " vantor had %.2f of the 2 cores meanwhile\n", r4 / s4, r4 / s4 * b2 / 2e6, c4 / s4 / 1e6 }'
awk -v n="$(field requests "$WORK/login1.txt")" -v v="$V_CPU_US" -v d="$D_CPU_US" -v bc="$BCRYPT_CPU_US" 'BEGIN {
  printf "CPU per login (1 connection): vantor %.1f ms + MariaDB %.1f ms; bare bcrypt %.1f ms CPU; vantor / bcrypt = %.2f\n",
    v / n / 1000, d / n / 1000, bc / 1000, v / n / bc }'
# A route stalled behind logins would wait for a verification: its median
# would reach a bcrypt's time.
awk -v a="$(field p99 "$WORK/profile.txt")" -v b="$(field p99 "$WORK/profile_load.txt")" \
  -v m="$(field p50 "$WORK/profile_load.txt")" -v n="$(field requests "$WORK/profile_load.txt")" \
  -v bc="$BCRYPT_US" 'BEGIN {
  printf "profile during logins: %d answers, p50 %.1f ms, p99 %.1f ms (alone: p99 %.1f ms; one bcrypt %.1f ms): %s\n",
    n, m / 1000, b / 1000, a / 1000, bc / 1000, m < bc / 4 ? "keeps answering" : "STALLS behind logins" }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
