#!/usr/bin/env bash
# Makes (once) the project's virtual environment for the model tools and prints its python.
# The system's Python is never changed: everything goes into the environment.
# TOLVANE_MODEL_VENV names the folder (default: build/venv-models of this checkout).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${TOLVANE_MODEL_VENV:-$root/build/venv-models}
# Debian's own interpreter: a user's PATH may put another one first.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import huggingface_hub, numpy, onnx' 2>/dev/null; then
  mkdir -p "$(dirname "$venv")"
  "$python" -m venv "$venv" >&2
  # numpy: the MLX 4-bit form that test-support/realmodel/quantize_mlx_4bit.py makes;
  # onnx: scripts/kokoro_from_onnx.py reads the Kokoro export's graph (not its runtime).
  "$venv/bin/pip" install --quiet 'huggingface_hub>=0.24,<2' 'numpy>=1.24' 'onnx>=1.16,<2' >&2
fi
echo "$venv/bin/python"
