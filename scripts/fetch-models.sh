#!/usr/bin/env bash
# fetch-models.sh [LIST ...]: fetches the published checkpoints the realmodel tests use
# (test-support/realmodel/models.txt unless lists are named) into the model cache,
# TOLVANE_MODEL_CACHE (default: ~/.cache/tolvane/models), which is kept between runs.
# TOLVANE_MODEL_SUMMARY names a file that gets one line per repository.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${TOLVANE_MODEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/models}
python=$("$root/scripts/model-venv.sh")
[ $# -gt 0 ] || set -- "$root/test-support/realmodel/models.txt"
summary=()
[ -z "${TOLVANE_MODEL_SUMMARY:-}" ] || summary=(--summary "$TOLVANE_MODEL_SUMMARY")
exec "$python" "$root/scripts/fetch-models.py" --cache "$cache" "${summary[@]}" "$@"
