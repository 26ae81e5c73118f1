#!/usr/bin/env bash
# Installs what is needed, builds the test build and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/phase.sh"
phase install "$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
cd "$root/build/test"
phase test ctest --output-on-failure -j "${TOLVANE_BUILD_JOBS:-$(nproc)}" "$@"
