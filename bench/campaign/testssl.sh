#!/usr/bin/env bash
# The TLS part of the reliability campaign: Debian's testssl.sh against a real
# vantor (built tree, throwaway root with its own console certificate from the
# local CA, private MariaDB, stand-in engine). Prints testssl's findings and a
# short summary; the full output stays in $OUT (default build/campaign/testssl).
#
#   bench/campaign/testssl.sh
#
# vantor kills processes named zelta and tessel at start, as in production:
# the script runs in a PID namespace of its own so it reaches nothing else.
set -uo pipefail
if [ -z "${ZELTA_CAMPAIGN_NS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -pf --mount-proc true 2>/dev/null; then
  export ZELTA_CAMPAIGN_NS=1
  unshare -pf --mount-proc bash -c '"$0" "$@"; exit $?' "$0" "$@"
  exit $?
fi
cd "$(dirname "$0")/../.."
REPO=$PWD
source scripts/lib/mariadb.sh
BUILD=${ZELTA_BUILD_DIR:-$REPO/build/test}
OUT=${OUT:-$REPO/build/campaign/testssl}
mkdir -p "$OUT"
command -v testssl >/dev/null || { echo "testssl is not installed (package testssl.sh)" >&2; exit 1; }

STATE=$(mktemp -d /tmp/zelta-testssl.XXXXXX)
VPID=
cleanup() {
  [ -n "$VPID" ] && kill "$VPID" 2>/dev/null
  mariadb_stop "$STATE/db"
  rm -rf "$STATE"
}
trap cleanup EXIT

DB_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 16)
mariadb_start "$STATE/db" "$DB_PORT" "$DB_PASSWORD" || exit 1
mariadb_sql "$STATE/db" "$DB_PASSWORD" -e "CREATE DATABASE zelta CHARACTER SET utf8mb4"
mariadb_sql "$STATE/db" "$DB_PASSWORD" zelta <"$REPO/schema/schema.sql" || exit 1

ROOT=$STATE/zelta
mkdir -p "$ROOT/web/conf" "$ROOT/web/static" "$ROOT/sbin"
cp "$BUILD/src/vantor/vantor" "$ROOT/vantor"
cp "$BUILD/tools/engine-stub/zelta" "$ROOT/sbin/zelta"
echo "<html>console</html>" >"$ROOT/web/static/index.html"
(cd "$ROOT" && ASAN_OPTIONS=detect_leaks=0 ./vantor -c localhost) >"$OUT/cert.log" 2>&1 || {
  cat "$OUT/cert.log" >&2
  exit 1
}
PORT=$(free_port)
cat >"$ROOT/web/conf/config.json" <<JSON
{"addr":"127.0.0.1:$PORT","dsn":"root:$DB_PASSWORD@tcp(127.0.0.1:$DB_PORT)/zelta?charset=utf8mb4&parseTime=true&loc=Local","version":"6.3.0"}
JSON
chmod 600 "$ROOT/web/conf/config.json"
ZELTA_ENGINE_ADMIN=127.0.0.1:$(free_port) ASAN_OPTIONS=detect_leaks=0 "$ROOT/vantor" >"$OUT/vantor.log" 2>&1 &
VPID=$!
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break
  sleep 0.2
done

# Every check of testssl's default run; batch mode asks nothing.
testssl --quiet --color 0 --warnings batch --ip one --sneaky \
  --jsonfile "$OUT/testssl.json" --logfile "$OUT/testssl.log" "127.0.0.1:$PORT" >/dev/null 2>&1
status=$?
echo "testssl exit status: $status (full log: $OUT/testssl.log)"
/usr/bin/python3 - "$OUT/testssl.json" <<'PY'
import json, sys
findings = json.load(open(sys.argv[1]))
by = {}
for f in findings:
    by.setdefault(f["severity"], []).append(f)
for sev in ("CRITICAL", "HIGH", "MEDIUM", "LOW", "WARN"):
    for f in by.get(sev, []):
        print(f"{sev:8} {f['id']}: {f['finding']}")
offered = [f["id"] for f in findings if f["id"] in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3")
           and f["finding"].startswith("offered")]
print("protocols offered:", " ".join(offered))
print("ciphers:", "; ".join(f"{f['id']}={f['finding']}" for f in findings
                           if f["id"].startswith("cipherorder_") or f["id"] == "cipher_order"))
print("severity counts:", {k: len(v) for k, v in sorted(by.items())})
PY
exit $status
