#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ (the normal build stays gcc) and runs
# each for a fixed time, starting from its seed corpus in the repository. A crash, a leak, a
# time-out or any sanitizer report fails the run; the input that caused it is kept in
# build-fuzz/artifacts/<target>/ and the end of the fuzzer's output is printed.
#
#   bash scripts/fuzz.sh                 # 30 s per target, as the test command runs it
#   bash scripts/fuzz.sh 600 2           # 10 minutes per target, two targets at a time
#
# What the fuzzers add to a corpus is kept in build-fuzz/corpus/<target>/, so longer runs go
# on from where the last one stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
parallel=${2:-1}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DKV_FUZZ=ON -DKV_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_targets

# target name, binary, seed corpus
targets=(
  "fuzz_manifest $build/tests/update/fuzz/fuzz_manifest tests/update/fuzz/corpus"
  "fuzz_http_request $build/tests/fuzz/fuzz_http_request tests/fuzz/corpus/fuzz_http_request"
  "fuzz_reg_import $build/tests/fuzz/fuzz_reg_import tests/fuzz/corpus/fuzz_reg_import"
  "fuzz_writer_config $build/tests/fuzz/fuzz_writer_config tests/fuzz/corpus/fuzz_writer_config"
  "fuzz_device_file $build/tests/fuzz/fuzz_device_file tests/fuzz/corpus/fuzz_device_file"
  "fuzz_buffer_index $build/tests/fuzz/fuzz_buffer_index tests/fuzz/corpus/fuzz_buffer_index"
)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

run_one() {
  local name=$1 binary=$2 seeds=$3
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name log=$build/fuzz-$name.log
  mkdir -p "$corpus" "$artifacts"
  local status=0
  "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  local stats
  stats=$(grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$log" | tr '\n' ' ')
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name FAILED (exit $status) after at most ${seconds}s; input kept in $artifacts" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
  echo "fuzz: $name ran ${seconds}s, nothing found ($stats)"
}
export -f run_one
export build seconds

printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -L 1 bash -c 'run_one "$@"' _
