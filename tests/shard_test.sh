#!/usr/bin/env bash
# One job split into shards that write into one destination gives, byte for byte, what one process
# gives, and the shards' reports add up. The shards run as GNU parallel tasks ("parallel") or as
# the tasks of a Slurm array job on a one-node cluster started here ("slurm").
# Usage: shard_test.sh parallel|slurm BIN_DIR. Exit 77 (skipped) when the engine cannot be started.
set -euo pipefail
engine="$1"
batch="$2/pixmill-batch"
work=$(mktemp -d)
chmod 755 "$work"
# Nothing of the run lands in the real home (GNU parallel keeps ~/.parallel, a trash or settings
# would go under ~/.local and ~/.config): every tool gets a home of its own here, and the real one
# is checked unchanged at the end.
real_home=$HOME
touch "$work/started"
export HOME="$work/home" PARALLEL_HOME="$work/home/.parallel"
mkdir -p "$HOME"
cleanup() {
  pids=$(cat "$work"/*.pid 2>/dev/null || true)
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    alive=0
    for pid in $pids; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.2
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Mixed files in nested folders, with names that clash once converted, a corrupt one and a fake.
src="$work/src"
mkdir -p "$src/a/b" "$src/c"
im=/usr/bin/convert
$im -size 40x30 gradient:red-blue "$src/logo.png"
$im -size 40x30 gradient:green-yellow "$src/logo.gif"
$im -size 33x21 plasma:fractal -seed 3 "$src/a/photo.jpg"
$im -size 20x20 xc:orange "$src/a/b/icon.bmp"
$im -size 64x8 gradient: -compress LZW "$src/c/scan.tif"
$im -size 12x12 pattern:checkerboard "$src/c/pattern.pcx"
for i in 1 2 3 4 5 6; do $im -size "${i}0x9" gradient:white-navy "$src/c/strip$i.tga"; done
head -c 300 "$src/a/photo.jpg" > "$src/a/cut.jpg"
echo "not a picture" > "$src/c/fake.png"

common=(--settings "$work/settings.ini" --format png --recursive --skip-existing)
mkdir -p "$work/one" "$work/shared"
"$batch" "${common[@]}" --shard 1/1 --output "$work/one" --report "$work/one.json" "$src" > /dev/null 2>&1 || true

case "$engine" in
parallel)
  command -v parallel > /dev/null || { echo "GNU parallel is not installed (Debian package parallel)"; exit 1; }
  parallel --will-cite -j 3 "$batch" "${common[@]}" --shard {}/3 --output "$work/shared" \
    --report "$work/shard{}.json" "$src" ::: 1 2 3 > /dev/null 2>&1 || true
  shards=3
  ;;
slurm)
  for tool in slurmctld slurmd sbatch munged; do
    command -v "$tool" > /dev/null || { echo "$tool is not installed (Debian packages slurm-wlm, munge)"; exit 1; }
  done
  [ "$(id -u)" = 0 ] || { echo "skipped: starting a Slurm node here needs root"; exit 77; }
  [ -r /etc/munge/munge.key ] || { echo "skipped: munge has no key (/etc/munge/munge.key)"; exit 77; }
  host=$(hostname -s)
  port=$((20000 + $$ % 20000))
  mkdir -p "$work/state" "$work/spool"
  cat > "$work/slurm.conf" <<CONF
ClusterName=pixmill
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$work/munge.sock
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SlurmUser=root
SlurmdUser=root
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmdSpoolDir=$work/spool
StateSaveLocation=$work/state
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=main Nodes=$host Default=YES MaxTime=10 State=UP
CONF
  export SLURM_CONF="$work/slurm.conf"
  munged --force --socket="$work/munge.sock" --key-file=/etc/munge/munge.key --pid-file="$work/munged.pid" \
    --log-file="$work/munged.log" --seed-file="$work/munge.seed" \
    || { echo "skipped: munged did not start"; exit 77; }
  slurmctld -f "$SLURM_CONF" || { echo "skipped: slurmctld did not start"; cat "$work/slurmctld.log"; exit 77; }
  slurmd -f "$SLURM_CONF" || { echo "skipped: slurmd did not start"; cat "$work/slurmd.log"; exit 77; }
  for _ in $(seq 1 30); do sinfo -h -o %t 2>/dev/null | grep -q idle && break; sleep 1; done
  sinfo -h -o %t 2>/dev/null | grep -q idle || { echo "skipped: the node did not come up"; tail "$work"/*.log; exit 77; }
  printf '#!/bin/bash\nexec %q "$@" --shard "$SLURM_ARRAY_TASK_ID/4" --report %q/shard"$SLURM_ARRAY_TASK_ID".json\n' \
    "$batch" "$work" > "$work/task.sh"
  chmod +x "$work/task.sh"
  timeout 120 sbatch --wait --array=1-4 --chdir="$work" -o "$work/task-%a.log" "$work/task.sh" "${common[@]}" \
    --output "$work/shared" "$src" > /dev/null || true
  shards=4
  ;;
*) echo "usage: shard_test.sh parallel|slurm BIN_DIR"; exit 2 ;;
esac

# The union of the shards' files equals the one-process run, names and bytes.
if ! diff -r "$work/one" "$work/shared"; then
  echo "the shards wrote something else than one process"
  exit 1
fi
[ "$(find "$work/one" -type f | wc -l)" -ge 10 ] || { echo "too few files were written"; exit 1; }
# The reports add up: every file once, the same outcomes.
summary() { grep -h '"summary":true' "$@" | sed -E 's/.*"converted":([0-9]+),"skipped":([0-9]+),"failed":([0-9]+).*/\1 \2 \3/'; }
one=$(summary "$work/one.json")
sum=$(summary "$work"/shard*.json | awk '{ c += $1; s += $2; f += $3 } END { print c, s, f }')
found=$(ls "$work"/shard*.json | wc -l)
[ "$found" = "$shards" ] || { echo "$found of $shards shard reports"; exit 1; }
[ "$one" = "$sum" ] || { echo "reports do not add up: one process $one, shards $sum"; exit 1; }
lines=$(grep -hc '"source"' "$work"/shard*.json | awk '{ n += $1 } END { print n }')
[ "$lines" = "$(grep -c '"source"' "$work/one.json")" ] || { echo "file lines differ"; exit 1; }
touched=$( (find "$real_home" -maxdepth 1 -newer "$work/started" ! -path "$real_home";
  for d in .parallel .config .local .cache; do
    if [ -e "$real_home/$d" ]; then find "$real_home/$d" -xdev -newer "$work/started" || true; fi
  done) 2>/dev/null | sort -u)
[ -z "$touched" ] || { echo "the run changed the real home:"; echo "$touched"; exit 1; }
echo "$engine: $shards shards wrote what one process wrote; reports add up ($one)"
