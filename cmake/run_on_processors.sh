#!/usr/bin/env bash
# run_on_processors.sh COUNT COMMAND... : runs COMMAND on COUNT of the
# processors this process may use, preferring ones that no other command run
# this way holds at the moment (a lock file per processor, held until the
# command and every child that keeps its descriptor end). With fewer free
# than COUNT it takes what is free, and with none one of them at random:
# a shared processor costs the case time, never a failure.
set -uo pipefail
count=$1
shift

allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
cpus=()
IFS=, read -ra ranges <<< "$allowed"
for range in "${ranges[@]}"; do
  first=${range%-*} last=${range#*-}
  for ((cpu = first; cpu <= last; cpu++)); do cpus+=("$cpu"); done
done
[ ${#cpus[@]} -gt 0 ] || exec "$@"

locks=${TMPDIR:-/tmp}/tolvane-processor-locks-$(id -u)
mkdir -p "$locks" 2>/dev/null
chosen=()
start=$((RANDOM % ${#cpus[@]}))
for ((i = 0; i < ${#cpus[@]} && ${#chosen[@]} < count; i++)); do
  cpu=${cpus[$(((start + i) % ${#cpus[@]}))]}
  { exec {fd}>>"$locks/$cpu"; } 2>/dev/null || continue
  if flock -n "$fd"; then
    chosen+=("$cpu")
  else
    exec {fd}>&-
  fi
done
[ ${#chosen[@]} -gt 0 ] || chosen=("${cpus[$start]}")
list=$(IFS=,; echo "${chosen[*]}")
exec taskset -c "$list" "$@"
