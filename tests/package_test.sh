#!/usr/bin/env bash
# The Debian package, in three steps that CTest runs in order:
#   package_test.sh build <build dir> <package dir>    packs the build with cpack, as scripts/package.sh does
#   package_test.sh check <build dir> <package dir>    contents, version, Depends, lintian, desktop-file-validate,
#                                                      appstreamcli; installed into and purged from a
#                                                      dpkg --root folder; the unpacked programs run
#   package_test.sh install <build dir> <package dir>  apt-get install on this machine (root only): the
#                                                      commands, a conversion, the window and its help
#                                                      under Xvfb; apt-get remove --purge leaves nothing
# Exit status 77 (skipped) only when the step cannot run here.
set -euo pipefail
step="$1"
build=$(realpath "$2")
out="$3"
version=$("$build/bin/pixmill-batch" --version | sed -n 's/^pixmill-batch //p')
[ -n "$version" ] || { echo "pixmill-batch --version printed no version"; exit 1; }
deb="$out/pixmill_${version}_amd64.deb"
fail() { echo "FAIL: $*"; exit 1; }
work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

# Every file the package must hold, below /.
expected=(
  usr/bin/pixmill usr/bin/pixmill-batch
  usr/lib/pixmill/pixmill usr/lib/pixmill/pixmill-batch usr/lib/pixmill/libmain.so
  usr/lib/pixmill/libpixmill-imaging.so usr/lib/pixmill/help/index.htm usr/lib/pixmill/help/Main_Window.htm
  usr/share/man/man1/pixmill.1.gz usr/share/man/man1/pixmill-batch.1.gz
  usr/share/applications/pixmill.desktop usr/share/metainfo/com.vandrel.PixmillStudio.metainfo.xml
  usr/share/icons/hicolor/scalable/apps/pixmill.svg
  usr/share/kio/servicemenus/pixmill-convert.desktop usr/share/nemo/actions/pixmill-convert.nemo_action
  usr/share/file-manager/actions/pixmill-convert.desktop usr/share/nautilus-python/extensions/pixmill-convert.py
  "usr/lib/systemd/user/pixmill-watch@.service"
  usr/share/doc/pixmill/copyright usr/share/doc/pixmill/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/pixmill.png")
done

# A small picture and a settings file of the test's own, so that nothing is read from or written to $HOME.
make_picture() {
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PIXMILL_SETTINGS="$work/settings.ini"
  mkdir -p "$HOME"
  printf 'P3\n2 2\n255\n255 0 0  0 255 0\n0 0 255  255 255 255\n' >"$work/picture.ppm"
}

# Converts the picture with the given pixmill-batch and checks the result is a PNG of the same size.
convert_with() {
  local batch="$1" dest="$work/out-$RANDOM"
  "$batch" --format png --output "$dest" "$work/picture.ppm" >"$work/batch.log" 2>&1 \
    || { cat "$work/batch.log"; fail "$batch did not convert"; }
  "$batch" --info "$dest/picture.png" | grep -q 'Portable Network Graphics.*, 2x2,' || fail "$batch wrote no 2x2 PNG: $("$batch" --info "$dest/picture.png")"
}

case "$step" in
build)
  rm -rf "$out"
  mkdir -p "$out"
  cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack"; }
  [ -f "$deb" ] || { ls "$out"; fail "no $deb"; }
  echo "built $deb"
  ;;

check)
  [ -f "$deb" ] || fail "no $deb (the package_build test makes it)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), program $version"
  # Depends come from dpkg-shlibdeps: the libraries the binaries link, with versions.
  depends=$(dpkg-deb -f "$deb" Depends)
  echo "Depends: $depends"
  for lib in libc6 libqt6widgets6 libjpeg62-turbo libpng16-16 libtiff6 libheif1; do
    grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
  done

  # Installed into an empty dpkg root and purged again: the file list, and nothing left behind.
  root="$work/root"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  dpkg=(dpkg --root="$root" --force-not-root --log=/dev/null)
  "${dpkg[@]}" --force-depends -i "$deb" >/dev/null 2>&1 || fail "dpkg --root -i"
  "${dpkg[@]}" -L pixmill | sed 's|^/||' | sort >"$work/list"
  for f in "${expected[@]}"; do
    grep -qxF "$f" "$work/list" || fail "package lacks /$f"
  done
  # Nothing outside /usr, and in the program folder only the program, its libraries and the help.
  bad=$(grep -vE '^(\.|usr(/.*)?)$' "$work/list" || true)
  [ -z "$bad" ] || fail "files outside /usr: $bad"
  extra=$(grep -E '^usr/lib/pixmill/[^/]+$' "$work/list" | grep -vxE 'usr/lib/pixmill/(pixmill|pixmill-batch|libmain\.so|libpixmill-imaging\.so|help)' || true)
  [ -z "$extra" ] || fail "unexpected files in the program folder: $extra"
  [ "$(readlink "$root/usr/bin/pixmill")" = ../lib/pixmill/pixmill ] || fail "/usr/bin/pixmill is not a link to the program"

  # The unpacked, stripped programs run from their folder and find their imaging library.
  make_picture
  [ "$("$root/usr/bin/pixmill-batch" --version)" = "pixmill-batch $version" ] || fail "unpacked pixmill-batch --version"
  convert_with "$root/usr/bin/pixmill-batch"
  zcat "$root/usr/share/doc/pixmill/changelog.gz" | head -1 | grep -qF "pixmill ($version)" || fail "changelog names another version"

  "${dpkg[@]}" --purge pixmill >/dev/null 2>&1 || fail "dpkg --root --purge"
  left=$(cd "$root" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg*' -print)
  [ -z "$left" ] || fail "left behind after purge: $left"
  "${dpkg[@]}" --force-depends -i "$deb" >/dev/null 2>&1 || fail "dpkg --root -i (again, for the validators)"

  echo "--- lintian"
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
  echo "--- desktop-file-validate"
  # (The file managers' entries are formats of their own, beyond what it knows.)
  desktop-file-validate "$root/usr/share/applications/pixmill.desktop" || fail "desktop-file-validate"
  echo "--- appstreamcli validate"
  appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/com.vandrel.PixmillStudio.metainfo.xml" \
    || fail "appstreamcli validate"
  # Every file manager's entry starts the program with the selected files.
  for f in usr/share/kio/servicemenus/pixmill-convert.desktop usr/share/nemo/actions/pixmill-convert.nemo_action \
           usr/share/file-manager/actions/pixmill-convert.desktop; do
    grep -qx 'Exec=pixmill %F' "$root/$f" || fail "$f does not run 'pixmill %F'"
    grep -qE '^Mime[Tt]ypes?=image/bmp;' "$root/$f" || fail "$f names no image types"
  done
  echo "package checks ok"
  ;;

install)
  [ -f "$deb" ] || fail "no $deb (the package_build test makes it)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: installing the package with apt-get needs root"
    exit 77
  fi
  if dpkg-query -W -f='${Status}' pixmill 2>/dev/null | grep -q 'ok installed'; then
    echo "SKIP: a pixmill package is installed already; this test installs and purges its own"
    echo "      (apt-get remove --purge pixmill to let it run)"
    exit 77
  fi
  export DEBIAN_FRONTEND=noninteractive
  installed=0
  purge() { apt-get remove --purge -y -qq pixmill >/dev/null 2>&1 || true; }
  trap 'if [ $installed = 1 ]; then purge; fi; cleanup' EXIT
  installed=1
  apt-get install -y -qq --no-install-recommends "$(realpath "$deb")" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log"; fail "apt-get install"; }
  dpkg -L pixmill | sort >"$work/list"

  make_picture
  [ "$(/usr/bin/pixmill-batch --version)" = "pixmill-batch $version" ] || fail "/usr/bin/pixmill-batch --version"
  convert_with /usr/bin/pixmill-batch
  man -w pixmill >/dev/null 2>&1 || [ ! -x /usr/bin/man ] || fail "man pixmill finds no page"
  # The watch folder's service as systemd reads it for an instance named after a default recipe: its
  # commands are found, its settings known.
  if command -v systemd-analyze >/dev/null; then
    mkdir "$work/units"
    unit="$work/units/pixmill-watch@Web\\x20photos.service"
    ln -s /usr/lib/systemd/user/pixmill-watch@.service "$unit"
    HOME="$work/home" systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify pixmill-watch@.service"
  fi

  # The program under Xvfb, with the picture on its command line as a file manager starts it; F1
  # opens the help page of the main window. Each step waits for the X server's map event of the
  # window it expects.
  if command -v xvfb-run >/dev/null && command -v xev >/dev/null && command -v xdotool >/dev/null; then
    help_title=$(sed -n 's:.*<title>\(.*\)</title>.*:\1:p' /usr/lib/pixmill/help/Main_Window.htm | head -1)
    cat >"$work/gui.sh" <<'EOF'
set -euo pipefail
work="$1" help_title="$2"
mkfifo "$work/events"
xev -root -event substructure >"$work/events" 2>/dev/null &
exec 3<"$work/events"
QT_QPA_PLATFORM=xcb /usr/bin/pixmill "$work/picture.ppm" >"$work/pixmill.log" 2>&1 &
pixmill=$!
trap 'kill "$pixmill" 2>/dev/null || true' EXIT
# Prints the id of the next top-level window that is mapped.
next_window() {
  local line
  while IFS= read -r line <&3; do
    if [[ $line == MapNotify* ]]; then
      IFS= read -r line <&3
      sed -n 's/.* window \(0x[0-9a-f]*\),.*/\1/p' <<<"$line"
      return 0
    fi
  done
  return 1
}
main=$(next_window)
name=$(xdotool getwindowname "$main")
[ "$name" = "Pixmill Studio" ] || { echo "first window: '$name'"; cat "$work/pixmill.log"; exit 1; }
xdotool windowfocus "$main" key F1
help=$(next_window)
name=$(xdotool getwindowname "$help")
[ "$name" = "$help_title" ] || { echo "F1 opened '$name', not '$help_title'"; exit 1; }
echo "window and help ok"
EOF
    timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$work/gui.sh" "$work" "$help_title" \
      || fail "the program or its help did not open under Xvfb"
  else
    echo "note: xvfb-run, xev or xdotool missing, window not tried"
  fi

  installed=0
  apt-get remove --purge -y -qq pixmill >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get remove --purge"; }
  ! dpkg-query -W pixmill >/dev/null 2>&1 || fail "dpkg still knows pixmill after the purge"
  while IFS= read -r f; do
    [ -d "$f" ] && continue  # shared folders such as /usr/share stay
    [ ! -e "$f" ] && [ ! -L "$f" ] || fail "left behind: $f"
  done <"$work/list"
  for d in /usr/lib/pixmill /usr/share/doc/pixmill; do
    [ ! -e "$d" ] || fail "left behind: $d"
  done
  echo "install, run and purge ok"
  ;;
*)
  fail "unknown step $step"
  ;;
esac
