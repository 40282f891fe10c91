#!/usr/bin/env bash
# Smoke test of the real window under Xvfb: the window "main" opens at 1280×800, the
# page loads from the embedded table, and a cmd_discover_saves round trip over the
# WebKit bridge succeeds. The page asks for the recipes only after discovery answered,
# so seeing cmd_load_recipes arrive after cmd_discover_saves proves the page received
# the answer. A screenshot is left as an artefact.
#
# With the storage probe given, it also checks that the page's local storage on the
# velmora:// scheme survives a restart of the program.
#
# Usage: smoke-window.sh <velmora> <velmora_fake_home> <velmora_screenshot> <artefact-dir> [<velmora_storage_probe>]
set -euo pipefail

velmora=$1 fake_home=$2 screenshot=$3 out=$4 probe=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-lib.sh
. "$here/xvfb-lib.sh"
mkdir -p "$out"
work=$(mktemp -d)
xvfb_pid="" app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "SMOKE FAILED: $*" >&2
  echo "--- page console and program output (stdout) ---" >&2; cat "$out/stdout.log" >&2 || true
  echo "--- program log (stderr) ---" >&2; cat "$out/stderr.log" >&2 || true
  exit 1
}

start_xvfb "$out/xvfb.log"

home="$work/home"
"$fake_home" "$home"
rm -f "$out/window.png"

# The fake home also keeps WebKit's data and cache folders out of the real ones.
mapfile -t envs < <(window_env "$home" "$work")
env "${envs[@]}" VELMORA_LOG=debug VELMORA_LOG_STYLE=never \
  "$velmora" >"$out/stdout.log" 2>"$out/stderr.log" &
app_pid=$!

# Bridge calls are logged at debug level in the order they are answered.
answered() { grep -q "bridge call \"$1\" answered ok" "$out/stderr.log"; }
for _ in $(seq 1 600); do
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended early"
  if answered "plugin:app|version"; then break; fi
  sleep 0.1
done
answered "plugin:app|version" || fail "the page never asked for the version"
grep -q "serving /index.html" "$out/stderr.log" || fail "the page was not served from the embedded table"
grep -q "serving /assets/.*\.js" "$out/stderr.log" || fail "the page's script was not served from the embedded table"
answered "cmd_discover_saves" || fail "cmd_discover_saves did not answer ok"
discover_line=$(grep -n 'bridge call "cmd_discover_saves"' "$out/stderr.log" | head -1 | cut -d: -f1)
recipes_line=$(grep -n 'bridge call "cmd_load_recipes"' "$out/stderr.log" | head -1 | cut -d: -f1)
[ -n "$recipes_line" ] && [ "$recipes_line" -gt "$discover_line" ] ||
  fail "the page did not go on after discovery (no cmd_load_recipes after cmd_discover_saves)"
errors=$(page_console_errors "$out")
[ -z "$errors" ] || fail "the page logged an error: $errors"

# The window's size, as the window system sees it.
geometry=$(xwininfo -display "$display" -name Velmora 2>/dev/null | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w"x"h}')
[ "$geometry" = "1280x800" ] || fail "the window is $geometry, not 1280x800"

# Let the page paint the answer before the picture is taken.
sleep 1
DISPLAY="$display" GDK_BACKEND=x11 "$screenshot" "$out/window.png" || fail "no screenshot"
[ -s "$out/window.png" ] || fail "empty screenshot"

kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=""

if [ -n "$probe" ]; then
  probe_home="$work/probe-home"
  mkdir -p "$probe_home"
  mapfile -t probe_envs < <(window_env "$probe_home" "$work")
  run_probe() {
    env "${probe_envs[@]}" timeout 60 "$probe" 2>>"$out/probe.log" | grep '^before='
  }
  first=$(run_probe) || fail "the storage probe failed: $(cat "$out/probe.log")"
  second=$(run_probe) || fail "the storage probe failed on its second run: $(cat "$out/probe.log")"
  [ "$first" = "before=null origin=velmora://localhost" ] || fail "first probe run saw: $first"
  [ "$second" = "before=written origin=velmora://localhost" ] || fail "local storage did not survive a restart: $second"
  echo "smoke: local storage on velmora://localhost survives a restart"
fi

echo "smoke: window 1280x800, page served from the embedded table, discovery round trip ok"
echo "smoke: screenshot at $out/window.png"
