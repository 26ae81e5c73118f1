#!/usr/bin/env bash
# sanitize.sh: the test build compiled by clang under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/sanitize (apart from build/test), then
# every test through CTest. A sanitizer report ends its process with an error,
# so it fails the test that caused it. Arguments go to ctest (e.g. -R Json).
# TOLVANE_BUILD_JOBS sets the job count (default: the cores this process may use).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/phase.sh"
jobs=${TOLVANE_BUILD_JOBS:-$(nproc)}
build="$root/build/sanitize"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
phase configure cmake -S "$root" -B "$build" -G Ninja -DTOLVANE_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVANE_CI_BUILD=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  "-DCMAKE_C_FLAGS=$sanitizers" "-DCMAKE_CXX_FLAGS=$sanitizers" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined"
phase build cmake --build "$build" -j "$jobs"
# Reports name file and line; the first one ends the process. Children (the
# services the tests start) inherit the same settings.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
phase test ctest --output-on-failure -j "$jobs" "$@"
