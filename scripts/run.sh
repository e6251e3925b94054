#!/usr/bin/env bash
# Installs what is missing, builds the Release program and starts it with
# simulated boards. Extra arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF
cmake --build build/release --target quillon
exec ./build/release/quillon -sim "$@"
