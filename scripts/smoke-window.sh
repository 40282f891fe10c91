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

# A free display number: the first with neither a lock file nor a socket.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || fail "no free X display number"

Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb_pid=$!
# Xvfb takes a moment before it accepts clients: ask it until it answers.
for _ in $(seq 1 100); do
  if xdpyinfo -display "$display" >/dev/null 2>&1; then break; fi
  kill -0 "$xvfb_pid" 2>/dev/null || fail "Xvfb ended: $(cat "$out/xvfb.log")"
  sleep 0.1
done
xdpyinfo -display "$display" >/dev/null 2>&1 || fail "Xvfb on $display never answered"

home="$work/home"
"$fake_home" "$home"
rm -f "$out/window.png"

# The fake home also keeps WebKit's data and cache folders out of the real ones.
env -i PATH="$PATH" HOME="$home" DISPLAY="$display" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work" \
  LANG=C.UTF-8 VELMORA_LOG=debug VELMORA_LOG_STYLE=never GDK_BACKEND=x11 \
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
if grep -q "CONSOLE.*ERROR" "$out/stdout.log"; then fail "the page logged an error"; fi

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
  run_probe() {
    env -i PATH="$PATH" HOME="$probe_home" DISPLAY="$display" XDG_DATA_HOME="$probe_home/.local/share" \
      XDG_CACHE_HOME="$probe_home/.cache" XDG_CONFIG_HOME="$probe_home/.config" XDG_RUNTIME_DIR="$work" \
      LANG=C.UTF-8 GDK_BACKEND=x11 timeout 60 "$probe" 2>>"$out/probe.log" | grep '^before='
  }
  first=$(run_probe) || fail "the storage probe failed: $(cat "$out/probe.log")"
  second=$(run_probe) || fail "the storage probe failed on its second run: $(cat "$out/probe.log")"
  [ "$first" = "before=null origin=velmora://localhost" ] || fail "first probe run saw: $first"
  [ "$second" = "before=written origin=velmora://localhost" ] || fail "local storage did not survive a restart: $second"
  echo "smoke: local storage on velmora://localhost survives a restart"
fi

echo "smoke: window 1280x800, page served from the embedded table, discovery round trip ok"
echo "smoke: screenshot at $out/window.png"
