#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time on a private copy of its seed
# corpus, so the seeds in the source tree never change and every run starts
# from the same inputs.
#   run_fuzzer.sh FUZZER SECONDS FINDINGS_DIR [SEED...] [-- LIBFUZZER_ARG...]
# A SEED is a file or a directory of files (read recursively). Fails on any
# finding (crash, leak, timeout, out-of-memory, sanitizer report): the input
# is copied into FINDINGS_DIR so it can be kept as a regression case. Prints
# the coverage at the start and at the end of the run.
set -uo pipefail
fuzzer=$1 seconds=$2 findings=$3
shift 3
seeds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  seeds+=("$1")
  shift
done
[ $# -gt 0 ] && shift

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
count=0
for seed in "${seeds[@]+"${seeds[@]}"}"; do
  [ -e "$seed" ] || { echo "run_fuzzer: seed $seed does not exist" >&2; exit 2; }
  while IFS= read -r -d '' file; do
    count=$((count + 1))
    cp "$file" "$work/corpus/seed-$count"
  done < <(find "$seed" -type f -print0)
done
echo "==> $(basename "$fuzzer"): $count seeds, ${seconds} s"

# The bounds every case runs under; a target's own arguments come after and
# may tighten them. AddressSanitizer keeps freed blocks in quarantine, by
# default up to 256 MB: beside the inputs' own memory that is half the RSS
# bound, so a run of large allocations reached it with nothing leaking. A
# smaller quarantine still catches a use of what was freed recently.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=32"
"$fuzzer" -max_total_time="$seconds" -rss_limit_mb=512 -timeout=5 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" >"$work/log" 2>&1
status=$?

start=$(grep -m1 -E '^#[0-9]+[[:space:]]+INITED' "$work/log" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+')
end=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[^ ]+')
echo "start: ${start:-?}"
echo "end:   ${end:-?}"
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb):' "$work/log"
if [ "$status" -ne 0 ]; then
  tail -n 80 "$work/log"
  mkdir -p "$findings"
  for artifact in "$work/artifacts"/*; do
    [ -f "$artifact" ] || continue
    cp "$artifact" "$findings/"
    echo "finding kept as $findings/$(basename "$artifact")"
  done
  echo "==> $(basename "$fuzzer") failed (status $status)"
  exit 1
fi
