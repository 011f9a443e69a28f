#!/bin/sh
# Runs the delay buffer and player figures: lag and CPU at 720p and 1080p, then seek time and
# peak memory with 1-hour and 6-hour buffers (filled faster than real time, one at a time, and
# deleted after use: the 6-hour 1080p buffer takes about 27 GB).
# Usage: run_delay_bench.sh <build folder> [lag seconds, default 300] [scratch folder]
set -e
build=${1:?build folder}
secs=${2:-300}
scratch=${3:-/tmp/kv_delay_bench}
bench="$build/bench/delay_bench"
log=${scratch}.log  # the programs' own log lines, for when a figure looks wrong
: > "$log"
for res in 720 1080; do
  "$bench" lag "$res" "$secs" 2>>"$log" | grep -v '^\['
done
for setting in "720 6" "1080 10"; do
  set -- $setting
  for hours in 1 6; do
    rm -rf "$scratch" && mkdir -p "$scratch"
    "$bench" fill "$scratch/live.sbe" "$1" "$hours" "$2" 2>>"$log" | grep -v '^\['
    "$bench" seek "$scratch/live.sbe" 30 2>>"$log" | grep -v '^\['
  done
done
rm -rf "$scratch"
