#!/usr/bin/env bash
# chat-model.sh: fetches the published chat checkpoint the local runs chat on
# (HuggingFaceTB/SmolLM2-135M-Instruct) by name from the model hub into the
# model cache (kept between runs) and prints its snapshot folder on standard
# output; what the fetch said goes to standard error. Exits 1 when the hub
# does not serve it here (run.sh --generated-model runs without it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
chat_repo=HuggingFaceTB/SmolLM2-135M-Instruct
list=$(mktemp)
trap 'rm -f "$list"' EXIT
echo "$chat_repo config.json generation_config.json model.safetensors special_tokens_map.json tokenizer.json tokenizer_config.json" > "$list"
echo "fetching $chat_repo from the model hub (cached between runs)" >&2
fetched=$("$root/scripts/fetch-models.sh" "$list") || { echo "$fetched" >&2; exit 1; }
echo "  $fetched" >&2
status_file=${TOLVANE_MODEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/models}/status/${chat_repo//\//__}.json
snapshot=$("$("$root/scripts/model-venv.sh")" -c 'import json,sys; s=json.load(open(sys.argv[1])); print(s["path"] if s["status"]=="served" else "")' "$status_file")
if [ -z "$snapshot" ]; then
  echo "the model hub does not serve $chat_repo here" >&2
  exit 1
fi
echo "$snapshot"
