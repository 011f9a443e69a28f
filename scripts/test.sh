#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the whole test suite
# through CTest (the operator page's browser tests included), builds and checks the Debian
# package (scripts/check-package.sh; as root it is also installed and tried), then runs every
# fuzz target for a short fixed time (scripts/fuzz.sh; 30 s each,
# KV_FUZZ_SECONDS to change, 0 to skip). KV_SANITIZE=1 builds and tests with AddressSanitizer
# and UBSan instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
build=build
extra=()
if [ "${KV_SANITIZE:-0}" = "1" ]; then
  build=build-asan
  extra+=(-DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$build" -G Ninja -DKV_WERROR=ON "${extra[@]}"
cmake --build "$build" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 900
cd ..
# A sanitizer build is for finding faults, not for shipping.
if [ "${KV_SANITIZE:-0}" != "1" ]; then
  bash scripts/check-package.sh "$build"
fi
fuzz_seconds=${KV_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  bash scripts/fuzz.sh "$fuzz_seconds" "$(nproc)"
fi
