#!/usr/bin/env bash
# The install target lays out the program folder, the launchers and the desktop entry, and the
# launchers run the installed program.
set -euo pipefail
build="$1"
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/lib/pixmill/pixmill usr/lib/pixmill/pixmill-batch usr/lib/pixmill/libmain.so \
         usr/share/applications/pixmill.desktop usr/share/icons/hicolor/scalable/apps/pixmill.svg; do
  [ -e "$dest/$f" ] || { echo "missing $f"; exit 1; }
done
[ "$(readlink "$dest/usr/bin/pixmill")" = "../lib/pixmill/pixmill" ] || { echo "bad launcher"; exit 1; }
"$dest/usr/bin/pixmill-batch" --help | grep -q "Usage: pixmill-batch" || { echo "launcher does not run"; exit 1; }
grep -q '^Exec=pixmill %F$' "$dest/usr/share/applications/pixmill.desktop"
echo "install layout ok"
