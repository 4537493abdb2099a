#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole test suite.
# PIXMILL_SANITIZE=1 builds and runs it under AddressSanitizer and UndefinedBehaviorSanitizer;
# PIXMILL_SANITIZE=thread under ThreadSanitizer (CTEST_ARGS, e.g. "-R Run|Batch", picks tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ "${PIXMILL_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPIXMILL_SANITIZE=ON -DPIXMILL_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
elif [ "${PIXMILL_SANITIZE:-0}" = thread ]; then
  dir=build-tsan
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXMILL_TSAN=ON -DPIXMILL_BENCH=OFF
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp second_deadlock_stack=1"
else
  dir=build-test
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$dir"
cd "$dir"
# shellcheck disable=SC2086 # CTEST_ARGS is a list of arguments
QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j2 ${CTEST_ARGS:-}
