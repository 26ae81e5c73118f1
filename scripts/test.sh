#!/usr/bin/env bash
# Installs what is needed, builds the test build and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/phase.sh"
phase install "$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
cd "$root/build/test"
# A test that crashes leaves a core: raise the soft limit as far as the hard
# one allows (never an error when it allows nothing). Where the core goes is
# the kernel's choice; the log says where.
ulimit -c unlimited 2>/dev/null || ulimit -c "$(ulimit -H -c)" 2>/dev/null || true
echo "==> core dumps: limit $(ulimit -c), kernel.core_pattern $(cat /proc/sys/kernel/core_pattern 2>/dev/null || echo unknown)"
# TOLVANE_TEST_JOBS sets CTest's job count (default: two more than the
# build's). Most cases spend their time waiting on sockets, child processes
# and timers: on two cores, two cases at a time left them idle a quarter of
# the test phase.
test_jobs=${TOLVANE_TEST_JOBS:-$(( ${TOLVANE_BUILD_JOBS:-$(nproc)} + 2 ))}
# Each test executable's cases are listed (the include files CTest reads)
# before CTest starts, as many side by side as the build ran jobs; CTest would
# list them one executable after the other, one core working. A listing that
# fails here fails again in CTest, which reports it.
list_tests() {
  find . -name CTestTestfile.cmake -exec sed -n 's/^include("\(.*_include\.cmake\)")$/\1/p' {} + | tr '\n' '\0' \
    | xargs -0 -r -P "${TOLVANE_BUILD_JOBS:-$(nproc)}" -I{} cmake -DINCLUDE={} -P "$root/cmake/discover_tests.cmake" \
      > /dev/null 2>&1 || true
  ctest --output-on-failure -j "$test_jobs" "$@"
}
phase test list_tests "$@"
