#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for the given number of seconds (default 60).
# Starts from each target's seeds (fuzz/seeds/<target>) and its kept findings (fuzz/regressions/<target>).
# A new finding is written to fuzz/regressions/<target>/ and the script fails: fix it and commit the
# file, and the test suite replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DPIXMILL_FUZZ=ON -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF >/dev/null
cmake --build build-fuzz
status=0
for target in build-fuzz/bin/fuzz_*; do
  name=$(basename "$target")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  regressions="fuzz/regressions/${name#fuzz_}"
  mkdir -p "$regressions"
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=4096 \
      -artifact_prefix="$regressions/" "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) "$regressions" \
      > "build-fuzz/$name.log" 2>&1; then
    echo "!! $name found a problem: see build-fuzz/$name.log and $regressions/"
    status=1
  fi
  grep -E '^Done|stat::number_of_executed_units' "build-fuzz/$name.log" | tail -1 || true
done
exit $status
