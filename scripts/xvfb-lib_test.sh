#!/usr/bin/env bash
# The window tests' search for the page's console errors (page_console_errors of
# xvfb-lib.sh), on a window's logs as WebKitGTK writes them: the page's console lines
# on the web process's standard error, beside the program's own log, and the tour's
# lines on standard output. Needs no display.
#
# Usage: xvfb-lib_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=xvfb-lib.sh
. "$here/xvfb-lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Lines as the window writes them.
tour_lines='tour: shot overview
tour: step overview ok'
program_lines='[2026-12-17T19:52:01.318] debug velmora_lib: bridge call "cmd_discover_saves" answered ok after 3 ms, 412 bytes replied in 0 ms
velmora://localhost/assets/index-BOGl_qeg.js:2:41094: CONSOLE WARN overlay load failed: reading terrain.dat: terrain.dat has unreasonable maxDepth 1920099700 (expected 1..=20)
velmora://localhost/assets/index-BOGl_qeg.js:2:40871: CONSOLE LOG veins read in 84 ms'
console_error='velmora://localhost/assets/index-BOGl_qeg.js:2:41094: CONSOLE ERROR simulated veins load failed: malformed IPC answer'
uncaught='velmora://localhost/assets/index-BOGl_qeg.js:9:1207: CONSOLE JS ERROR TypeError: undefined is not an object'
rejection='CONSOLE JS ERROR Unhandled Promise Rejection: Error: the builder stopped'

failures=0
# check <what> <stdout> <stderr> <the lines the search must find>: a stderr of "-"
# stands for a log that was never written.
check() {
  local what=$1 dir found
  dir=$(mktemp -d -p "$work")
  printf '%s\n' "$2" >"$dir/stdout.log"
  [ "$3" = "-" ] || printf '%s\n' "$3" >"$dir/stderr.log"
  found=$(page_console_errors "$dir")
  if [ "$found" = "$4" ]; then
    echo "ok: $what"
  else
    printf 'FAILED: %s: found\n%s\nnot\n%s\n' "$what" "${found:-(nothing)}" "${4:-(nothing)}" >&2
    failures=$((failures + 1))
  fi
}

check "clean logs" "$tour_lines" "$program_lines" ""
check "a console error on standard error" "$tour_lines" "$program_lines
$console_error
$program_lines" "$console_error"
check "an uncaught exception and a rejection on standard error" "$tour_lines" "$uncaught
$program_lines
$rejection" "$uncaught
$rejection"
check "a console error on standard output" "$tour_lines
$console_error" "$program_lines" "$console_error"
check "no standard error written" "$tour_lines" - ""

[ "$failures" -eq 0 ] || { echo "$failures of the console error search's cases failed" >&2; exit 1; }
