#!/usr/bin/env bash
# Sets up what is missing and starts the local installation under state/:
# a release build installed into state/zelta, a private MariaDB with the
# password that vantor wrote into web/conf/config.json, the schema, the first
# administrator, vantor itself (which starts the engine and the captcha
# server) and, with ZELTA_NODES=2 or more, further engine nodes on other ports
# of this host. Running it again reuses everything that exists.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
source scripts/lib/mariadb.sh
source scripts/lib/first-admin.sh
source scripts/lib/nodes.sh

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
HTTP_LISTEN=$(conf_get "$ROOT/conf/zelta.conf" listen_http)
ADDR=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["addr"])' "$ROOT/web/conf/config.json")
PORT=${ADDR##*:}

# Further engine nodes (ZELTA_NODES, 1 to 9; a run without it keeps the last
# count): node k lives in state/node<k>/, its own installation root, so its
# pid file, logs and cache are its own; it shares the database and the
# captcha server, and vantor's wafNodes lists every node's admin address.
NODES=${ZELTA_NODES:-$(cat "$STATE/nodes" 2>/dev/null || echo 1)}
if ! [[ $NODES =~ ^[1-9]$ ]]; then
  echo "ZELTA_NODES must be a number from 1 to 9, not '$NODES'" >&2
  exit 1
fi
echo "$NODES" >"$STATE/nodes"
RESTART_VANTOR=0
ADMINS=("$(admin_address "$ROOT/conf/zelta.conf")")
if [ "$NODES" -gt 1 ]; then
  # A captcha pass is signed with this key; a cookie goes to every port of
  # its host, so nodes that serve one name must share the key.
  PASS_SECRET=$(conf_get "$ROOT/conf/zelta.conf" pass_secret)
  if [ -z "$PASS_SECRET" ]; then
    PASS_SECRET=$(openssl rand -hex 32)
    printf 'pass_secret = %s\n' "$PASS_SECRET" >>"$ROOT/conf/zelta.conf"
    RESTART_VANTOR=1
  fi
  chmod 600 "$ROOT/conf/zelta.conf"
  DSN=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["dsn"])' "$ROOT/web/conf/config.json")
  for k in $(seq 2 "$NODES"); do
    NODE=$STATE/node$k
    mkdir -p "$NODE/sbin" "$NODE/conf"
    # A hard link or a copy: the engine finds its root through the resolved
    # path of its binary, so a symbolic link would lead it to node 1's root.
    ln -f "$ROOT/sbin/zelta" "$NODE/sbin/zelta" 2>/dev/null || cp -f "$ROOT/sbin/zelta" "$NODE/sbin/zelta"
    if [ ! -f "$NODE/conf/zelta.conf" ]; then
      step=$((100 * (k - 1)))
      (
        umask 077
        cat >"$NODE/conf/zelta.conf" <<CONF
# Written by scripts/run.sh for engine node $k; see docs/engine-config.md.
listen_http = :$(port_free_from $((8080 + step)))
listen_https = :$(port_free_from $((8443 + step)))
admin = 127.0.0.1:$(port_free_from $((4446 + k)))
node_name = $(conf_quote "$(hostname)-$k")
dsn = $(conf_quote "$DSN")
acme_url = https://127.0.0.1:$PORT/api/acme
acme_ca_file = $ROOT/web/conf/rootCA.crt
pass_secret = $PASS_SECRET
CONF
      )
    fi
    ADMINS+=("$(admin_address "$NODE/conf/zelta.conf")")
  done
fi
if [ "$(waf_nodes_set "$ROOT/web/conf/config.json" "${ADMINS[@]}")" = changed ]; then
  echo "wafNodes in web/conf/config.json: ${ADMINS[*]}"
  RESTART_VANTOR=1
fi

# A small demo site for the engine to protect, on 127.0.0.1:8081.
DEMO_PORT=8081
if ! port_busy $DEMO_PORT; then
  nohup $PY -m http.server $DEMO_PORT --bind 127.0.0.1 --directory "$REPO/scripts/demo-site" \
    >>"$STATE/demo-site.log" 2>&1 &
fi

echo "== vantor"
# vantor reads wafNodes, and starts the first node with its settings, only
# when it starts.
if [ $RESTART_VANTOR = 1 ] && pgrep -f "^$ROOT/vantor" >/dev/null; then
  echo "restarting vantor for the changed engine nodes"
  kill $(pgrep -f "^$ROOT/vantor") 2>/dev/null || true
  for _ in $(seq 1 50); do
    pgrep -f "^$ROOT/vantor" >/dev/null || break
    sleep 0.2
  done
fi
if pgrep -f "^$ROOT/vantor" >/dev/null; then
  echo "vantor is already running"
else
  nohup "$ROOT/vantor" -s run >>"$STATE/vantor.log" 2>&1 &
  sleep 1
fi
pgrep -f "^$ROOT/vantor" >/dev/null || { echo "vantor did not stay up; see $STATE/vantor.log" >&2; tail -5 "$STATE/vantor.log" >&2; exit 1; }
tail -3 "$STATE/vantor.log"

# vantor ends every process named zelta when it starts: the further nodes
# start once the first one answers.
for _ in $(seq 1 75); do
  curl -s -o /dev/null -m 1 "http://${ADMINS[0]}/zelta/admin/" && break
  sleep 0.2
done
curl -s -o /dev/null -m 1 "http://${ADMINS[0]}/zelta/admin/" ||
  echo "note: engine node 1 does not answer on ${ADMINS[0]}; see $ROOT/logs/zelta.log" >&2
for NODE in "$STATE"/node*; do
  k=${NODE##*/node}
  if ! [[ $k =~ ^[0-9]+$ ]] || [ ! -x "$NODE/sbin/zelta" ]; then continue; fi
  if [ "$k" -gt "$NODES" ]; then
    if engine_running "$NODE"; then "$NODE/sbin/zelta" -s stop || true; fi
  elif engine_running "$NODE"; then
    echo "engine node $k is already running"
  elif ! "$NODE/sbin/zelta"; then
    echo "engine node $k did not start; see $NODE/logs/zelta.log" >&2
    exit 1
  fi
done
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
for k in $(seq 2 "$NODES"); do
  echo "  node $k:      HTTP on $(conf_get "$STATE/node$k/conf/zelta.conf" listen_http), admin ${ADMINS[k - 1]}, root $STATE/node$k"
done
echo "  In the console add a site with host demo.local and upstream server 127.0.0.1 port $DEMO_PORT, then"
echo "  curl -H 'Host: demo.local' http://127.0.0.1:${HTTP_LISTEN##*:}/"
echo "  or add the line '127.0.0.1 demo.local' to /etc/hosts and open http://demo.local:${HTTP_LISTEN##*:}/ in a browser."
