#!/usr/bin/env bash
# The install target lays out the program folder with its help pages, the launchers, the desktop
# entry and the manual pages, and the launchers run the installed program.
set -euo pipefail
build="$1"
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/lib/pixmill/pixmill usr/lib/pixmill/pixmill-batch usr/lib/pixmill/libmain.so \
         usr/lib/pixmill/libpixmill-imaging.so \
         usr/share/applications/pixmill.desktop usr/share/icons/hicolor/scalable/apps/pixmill.svg; do
  [ -e "$dest/$f" ] || { echo "missing $f"; exit 1; }
done
[ "$(readlink "$dest/usr/bin/pixmill")" = "../lib/pixmill/pixmill" ] || { echo "bad launcher"; exit 1; }
"$dest/usr/bin/pixmill-batch" --help | grep "Usage: pixmill-batch" >/dev/null || { echo "launcher does not run"; exit 1; }
grep -q '^Exec=pixmill %F$' "$dest/usr/share/applications/pixmill.desktop"
# Every help page and picture of the build is installed, and --help names the installed pages.
(cd "$build/bin/help" && find . -type f) | while read -r f; do
  [ -f "$dest/usr/lib/pixmill/help/$f" ] || { echo "help file $f not installed"; exit 1; }
done
[ -f "$dest/usr/lib/pixmill/help/index.htm" ] || { echo "no help index installed"; exit 1; }
page=$("$dest/usr/bin/pixmill-batch" --help | sed -n 's/^Help pages: \([^ ]*\).*/\1/p')
[ "$page" = "$dest/usr/lib/pixmill/help/pixmill-batch.htm" ] && [ -f "$page" ] || { echo "--help names '$page'"; exit 1; }
zgrep -q '^\.TH PIXMILL-BATCH 1' "$dest/usr/share/man/man1/pixmill-batch.1.gz" || { echo "manual page not installed"; exit 1; }
echo "install layout ok"
