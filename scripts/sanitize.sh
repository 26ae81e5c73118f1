#!/usr/bin/env bash
# sanitize.sh: the test build compiled under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/sanitize (apart from build/test).
#   sanitize.sh [ctest arguments]  builds everything and runs every test through
#                                  CTest (e.g. -R Json); a report fails the test
#                                  that caused it.
#   sanitize.sh --run-loop N       builds only what scripts/run.sh needs and runs
#                                  its scenario N times; a report in any of its
#                                  processes fails that run; prints how many passed.
# GCC compiles it: clang 14 (Debian 12's) cannot compile LibTorch's headers in
# C++20, and under these sanitizers fails to assemble platform/exec's coroutine
# code ("Cannot represent a difference across sections"). TOLVANE_BUILD_JOBS sets the job count (default: the cores
# this process may use; 3 for --run-loop).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/phase.sh"
loops=""
if [ "${1:-}" = --run-loop ]; then
  loops=${2:?"usage: sanitize.sh --run-loop N"}
  shift 2
fi
jobs=${TOLVANE_BUILD_JOBS:-$([ -n "$loops" ] && echo 3 || nproc)}
build="$root/build/sanitize"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Test executables keep the product's batch size here: an instrumented
# 64-file batch takes 4 GiB to compile.
phase configure cmake -S "$root" -B "$build" -G Ninja -DTOLVANE_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_CI_BUILD=ON -DTOLVANE_PRECOMPILED_HEADERS=OFF -DTOLVANE_TEST_UNITY_BATCH_SIZE=16 -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  "-DCMAKE_C_FLAGS=$sanitizers" "-DCMAKE_CXX_FLAGS=$sanitizers" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
# Reports name file and line; the first one ends the process. Children (the
# services the tests and the app start) inherit the same settings. A 64 MiB
# quarantine of freed memory (a quarter of the default) keeps resident sizes
# near the product's, which tests bound (test-support/process/sanitized_build.h).
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:abort_on_error=1}"
# Leaks inside third-party libraries that we cannot free (each listed with why).
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/sanitize-leaks.supp:print_suppressions=0}"

if [ -z "$loops" ]; then
  phase build cmake --build "$build" -j "$jobs"
  cd "$build"
  phase test ctest --output-on-failure -j "$jobs" "$@"
  exit
fi

phase build env TOLVANE_RUN_BUILD="$build" TOLVANE_RUN_SKIP_INSTALL=1 TOLVANE_BUILD_JOBS="$jobs" \
  bash "$root/scripts/run.sh" --build-only
# A service the app restarts after a crash could still let the run end well,
# so every process also writes its reports to the run's folder, and any file
# there fails the run. The folders of failed runs stay, with run.sh's output.
logs="$build/run-loop"
rm -rf "$logs"
passed=0
for i in $(seq 1 "$loops"); do
  dir="$logs/$i"
  mkdir -p "$dir"
  status=0
  ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$dir/report" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$dir/report" \
    TOLVANE_RUN_BUILD="$build" TOLVANE_RUN_SKIP_INSTALL=1 \
    bash "$root/scripts/run.sh" >"$dir/run.log" 2>&1 || status=$?
  reports=$(find "$dir" -name 'report*' | sort)
  if [ "$status" -eq 0 ] && [ -z "$reports" ]; then
    passed=$((passed + 1))
    rm -rf "$dir"
    echo "==> run $i of $loops passed"
  else
    echo "==> run $i of $loops failed (run.sh $status); output in $dir" >&2
    for report in $reports; do head -n 60 "$report" >&2; done
    [ -n "$reports" ] || tail -n 20 "$dir/run.log" >&2
  fi
done
echo "sanitize.sh: $passed of $loops runs of the run scenario passed under ASan+UBSan"
[ "$passed" -eq "$loops" ]
