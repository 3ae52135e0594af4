#!/usr/bin/env bash
# Builds the web console (web/console) into web/console/dist, which
# `cmake --install` puts in web/static: installs the locked npm packages when
# the lock file changed, then bundles with Vite when a source is newer than
# the last bundle. Nothing is fetched at run time: the bundle holds it all.
set -euo pipefail
cd "$(dirname "$0")/../web/console"
if [ package-lock.json -nt node_modules/.package-lock.json ] || [ ! -d node_modules ]; then
  echo "== console: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
fi
if [ ! -f dist/index.html ] || [ -n "$(find index.html vite.config.js package-lock.json src -newer dist/index.html -print -quit)" ]; then
  echo "== console: build"
  npx --no-install vite build --logLevel warn
fi
