#!/usr/bin/env bash
# Closing the real window as a window manager closes it, under Xvfb: velmora_tour runs
# the step set close-<case> of web/tests/tour/steps.js, whose last step closes the window,
# which ends the program. Checks that it ended with status 0 and what became of the save
# "Europa Base": untouched, written by a save that the close waited for, or set aside by
# the step (a save that failed) and otherwise untouched. Screenshots in <artefact-dir>.
#
# Usage: tour-close.sh <velmora_tour> <velmora_fake_home> <steps.js> <case> <artefact-dir>
#   <case>: pending, none, stuck, crashed (the save untouched); saving, stuck-saving (the
#   save written, a backup beside it); save-failed (the save set aside, unchanged)
# VELMORA_LOG=debug keeps the program's log at debug level (<artefact-dir>/stderr.log).
set -euo pipefail

tour=$1 fake_home=$2 steps=$3 case=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-lib.sh
. "$here/xvfb-lib.sh"

work=$(mktemp -d)
xvfb_pid="" tour_pid=""
# The processes the tour started that outlive it, found by the home they run in: a web
# process whose page is stuck in a loop is ended by WebKit only some seconds after the
# program left it.
leftovers() {
  grep -lszx "HOME=$work/home" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
cleanup() {
  [ -n "$tour_pid" ] && kill "$tour_pid" 2>/dev/null || true
  local pid
  for pid in $(leftovers); do kill -KILL "$pid" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "CLOSE TOUR FAILED ($case): $*" >&2
  echo "--- tour and page console (stdout) ---" >&2; cat "$work/stdout.log" >&2 2>/dev/null || true
  echo "--- program log (stderr) ---" >&2; tail -n 60 "$work/stderr.log" >&2 2>/dev/null || true
  exit 1
}

case $case in
  pending | none | stuck | crashed | saving | stuck-saving | save-failed) ;;
  *) echo "tour-close.sh: unknown case $case" >&2; exit 2 ;;
esac

rm -rf "$out"
mkdir -p "$out"
start_xvfb "$work/xvfb.log"
"$fake_home" "$work/home"
folder="$work/home/Documents/My Games/Stationeers/saves/Europa Base"
# Each file of the save's folder and its hash, by name.
listing() { (cd "$folder" && find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
  printf '%s %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$f"; done); }
before=$(listing)

mapfile -t envs < <(window_env "$work/home" "$work")
status=0
env "${envs[@]}" VELMORA_LOG="${VELMORA_LOG:-info}" VELMORA_LOG_STYLE=never \
  "$tour" --size 1280x800 --out "$out" --script "$steps" --steps "close-$case" \
  >"$work/stdout.log" 2>"$work/stderr.log" &
tour_pid=$!
wait "$tour_pid" || status=$?
tour_pid=""
cp "$work/stdout.log" "$out/stdout.log"
cp "$work/stderr.log" "$out/stderr.log"
errors=$(page_console_errors "$work")
[ -z "$errors" ] || fail "the page logged an error: $errors"
[ "$status" -eq 0 ] || fail "velmora_tour ended with status $status"
grep -q '^tour: the window closed$' "$work/stdout.log" || fail "the window did not close"

after=$(listing)
save_line() { grep ' Europa Base\.save$' <<<"$1" || true; }
case $case in
  pending | none | stuck | crashed)
    [ "$after" = "$before" ] || fail "the save's folder changed: before
$before
after
$after" ;;
  saving | stuck-saving)
    # The close waited for the save, which was written and left a backup; the close asked nothing.
    grep -q 'closing: waiting for the page.s save to end' "$work/stderr.log" || fail "the close did not wait for the save"
    ! grep -q 'closing: asking' "$work/stderr.log" || fail "the close asked although the save was written"
    [ -n "$(save_line "$after")" ] || fail "the save is gone"
    [ "$(save_line "$after")" != "$(save_line "$before")" ] || fail "the save was not written"
    [ "$(wc -l <<<"$after")" -eq $(($(wc -l <<<"$before") + 1)) ] || fail "no backup beside the written save: $after" ;;
  save-failed)
    expected=$(sed 's/ Europa Base\.save$/ Europa Base.save.aside/' <<<"$before" | LC_ALL=C sort -k2)
    [ "$(LC_ALL=C sort -k2 <<<"$after")" = "$expected" ] || fail "the save's folder is not as the failed save left it: before
$before
after
$after" ;;
esac
grep '^tour: ' "$work/stdout.log"
echo "tour: close-$case passed; screenshots in $out"
