#!/usr/bin/env bash
# real-model-check.sh NAME: runs one check of a published checkpoint too large
# for CI (test-support/realmodel/large-models.txt) and prints its result.
#   birefnet  ZhengPeng7/BiRefNet: fetched by name; its check runs where the hub
#             serves it, else the hub's answer is printed.
# Uses the test build in build/test (TOLVANE_BUILD to change) and the model
# cache of scripts/fetch-models.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD:-$root/build/test}
export TOLVANE_MODEL_CACHE=${TOLVANE_MODEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/models}
case "${1:-}" in
  birefnet)
    repo=ZhengPeng7/BiRefNet
    check=$build/test-support/realmodel/tolvane_background_removal_real_model_check
    ;;
  *)
    echo "usage: $0 birefnet" >&2
    exit 2
    ;;
esac
list=$(mktemp)
trap 'rm -f "$list"' EXIT
grep -E "^$repo( |$)" "$root/test-support/realmodel/large-models.txt" > "$list"
"$root/scripts/fetch-models.sh" "$list" || { echo "real-model-check: $repo: the fetch failed" >&2; exit 1; }
[ -x "$check" ] || { echo "real-model-check: build $check first (cmake --build $build --target $(basename "$check"))" >&2; exit 1; }
exec "$check"
