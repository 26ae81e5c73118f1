#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed number of executions from a fixed
# random seed on its seed corpus, so a run's verdict depends on neither the
# machine's speed nor chance: the same tree fuzzes the same inputs everywhere.
#   run_fuzzer.sh FUZZER RUNS FINDINGS_DIR [SEED...] [-- LIBFUZZER_ARG...]
# A SEED is a file or a directory of files (read recursively). The seeds are
# handed over by name in sorted order (libFuzzer would list a corpus folder in
# the file system's own order, which differs between machines) and new inputs
# go to a private folder, so the seeds in the source tree never change. Fails
# on any finding (crash, leak, timeout, out-of-memory, sanitizer report): the
# input is copied into FINDINGS_DIR so it can be kept as a regression case.
# Prints the coverage at the start and at the end of the run.
set -uo pipefail
fuzzer=$1 runs=$2 findings=$3
shift 3
seeds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  seeds+=("$1")
  shift
done
[ $# -gt 0 ] && shift

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts" "$work/tmp"
count=0
: >"$work/seeds"
for seed in "${seeds[@]+"${seeds[@]}"}"; do
  [ -e "$seed" ] || { echo "run_fuzzer: seed $seed does not exist" >&2; exit 2; }
  while IFS= read -r -d '' file; do
    count=$((count + 1))
    # Copied, so a seed whose name holds a comma cannot split the list.
    cp "$file" "$work/seed-$(printf %04d "$count")"
    printf '%s%s' "$([ "$count" -gt 1 ] && echo ,)" "$work/seed-$(printf %04d "$count")" >>"$work/seeds"
  done < <(find "$seed" -type f -print0 | LC_ALL=C sort -z)
done
echo "==> $(basename "$fuzzer"): $count seeds, ${runs} runs"

# The bounds every case runs under; a target's own arguments come after and
# may tighten them. AddressSanitizer keeps freed blocks in quarantine, by
# default up to 256 MB: beside the inputs' own memory that is half the RSS
# bound, so a run of large allocations reached it with nothing leaking. A
# smaller quarantine still catches a use of what was freed recently.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=32"
# UndefinedBehaviorSanitizer only prints a report and goes on unless told to
# stop: undefined behaviour is a finding like any other.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1"
# One process, no reloading of the corpus folder: what it runs depends only
# on the seeds, the runs and the random seed (-seed=1, from the caller).
seedlist=()
[ "$count" -gt 0 ] && seedlist=(-seed_inputs=@"$work/seeds")
# libFuzzer files the comparisons it has seen by code address, so with the
# program loaded at a random address the same seed mutates differently from
# one run to the next: the run is made without address randomization where
# the system allows it.
fixed=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed=(setarch "$(uname -m)" -R)
else
  echo "run_fuzzer: address randomization cannot be turned off here, so this run may differ from another's"
fi
# Decoders that stage files do it in the run's own temporary folder, which
# goes with it.
TMPDIR="$work/tmp" "${fixed[@]+"${fixed[@]}"}" "$fuzzer" -runs="$runs" -reload=0 -rss_limit_mb=512 -timeout=5 -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "${seedlist[@]+"${seedlist[@]}"}" "$@" "$work/corpus" >"$work/log" 2>&1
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
