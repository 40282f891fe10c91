#!/usr/bin/env bash
# Builds the web page into dist/ and runs its tests: the logic tests under
# Vitest, then the browser scenarios (system Chromium against a mock bridge)
# under node's test runner, whose "# pass N" / "# fail N" lines CI reads.
set -euo pipefail
cd "$(dirname "$0")/../web"

bash ../scripts/build-page.sh
TZ=UTC npx vitest run
# The world clock again in a zone with a half-hour offset and in one west of UTC, both
# with daylight-saving time (the date field's browser scenario runs in them too).
for zone in Australia/Adelaide America/New_York; do
  TZ=$zone npx vitest run tests/unit/worldtime.test.js
done
TZ=UTC node --test tests/browser/*.test.mjs
