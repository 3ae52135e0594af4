#!/usr/bin/env bash
# The reliability campaign's soak: mixed load at 64 kept-alive HTTPS
# connections over every read and write route of the console API (real
# logins with password and one-time code included) against a release build of
# vantor with a private MariaDB, the stand-in engine and tessel. Every 30 s it
# prints vantor's VmRSS, its open descriptors and the requests so far; at the
# end the totals, the failed requests with their answers, the memory curve,
# the descriptor growth and a verdict. Exit status 0 when the verdict passes.
#
#   SOAK_SECONDS    length of the load (default 600)
#   CONNECTIONS     concurrent connections (default 64)
#   FAULTS=1        MariaDB killed and restarted, the engine node stopped then
#                   hanging, and tessel killed, all while the load runs; a
#                   summary per phase
#   ENGINE_TIMEOUT  the engine calls' time-out in seconds (default 5)
#   BUILD           the release build tree (default build/release)
#   KEEP_STATE=1    keep the work directory (logs, database) afterwards
#
# Left out of the mix: the restore (POST /api/v1/sysconf/recover), which
# replaces the tables under the other connections' feet, and /api/acme, the
# engine's certificate request, which would ask a public ACME directory. The
# update route runs against a local update server that answers the current
# release, so it is answered "already the latest" and installs nothing.
#
# Runs as root from a clean clone on Debian 12: it installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
REPO=$PWD
source bench/campaign/stack.sh
campaign_namespace "$@"
campaign_packages "${CAMPAIGN_RUN_PACKAGES[@]}"
campaign_build
trap campaign_stop EXIT
campaign_start

# A certificate and key for the certificate routes.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=soak.example.com \
  -addext subjectAltName=DNS:soak.example.com,DNS:www.soak.example.com \
  -keyout "$STATE/soak.key" -out "$STATE/soak.crt" 2>/dev/null
export SOAK_CERT=$STATE/soak.crt SOAK_KEY=$STATE/soak.key
export SOAK_SECONDS=${SOAK_SECONDS:-600} CONNECTIONS=${CONNECTIONS:-64} FAULTS=${FAULTS:-0}

status=0
$PY -u bench/campaign/soak.py || status=$?
if ! kill -0 "$VANTOR_PID" 2>/dev/null; then
  echo "vantor ended during the run; the end of its output:"
  tail -30 "$STATE/vantor.log"
  status=1
fi
# Lines the server logged beyond its start-up, for the record.
echo "vantor log lines: $(wc -l <"$STATE/vantor.log"); the last:"
tail -5 "$STATE/vantor.log"
exit $status
