#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# First the core tests under AddressSanitizer and UndefinedBehaviorSanitizer, then a short
# run of every fuzz harness, then the whole suite of the normal build; ctest's summary of
# that run ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-asan -DVELMORA_SANITIZE=ON -DVELMORA_CORE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L core

# Every reader of outside bytes under libFuzzer for a short fixed time from its seeds;
# any finding fails the run (scripts/fuzz.sh runs them longer on demand).
bash scripts/fuzz.sh --seconds "${VELMORA_FUZZ_SECONDS:-10}" --jobs "$jobs"

# The page: built into dist/ (the executable embeds it), then its own tests.
bash scripts/test-web.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
