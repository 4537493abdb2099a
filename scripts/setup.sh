#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the peer tools need, when any is missing.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libdeflate-dev libopenjp2-7-dev libtiff-dev
  libgtest-dev libgmock-dev libbenchmark-dev libemf-dev fonts-dejavu-core libwmf-bin
  clang libclang-rt-14-dev
  imagemagick graphicsmagick libtiff-tools giflib-tools netpbm libopenjp2-tools pngcheck libjpeg-turbo-progs
  libimage-exiftool-perl
  # WebP and AVIF: the libraries (libavif brings its AV1 encoder, aom) and their own tools as peers.
  libwebp-dev libavif-dev webp libavif-bin
  libjxl-dev libjxl-tools libheif-dev libheif-examples
  # Little CMS converts the colours libjxl cannot hand back as sRGB itself (CMYK, other named spaces),
  # and turns profiled pixels into sRGB (--to-srgb): CMYK without a profile goes through Ghostscript's
  # SWOP profile from libgs-common. Its tools, and the RGB profiles of colord-data, serve the tests.
  liblcms2-dev libgs-common liblcms2-utils colord-data
  # EXIF, XMP and IPTC are carried from file to file through Exiv2.
  libexiv2-dev
  # Installed without recommends, so what a peer tool only recommends but needs is named here:
  # libwmf's wmf2gd loads no font (and draws nothing) without the URW fonts.
  fonts-urw-base35
  # bench/peers.sh times these beside pixmill-batch, under GNU time.
  libvips-tools webp libavif-bin time
  # Sharded batch jobs are tested as GNU parallel tasks and on a one-node Slurm cluster.
  parallel slurm-wlm munge
  # A test counts the opens of a source under strace.
  strace
  # The Debian package (scripts/package.sh; CPack finds the binaries with file) and its checks; the
  # MIME database the desktop entry is checked against; the program and its help opened under Xvfb;
  # the Nautilus entry is Python.
  dpkg-dev file lintian desktop-file-utils appstream shared-mime-info xvfb xauth x11-utils xdotool man-db python3
  # The package test checks the installed watch-folder unit with systemd-analyze.
  systemd
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
