#!/usr/bin/env bash
# Installs what is needed, builds every deliverable (release build) and runs the provider app.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" release
exec "$root/build/release/app/tolvane" "$@"
