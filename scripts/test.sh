#!/usr/bin/env bash
# Installs what is missing, checks the include graph against the layer order
# of ARCHITECTURE.md, builds everything with AddressSanitizer and UBSan
# (warnings are errors) and runs every test through CTest, the browser tests
# and each fuzz harness for 60 s. Then builds the program in Release (-O3,
# warnings are errors): some warnings appear only when the optimizer inlines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
python3 scripts/check_layers.py
jobs=$(nproc)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_BENCH=ON \
  -DQUILLON_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"
cmake --build build/asan -j "$jobs"
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build/asan
  ctest --output-on-failure -j "$jobs" --timeout 600
)
bash scripts/browser-test.sh build/asan/quillon
bash scripts/fuzz.sh 60
# Every target as users build it, compiled with the optimiser's own
# warnings made errors, so that none of them can come back unseen.
cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_WERROR=ON -DQUILLON_BENCH=ON
cmake --build build/release-check -j "$jobs"
