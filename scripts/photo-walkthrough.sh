#!/usr/bin/env bash
# The everyday photo task as a new user does it, under Xvfb with a clean home, driven with xdotool:
# 200 phone photos (170 JPEG, 30 HEIC, a third of them turned by EXIF, all with GPS and a capture date)
# in ~/Pictures/Phone become upright WebP copies with the long edge 1600 and no location (recipe
# "Web photos", into web/ beside the photos), then 200 x 200 thumbnails with a 3-px black frame (recipe
# "Thumbnails 200 px with frame" with the frame width set to 3, into thumbnails/). It counts the user's
# actions (clicks, key chords, typed texts; at most 15 for both parts), keeps a screenshot of every step
# in OUTPUT_FOLDER (default: photo-walkthrough/), checks the new files and prints PASS/FAIL lines; once at
# scale 1 and once at QT_SCALE_FACTOR=2. Exit status 1 when a check fails.
# Usage: scripts/photo-walkthrough.sh [OUTPUT_FOLDER]; BUILD_DIR names an existing build folder (default:
# build). The generated photos are kept in PHOTO_CACHE (default: ~/.cache/pixmill-phone-photos).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=$(realpath -m "${1:-photo-walkthrough}")
cache=$(realpath -m "${PHOTO_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pixmill-phone-photos}")
mkdir -p "$out"
if [ ! -x "$build/bin/pixmill" ]; then
  bash scripts/setup.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target pixmill main
fi
build=$(realpath "$build")
need=()
command -v Xvfb >/dev/null || need+=(xvfb)
command -v xdotool >/dev/null || need+=(xdotool)
[ -x /usr/bin/convert ] || need+=(imagemagick)
command -v exiftool >/dev/null || need+=(libimage-exiftool-perl)
command -v heif-enc >/dev/null || need+=(libheif-examples)
[ ${#need[@]} = 0 ] || { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}"; }
im=/usr/bin/convert

# ---------------------------------------------------------------------------------------------------
# The photos: IMG_0001 ... IMG_0200 of 2048 x 1536 pixels. Every one shows, upright, a red band along
# its top edge, so that a copy shows whether it is upright. Numbers 3, 10 and 17 of every 20 are HEIC,
# stored upright (HEIF turns pictures with its own rotation box, which heif-enc does not write, and
# readers ignore the EXIF orientation there); number 10 of every 20 is a portrait. The JPEGs numbered
# 1 and 3 of every 5 (70 of 200) are portraits stored turned, with EXIF orientation 6 or 8.
is_heic() { case $(($1 % 20)) in 3 | 10 | 17) return 0 ;; esac; return 1; }
orientation_of() {
  if ! is_heic "$1" && { [ $(($1 % 5)) = 1 ] || [ $(($1 % 5)) = 3 ]; }; then
    [ $(($1 % 2)) = 1 ] && echo 6 || echo 8
  else
    echo 1
  fi
}
photo_name() { printf 'IMG_%04d.%s' "$1" "$(is_heic "$1" && echo HEIC || echo jpg)"; }

make_one() { # INDEX WORK: the JPEG as the camera stored it, before the tags
  local i=$1 work=$2 o base turn=()
  o=$(orientation_of "$i")
  base="$work/base$((i % 4))-$([ "$o" = 1 ] && [ $((i % 20)) != 10 ] && echo land || echo port).png"
  # Orientation 6: the viewer turns the stored picture 90 degrees clockwise; 8: counter-clockwise.
  [ "$o" = 6 ] && turn=(-rotate -90)
  [ "$o" = 8 ] && turn=(-rotate 90)
  "$im" "$base" -fill white -stroke black -strokewidth 4 -pointsize 260 -gravity center \
    -annotate 0 "$(printf '%04d' "$i")" "${turn[@]}" -quality 85 "$work/$(printf 'IMG_%04d' "$i").jpg"
}

generate_photos() {
  local dir=$1 work i
  work=$(mktemp -d)
  echo "making 200 phone photos in $dir (once; kept for later runs)"
  local colours=(skyblue-khaki lightgreen-wheat lightsteelblue-beige plum-lightyellow)
  for i in 0 1 2 3; do
    "$im" -size 256x192 -seed $((i + 3)) "plasma:${colours[$i]}" -resize '2048x1536!' \
      -fill red -draw 'rectangle 0,0 2047,159' "$work/base$i-land.png"
    "$im" -size 192x256 -seed $((i + 3)) "plasma:${colours[$i]}" -resize '1536x2048!' \
      -fill red -draw 'rectangle 0,0 1535,159' "$work/base$i-port.png"
  done
  export -f make_one orientation_of is_heic
  export im
  seq 1 200 | xargs -P "$(nproc)" -I{} bash -c "make_one {} '$work'"
  # One exiftool run for all tags: capture date, place, camera, and the orientation.
  local args="$work/tags.args"
  : >"$args"
  for i in $(seq 1 200); do
    printf -- '-n\n-Orientation=%s\n-DateTimeOriginal=2024:07:%02d %02d:%02d:%02d\n-CreateDate=2024:07:%02d %02d:%02d:%02d\n' \
      "$(orientation_of "$i")" $((1 + i % 28)) $((8 + i % 12)) $((i % 60)) $(((i * 7) % 60)) \
      $((1 + i % 28)) $((8 + i % 12)) $((i % 60)) $(((i * 7) % 60)) >>"$args"
    printf -- '-GPSLatitude=%s\n-GPSLatitudeRef=N\n-GPSLongitude=%s\n-GPSLongitudeRef=E\n-GPSAltitude=35\n' \
      "48.85$((i % 10))" "2.29$((i % 10))" >>"$args"
    printf -- '-Make=Phonecam\n-Model=PC 12\n-overwrite_original\n%s\n-execute\n' \
      "$work/$(printf 'IMG_%04d' "$i").jpg" >>"$args"
  done
  exiftool -q -q -@ "$args" >/dev/null
  mkdir -p "$dir"
  for i in $(seq 1 200); do
    is_heic "$i" || mv "$work/$(printf 'IMG_%04d' "$i").jpg" "$dir/$(photo_name "$i")"
  done
  for i in $(seq 1 200); do if is_heic "$i"; then echo "$i"; fi; done \
    | xargs -P "$(nproc)" -I{} sh -c "heif-enc -q 60 '$work/'\$(printf 'IMG_%04d' {}).jpg -o '$dir/'\$(printf 'IMG_%04d' {}).HEIC >/dev/null"
  rm -rf "$work"
}

if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  generate_photos "$cache/Phone"
  # What the set holds, as exiftool sees it: the sources' sizes, orientation, date and place.
  [ "$(ls "$cache/Phone" | grep -c '\.jpg$')" = 170 ] && [ "$(ls "$cache/Phone" | grep -c '\.HEIC$')" = 30 ] \
    || { echo "photo generation failed"; exit 1; }
  [ "$(exiftool -q -q -if '$GPSLatitude and $DateTimeOriginal' -p '$FileName' "$cache/Phone" | wc -l)" = 200 ] \
    || { echo "photo generation failed: GPS or date missing"; exit 1; }
  touch "$cache/complete"
fi

# ---------------------------------------------------------------------------------------------------
# The walk. Xvfb has no window manager: where one would give a newly shown window the keyboard focus,
# wm_focus does it (not a user action). Positions are the scale-1 layout's, scaled, counted from the
# edge the widget keeps to; the folder tree's selected row is found on the screen by its colour, and the
# recipe list's rows from the geometry of its open popup.
recipes=("(none)" "Fax TIFF G4" "Thumbnails 200 px with frame" "Web photos") # as the list shows them
status=0
report=()
say() { echo "$tag: $*"; report+=("$tag: $*"); }
pass() { say "PASS $*"; }
fail() { say "FAIL $*"; status=1; }

walk() {
  local scale=$1 display=$2
  tag="scale$scale"
  local started=$SECONDS home
  home=$(mktemp -d)
  mkdir -p "$home/Pictures" "$home/.config"
  cp -r "$cache/Phone" "$home/Pictures/Phone"
  Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  local xvfb=$!
  export DISPLAY=":$display"
  sleep 1
  HOME="$home" XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
    "$build/bin/pixmill" >"$out/$tag.log" 2>&1 &
  local app=$!
  local win actions=0 step=00
  win=$(xdotool search --sync --onlyvisible --name '^Pixmill Studio$' | head -1)
  sleep 3
  px() { echo $(($1 * scale)); }
  shot() { import -window root "$out/$tag-$step-$1.png"; }
  wm_focus() { xdotool windowfocus --sync "$1" 2>/dev/null || true; sleep 0.3; }
  acted() { actions=$((actions + $1)); step=$(printf '%02d' "$actions"); }
  geometry() { xdotool getwindowgeometry --shell "$1" | sed -n 's/^\(X\|Y\|WIDTH\|HEIGHT\)=//p' | tr '\n' ' '; }
  wait_window() { # NAME [SECONDS]: the id of the visible window of that title, once it is there
    local deadline=$((SECONDS + ${2:-20})) id=""
    while [ -z "$id" ] && [ $SECONDS -lt $deadline ]; do
      id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
      [ -n "$id" ] || sleep 0.5
    done
    echo "$id"
  }
  wait_gone() { # ID: until the window is no longer shown
    local deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ] && xdotool search --onlyvisible --name '.' 2>/dev/null | grep -qx "$1"; do sleep 0.3; done
  }
  local X Y W H
  read -r X Y W H <<<"$(geometry "$win")"
  say "main window ${W}x${H} on a 1280x1024 screen"
  wm_focus "$win"
  shot start

  # 1. The folder: the tree shows ~/Pictures selected with Phone just below it; click Phone.
  local sel top bottom right
  sel=$(import -window root png:- | "$im" png:- -crop "$((W / 2))x$((H / 2))+$X+$((Y + $(px 90)))" +repage \
    -fuzz 6% -fill magenta -opaque 'srgb(48,140,198)' -fill black +opaque magenta txt:- \
    | awk -F'[,: ]+' '/#FF00FF/ {n[$2]++; if ($1 > r[$2]) r[$2] = $1}
        END {for (y in n) if (n[y] >= 15) print y, r[y]}' | sort -n \
    | awk 'NR == 1 {t = $1} {b = $1; if ($2 > r) r = $2} END {if (NR) print t, b, r}')
  if [ -z "$sel" ]; then
    fail "no selected folder in the tree"
  else
    read -r top bottom right <<<"$sel"
    xdotool mousemove --window "$win" "$((right - $(px 8)))" "$(($(px 90) + bottom + (bottom - top) / 2 + 2))" click 1
  fi
  acted 1
  sleep 2
  shot phone-folder
  # 2. "*.*": every picture of the folder into the worklist.
  xdotool mousemove --window "$win" "$((W - $(px 61)))" "$(px 128)" click 1
  acted 1
  sleep 3
  shot worklist

  convert_with() { # RECIPE-INDEX SHOT-NAME: Convert, then the recipe from the list
    xdotool mousemove --window "$win" "$((W - $(px 69)))" "$((H - $(px 117)))" click 1
    acted 1
    local dialog
    dialog=$(wait_window '^Convert$')
    [ -n "$dialog" ] || { fail "no Convert dialog"; return 1; }
    wm_focus "$dialog"
    sleep 1
    shot convert-dialog
    xdotool mousemove --window "$dialog" "$(px 150)" "$(px 12)" click 1
    acted 1
    sleep 1
    local popup="" w
    for w in $(xdotool search --onlyvisible --class pixmill 2>/dev/null); do
      [ "$w" = "$win" ] || [ "$w" = "$dialog" ] || popup=$w
    done
    shot recipe-list
    [ -n "$popup" ] || { fail "the recipe list did not open"; return 1; }
    local PX PY PW PH
    read -r PX PY PW PH <<<"$(geometry "$popup")"
    xdotool mousemove --window "$popup" "$((PW / 3))" "$((PH * (2 * $1 + 1) / (2 * ${#recipes[@]})))" click 1
    acted 1
    sleep 1
    shot "$2"
    DIALOG=$dialog
  }
  run_and_close() { # OK (Return: the default button), the run, its report, Close (Return)
    xdotool key Return
    acted 1
    local t0=$SECONDS finished
    sleep 1
    shot running
    finished=$(wait_window '^Conversion finished$' 900)
    [ -n "$finished" ] || { fail "no report after $((SECONDS - t0)) s"; return 1; }
    say "run of $1 took $((SECONDS - t0)) s"
    wm_focus "$finished"
    shot report
    xdotool key Return
    acted 1
    wait_gone "$finished"
    wait_gone "$DIALOG"
    wm_focus "$win"
    sleep 1
    shot after
  }

  # Part 1: web copies.
  convert_with 3 web-photos-chosen && run_and_close "Web photos"
  # Part 2: thumbnails with a 3-px frame: the recipe, then the frame width's up arrow twice (1 -> 3 px).
  if convert_with 2 thumbnails-chosen; then
    local DX DY DW DH
    read -r DX DY DW DH <<<"$(geometry "$DIALOG")"
    xdotool mousemove --window "$DIALOG" "$((DW - $(px 122)))" "$((DH - $(px 98)))" click 1
    acted 1
    sleep 0.3
    xdotool click 1
    acted 1
    sleep 0.5
    shot frame-3px
    run_and_close "Thumbnails"
  fi
  say "user actions: $actions (at most 15)"
  [ "$actions" -le 15 ] && pass "$actions actions" || fail "$actions actions, more than 15"

  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  check "$home/Pictures/Phone"
  say "walk and checks took $((SECONDS - started)) s"
  rm -rf "$home"
}

# ---------------------------------------------------------------------------------------------------
# The results: every photo as an upright WebP with the long edge 1600, orientation 1 or none, no GPS,
# the capture date kept; every photo as a 200 x 200 JPEG thumbnail with a 3-px black frame.
check() {
  local dir=$1 f name w h o
  local webs thumbs
  webs=$(find "$dir" -path '*/web/*.webp' | wc -l)
  thumbs=$(find "$dir" -path '*/thumbnails/*' -type f | wc -l)
  [ "$webs" = 200 ] && pass "200 WebP in web/" || fail "$webs WebP in web/, not 200"
  [ "$thumbs" = 200 ] && pass "200 thumbnails in thumbnails/" || fail "$thumbs files in thumbnails/, not 200"
  [ "$(find "$dir/thumbnails" -name '*.jpg' 2>/dev/null | wc -l)" = 200 ] && pass "thumbnails are .jpg" \
    || fail "not 200 .jpg thumbnails"

  # The sources' upright sizes (EXIF orientation for JPEG; for HEIC the rotation box, as heif-info shows
  # it) and capture dates.
  declare -A upright date
  while IFS=$'\t' read -r name w h o d; do
    case $o in 5 | 6 | 7 | 8) upright[${name%.*}]="$h $w" ;; *) upright[${name%.*}]="$w $h" ;; esac
    date[${name%.*}]=$d
  done < <(exiftool -q -q -n -T -FileName -ImageWidth -ImageHeight -Orientation -DateTimeOriginal "$dir"/*.jpg "$dir"/*.HEIC)
  for f in "$dir"/*.HEIC; do
    name=$(basename "$f")
    upright[${name%.*}]=$(heif-info "$f" | sed -n 's/^image: \([0-9]*\)x\([0-9]*\).*primary.*/\1 \2/p')
  done

  local bad_size=0 bad_orient=0 bad_gps=0 bad_date=0 bad_top=0 n=0 example="" x y gps1 gps2 gps3 gps4 d
  while IFS=$'\t' read -r name w h o gps1 gps2 gps3 gps4 d; do
    n=$((n + 1))
    read -r x y <<<"${upright[${name%.*}]:-0 0}"
    local ew eh
    if [ "$x" -ge "$y" ]; then ew=1600; eh=$(((y * 1600 + x / 2) / x)); else eh=1600; ew=$(((x * 1600 + y / 2) / y)); fi
    if [ "$w" != "$ew" ] || [ "$h" != "$eh" ]; then
      bad_size=$((bad_size + 1)); [ -n "$example" ] || example="$name is ${w}x$h, upright source ${x}x$y wants ${ew}x$eh"
    fi
    [ "$o" = - ] || [ "$o" = 1 ] || bad_orient=$((bad_orient + 1))
    [ "$gps1$gps2$gps3$gps4" = ---- ] || bad_gps=$((bad_gps + 1))
    [ "$d" = "${date[${name%.*}]}" ] && [ "$d" != - ] || bad_date=$((bad_date + 1))
  done < <(exiftool -q -q -n -T -FileName -ImageWidth -ImageHeight -Orientation -GPSLatitude -GPSLongitude \
    -GPSPosition -GPSAltitude -DateTimeOriginal "$dir"/web/*.webp)
  [ "$n" = 200 ] && [ "$bad_size" = 0 ] && pass "long edge 1600, portrait for portrait photos: $n WebP" \
    || fail "size: $bad_size of $n WebP wrong ($example)"
  [ "$n" = 200 ] && [ "$bad_orient" = 0 ] && pass "EXIF orientation 1 or absent in every WebP" \
    || fail "orientation: $bad_orient of $n WebP keep a turn in EXIF"
  [ "$n" = 200 ] && [ "$bad_gps" = 0 ] && pass "no GPS in any WebP" || fail "GPS left in $bad_gps of $n WebP"
  [ "$n" = 200 ] && [ "$bad_date" = 0 ] && pass "capture date kept in every WebP" \
    || fail "capture date lost or changed in $bad_date of $n WebP"

  # Upright by the pixels: the red band is along the top edge, not along the bottom or a side.
  for f in "$dir"/web/*.webp; do
    # The picture in 3 x 12 cells: the top middle one red; the bottom middle and the middle left and
    # right ones not.
    local cells
    cells=$("$im" "$f" -scale '3x12!' -depth 8 txt:- | awk -F'[(),]+' 'NR > 1 {print $3, $4, $5}')
    echo "$cells" | awk 'function red() { return $1 > 150 && $2 < 110 && $3 < 110 }
        NR == 2 {top = red()} NR == 35 || NR == 19 || NR == 21 {if (red()) other = 1}
        END {exit !(top && !other)}' \
      || { bad_top=$((bad_top + 1)); [ "$bad_top" -gt 1 ] || say "not upright: $(basename "$f") ($(echo $cells))"; }
  done
  [ "$bad_top" = 0 ] && pass "every WebP upright (red band at the top)" || fail "$bad_top WebP not upright"

  # Thumbnails: 200 x 200; on every side the outer 3 pixels black and the 4th not.
  local bad_thumb=0 sizes
  sizes=$(identify -format '%wx%h\n' "$dir"/thumbnails/* 2>/dev/null | sort | uniq -c | awk '{print $2 ":" $1}' | tr '\n' ' ')
  [ "$sizes" = "200x200:200 " ] && pass "every thumbnail 200x200" || fail "thumbnail sizes: $sizes"
  for f in "$dir"/thumbnails/IMG_000{1,2,3,4}.* "$dir"/thumbnails/IMG_001{0,3,7}.* "$dir"/thumbnails/IMG_0199.*; do
    [ -f "$f" ] || continue
    local fx="" p
    for p in 0,100 1,100 2,100 3,100 199,100 198,100 197,100 196,100 100,0 100,1 100,2 100,3 100,199 100,198 100,197 100,196; do
      fx+="%[fx:round(255*max(max(p{$p}.r,p{$p}.g),p{$p}.b))] "
    done
    # max channel per pixel: frame pixels below 100, the pixel inside above 150
    "$im" "$f" -format "$fx" info: | awk '{ for (s = 0; s < 4; s++) { for (i = 1; i <= 3; i++) if ($(4*s+i) >= 100) bad = 1;
        if ($(4*s+4) <= 150) bad = 1 } exit bad }' \
      || { bad_thumb=$((bad_thumb + 1)); say "frame of $(basename "$f"): $("$im" "$f" -format "$fx" info:)"; }
  done
  [ "$bad_thumb" = 0 ] && pass "3-px black frame on the sampled thumbnails" || fail "$bad_thumb sampled thumbnails without a 3-px frame"
}

walk 1 93
walk 2 94
echo
printf '%s\n' "${report[@]}" | grep -E 'PASS|FAIL|actions:|took' >"$out/results.txt"
cat "$out/results.txt"
echo "screenshots in $out"
exit "$status"
