#!/usr/bin/env bash
# The folders are layers: imaging/core <- imaging/proc <- imaging/codecs <- imaging/io <- engine
# <- app, with cli and options beside app; widgets sit below app and options and use nothing but
# imaging/core and Qt. Above imaging/ only the dispatcher (imaging/io) is reached, never a codec. A
# file includes nothing from a layer above its own, nothing below widgets/ includes a Qt Widgets
# header, and libmain.so links no part of the program. Usage: layering_test.sh <source dir> <build dir> <Qt Widgets include dirs, :-separated>
set -euo pipefail
src="$1"
build="$2"
IFS=':' read -r -a qt_dirs <<<"$3"

# folder: include prefixes its files must not use
rules=(
  "imaging/core:imaging/proc/ imaging/codecs/ imaging/io/ engine/ widgets/ app/ options/ cli/"
  "imaging/proc:imaging/codecs/ imaging/io/ engine/ widgets/ app/ options/ cli/"
  "imaging/codecs:imaging/io/ engine/ widgets/ app/ options/ cli/"
  "imaging/io:engine/ widgets/ app/ options/ cli/"
  "engine:imaging/codecs/ widgets/ app/ options/ cli/"
  "widgets:imaging/proc/ imaging/codecs/ imaging/io/ engine/ app/ options/ cli/"
  "app:imaging/codecs/ options/ cli/"
  "cli:imaging/codecs/ widgets/ app/ options/"
  "options:imaging/codecs/ app/ cli/"
)
no_widgets_below="imaging engine cli"

# Names of the Qt Widgets headers (<QWidget>, <QtWidgets/...>, ...).
widget_headers=$(mktemp)
trap 'rm -f "$widget_headers"; rm -rf "${fake:-}"' EXIT
for d in "${qt_dirs[@]}"; do
  case "$d" in */QtWidgets) ls "$d" ;; esac
done | sort -u >"$widget_headers"
[ -s "$widget_headers" ] || { echo "no Qt Widgets include folder among: $3"; exit 1; }

# Prints every offending include under root; returns 1 when there is one.
check_tree() {
  local root="$1" bad=0 rule dir prefix
  for rule in "${rules[@]}"; do
    dir=${rule%%:*}
    [ -d "$root/$dir" ] || continue
    # A relative include cannot climb out of its folder either.
    if grep -rnE '^\s*#\s*include\s*"[^"]*\.\./' "$root/$dir"; then bad=1; fi
    for prefix in ${rule#*:}; do
      if grep -rnE "^\s*#\s*include\s*\"$prefix" "$root/$dir"; then bad=1; fi
    done
  done
  for dir in $no_widgets_below; do
    [ -d "$root/$dir" ] || continue
    while IFS= read -r hit; do
      header=$(sed -nE 's/.*#\s*include\s*<([^>]+)>.*/\1/p' <<<"${hit#*:*:}")
      header=${header#QtWidgets/}
      if [ "$header" = QtWidgets ] || grep -qxF "$header" "$widget_headers"; then
        echo "$hit"
        bad=1
      fi
    done < <(grep -rnE '^\s*#\s*include\s*<Q' "$root/$dir" || true)
  done
  return $bad
}

# The check itself must see a violation: a core file that includes a codec and a widget.
fake=$(mktemp -d)
mkdir -p "$fake/imaging/core"
printf '#include "imaging/codecs/bmp.h"\n#include <QWidget>\n' >"$fake/imaging/core/x.cpp"
if [ "$(check_tree "$fake" | wc -l)" -ne 2 ]; then
  echo "the layering check missed a planted violation"
  exit 1
fi

if ! check_tree "$src"; then
  echo "includes above reach a layer above their own"
  exit 1
fi

# The widgets library links the imaging library (for its core) and Qt, not the engine.
widget_links=$(tr '\n' ' ' <"$src/widgets/CMakeLists.txt" | grep -oE 'target_link_libraries\(pixmill_widgets[^)]*\)')
if grep -qE 'pixmill_(engine|gui|options)' <<<"$widget_links"; then
  echo "widgets link more than the imaging core: $widget_links"
  exit 1
fi

# libmain.so's link command names no program library and no object of app/.
if [ -f "$build/build.ninja" ]; then
  link=$(ninja -C "$build" -t commands main | tail -n 1)
else
  link=$(cat "$build/options/CMakeFiles/main.dir/link.txt")
fi
case "$link" in
  *libmain.so*) ;;
  *) echo "libmain.so's link command not found: $link"; exit 1 ;;
esac
if grep -qE 'pixmill_gui|(^|[ /])app/(CMakeFiles|lib)' <<<"$link"; then
  echo "libmain.so links the program: $link"
  exit 1
fi
# ... and shares the program's imaging library instead of carrying a copy of its own.
if grep -qE 'pixmill_imaging_[a-z]+\.dir/' <<<"$link" || ! grep -q 'libpixmill-imaging\.so' <<<"$link"; then
  echo "libmain.so carries its own imaging code: $link"
  exit 1
fi
echo "layering ok"
