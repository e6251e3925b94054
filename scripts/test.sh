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
#
# A stage that fails does not stop the stages that do not need it (failing
# tests do not hide the browser tests, the ThreadSanitizer tests or the
# fuzzing; a build that fails skips only the stages that run what it
# builds). The run ends with every failure, stage by stage and test by
# test, and exits non-zero if there was one. Set-up failing stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS
mark=$SECONDS
took() {
  echo "test.sh: $1 took $((SECONDS - mark)) s ($((SECONDS - start)) s so far)"
  mark=$SECONDS
}

failures=()
# Runs a stage (a command or a function, with errexit on inside) with its
# output shown and kept in build/stage-<name>.log; its status is left in
# $stage_rc. Never called where errexit is ignored (after ||, in an if), so
# the stage's own errexit holds.
stage_rc=0
run_stage() {
  local log=build/stage-$1.log
  shift
  set +e
  ( set -euo pipefail; "$@" ) 2>&1 | tee "$log"
  stage_rc=${PIPESTATUS[0]}
  set -e
}
# The tests a CTest run in `log` reported failed, one per line.
ctest_failures() { sed -n '/The following tests FAILED:/,$p' "$1" | grep -E '^[[:space:]]*[0-9]+ - ' | sed -E 's/^[[:space:]]+//' || true; }
# Records a failure: the stage, then what failed in it.
failed() {
  local what=$1 detail=${2:-}
  failures+=("$what")
  if [ -n "$detail" ]; then
    while IFS= read -r line; do failures+=("    $line"); done <<<"$detail"
  fi
}

bash scripts/setup.sh
mkdir -p build
took "set-up"
run_stage layers python3 scripts/check_layers.py
[ "$stage_rc" -eq 0 ] || failed "layer check"
took "layer check"

# Line tables (-g1) are all the sanitizers' reports need (functions, files,
# lines, inlined frames); full debug information would cost a quarter of the
# compile time. The benchmarks are compiled by the Release build below.
asan_build() {
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_SANITIZE=ON -DQUILLON_BENCH=OFF \
    -DQUILLON_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
  cmake --build build/asan -j "$jobs"
}
run_stage asan-build asan_build
asan_built=$((stage_rc == 0))
[ "$asan_built" = 1 ] || failed "AddressSanitizer build (the AddressSanitizer tests, the browser tests and the attacks on the real program did not run)"
took "AddressSanitizer build"

# The builds that run beside the tests, one after another, each whatever
# became of the one before. The ThreadSanitizer build comes first: its
# tests run as soon as it is done. Each leaves build/.<name>-built or
# build/.<name>-failed.
background_builds() {
  local jobs=$1
  one_build() {
    local name=$1
    shift
    ( set -euo pipefail; "$@" )
    if [ $? -eq 0 ]; then touch "build/.$name-built"; else touch "build/.$name-failed"; fi
  }
  tsan_build() {
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLON_TSAN=ON -DQUILLON_BENCH=OFF \
      -DQUILLON_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"
    cmake --build build/tsan -j "$jobs"
  }
  # Every program target as users build it, with the warnings of the
  # optimiser made errors so that none of them can come back unseen: the
  # program, the benchmarks and the test support they use. The test
  # programs are left out: no code depends on NDEBUG, and the sanitizer
  # builds compile each of them with this compiler and -Werror.
  release_build() {
    cmake -S . -B build/release-check -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLON_WERROR=ON -DQUILLON_BENCH=ON
    local targets=(quillon)
    for f in bench/*_bench.cpp; do targets+=("$(basename "$f" .cpp)"); done
    cmake --build build/release-check -j "$jobs" --target "${targets[@]}"
  }
  one_build tsan tsan_build
  one_build fuzz env FUZZ_BUILD_ONLY=1 bash scripts/fuzz.sh
  one_build release release_build
}
export -f background_builds
bglog=build/background-builds.log
rm -f build/.tsan-built build/.tsan-failed build/.fuzz-built build/.fuzz-failed build/.release-built \
  build/.release-failed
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

sanitizer_env() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
}
if [ "$asan_built" = 1 ]; then
  asan_tests() {
    sanitizer_env
    cd build/asan
    ctest --output-on-failure -j "$jobs" --timeout 600 -LE long
  }
  run_stage asan-tests asan_tests
  [ "$stage_rc" -eq 0 ] || failed "AddressSanitizer tests" "$(ctest_failures build/stage-asan-tests.log)"
  took "AddressSanitizer tests"
  run_stage browser bash scripts/browser-test.sh build/asan/quillon
  [ "$stage_rc" -eq 0 ] ||
    failed "browser tests" "$(grep -E '^[[:space:]]*not ok ' build/stage-browser.log | sed -E 's/^[[:space:]]+//' || true)"
  took "browser tests"
fi

while [ ! -e build/.tsan-built ] && [ ! -e build/.tsan-failed ] && kill -0 "$bg" 2>/dev/null; do
  sleep 2
done
took "waiting for the ThreadSanitizer build"
if [ -e build/.tsan-built ]; then
  tsan_tests() {
    # A race fails its test at once.
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    cd build/tsan
    ctest --output-on-failure -j "$jobs" --timeout 600
  }
  run_stage tsan-tests tsan_tests
  [ "$stage_rc" -eq 0 ] || failed "ThreadSanitizer tests" "$(ctest_failures build/stage-tsan-tests.log)"
  took "ThreadSanitizer tests"
fi

set +e
wait "$bg"
set -e
trap - EXIT
took "waiting for the fuzz and Release builds"
bg_failed=0
for b in "tsan:ThreadSanitizer build (its tests did not run)" "fuzz:fuzz build (the fuzzing did not run)" \
  "release:Release build of the program and the benchmarks"; do
  if [ ! -e "build/.${b%%:*}-built" ]; then
    failed "${b#*:}, see $bglog"
    bg_failed=1
  fi
done
if [ "$bg_failed" = 1 ]; then
  echo "test.sh: a build beside the tests failed; the end of $bglog:" >&2
  tail -n 60 "$bglog" >&2
fi

# The attacks on the real program (label "long") measure how long another
# host waits for its answers: they run once nothing is being built beside
# them, and one at a time, since a build or another attack that takes the
# processors from the server they measure makes that wait its own.
if [ "$asan_built" = 1 ]; then
  attacks() {
    sanitizer_env
    cd build/asan
    ctest --output-on-failure -j 1 --timeout 600 -L long
  }
  run_stage attacks attacks
  [ "$stage_rc" -eq 0 ] || failed "attacks on the real program" "$(ctest_failures build/stage-attacks.log)"
  took "attacks on the real program"
fi
if [ -e build/.fuzz-built ]; then
  run_stage fuzz bash scripts/fuzz.sh 60
  [ "$stage_rc" -eq 0 ] || failed "fuzzing" "$(grep -E ': FAILED' build/stage-fuzz.log || true)"
  took "fuzzing"
fi

if [ ${#failures[@]} -eq 0 ]; then
  echo "test.sh: every stage passed in $((SECONDS - start)) s"
  exit 0
fi
echo "test.sh: FAILED after $((SECONDS - start)) s:" >&2
printf '  %s\n' "${failures[@]}" >&2
exit 1
