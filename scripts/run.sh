#!/usr/bin/env bash
# Installs what is missing, builds Velmora and starts it. With nothing changed it
# starts at once: the page is rebuilt only when its sources changed, and npm ci runs
# only when the lock file changed (both are steps of the CMake build).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target velmora
exec ./build/app/velmora
