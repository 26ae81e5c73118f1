#!/usr/bin/env bash
# bench-whisper.sh [THREADS:CPUS ...]: bench_whisper's PublishedCheckpoint
# (openai/whisper-tiny, a whole transcription of each espeak-ng clip of
# test-support/reference/data/whisper-clips) beside faster-whisper
# (CTranslate2, float32, greedy, the same temperature fallback) on the same
# clips and CPUs, the two taking turns, best of ROUNDS (default 2). Default
# 2:0-1 and 6:0-5.
# Uses the test build in build/test (TOLVANE_BUILD to change), the model cache
# of scripts/fetch-models.sh and the reference venv of
# test-support/reference/make-venv.sh (TOLVANE_REFERENCE_VENV), which holds
# faster-whisper.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD:-$root/build/test}
cache=${TOLVANE_MODEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane/models}
bench=$build/packages/whisper/bench_whisper
[ -x "$bench" ] || { echo "bench-whisper: build $bench first (cmake --build $build --target bench_whisper)" >&2; exit 1; }
status=$cache/status/openai__whisper-tiny.json
[ -f "$status" ] || { echo "bench-whisper: fetch the model first (scripts/fetch-models.sh)" >&2; exit 1; }
python=$("$root/test-support/reference/make-venv.sh")
model=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["path"])' "$status")
clips=("$root"/test-support/reference/data/whisper-clips/*.flac)
[ $# -gt 0 ] || set -- 2:0-1 6:0-5
best() { printf '%s\n' "$@" | sort -g | head -1; }
printf '%-8s %-14s %8s %10s %14s %6s\n' threads clip audio_s product_s faster_whisper ratio
for spec in "$@"; do
  threads=${spec%%:*} cpus=${spec#*:}
  declare -A ours=() theirs=() audio=()
  for _ in $(seq "${ROUNDS:-2}"); do
    for clip in "${clips[@]}"; do
      name=$(basename "$clip" .flac)
      line=$(taskset -c "$cpus" "$bench" --benchmark_filter=PublishedCheckpoint --threads="$threads" --model="$model" \
        --audio="$clip" --benchmark_format=csv 2>/dev/null | grep '^"*PublishedCheckpoint')
      ours[$name]+="$(cut -d, -f3 <<<"$line") "
      audio[$name]=$(cut -d, -f11 <<<"$line")
    done
    while read -r name seconds; do theirs[$name]+="$seconds "; done < <(
      taskset -c "$cpus" "$python" "$root/test-support/reference/bench_faster_whisper.py" "$threads" 2>/dev/null |
        awk '{ sub(/\.flac$/, "", $1); print $1, $5 }')
  done
  for clip in "${clips[@]}"; do
    name=$(basename "$clip" .flac)
    o=$(best ${ours[$name]}) t=$(best ${theirs[$name]})
    printf '%-8s %-14s %8.1f %10.2f %14.2f %6.2f\n' "$threads" "$name" "${audio[$name]:-0}" "$o" "$t" \
      "$(awk -v o="$o" -v t="$t" 'BEGIN { print o / t }')"
  done
  unset ours theirs audio
done
