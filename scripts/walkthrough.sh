#!/usr/bin/env bash
# A new user's first minutes with pixmill, under Xvfb with a clean home, driven with xdotool: start,
# browse to a folder of pictures (typed into the path bar), view thumbnails, add them all ("*.*"),
# convert to JPEG at 50 %, answer the question about the originals, read the end report. Screenshots of
# every step go to OUTPUT_FOLDER (default: walkthrough/), once at scale 1 and once at QT_SCALE_FACTOR=2.
# Usage: scripts/walkthrough.sh [OUTPUT_FOLDER]; BUILD_DIR names an existing build folder (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=$(realpath -m "${1:-walkthrough}")
mkdir -p "$out"
if [ ! -x "$build/bin/pixmill" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target pixmill main
fi
need=()
command -v Xvfb >/dev/null || need+=(xvfb)
command -v xdotool >/dev/null || need+=(xdotool)
command -v import >/dev/null || need+=(imagemagick)
[ ${#need[@]} = 0 ] || { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"; }

# Positions are taken from the scale-1 layout (684 x 457 main window, 544 x 449 Convert dialog) and
# scaled; x counts from the right edge where the widget sits at the right.
walk() {
  local scale=$1 display=$2 tag="scale$1"
  local home
  home=$(mktemp -d)
  bash scripts/sample-pictures.sh "$home/Pictures/Holiday"
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  export DISPLAY=":$display"
  sleep 1
  HOME="$home" XDG_CONFIG_HOME="$home/.config" PIXMILL_SETTINGS="$home/.config/pixmill/settings.ini" \
    QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
    "$build/bin/pixmill" >"$out/$tag.log" 2>&1 &
  local app=$!
  local win
  win=$(xdotool search --sync --name '^Pixmill Studio$' | head -1)
  sleep 3
  shot() { import -window root "$out/$tag-$1.png"; }
  px() { echo $(($1 * scale)); }
  geometry() { xdotool getwindowgeometry --shell "$1" | sed -n 's/^\(WIDTH\|HEIGHT\)=//p' | tr '\n' ' '; }
  local W H
  read -r W H <<<"$(geometry "$win")"
  echo "$tag: main window ${W}x${H} on a 1280x1024 screen"
  [ "$W" -le 1280 ] && [ "$H" -le 1024 ] || echo "$tag: MAIN WINDOW LARGER THAN THE SCREEN"
  shot 1-start-folder

  # Browse: type the folder into the path bar.
  xdotool mousemove --window "$win" "$(px 300)" "$(px 100)" click --repeat 3 1
  xdotool type --delay 20 "~/Pictures/Holiday"
  xdotool key Return
  sleep 2
  # Options > View Thumbnails
  xdotool key alt+o Return
  sleep 3
  shot 2-thumbnails
  # "*.*" adds every picture of the folder.
  xdotool mousemove --window "$win" "$((W - $(px 61)))" "$(px 128)" click 1
  sleep 2
  shot 3-worklist
  # "Convert"
  xdotool mousemove --window "$win" "$((W - $(px 69)))" "$((H - $(px 117)))" click 1
  local dialog
  dialog=$(xdotool search --sync --name '^Convert$' | head -1)
  sleep 1
  xdotool mousemove --window "$dialog" "$(px 300)" "$(px 51)" click 1
  sleep 1
  xdotool key Down Down Down Return  # in the open list: JPEG - JFIF Compliant (JPG)
  sleep 0.5
  xdotool mousemove --window "$dialog" "$(px 30)" "$(px 107)" click 1  # Resample image size to:
  xdotool mousemove --window "$dialog" "$(px 60)" "$(px 135)" click 1
  xdotool key ctrl+a
  xdotool type "50"
  sleep 0.5
  shot 4-convert-dialog
  local DW DH
  read -r DW DH <<<"$(geometry "$dialog")"
  xdotool mousemove --window "$dialog" "$((DW - $(px 138)))" "$((DH - $(px 23)))" click 1  # OK
  sleep 1.5
  shot 5-originals-question  # img10.jpg would be written over itself
  xdotool key alt+n          # No: new files under "~N" names
  sleep 4
  shot 6-end-report
  xdotool key Return         # Close
  sleep 2
  shot 7-after
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  ls "$home/Pictures/Holiday" >"$out/$tag-files.txt"
  rm -rf "$home"
}

walk 1 91
walk 2 92
echo "screenshots in $out"
