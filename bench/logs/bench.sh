#!/usr/bin/env bash
# Attack logs and the dashboard at ten million rows, run by hand (it takes a
# while; run it on a quiet machine for figures worth comparing):
#
#   bench/logs/bench.sh              fixture (made once, kept), endpoints, purge
#   LOGS_ROWS=2000000 bench/logs/bench.sh     a smaller fixture
#   LOGS_SKIP_PURGE=1 bench/logs/bench.sh     endpoints only (the purge spoils
#                                             the fixture; the next run makes it again)
#   LOGS_ONLY='GET /logs/ ' bench/logs/bench.sh   only the cases whose label holds the text
#
# A private MariaDB (2 GiB buffer pool) keeps its data in state/bench-logs/ so
# the fixture survives between runs. Each endpoint is requested end to end
# over HTTPS from a release build of vantor (timed by curl on an open
# connection) and compared with the same statements run in the mariadb client
# (timed by the client on its open connection) against the same data in the
# same run; each answer is also fetched as a static file of the same bytes, for
# what the exchange costs without statements. The EXPLAIN plan of every
# statement is printed. Then the purge of half the
# rows runs through DELETE /api/v1/logs/ while an engine-like client inserts
# a log every 20 ms; its duration and the worst insert latency are printed.
# Figures are reported, not asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
ROWS=${LOGS_ROWS:-10000000}
BUILD=${BUILD:-$ROOT/build/release}
STATE=$ROOT/state/bench-logs
export TZ=Asia/Shanghai
. "$ROOT/scripts/lib/mariadb.sh"

mkdir -p "$STATE/db/run" "$STATE/db/tmp"
[ -f "$STATE/password" ] || $PY -c 'import secrets; print(secrets.token_hex(12))' >"$STATE/password"
[ -f "$STATE/port" ] || free_port >"$STATE/port"
DBPW=$(cat "$STATE/password")
DBPORT=$(cat "$STATE/port")
VANTOR_PID=
cleanup() {
  local status=$?
  set +e
  # SIGKILL: vantor's own shutdown kills every engine process of the machine by name.
  [ -n "$VANTOR_PID" ] && { kill -9 "$VANTOR_PID" && wait "$VANTOR_PID"; } 2>/dev/null
  mariadb_stop "$STATE/db"
  exit $status
}
trap cleanup EXIT

# mariadb_start with a buffer pool that holds the fixture's indexes.
if [ ! -d "$STATE/db/data/mysql" ] || ! mariadb_alive "$STATE/db"; then
  if [ ! -d "$STATE/db/data/mysql" ]; then
    mariadb-install-db --no-defaults --user=root --datadir="$STATE/db/data" \
      --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve >/dev/null
    FRESH=1
  fi
  mariadbd --no-defaults --user=root --datadir="$STATE/db/data" --socket="$STATE/db/run/mysqld.sock" \
    --pid-file="$STATE/db/run/mysqld.pid" --port="$DBPORT" --bind-address=127.0.0.1 \
    --log-error="$STATE/db/run/error.log" --skip-name-resolve --tmpdir="$STATE/db/tmp" \
    --innodb-buffer-pool-size=2G --innodb-log-file-size=512M --max-allowed-packet=64M >/dev/null 2>&1 &
  for _ in $(seq 150); do mariadb_alive "$STATE/db" && break; sleep 0.2; done
  mariadb_alive "$STATE/db" || { tail "$STATE/db/run/error.log" >&2; exit 1; }
  if [ "${FRESH:-0}" = 1 ]; then
    mariadb --no-defaults --socket="$STATE/db/run/mysqld.sock" -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED BY '$DBPW';
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '$DBPW';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$DBPW';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
DELETE FROM mysql.global_priv WHERE User='root' AND Host NOT IN ('localhost','127.0.0.1');
DELETE FROM mysql.global_priv WHERE User='';
FLUSH PRIVILEGES;
SQL
  fi
fi
SQLC=(mariadb --no-defaults -h127.0.0.1 -P"$DBPORT" -uroot)
export MYSQL_PWD=$DBPW

# The fixture is made again when its size differs, a purge spoiled it, or it
# has aged: its history ends when it was made, so after an hour the 24-hour
# windows have lost part of their rows, and after midnight today has none.
read -r AGE TODAY < <("${SQLC[@]}" zelta -N -e 'SELECT TIMESTAMPDIFF(MINUTE, MAX(update_time),
  NOW()), DATE(MAX(update_time)) = CURDATE() FROM waf_logs' 2>/dev/null) || true
if [ -f "$STATE/fixture" ] && ! { [ "$AGE" -lt 60 ] && [ "$TODAY" = 1 ]; } 2>/dev/null; then
  echo "== the fixture's newest log is ${AGE:-?} minutes old: made again"
  rm -f "$STATE/fixture"
fi
if [ "$(cat "$STATE/fixture" 2>/dev/null)" != "$ROWS" ]; then
  rm -f "$STATE/fixture"
  "${SQLC[@]}" -e 'CREATE DATABASE IF NOT EXISTS zelta CHARACTER SET utf8mb4'
  echo "== fixture: $ROWS rows"
  start=$(date +%s)
  bench/logs/fixture.sh "$ROWS" zelta "${SQLC[@]:2}"
  echo "fixture made in $(($(date +%s) - start)) s"
  echo "$ROWS" >"$STATE/fixture"
fi
[ "${LOGS_FIXTURE_ONLY:-0}" = 1 ] && exit 0

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DZELTA_BENCH=ON -DZELTA_TESTS=OFF -DZELTA_FUZZ=OFF -DZELTA_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" -j2 --target vantor >/dev/null

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# vantor in a root of its own; without sbin/zelta it runs with no engine.
R=$STATE/root
rm -rf "$R"
mkdir -p "$R/web/conf" "$R/web/static/js"
cp "$BUILD/src/vantor/vantor" "$R/vantor"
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
for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done

if [ "${LOGS_SERVE:-0}" = 1 ]; then
  # For looking around by hand: the server stays up until this script is stopped.
  echo "vantor: https://127.0.0.1:$PORT (certificate $R/web/conf/server.crt, jwtKey $KEY); database port $DBPORT"
  wait "$VANTOR_PID"
fi
$PY "$ROOT/bench/logs/bench.py" --url "https://127.0.0.1:$PORT" --cert "$R/web/conf/server.crt" \
  --key "$KEY" --db-port "$DBPORT" --rounds "${LOGS_ROUNDS:-5}" --only "${LOGS_ONLY:-}" \
  --static "$R/web/static/js" \
  $([ "${LOGS_SKIP_PURGE:-0}" = 1 ] || echo --purge)
# The purge deleted half of the fixture.
[ "${LOGS_SKIP_PURGE:-0}" = 1 ] || rm -f "$STATE/fixture"
