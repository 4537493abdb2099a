#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF
cmake --build build
exec build/bin/pixmill "$@"
