#!/usr/bin/env bash
# Builds the web page into dist/ and runs its tests: the logic tests under
# Vitest, then the browser scenarios (system Chromium against a mock bridge)
# under node's test runner, whose "# pass N" / "# fail N" lines CI reads.
#
# Each run has a time limit: a test that never ends (an endless loop in the page
# blocks a test's own timeout) fails the run with a clear line instead of holding
# CI until its own cut. The limits are several times what the runs take on CI.
set -euo pipefail
cd "$(dirname "$0")/../web"

# limited <seconds> <what> <command...>: runs the command, ended (with the processes
# it started) once it has run that long.
limited() {
  local seconds=$1 what=$2
  shift 2
  local rc=0
  timeout --kill-after=20 "$seconds" "$@" || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "error: $what did not end within $seconds s (a test that never ends?)" >&2
  fi
  return "$rc"
}

bash ../scripts/build-page.sh
TZ=UTC limited "${VELMORA_VITEST_LIMIT:-300}" "the Vitest run" npx vitest run
# The world clock again in a zone with a half-hour offset and in one west of UTC, both
# with daylight-saving time (the date field's browser scenario runs in them too).
for zone in Australia/Adelaide America/New_York; do
  TZ=$zone limited "${VELMORA_VITEST_LIMIT:-300}" "the Vitest run of the world clock in $zone" \
    npx vitest run tests/unit/worldtime.test.js
done
# Each scenario file also has a limit of its own: the file that hangs is named and
# ended, and the others still run.
TZ=UTC limited "${VELMORA_BROWSER_LIMIT:-900}" "the browser scenarios" \
  node --test --test-timeout="${VELMORA_SCENARIO_LIMIT_MS:-300000}" tests/browser/*.test.mjs
