#!/usr/bin/env bash
# The Ores opening benchmark in the real window (WebKitGTK, the real bridge) under Xvfb:
# velmora_tour runs bench/ores-window.js over a fake home with the full-size "Map
# Bench" save, its installation holding the game's own mineables.xml, while this script
# samples the peak memory (VmHWM) of the web process and of the program. Prints the
# stages the script logs, the two peaks, and the ratio of the ready time to the three
# commands' own time in the same run: each command's run on the native side, from the
# program's log (from its call being taken up to its answer; a reply the page sees also
# waits for the page's thread, and a call sent while another runs waits for that one);
# then, after the map's pan and zoom steps (as the Chromium benchmark takes them), the
# frames' draw times at three zoom levels; min and median of each beside its target. A
# first run, shown but not counted, fills the fresh home's caches.
#
# Usage: web/bench/ores-window.sh [runs] [build-dir]   (default 5 runs, build/ at the repository root)
# The game's files are read from $VELMORA_REALDATA, by default ../shared/realdata beside
# the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=${1:-5}
build=${2:-$repo/build}
tour=$build/app/velmora_tour
fake_home=$build/app/velmora_fake_home
realdata=${VELMORA_REALDATA:-$repo/../shared/realdata}
mineables=$realdata/Data/mineables.xml
. "$repo/scripts/xvfb-lib.sh"

work=$(mktemp -d)
xvfb_pid="" tour_pid=""
cleanup() {
  [ -n "$tour_pid" ] && kill "$tour_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "ores-window: $*" >&2; exit 1; }

[ -x "$tour" ] && [ -x "$fake_home" ] || fail "build velmora_tour and velmora_fake_home first (cmake --build build)"
[ -f "$mineables" ] || fail "the game's mineables.xml is not at $mineables: set VELMORA_REALDATA to the folder of the real game files"
start_xvfb "$work/xvfb.log"
"$fake_home" "$work/home" --map-bench --mineables-from "$mineables"

# The largest VmHWM (kB) among the descendants of $1 whose name matches $2.
peak_of() {
  local root=$1 name=$2 best=0 pid kids hwm
  kids=$(ps -o pid= --ppid "$root" 2>/dev/null || true)
  for pid in $kids; do
    if grep -q "$name" "/proc/$pid/comm" 2>/dev/null; then
      hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
      [ "${hwm:-0}" -gt "$best" ] && best=$hwm
    fi
    hwm=$(peak_of "$pid" "$name")
    [ "$hwm" -gt "$best" ] && best=$hwm
  done
  echo "$best"
}

# min and median of the numbers on standard input.
min_median() { sort -n | awk '{v[NR]=$1} END {if (NR == 0) {print "none"; exit} m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "min %d, median %d\n", v[1], m}'; }

readies=() web_peaks=() ratios=()
declare -A pan_medians=() pan_maxima=()
mapfile -t envs < <(window_env "$work/home" "$work")
# Run 0 fills the fresh home's caches, Mesa's compiled shaders among them, as a player's
# first start of the program does once: it is shown but not counted.
for run in $(seq 0 "$runs"); do
  rm -rf "$work/home/.local/share/velmora" "$work/out"
  env "${envs[@]}" VELMORA_LOG=velmora_lib=debug "$tour" --size 1280x800 --out "$work/out" --script "$here/ores-window.js" \
    >"$work/stdout.log" 2>"$work/stderr.log" &
  tour_pid=$!
  web_peak=0 app_peak=0
  while kill -0 "$tour_pid" 2>/dev/null; do
    p=$(peak_of "$tour_pid" WebKitWebProces)
    [ "$p" -gt "$web_peak" ] && web_peak=$p
    p=$(awk '/VmHWM/ {print $2}' "/proc/$tour_pid/status" 2>/dev/null || echo 0)
    [ "${p:-0}" -gt "$app_peak" ] && app_peak=$p
    sleep 0.2
  done
  status=0
  wait "$tour_pid" || status=$?
  tour_pid=""
  if [ "$run" -eq 0 ]; then
    echo "run 0 (exit $status), filling the caches, not counted: $(grep -o 'ready [0-9]* ms after the click' "$work/stdout.log" | head -1 || echo 'not ready')"
    continue
  fi
  echo "run $run (exit $status):"
  grep '^tour: ' "$work/stdout.log" | grep -v 'first frame is\|driver' | sed 's/^tour: /  /'
  echo "  web process peak $((web_peak / 1024)) MB, program peak $((app_peak / 1024)) MB"
  ready=$(grep -o 'ready [0-9]* ms after the click' "$work/stdout.log" | head -1 | awk '{print $2}' || true)
  commands=0 own=""
  for cmd in cmd_get_terrain_snapshot cmd_get_world_overlay cmd_get_simulated_veins; do
    ms=$(grep -o "bridge call \"$cmd\" answered ok after [0-9]* ms" "$work/stderr.log" | tail -1 | awk '{print $7}' || true)
    if [ -z "$ms" ]; then commands=""; break; fi
    commands=$((commands + ms)) own="$own${own:+, }$cmd $ms"
  done
  [ -n "$commands" ] && echo "  the three commands' own time $commands ms ($own)"
  grep -o 'kept answer gzipped: [0-9]* bytes to [0-9]* in [0-9]* ms\|kept answer read: [0-9]* bytes, gzipped to [0-9]*, after a wait of [0-9]* ms' "$work/stderr.log" | sed 's/^/  native: /' || true
  if [ -n "$ready" ]; then
    readies+=("$ready")
    if [ -n "$commands" ] && [ "$commands" -gt 0 ]; then
      ratio=$(awk -v r="$ready" -v c="$commands" 'BEGIN {printf "%.2f", r / c}')
      ratios+=("$ratio")
      echo "  ready / the three commands: $ratio"
    fi
  fi
  web_peaks+=("$((web_peak / 1024))")
  while read -r level med max; do
    pan_medians[$level]+="$med "
    pan_maxima[$level]+="$max "
  done < <(grep -o 'pan/zoom at [0-9.]* m/px: [0-9]* frames, median [0-9.]* ms, max [0-9.]* ms' "$work/stdout.log" | awk '{print $3, $8, $11}')
done
[ "${#readies[@]}" -gt 0 ] || fail "no run got ready: see the runs above"
# min and median of decimal numbers on standard input, two decimals.
min_median_2() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) {print "none"; exit} m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2; printf "min %.2f, median %.2f\n", v[1], m}'; }
echo "ready after the click (ms): $(printf '%s\n' "${readies[@]}" | min_median)   target <= 4000"
echo "ready / the three commands' own time: $(printf '%s\n' "${ratios[@]}" | min_median_2)   target <= 1.5"
echo "web process peak (MB): $(printf '%s\n' "${web_peaks[@]}" | min_median)   target <= 600"
for level in 0.4 2 8; do
  [ -n "${pan_medians[$level]:-}" ] || continue
  echo "pan/zoom $level m/px: frame median $(printf '%s\n' ${pan_medians[$level]} | min_median_2); frame max $(printf '%s\n' ${pan_maxima[$level]} | min_median_2)   targets < 16, < 50"
done
