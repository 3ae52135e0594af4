#!/usr/bin/env bash
# Browser tests: installs the locked npm packages of tests/e2e and runs them
# with Debian's Chromium against the programs of ZELTA_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"
export ZELTA_BUILD_DIR="${ZELTA_BUILD_DIR:-$(cd ../.. && pwd)/build/test}"
# Again whenever the lock file changed since the last install (npm keeps a
# copy of it in node_modules).
if [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# One file at a time: the console tests start vantor, which ends every
# process named like the captcha server, the captcha tests' one included.
# ZELTA_E2E_TESTS picks files, e.g. "console-*.test.mjs".
exec node --test --test-concurrency=1 --test-reporter=spec ${ZELTA_E2E_TESTS:-./*.test.mjs}
