#!/usr/bin/env bash
# Installs what is needed, builds the provider app, the compute service and the
# local coordinator, and runs the provider's jobs end to end on 127.0.0.1: the
# local coordinator (control plane, artifact bridge, model hub, router) assigns
# one plain and one sealed CPU benchmark, then one plain and one sealed chat on
# a published language model (HuggingFaceTB/SmolLM2-135M-Instruct, fetched by
# name from the model hub into the model cache, kept between runs), to
# `tolvane --headless`, which stages the model from the coordinator's hub and
# runs every job in the sandboxed compute service; the coordinator prints what
# it received (the chat's streamed text and speed too) and fails the run when
# either answer lacks "Paris". --generated-model chats on a small model of
# random weights that the coordinator makes instead (no model hub needed; its
# answers are gibberish).
#
# --job-stream N is the provider's cost per job instead: the coordinator
# assigns N small plain jobs one after the other and prints jobs per minute and
# the time per job at the coordinator, in dispatch and in the worker; this
# script adds the app's own processor time per job (user + system of the
# `tolvane` process, not the compute service's).
#
# The build is the test build (build/test): only it has the switch that points
# the app at a local coordinator. A release build keeps its production settings.
# TOLVANE_RUN_SKIP_INSTALL=1 skips the package installation. TOLVANE_RUN_BUILD=DIR
# builds and runs in another build folder that the caller configured with
# TOLVANE_TESTING (scripts/sanitize.sh --run-loop does, under sanitizers);
# --build-only stops after building.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=checkpoint
stream=0
case "${1:-}" in
  --build-only) mode=build-only ;;
  --generated-model) mode=generated ;;
  --job-stream) mode=stream; stream=${2:-}; [[ "$stream" =~ ^[1-9][0-9]*$ ]] || mode=usage ;;
  "") ;;
  *) mode=usage ;;
esac
if [ "$mode" = usage ]; then
  echo "usage: run.sh [--build-only | --generated-model | --job-stream N]" >&2
  exit 2
fi
if [ "${TOLVANE_RUN_SKIP_INSTALL:-0}" != 1 ]; then
  "$root/scripts/install-deps.sh"
fi

build=${TOLVANE_RUN_BUILD:-}
if [ -z "$build" ]; then
  build="$root/build/test"
  cmake -S "$root" -B "$build" -G Ninja -DTOLVANE_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${TOLVANE_BUILD_JOBS:-$(nproc)}" \
  --target tolvane TolvaneComputeService tolvane-run-coordinator
[ "$mode" != build-only ] || exit 0

coordinator_mode=()
if [ "$mode" = stream ]; then
  coordinator_mode=(--job-stream "$stream")
elif [ "$mode" = checkpoint ]; then
  snapshot=$("$root/scripts/chat-model.sh") || {
    echo "run.sh: run.sh --generated-model runs without the model hub" >&2
    exit 1
  }
  coordinator_mode=(--chat-model "$snapshot")
fi

# Everything the run keeps (session, outbox, task scratch, the service's key)
# lives in one folder removed at the end. It is memory-backed: the test build
# accepts tmpfs for customer data, a release build only encrypted disks.
parent=/dev/shm
[ -d "$parent" ] && [ -w "$parent" ] || parent=${TMPDIR:-/tmp}
run=$(mktemp -d "$parent/tolvane-run.XXXXXX")
coordinator_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill -TERM "$app_pid" 2>/dev/null || true
  [ -n "$coordinator_pid" ] && kill -TERM "$coordinator_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$run/data" "$run/config" "$run/cache" "$run/state" "$run/runtime" "$run/tmp" "$run/service-state"
chmod 700 "$run" "$run/runtime"
export XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_CACHE_HOME="$run/cache" XDG_STATE_HOME="$run/state"
export XDG_RUNTIME_DIR="$run/runtime" TMPDIR="$run/tmp" STATE_DIRECTORY="$run/service-state"
# The chat model comes from the local hub, never from a copy in the user's own hub cache.
export HF_HUB_CACHE="$run/hf-hub"
# The run's session goes to the run's own store, never to the desktop keyring.
unset DBUS_SESSION_BUS_ADDRESS

"$build/test-support/coordinator/tolvane-run-coordinator" --describe-to "$run/coordinator.json" --deadline 300 \
  --done-file "$run/coordinator.done" "${coordinator_mode[@]}" &
coordinator_pid=$!
for _ in $(seq 1 300); do
  [ -f "$run/coordinator.json" ] && break
  kill -0 "$coordinator_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$run/coordinator.json" ]; then
  echo "run.sh: the local coordinator did not start" >&2
  exit 1
fi

"$build/app/tolvane" --headless --dev-coordinator "$run/coordinator.json" >"$run/app.log" 2>&1 &
app_pid=$!

# The app's processor time so far, in clock ticks (user + system).
app_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$app_pid/stat"; }
if [ "$mode" = stream ]; then
  while [ ! -f "$run/coordinator.done.start" ] && kill -0 "$coordinator_pid" 2>/dev/null; do sleep 0.05; done
  ticks_start=$(app_ticks 2>/dev/null || echo 0)
fi

# The coordinator writes its verdict when the jobs are done and keeps its
# router up until the provider has gone offline.
while [ ! -s "$run/coordinator.done" ] && kill -0 "$coordinator_pid" 2>/dev/null; do sleep 0.05; done
if [ "$mode" = stream ] && [ -s "$run/coordinator.done" ]; then
  ticks_end=$(app_ticks)
  awk -v t="$((ticks_end - ticks_start))" -v hz="$(getconf CLK_TCK)" -v n="$stream" \
    'BEGIN { printf "provider: the app used %.1f ms of processor time per job (%d jobs)\n", 1000 * t / hz / n, n }'
fi

# A clean stop: SIGTERM takes the provider offline and it exits 0.
app_status=0
if kill -TERM "$app_pid" 2>/dev/null; then
  wait "$app_pid" || app_status=$?
else
  wait "$app_pid" || app_status=$?
fi
app_pid=""
status=0
wait "$coordinator_pid" || status=$?
coordinator_pid=""
echo "provider (tolvane --headless):"
if [ "$mode" = stream ]; then
  grep '^tolvane:' "$run/app.log" | grep -v ' job stream-' | sed 's/^/  /' || true
else
  grep '^tolvane:' "$run/app.log" | sed 's/^/  /' || true
fi
if [ "$status" -ne 0 ] || [ "$app_status" -ne 0 ]; then
  echo "run.sh: failed (coordinator $status, provider $app_status); the provider's log:" >&2
  tail -n 40 "$run/app.log" >&2
  # The compute service says why a job failed in the provider's log file.
  grep -h ' error ' "$run/state/tolvane/logs/"*.log 2>/dev/null | tail -n 10 >&2 || true
  exit 1
fi
# The coordinator stops its router only after the provider went offline: a
# reconnect here is a dropped link, a fault.
if grep '^tolvane:' "$run/app.log" | grep -qi 'reconnecting'; then
  echo "run.sh: failed: the provider's link to the router dropped during the run; the provider's log:" >&2
  tail -n 40 "$run/app.log" >&2
  exit 1
fi
if [ "$mode" = stream ]; then
  echo "run.sh: $stream plain jobs ran end to end"
else
  echo "run.sh: both CPU benchmark jobs and both chat jobs ran end to end"
fi
