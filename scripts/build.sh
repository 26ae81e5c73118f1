#!/usr/bin/env bash
# build.sh release|test : configures and builds into build/<kind>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
testing=OFF
[ "$kind" = test ] && testing=ON
jobs=$(nproc)
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DTOLVANE_TESTING=$testing -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build/$kind" -j "$jobs"
