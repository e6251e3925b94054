#!/usr/bin/env bash
# Installs what is missing, checks the include graph against the layer order
# of ARCHITECTURE.md, builds everything with AddressSanitizer and UBSan
# (warnings are errors) and runs every test through CTest and the browser
# tests (the attacks on the real program last, one at a time); builds the tests where
# threads meet (web layer, WebSocket fan-out, count path) with
# ThreadSanitizer and runs them; builds the program and the benchmarks in
# Release (-O3, warnings are errors: some warnings appear only when the
# optimizer inlines); and runs each fuzz harness for 60 s.
#
# The sanitizer tests leave the processors idle while they wait on timers
# and sockets: the ThreadSanitizer, fuzz and Release builds run beside them
# at the lowest priority, so that they take only what the tests leave. The
# fuzz harnesses run last and alone, since their time is counted by the clock.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS
mark=$SECONDS
took() {
  echo "test.sh: $1 took $((SECONDS - mark)) s ($((SECONDS - start)) s so far)"
  mark=$SECONDS
}

bash scripts/setup.sh
python3 scripts/check_layers.py
took "set-up and layer check"

# Line tables (-g1) are all the sanitizers' reports need (functions, files,
# lines, inlined frames); full debug information would cost a quarter of the
# compile time. The benchmarks are compiled by the Release build below.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_BENCH=OFF \
  -DQUILLON_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
cmake --build build/asan -j "$jobs"
took "AddressSanitizer build"

# The builds that run beside the tests, one after another. The
# ThreadSanitizer build comes first: its tests run as soon as it is done.
background_builds() {
  set -euo pipefail
  local jobs=$1
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TSAN=ON -DQUILLON_BENCH=OFF \
    -DQUILLON_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  cmake --build build/tsan -j "$jobs"
  touch build/.tsan-built
  FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh
  # Every program target as users build it, with the warnings of the
  # optimiser made errors so that none of them can come back unseen: the
  # program, the benchmarks and the test support they use. The test
  # programs are left out: no code depends on NDEBUG, and the sanitizer
  # builds compile each of them with this compiler and -Werror.
  cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_WERROR=ON -DQUILLON_BENCH=ON
  local targets=(quillon)
  for f in bench/*_bench.cpp; do targets+=("$(basename "$f" .cpp)"); done
  cmake --build build/release-check -j "$jobs" --target "${targets[@]}"
}
export -f background_builds
mkdir -p build
bglog=build/background-builds.log
rm -f build/.tsan-built
# A process group of its own (job control on while it starts), so that a
# failing run takes it down with it. Not a session of its own: the kernel
# would give a new session an equal share beside the tests, whatever its
# priority.
set -m
nice -n 19 bash -c 'background_builds "$1"' background "$jobs" >"$bglog" 2>&1 &
bg=$!
set +m
stop_background() { kill -- -"$bg" 2>/dev/null || true; }
trap stop_background EXIT
trap 'exit 130' INT TERM
background_failed() {
  echo "test.sh: a build beside the tests failed; the end of $bglog:" >&2
  tail -n 60 "$bglog" >&2
  exit 1
}

(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build/asan
  ctest --output-on-failure -j "$jobs" --timeout 600 -LE long
)
took "AddressSanitizer tests"
bash scripts/browser-test.sh build/asan/quillon
took "browser tests"

while [ ! -e build/.tsan-built ]; do
  kill -0 "$bg" 2>/dev/null || background_failed
  sleep 2
done
took "waiting for the ThreadSanitizer build"
(
  # A race fails its test at once.
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  cd build/tsan
  ctest --output-on-failure -j "$jobs" --timeout 600
)
took "ThreadSanitizer tests"

wait "$bg" || background_failed
trap - EXIT
took "waiting for the fuzz and Release builds"
# The attacks on the real program (label "long") measure how long another
# host waits for its answers: they run once nothing is being built beside
# them, and one at a time, since a build or another attack that takes the
# processors from the server they measure makes that wait its own.
(
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build/asan
  ctest --output-on-failure -j 1 --timeout 600 -L long
)
took "attacks on the real program"
bash scripts/fuzz.sh 60
took "fuzzing"
