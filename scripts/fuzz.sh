#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang-16 (AddressSanitizer and UBSan) and runs each
# for a fixed time from the seeds (fixture library and real game files) plus whatever
# corpus earlier runs kept in build-fuzz/corpus. Any crash, leak, timeout or broken
# property fails the run; the input that caused it lands in build-fuzz/findings/.
#
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--build-only | --no-build] [target ...]
#
# Defaults: 60 seconds per target, one target per core, every target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
jobs=$(nproc)
targets=()
build=yes
run=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-only) run=no; shift ;;
    --no-build) build=no; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done

out=build-fuzz
realdata="${VELMORA_REALDATA:-$(cd .. && pwd)/shared/realdata}"
if [ "$build" = yes ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$out" -DVELMORA_FUZZ=ON -DVELMORA_BENCH=OFF -DVELMORA_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$out" -j"$jobs" --target fuzz_all >"$out/build.log" 2>&1 || { cat "$out/build.log"; exit 1; }
fi
[ "$run" = yes ] || exit 0
if [ "${#targets[@]}" -eq 0 ]; then
  read -r -a targets < <(tr ';' ' ' < "$out/fuzz_targets.txt"; echo) || true
fi

rm -rf "$out/seeds" "$out/findings" "$out/logs"
mkdir -p "$out/findings" "$out/logs"
"$out/fuzz/fuzz_seeds" "$out/seeds" "$realdata"

xml_targets=" xml world_meta overlay world_detail rewrite_same regions mineables recipes "
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}"; break; fi
done

run_one() {
  local t="$1" dict=()
  mkdir -p "$out/corpus/$t" "$out/seeds/$t"
  if [[ "$xml_targets" == *" $t "* ]]; then dict=(-dict=fuzz/xml.dict); fi
  "$out/fuzz/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t-" \
    "$out/corpus/$t" "$out/seeds/$t" >"$out/logs/$t.log" 2>&1
}

running=0
declare -A pid_of
for t in "${targets[@]}"; do
  if [ ! -x "$out/fuzz/fuzz_$t" ]; then echo "no harness named $t" >&2; exit 2; fi
  run_one "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done

failed=0
for t in "${targets[@]}"; do
  status=0
  wait "${pid_of[$t]}" || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$out/logs/$t.log" | tail -1 | grep -o '[0-9]*' || true)
  if [ "$status" -eq 0 ]; then
    printf 'fuzz %-16s ok       %10s runs, coverage %s\n' "$t" "${runs:-?}" "${cov:-?}"
  else
    failed=$((failed + 1))
    printf 'fuzz %-16s FINDING  (exit %s) see %s\n' "$t" "$status" "$out/logs/$t.log"
    grep -E 'ERROR|SUMMARY|property does not hold|Test unit written' "$out/logs/$t.log" | head -8 | sed 's/^/    /'
  fi
done
if [ "$failed" -gt 0 ]; then
  echo "fuzzing: $failed of ${#targets[@]} harnesses found a fault"
  exit 1
fi
echo "fuzzing: ${#targets[@]} harnesses, $seconds s each, no finding"
