#!/usr/bin/env bash
# Installs what is missing, builds in Release (the same build as scripts/run.sh, or the build folder
# given) and makes the Debian package pixmill_<version>_amd64.deb in the project folder.
# Install it with: sudo apt-get install ./pixmill_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir="${1:-build}"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF
fi
cmake --build "$dir"
rm -rf "$dir/package"
cpack --config "$dir/CPackConfig.cmake" -B "$dir/package" >"$dir/package.log" 2>&1 || { cat "$dir/package.log"; exit 1; }
deb=$(ls "$dir"/package/pixmill_*_amd64.deb)
cp "$deb" .
echo "$(basename "$deb")"
