#!/usr/bin/env bash
# The injection part of the reliability campaign: Debian's sqlmap at level 3
# against every API route that takes input (JSON bodies, path ids, query
# values, forms and plain-text bodies), with a session token from a real
# login, against a release build of vantor and a private MariaDB. One sqlmap
# run per route; prints each route's verdict ("not injectable", or what sqlmap
# found) and the parameters it tested. Exit status 0 when nothing was found.
#
#   SQLMAP_ROUTES   a regular expression: only the routes whose names match run
#                   (the names are printed at the start; default: all)
#   SQLMAP_BUDGET   seconds: no new route starts after this (default: none);
#                   the routes left out are listed as "not run"
#   SQLMAP_PARALLEL routes scanned at once (default 3)
#   SQLMAP_LEVEL    (default 3), SQLMAP_RISK (default 1), SQLMAP_THREADS (default 4)
#   OUT             sqlmap's output and each route's log (default build/campaign/sqlmap)
#   BUILD           the release build tree (default build/release)
#
# Not scanned: the restore (POST /api/v1/sysconf/recover), whose input is a
# file of SQL statements that it runs by design, and the routes that take no
# input but the session token (the listings, dashboard figures, system
# information, version, update, unlock and backup).
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
source bench/campaign/stack.sh
campaign_namespace "$@"
campaign_packages "${CAMPAIGN_RUN_PACKAGES[@]}" sqlmap
campaign_build
trap campaign_stop EXIT
campaign_start

OUT=${OUT:-$REPO/build/campaign/sqlmap}
rm -rf "$OUT"
mkdir -p "$OUT"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=probe.example.com \
  -addext subjectAltName=DNS:probe.example.com \
  -keyout "$STATE/probe.key" -out "$STATE/probe.crt" 2>/dev/null
mapfile -t ROUTES < <(PROBE_CERT=$STATE/probe.crt PROBE_KEY=$STATE/probe.key \
  $PY bench/campaign/sqlmap_routes.py "$OUT/requests")
echo "routes that take input: ${ROUTES[*]}"

START=$SECONDS
# scan ROUTE: one sqlmap run; prints the route's verdict and the parameters
# sqlmap tested, and leaves "found" in $OUT/ROUTE.verdict when it found
# something or gave no verdict.
scan() {
  local route=$1 t0=$SECONDS log=$OUT/$1.log params verdict
  sqlmap -r "$OUT/requests/$route.req" --force-ssl --batch --flush-session \
    --level "${SQLMAP_LEVEL:-3}" --risk "${SQLMAP_RISK:-1}" --threads "${SQLMAP_THREADS:-4}" \
    --dbms MySQL --timeout 60 --retries 2 --disable-coloring --ignore-stdin \
    --output-dir "$OUT/output/$route" >"$log" 2>&1 </dev/null || true
  params=$( (grep -o "parameter '[^']*'" "$log" || true) | sort -u | sed "s/parameter //" | paste -sd' ' -)
  if grep -q 'identified the following injection point' "$log"; then
    verdict="INJECTABLE: $(sed -n '/identified the following injection point/,/^---$/p' "$log" | tr '\n' ' ' | head -c 600)"
    echo found >"$OUT/$route.verdict"
  elif grep -q 'all tested parameters do not appear to be injectable' "$log"; then
    verdict="not injectable"
  else
    verdict="NO VERDICT: $( (grep -E '\[(CRITICAL|ERROR)\]' "$log" || true) | tail -2 | tr '\n' ' ')"
    echo found >"$OUT/$route.verdict"
  fi
  printf '%-18s %5ds  %s\n%-18s         tested: %s\n' "$route" $((SECONDS - t0)) "$verdict" "" "${params:-none}"
}

# SQLMAP_PARALLEL routes at a time (default 3) against the one server.
ran=()
skipped=()
scans=()
for route in "${ROUTES[@]}"; do
  if [ -n "${SQLMAP_ROUTES:-}" ] && ! [[ $route =~ $SQLMAP_ROUTES ]]; then
    skipped+=("$route")
    continue
  fi
  # The servers are this shell's children too: count the scans alone.
  while :; do
    busy=0
    for pid in "${scans[@]}"; do
      kill -0 "$pid" 2>/dev/null && busy=$((busy + 1))
    done
    [ "$busy" -lt "${SQLMAP_PARALLEL:-3}" ] && break
    sleep 2
  done
  if [ -n "${SQLMAP_BUDGET:-}" ] && [ $((SECONDS - START)) -ge "$SQLMAP_BUDGET" ]; then
    skipped+=("$route")
    continue
  fi
  kill -0 "$VANTOR_PID" 2>/dev/null || {
    echo "vantor is gone; its output:"
    tail -20 "$STATE/vantor.log"
    exit 1
  }
  scan "$route" &
  scans+=($!)
  ran+=("$route")
done
for pid in "${scans[@]}"; do
  wait "$pid" || true
done
found=$(cat "$OUT"/*.verdict 2>/dev/null | wc -l)
kill -0 "$VANTOR_PID" 2>/dev/null && alive=yes || alive=NO
echo "routes run (${#ran[@]}): ${ran[*]}"
echo "routes not run (${#skipped[@]}): ${skipped[*]:-none}"
echo "vantor alive after the scans: $alive; routes with a finding or without a verdict: $found"
[ "$found" -eq 0 ] && [ $alive = yes ]
