#!/usr/bin/env bash
# Takes the README's screenshots of the main window and the Convert dialog under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
command -v xvfb-run >/dev/null || { apt-get update -qq && apt-get install -y -qq xvfb xauth; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target pixmill-screenshots pixmill-batch
pictures=$(mktemp -d)
trap 'rm -rf "$pictures"' EXIT
for c in red green blue orange; do
  /usr/bin/convert -size 320x240 "gradient:$c-white" "$pictures/$c.png" 2>/dev/null ||
    /usr/bin/convert -size 320x240 "xc:$c" "$pictures/$c.bmp"
done
/usr/bin/convert -size 320x240 plasma:fractal "$pictures/plasma.jpg" 2>/dev/null || true
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" build/bin/pixmill-screenshots docs "$pictures"
echo "wrote docs/main-window.png and docs/convert-dialog.png"
