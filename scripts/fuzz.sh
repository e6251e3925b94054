#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang, AddressSanitizer and
# UBSan, and runs each for a number of seconds, several at once.
#
#   bash scripts/fuzz.sh [seconds per harness, default 60] [harness names...]
#
# FUZZ_JOBS sets how many harnesses run at once (default: the number of
# cores), FUZZ_BUILD_DIR the build folder (default build/fuzz);
# FUZZ_BUILD_ONLY=1 builds the harnesses and runs none. Each harness
# starts from its seed corpus in fuzz/corpus/<name>/ and keeps what it finds
# in <build>/corpus/<name>/ (the repository's seeds are never written); an
# input that breaks a harness is saved in <build>/findings/<name>/ and the
# script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
bash scripts/setup.sh

jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-build/fuzz}
# Line tables (-g1) are all a finding's report needs.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF -DQUILLON_BENCH=OFF >/dev/null

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    names+=("$n")
  done
fi
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
if [ "${FUZZ_BUILD_ONLY:-0}" = 1 ]; then
  exit 0
fi

export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$build/logs
mkdir -p "$logs"

run_one() {
  local n=$1
  mkdir -p "$build/corpus/$n" "$build/findings/$n"
  if "$build/fuzz/fuzz_$n" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/findings/$n/" "$build/corpus/$n" "fuzz/corpus/$n" >"$logs/$n.log" 2>&1; then
    echo "$n: $(grep -m1 -o 'number_of_executed_units: [0-9]*' "$logs/$n.log" | grep -o '[0-9]*$') executions, no finding"
  else
    echo "$n: FAILED, see $logs/$n.log and $build/findings/$n/"
    return 1
  fi
}
export -f run_one
export seconds logs build

start=$(date +%s)
status=0
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
echo "fuzzing took $(( $(date +%s) - start )) s (${#names[@]} harnesses, $seconds s each, $jobs at once)"
exit $status
