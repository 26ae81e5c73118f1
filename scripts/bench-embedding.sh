#!/usr/bin/env bash
# bench-embedding.sh [CPUS...]: bench_embedding (all-MiniLM-L6-v2, 29 texts)
# beside sentence-transformers on the same texts, float32, on each CPU list
# (default 0-1 and 0-5), the two runs taking turns, best of ROUNDS (default 2).
# Uses the test build in build/test (TOLVANE_BUILD to change), the model cache
# of scripts/fetch-models.sh and the reference venv of
# test-support/reference/make-venv.sh (TOLVANE_REFERENCE_VENV).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD:-$root/build/test}
cache=${TOLVANE_MODEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/models}
bench=$build/compute-service/ArrayLibrary/bench_embedding
[ -x "$bench" ] || { echo "bench-embedding: build $bench first (cmake --build $build --target bench_embedding)" >&2; exit 1; }
status=$cache/status/sentence-transformers__all-MiniLM-L6-v2.json
[ -f "$status" ] || { echo "bench-embedding: fetch the model first (scripts/fetch-models.sh)" >&2; exit 1; }
python=$("$root/test-support/reference/make-venv.sh")
model=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$status")
[ $# -gt 0 ] || set -- 0-1 0-5
for cpus in "$@"; do
  ours=() theirs=()
  for _ in $(seq "${ROUNDS:-2}"); do
    ours+=("$(taskset -c "$cpus" "$bench" --model="$model" --benchmark_format=csv 2>/dev/null |
      awk -F, '/^"?Embed29/ { printf "%.0f", $3 }')")
    theirs+=("$(taskset -c "$cpus" "$python" "$root/test-support/reference/bench_embeddings.py" 2>/dev/null |
      awk '{ printf "%.0f", $2 }')")
  done
  best() { printf '%s\n' "$@" | sort -n | head -1; }
  echo "cpus $cpus: bench_embedding $(best "${ours[@]}") ms, sentence-transformers $(best "${theirs[@]}") ms" \
    "(runs: ${ours[*]} / ${theirs[*]})"
done
