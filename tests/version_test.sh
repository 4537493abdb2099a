#!/usr/bin/env bash
# The version the build works out (cmake/WriteVersion.cmake) in each state of a source tree: a
# release tarball, a clone on the release tag, past it, without the tag, with uncommitted changes.
# Every result must also be a valid Debian package version. Usage: version_test.sh <source dir>
set -euo pipefail
script="$1/cmake/WriteVersion.cmake"
command -v git >/dev/null || { echo "SKIP: no git"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir "$tree"
g() { git -C "$tree" -c user.name=t -c user.email=t@example.org -c commit.gpgsign=false "$@" >/dev/null; }
version() {
  rm -rf "$work/out"
  cmake -DSOURCE_DIR="$tree" -DPROJECT_VERSION=2.1.0 -DOUTPUT_DIR="$work/out" -P "$script"
  local v
  v=$(cat "$work/out/version.txt")
  grep -qx "#define PIXMILL_VERSION \"$v\"" "$work/out/pixmill_version.h" || { echo "header and version.txt differ"; exit 1; }
  dpkg --validate-version "$v" || { echo "'$v' is no Debian version"; exit 1; }
  echo "$v"
}
expect() {  # state, expected pattern
  local v
  v=$(version)
  [[ $v =~ ^$2$ ]] || { echo "$1: got '$v', expected $2"; exit 1; }
  echo "$1: $v"
}

echo a >"$tree/file"
expect "tarball" '2\.1\.0'
g init -q
g add file
g commit -qm one
g commit -qm two --allow-empty
expect "clone, no tag" '2\.1\.0\+git2\.g[0-9a-f]{7}'
g tag v2.1.0 HEAD~1
g tag v2.0.0
expect "past the tag" '2\.1\.0\+1\.g[0-9a-f]{7}'
g tag v2.1.0 -f HEAD
expect "on the tag" '2\.1\.0'
echo b >"$tree/file"
expect "uncommitted change" '2\.1\.0\.dirty'
