#!/usr/bin/env bash
# Every build option the README names configures on its own, as a packager would try it: each in a
# fresh build folder, nothing built. The fuzz build is tried with clang, as the README says.
# Usage: build_options_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=$(grep -o -- '-DPIXMILL_[A-Z_]*=ON' "$src/README.md" | sort -u)
[ -n "$options" ] || { echo "the README names no build option"; exit 1; }
failed=0
for option in $options; do
  extra=()
  if [ "$option" = -DPIXMILL_FUZZ=ON ]; then
    if ! command -v clang++ > /dev/null; then
      echo "$option: skipped, clang is not installed"
      continue
    fi
    extra=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fi
  if cmake -S "$src" -B "$work/${option#-D}" -G Ninja "$option" "${extra[@]}" > "$work/log" 2>&1; then
    echo "$option: configures"
  else
    echo "$option: does not configure"
    grep -A3 'CMake Error' "$work/log" | head -20
    failed=1
  fi
done
exit $failed
