#!/usr/bin/env bash
# build.sh release|test : configures and builds into build/<kind>.
# TOLVANE_CI_BUILD=1 (set by .ci/run) keeps only minimal debug information.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/phase.sh"
kind=${1:-release}
testing=OFF
[ "$kind" = test ] && testing=ON
ci=OFF
[ "${TOLVANE_CI_BUILD:-0}" = 1 ] && ci=ON
# TOLVANE_BUILD_JOBS sets the job count (default: the cores this process may use).
jobs=${TOLVANE_BUILD_JOBS:-$(nproc)}
phase configure cmake -S "$root" -B "$root/build/$kind" -G Ninja -DTOLVANE_TESTING=$testing \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_CI_BUILD=$ci
phase build cmake --build "$root/build/$kind" -j "$jobs"
