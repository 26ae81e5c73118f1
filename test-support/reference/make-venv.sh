#!/usr/bin/env bash
# Makes (once) the virtual environment of the reference scripts in this folder and
# prints its python. The reference libraries (transformers, torch, sentence-transformers,
# openai-whisper, onnxruntime) come from PyPI into the environment only: CI never needs
# them, it reads the reference files these scripts commit.
# TOLVANE_REFERENCE_VENV names the folder (default: build/venv-reference of this checkout).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
venv=${TOLVANE_REFERENCE_VENV:-$root/build/venv-reference}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
if [ ! -f "$venv/.complete" ] || ! cmp -s "$here/requirements.txt" "$venv/.complete"; then
  mkdir -p "$(dirname "$venv")"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv" >&2
  "$venv/bin/pip" install --quiet -r "$here/requirements.txt" >&2
  cp "$here/requirements.txt" "$venv/.complete"
fi
echo "$venv/bin/python"
