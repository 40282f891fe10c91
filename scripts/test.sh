#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# First the core tests under AddressSanitizer and UndefinedBehaviorSanitizer, then a short
# run of every fuzz harness, then the page's own tests, then the whole suite of the normal
# build. The wall time of each stage is printed at the end, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

stage_names=()
stage_times=()
current_stage=""
run_start=$EPOCHREALTIME

# Seconds since $1 (an EPOCHREALTIME), to a tenth.
elapsed() {
  local now=$EPOCHREALTIME
  awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f", b - a }'
}

print_stage_times() {
  local i
  echo
  echo "== Wall time per stage ($jobs jobs) =="
  for i in "${!stage_names[@]}"; do
    printf '  %-36s %8ss\n' "${stage_names[$i]}" "${stage_times[$i]}"
  done
  if [ -n "$current_stage" ]; then
    printf '  %-36s %8ss  (failed)\n' "$current_stage" "$(elapsed "$stage_start")"
  fi
  printf '  %-36s %8ss\n' "total" "$(elapsed "$run_start")"
}
trap print_stage_times EXIT

# stage <name> <command...>: runs the command as one timed stage.
stage() {
  current_stage=$1
  shift
  stage_start=$EPOCHREALTIME
  "$@"
  stage_names+=("$current_stage")
  stage_times+=("$(elapsed "$stage_start")")
  current_stage=""
}

sanitizer_build() {
  # The benchmarks are built once, in the main build.
  cmake -S . -B build-asan -DVELMORA_SANITIZE=ON -DVELMORA_CORE_ONLY=ON -DVELMORA_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
  cmake --build build-asan -j"$jobs"
}
sanitizer_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs" -L core
}
main_build() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs"
}
main_tests() {
  ctest --test-dir build --output-on-failure -j"$jobs"
}

stage "Debian packages" bash scripts/install-deps.sh
stage "sanitizer build" sanitizer_build
stage "sanitizer tests" sanitizer_tests
# Every reader of outside bytes under libFuzzer for a short fixed time from its seeds;
# any finding fails the run (scripts/fuzz.sh runs them longer on demand).
stage "fuzz build" bash scripts/fuzz.sh --build-only --jobs "$jobs"
stage "fuzz runs" bash scripts/fuzz.sh --no-build --seconds "${VELMORA_FUZZ_SECONDS:-10}" --jobs "$jobs"
# The page: built into dist/ (the executable embeds it), then its own tests.
stage "page build and tests" bash scripts/test-web.sh
stage "main build" main_build
stage "main tests" main_tests
