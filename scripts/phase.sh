# Sourced by the build scripts: `phase NAME command...` runs the command and
# prints its wall time and the processor time it used; with TOLVANE_PHASE_LOG
# set, the line is also appended there so .ci/run can print every phase
# together at the end (and what two cores would take at least).

# Sets _phase_cpu to the processor seconds (user + system) of this shell's
# finished children.
_phase_children_cpu() {
  # `times` must run in this shell, not a subshell, to see its children.
  local file _shell children_user children_system
  file=$(mktemp)
  times > "$file"
  { read -r _shell; read -r children_user children_system; } < "$file"
  rm -f "$file"
  # "1m2.345s" -> milliseconds
  local total=0 part minutes seconds
  for part in "$children_user" "$children_system"; do
    minutes=${part%%m*}
    seconds=${part#*m}
    seconds=${seconds%s}
    total=$((total + minutes * 60000 + 10#${seconds%.*} * 1000 + 10#${seconds#*.}))
  done
  _phase_cpu=$((total / 1000))
}

phase() {
  local name=$1
  shift
  local start end status=0 cpu_start cpu
  start=$(date +%s)
  _phase_children_cpu
  cpu_start=$_phase_cpu
  "$@" || status=$?
  end=$(date +%s)
  _phase_children_cpu
  cpu=$((_phase_cpu - cpu_start))
  local line
  line=$(printf 'phase %-9s %5d s, cpu %6d s%s' "$name" $((end - start)) "$cpu" "$([ $status -ne 0 ] && echo " (failed: $status)")")
  echo "==> $line"
  if [ -n "${TOLVANE_PHASE_LOG:-}" ]; then echo "$line" >> "$TOLVANE_PHASE_LOG"; fi
  return $status
}
