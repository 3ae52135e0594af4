#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts a throwaway MariaDB, runs every test and
# stops what it started. Ends with the test runner's summary; non-zero on any
# failure.
set -uo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
source scripts/lib/mariadb.sh

# Time bugs hide in UTC: run everything east of it.
export TZ=Asia/Shanghai

scripts/deps.sh || exit 1

BUILD=${ZELTA_TEST_BUILD:-build/test}
echo "== build ($BUILD, sanitizers on)"
cmake -S . -B "$BUILD" -G Ninja -DZELTA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
cmake --build "$BUILD" -j2 || exit 1

failed=()

STATE=$(mktemp -d /tmp/zelta-test.XXXXXX)
DB_PORT=$(free_port)
DB_PASSWORD=$(openssl rand -hex 16)
cleanup() {
  mariadb_stop "$STATE/db"
  pkill -9 -x zelta 2>/dev/null
  pkill -9 -x tessel 2>/dev/null
  rm -rf "$STATE"
}
trap cleanup EXIT
echo "== MariaDB on 127.0.0.1:$DB_PORT"
mariadb_start "$STATE/db" "$DB_PORT" "$DB_PASSWORD" || exit 1
export ZELTA_TEST_DB_PORT=$DB_PORT ZELTA_TEST_DB_PASSWORD=$DB_PASSWORD ZELTA_TEST_DB_DIR=$STATE/db
export ZELTA_BUILD_DIR=$REPO/$BUILD

echo "== unit tests"
ctest --test-dir "$BUILD" --output-on-failure -j2 || failed+=("unit tests")

for extra in fuzz bench e2e; do
  if [ -x "scripts/$extra.sh" ]; then
    echo "== $extra"
    "scripts/$extra.sh" || failed+=("$extra")
  fi
done

echo "== integration tests"
ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 -m pytest -p no:cacheprovider tests/integration -q -rfE
status=$?
[ $status -eq 0 ] || failed+=("integration tests")

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  [ $status -eq 0 ] && status=1
fi
exit $status
