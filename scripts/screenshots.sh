#!/usr/bin/env bash
# Takes the README's screenshots under Xvfb with a clean home: the main window with thumbnails and a
# worklist, the Convert dialog and the run report, at scale 1 and (files ending in "-scale2") at
# QT_SCALE_FACTOR=2. BUILD_DIR names an existing build folder (default: build, configured when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ ! -x "$build/bin/pixmill-screenshots" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target pixmill-screenshots
fi
command -v xvfb-run >/dev/null || { apt-get update -qq && apt-get install -y -qq --no-install-recommends xvfb xauth; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash scripts/sample-pictures.sh "$work/home/Pictures"
for scale in 1 2; do
  suffix=""
  [ "$scale" = 1 ] || suffix="-scale$scale"
  HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PIXMILL_SETTINGS="$work/home/.config/pixmill/settings.ini" \
    QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bin/pixmill-screenshots" docs "$work/home/Pictures" "$suffix"
done
echo "wrote docs/main-window.png, docs/convert-dialog.png, docs/run-report.png and their -scale2 versions"
