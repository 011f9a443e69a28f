#!/usr/bin/env bash
# Installs what is missing, builds and starts Kestrava. Arguments go to the program
# (for example /instancia:2).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake -S . -B build -G Ninja
cmake --build build --parallel "$(nproc)" --target kestrava
exec ./build/app/kestrava "$@"
