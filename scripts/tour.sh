#!/usr/bin/env bash
# The tour of the real window under Xvfb: velmora_tour opens the window at the given
# size over a fake home, runs the steps of web/tests/tour/steps.js (a save, then each
# tab) and leaves a screenshot per step in <artefact-dir>. The steps and how to add one
# are described at the top of steps.js.
#
# Usage: tour.sh <velmora_tour> <velmora_fake_home> <steps.js> <WxH> <artefact-dir> [fake-home options...]
# (the fake-home options, such as --recipes-from <Data folder>, go to velmora_fake_home)
#
# A desktop whose text is scaled, as its settings scale it: VELMORA_TOUR_DPI_SCALE sets
# GDK_DPI_SCALE for the window, VELMORA_TOUR_XFT_DPI the X resource Xft.dpi; WxH stays
# the window's size in logical pixels, which the window grows by the page's zoom.
# VELMORA_TOUR_STEPS names the set of steps to run (all of them by default).
set -euo pipefail

tour=$1 fake_home=$2 steps=$3 size=$4 out=$5
shift 5
home_options=("$@")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-lib.sh
. "$here/xvfb-lib.sh"

work=$(mktemp -d)
xvfb_pid="" tour_pid=""
cleanup() {
  [ -n "$tour_pid" ] && kill "$tour_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "TOUR FAILED: $*" >&2
  echo "--- tour and page console (stdout) ---" >&2; cat "$work/stdout.log" >&2 2>/dev/null || true
  echo "--- program log (stderr) ---" >&2; tail -n 60 "$work/stderr.log" >&2 2>/dev/null || true
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
start_xvfb "$work/xvfb.log"
# The list tabs are shown on a save that fills them and checked on one of thousands of
# things; the Ores tab also on one whose veins cannot be read.
"$fake_home" "$work/home" --lists-base --unreadable-veins --big-base 20000 "${home_options[@]}"

mapfile -t envs < <(window_env "$work/home" "$work")
if [ -n "${VELMORA_TOUR_DPI_SCALE:-}" ]; then envs+=("GDK_DPI_SCALE=$VELMORA_TOUR_DPI_SCALE"); fi
if [ -n "${VELMORA_TOUR_XFT_DPI:-}" ]; then
  echo "Xft.dpi: $VELMORA_TOUR_XFT_DPI" | xrdb -display "$display" -merge || fail "xrdb could not set Xft.dpi"
fi
step_set=()
if [ -n "${VELMORA_TOUR_STEPS:-}" ]; then step_set=(--steps "$VELMORA_TOUR_STEPS"); fi
status=0
env "${envs[@]}" VELMORA_LOG=info VELMORA_LOG_STYLE=never \
  "$tour" --size "$size" --out "$out" --script "$steps" "${step_set[@]}" >"$work/stdout.log" 2>"$work/stderr.log" &
tour_pid=$!
wait "$tour_pid" || status=$?
tour_pid=""
cp "$work/stdout.log" "$out/stdout.log"
cp "$work/stderr.log" "$out/stderr.log"
errors=$(page_console_errors "$work")
[ -z "$errors" ] || fail "the page logged an error: $errors"
[ "$status" -eq 0 ] || fail "velmora_tour ended with status $status"
grep '^tour: ' "$work/stdout.log"
echo "tour: screenshots in $out"
