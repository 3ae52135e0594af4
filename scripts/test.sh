#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, starts a throwaway MariaDB, runs every test and
# stops what it started. Ends with the test runner's summary; non-zero on any
# failure.
#
#   scripts/test.sh                      everything
#   scripts/test.sh --only ARGS...       build, then only pytest ARGS (files, -k ...)
#   ZELTA_TEST_STAGES="unit e2e" scripts/test.sh --only tests/integration/test_x.py
#                                        also the named stages (unit fuzz bench e2e)
#   ZELTA_TEST_TARGETS="vantor zelta" scripts/test.sh --only ...
#                                        builds only the named targets first
#
# The tests run in a PID namespace of their own where the system allows it:
# vantor kills processes by name, as it does in production, and must not reach
# a developer's other processes or a second test run beside this one.
set -uo pipefail
if [ -z "${ZELTA_TEST_NS:-}" ] && [ "$(id -u)" -eq 0 ] && unshare -pf --mount-proc true 2>/dev/null; then
  # bash as the namespace's first process reaps the orphans the tests leave.
  export ZELTA_TEST_NS=1
  unshare -pf --mount-proc bash -c '"$0" "$@"; exit $?' "$0" "$@"
  exit $?
fi
ONLY=0
if [ "${1:-}" = "--only" ]; then
  ONLY=1
  shift
fi
STAGES=${ZELTA_TEST_STAGES:-}
[ $ONLY -eq 1 ] || STAGES="unit fuzz bench e2e"
PYTEST_ARGS=("$@")
[ ${#PYTEST_ARGS[@]} -gt 0 ] || PYTEST_ARGS=(tests/integration)
cd "$(dirname "$0")/.."
REPO=$(pwd)
source scripts/lib/mariadb.sh

# Each stage says how long it took, so a slow run shows where its time went.
stage_began=$SECONDS
stage_name=
stage() {
  [ -n "$stage_name" ] && echo "== $stage_name took $((SECONDS - stage_began)) s"
  stage_name=$1
  stage_began=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name"
}

# Time bugs hide in UTC: run everything east of it.
export TZ=Asia/Shanghai

stage "setup (packages, console)"
scripts/deps.sh || exit 1

BUILD=${ZELTA_TEST_BUILD:-build/test}
scripts/console.sh || exit 1
stage "build ($BUILD, sanitizers on)"
# Line tables (-g1) are all a sanitizer report needs for its file:line
# frames; full debug information made most of the build's time and size.
cmake -S . -B "$BUILD" -G Ninja -DZELTA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null || exit 1
# ZELTA_TEST_TARGETS="vantor zelta" builds only those (for a quick slice).
cmake --build "$BUILD" -j2 ${ZELTA_TEST_TARGETS:+--target $ZELTA_TEST_TARGETS} || exit 1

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
stage "MariaDB on 127.0.0.1:$DB_PORT"
mariadb_start "$STATE/db" "$DB_PORT" "$DB_PASSWORD" || exit 1
export ZELTA_TEST_DB_PORT=$DB_PORT ZELTA_TEST_DB_PASSWORD=$DB_PASSWORD ZELTA_TEST_DB_DIR=$STATE/db
export ZELTA_BUILD_DIR=$REPO/$BUILD

if [[ " $STAGES " == *" unit "* ]]; then
  stage "unit tests"
  ctest --test-dir "$BUILD" --output-on-failure -j2 || failed+=("unit tests")
fi

# Most integration tests wait on sockets, time-outs and the database, so two
# workers share the two cores. Each worker has a PID namespace and a MariaDB
# server of its own (tests/integration/conftest.py); a file's tests stay
# together on one worker, in their order.
PARALLEL=()
if [ "${ZELTA_TEST_WORKERS:-2}" -gt 1 ] && [ -n "${ZELTA_TEST_NS:-}" ] \
    && /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
  PARALLEL=(--dist loadfile
            --tx "${ZELTA_TEST_WORKERS:-2}*popen//python=$REPO/scripts/lib/pytest-worker")
fi

E2E_PID=
BENCH_PID=
for extra in fuzz bench e2e; do
  if [[ " $STAGES " == *" $extra "* ]] && [ -x "scripts/$extra.sh" ]; then
    if [ "$extra" = bench ] && [ ${#PARALLEL[@]} -gt 0 ]; then
      # The benchmarks' release build takes the CPU time that the waiting
      # tests below leave over: under SCHED_IDLE it gets a core only when no
      # test wants one. The benchmarks run once the tests are done, on a
      # quiet machine, as before.
      stage ""
      : >"$STATE/bench.log"
      chrt --idle 0 bash -c 'BENCH_STEPS=build "$0" || exit $?; echo "== bench build took $SECONDS s"' \
        scripts/bench.sh >>"$STATE/bench.log" 2>&1 </dev/null &
      BENCH_PID=$!
      continue
    fi
    if [ "$extra" = e2e ] && [ ${#PARALLEL[@]} -gt 0 ]; then
      # The browser tests too mostly wait, on pages: they run beside the
      # integration tests, in a PID namespace of their own (their vantor
      # kills by name as well) and on the MariaDB server started above,
      # which the integration tests' workers leave alone. Their log is shown
      # as it grows, then the integration tests' log.
      stage ""
      E2E_BEGAN=$SECONDS
      : >"$STATE/e2e.log"
      unshare -pf --mount-proc --kill-child bash -c '"$0"; exit $?' scripts/e2e.sh \
        >>"$STATE/e2e.log" 2>&1 </dev/null &
      E2E_PID=$!
      continue
    fi
    stage "$extra"
    "scripts/$extra.sh" || failed+=("$extra")
  fi
done
stage ""

PYTEST=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -rfE --basetemp="$STATE/pytest"
        "${PARALLEL[@]}" "${PYTEST_ARGS[@]}")
if [ -n "$E2E_PID$BENCH_PID" ]; then
  : >"$STATE/pytest.log"
  PYTHONUNBUFFERED=1 ASAN_OPTIONS=detect_leaks=0 "${PYTEST[@]}" >>"$STATE/pytest.log" 2>&1 &
  pytest_pid=$!
  if [ -n "$E2E_PID" ]; then
    echo "== e2e (beside the integration tests)"
    # The log as it grows, until the browser tests end.
    tail -n +1 -f --pid="$E2E_PID" "$STATE/e2e.log"
    wait "$E2E_PID" || failed+=("e2e")
    echo "== e2e took $((SECONDS - E2E_BEGAN)) s"
  fi
  if [ -n "$BENCH_PID" ]; then
    echo "== integration tests running; their log follows the benchmarks"
    wait "$pytest_pid"
    status=$?
    echo "== bench (built beside the tests)"
    if wait "$BENCH_PID"; then
      cat "$STATE/bench.log"
      bench_began=$SECONDS
      BENCH_STEPS=run scripts/bench.sh || failed+=("bench")
      echo "== bench runs took $((SECONDS - bench_began)) s"
    else
      cat "$STATE/bench.log"
      failed+=("bench")
    fi
    echo "== integration tests"
    cat "$STATE/pytest.log"
  else
    echo "== integration tests"
    tail -n +1 -f --pid="$pytest_pid" "$STATE/pytest.log"
    wait "$pytest_pid"
    status=$?
  fi
else
  echo "== integration tests"
  ASAN_OPTIONS=detect_leaks=0 "${PYTEST[@]}"
  status=$?
fi
[ $status -eq 0 ] || failed+=("integration tests")

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  [ $status -eq 0 ] && status=1
fi
exit $status
