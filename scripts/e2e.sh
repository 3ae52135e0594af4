#!/usr/bin/env bash
# Browser tests: installs the locked npm packages of tests/e2e and runs them
# with Debian's Chromium against the programs of ZELTA_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e"
export ZELTA_BUILD_DIR="${ZELTA_BUILD_DIR:-$(cd ../.. && pwd)/build/test}"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-reporter=spec ./*.test.mjs
