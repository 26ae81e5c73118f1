# Sourced by the build scripts: `phase NAME command...` runs the command and
# prints its wall time; with TOLVANE_PHASE_LOG set, the line is also appended
# there so .ci/run can print every phase together at the end.
phase() {
  local name=$1
  shift
  local start end status=0
  start=$(date +%s)
  "$@" || status=$?
  end=$(date +%s)
  local line
  line=$(printf 'phase %-9s %5d s%s' "$name" $((end - start)) "$([ $status -ne 0 ] && echo " (failed: $status)")")
  echo "==> $line"
  if [ -n "${TOLVANE_PHASE_LOG:-}" ]; then echo "$line" >> "$TOLVANE_PHASE_LOG"; fi
  return $status
}
