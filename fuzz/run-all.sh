#!/usr/bin/env bash
# Builds every fuzz target with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs each
# for the given time, as many at once as there are cores.
#
#   fuzz/run-all.sh [--minutes N] [--jobs J] [TARGET...]     (default: 1 minute, every target)
#
# Each target starts from its seeds (fuzz/seeds/<target>), its kept findings (fuzz/regressions/<target>)
# and its corpus of earlier runs on this machine (build-fuzz/corpus/<target>, minimised after each run).
# A finding is written to fuzz/regressions/<target>/ and the script fails: fix it and commit the
# file, and the test suite replays it from then on. The last lines are a table of what ran.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=1
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
bash scripts/setup.sh
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DPIXMILL_FUZZ=ON -DPIXMILL_TESTS=OFF -DPIXMILL_BENCH=OFF >/dev/null
cmake --build build-fuzz
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/bin/fuzz_*; do targets+=("$(basename "$t" | sed 's/^fuzz_//')"); done
fi

run_one() {
  local name="$1" seconds="$2"
  local bin="build-fuzz/bin/fuzz_$name" corpus="build-fuzz/corpus/$name" log="build-fuzz/log/$name.log"
  local seeds="fuzz/seeds/$name" regressions="fuzz/regressions/$name"
  mkdir -p "$corpus" "$regressions" build-fuzz/log
  local status=ok start=$SECONDS
  "$bin" -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$regressions/" "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) "$regressions" \
    >"$log" 2>&1 || status=FINDING
  # A finding ends the run early: the table shows the time it really ran.
  local ran=$((SECONDS - start))
  # Keep the corpus small: only inputs that add coverage stay. A target that fails on every input
  # merges to nothing, and must not take the corpus with it.
  local merged
  merged=$(mktemp -d)
  if "$bin" -merge=1 "$merged" "$corpus" >/dev/null 2>&1 && [ -n "$(ls -A "$merged")" ]; then
    rm -rf "$corpus" && mv "$merged" "$corpus"
  else
    rm -rf "$merged"
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  printf '%-10s %3d:%02d min %12s runs %6s inputs  %s\n' "$name" "$((ran / 60))" "$((ran % 60))" "${runs:-?}" \
    "$(find "$corpus" -type f | wc -l)" "$status"
  [ "$status" = ok ]
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c "run_one {} $((minutes * 60))" >build-fuzz/summary.txt \
  || status=1
echo "target      time          executions     corpus  result"
sort build-fuzz/summary.txt
[ $status -eq 0 ] || echo "!! a target found a problem: see build-fuzz/log/ and fuzz/regressions/"
exit $status
