#!/usr/bin/env bash
# bench-embedding.sh [CPUS...]: bench_embedding (all-MiniLM-L6-v2: 29 texts,
# and one long text) beside sentence-transformers on the same texts, float32,
# on each CPU list (default 0-1 and 0-5), the two runs taking turns, best of
# ROUNDS (default 2).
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
best() { printf '%s\n' "$@" | sort -n | head -1; }
for cpus in "$@"; do
  ours29=() theirs29=() ours1=() theirs1=()
  for _ in $(seq "${ROUNDS:-2}"); do
    ours=$(taskset -c "$cpus" "$bench" --model="$model" --benchmark_format=csv 2>/dev/null)
    ours29+=("$(awk -F, '/^"?Embed29/ { printf "%.0f", $3 }' <<<"$ours")")
    ours1+=("$(awk -F, '/^"?EmbedOneLong/ { printf "%.0f", $3 }' <<<"$ours")")
    theirs=$(taskset -c "$cpus" "$python" "$root/test-support/reference/bench_embeddings.py" 2>/dev/null)
    theirs29+=("$(awk '/batch of 29/ { printf "%.0f", $2 }' <<<"$theirs")")
    theirs1+=("$(awk '/one long text/ { printf "%.0f", $2 }' <<<"$theirs")")
  done
  echo "cpus $cpus, 29 texts: bench_embedding $(best "${ours29[@]}") ms, sentence-transformers" \
    "$(best "${theirs29[@]}") ms (runs: ${ours29[*]} / ${theirs29[*]})"
  echo "cpus $cpus, one long text: bench_embedding $(best "${ours1[@]}") ms, sentence-transformers" \
    "$(best "${theirs1[@]}") ms (runs: ${ours1[*]} / ${theirs1[*]})"
done
