#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# First the core tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the whole suite of the normal build; ctest's summary of that run ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build-asan -DVELMORA_SANITIZE=ON -DVELMORA_CORE_ONLY=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -L core

# The page: built into dist/ (the executable embeds it), then its own tests.
bash scripts/test-web.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
