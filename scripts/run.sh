#!/usr/bin/env bash
# Sets up what is missing and starts the local installation under state/:
# a release build installed into state/zelta, a private MariaDB with the
# password that vantor wrote into web/conf/config.json, the schema, the first
# administrator, the stand-in engine and vantor itself. Running it again
# reuses everything that exists.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
source scripts/lib/mariadb.sh
source scripts/lib/first-admin.sh

scripts/deps.sh

STATE=$REPO/state
ROOT=$STATE/zelta
BUILD=build/release
mkdir -p "$STATE"

echo "== build and install into $ROOT"
scripts/console.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELTA_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2
cmake --install "$BUILD" --prefix "$ROOT" >/dev/null

# The console certificate, when this build can make it.
if [ ! -f "$ROOT/web/conf/server.crt" ]; then
  "$ROOT/vantor" -c localhost -c 127.0.0.1 || echo "note: this build cannot make the console certificate yet (vantor -c)"
fi
if [ ! -f "$ROOT/web/conf/server.crt" ]; then
  echo "missing: web/conf/server.crt; vantor cannot start without it" >&2
  exit 1
fi

# vantor writes config.json (with a random database password) on its first
# start; a status query goes through that step and ends.
if [ ! -f "$ROOT/web/conf/config.json" ]; then
  "$ROOT/vantor" -s status >/dev/null 2>&1 || true
fi
[ -f "$ROOT/web/conf/config.json" ] || { echo "vantor did not write web/conf/config.json" >&2; exit 1; }

# The database named by the connection text.
read -r DB_USER DB_PASSWORD DB_PORT DB_NAME < <($PY - "$ROOT/web/conf/config.json" <<'PYEOF'
import json, re, sys
dsn = json.load(open(sys.argv[1]))["dsn"]
m = re.match(r"(.*?):(.*)@tcp\(([^)]*)\)/([^?]*)", dsn)
host, _, port = m.group(3).rpartition(":")
print(m.group(1), m.group(2), port or "3306", m.group(4))
PYEOF
)
if [ "$DB_USER" != root ]; then
  echo "the local installation expects the database user root, config.json names $DB_USER" >&2
  exit 1
fi

echo "== MariaDB on 127.0.0.1:$DB_PORT (data in $STATE/mysql)"
mariadb_start "$STATE/mysql" "$DB_PORT" "$DB_PASSWORD"
mariadb_sql "$STATE/mysql" "$DB_PASSWORD" -e "CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4"
mariadb_sql "$STATE/mysql" "$DB_PASSWORD" "$DB_NAME" < "$ROOT/schema/schema.sql"

# The first administrator, once: id 1, role "0", a random password that meets
# the password policy, shown only here and stored only as a bcrypt hash, and its
# own one-time-password key, which the console shows at the first login.
ADMIN_PASSWORD=""
if [ "$(mariadb_sql "$STATE/mysql" "$DB_PASSWORD" "$DB_NAME" -N -e "SELECT COUNT(*) FROM waf_users WHERE id=1")" = 0 ]; then
  ADMIN_PASSWORD="$(openssl rand -base64 12 | tr -d '/+=')Zq7#"
  first_admin_sql admin "$ADMIN_PASSWORD" | mariadb_sql "$STATE/mysql" "$DB_PASSWORD" "$DB_NAME"
fi

# The engine's own settings, once: the standard ports when they are free,
# else 8080 and 8443 (ZELTA_HTTP_PORT and ZELTA_HTTPS_PORT choose others).
port_busy() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }
if [ ! -f "$ROOT/conf/zelta.conf" ]; then
  HTTP_PORT=${ZELTA_HTTP_PORT:-80}
  HTTPS_PORT=${ZELTA_HTTPS_PORT:-443}
  if [ -z "${ZELTA_HTTP_PORT:-}" ] && port_busy "$HTTP_PORT"; then HTTP_PORT=8080; fi
  if [ -z "${ZELTA_HTTPS_PORT:-}" ] && port_busy "$HTTPS_PORT"; then HTTPS_PORT=8443; fi
  mkdir -p "$ROOT/conf"
  cat >"$ROOT/conf/zelta.conf" <<CONF
# Written by scripts/run.sh; see docs/engine-config.md for every key.
listen_http = :$HTTP_PORT
listen_https = :$HTTPS_PORT
CONF
fi
HTTP_LISTEN=$(sed -n 's/^listen_http *= *//p' "$ROOT/conf/zelta.conf" | tail -1)

# A small demo site for the engine to protect, on 127.0.0.1:8081.
DEMO_PORT=8081
if ! port_busy $DEMO_PORT; then
  nohup $PY -m http.server $DEMO_PORT --bind 127.0.0.1 --directory "$REPO/scripts/demo-site" \
    >>"$STATE/demo-site.log" 2>&1 &
fi

echo "== vantor"
if pgrep -f "^$ROOT/vantor" >/dev/null; then
  echo "vantor is already running"
else
  nohup "$ROOT/vantor" -s run >>"$STATE/vantor.log" 2>&1 &
  sleep 1
fi
pgrep -f "^$ROOT/vantor" >/dev/null || { echo "vantor did not stay up; see $STATE/vantor.log" >&2; tail -5 "$STATE/vantor.log" >&2; exit 1; }
tail -3 "$STATE/vantor.log"

ADDR=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$ROOT/web/conf/config.json")
PORT=${ADDR##*:}
echo
echo "Console:       https://127.0.0.1:$PORT/"
if [ -n "$ADMIN_PASSWORD" ]; then
  echo "Administrator: admin / $ADMIN_PASSWORD   (shown once; keep it)"
else
  echo "Administrator: admin (password as shown by the first run)"
fi
echo "Logs:          $STATE/vantor.log, $ROOT/logs/zelta.log   Stop: kill \$(pgrep -f '^$ROOT/vantor')"
echo
echo "Engine:        HTTP on ${HTTP_LISTEN}; demo site on 127.0.0.1:$DEMO_PORT"
echo "  In the console add a site with host demo.local and upstream server 127.0.0.1 port $DEMO_PORT, then"
echo "  curl -H 'Host: demo.local' http://127.0.0.1:${HTTP_LISTEN##*:}/"
echo "  or add the line '127.0.0.1 demo.local' to /etc/hosts and open http://demo.local:${HTTP_LISTEN##*:}/ in a browser."
