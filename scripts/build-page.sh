#!/usr/bin/env bash
# Builds the page into dist/ at the repository root. `npm ci` runs only when the lock
# file differs from the one the installed node_modules came from (or nothing is
# installed). The CMake build runs this as the step that makes the page, with the
# page's sources as its inputs, so an unchanged page is not built again.
set -euo pipefail
cd "$(dirname "$0")/../web"

stamp=node_modules/.velmora-lock.sha256
lock=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock" ]; then
  npm ci --no-audit --no-fund
  echo "$lock" >"$stamp"
fi
npm run build
