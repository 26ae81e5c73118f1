#!/usr/bin/env bash
# Installs what is needed, builds the provider app, the compute service and the
# local coordinator, and runs the provider's jobs end to end on 127.0.0.1: the
# local coordinator (control plane, artifact bridge, model hub, router) assigns
# one plain and one sealed CPU benchmark, then one plain and one sealed chat on
# a small language model it generates, to `tolvane --headless`, which stages
# the model and runs every job in the sandboxed compute service; the
# coordinator prints what it received (the chat's streamed text and speed too).
#
# The build is the test build (build/test): only it has the switch that points
# the app at a local coordinator. A release build keeps its production settings.
# TOLVANE_RUN_SKIP_INSTALL=1 skips the package installation. TOLVANE_RUN_BUILD=DIR
# builds and runs in another build folder that the caller configured with
# TOLVANE_TESTING (scripts/sanitize.sh --run-loop does, under sanitizers);
# --build-only stops after building.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
[ "${1:-}" != --build-only ] || exit 0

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
mkdir -p "$run/data" "$run/config" "$run/cache" "$run/runtime" "$run/tmp" "$run/service-state"
chmod 700 "$run" "$run/runtime"
export XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_CACHE_HOME="$run/cache"
export XDG_RUNTIME_DIR="$run/runtime" TMPDIR="$run/tmp" STATE_DIRECTORY="$run/service-state"
# The chat model comes from the local hub, never from a copy in the user's own hub cache.
export HF_HUB_CACHE="$run/hf-hub"
# The run's session goes to the run's own store, never to the desktop keyring.
unset DBUS_SESSION_BUS_ADDRESS

"$build/test-support/coordinator/tolvane-run-coordinator" --describe-to "$run/coordinator.json" --deadline 300 &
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

status=0
wait "$coordinator_pid" || status=$?
coordinator_pid=""

# A clean stop: SIGTERM takes the provider offline and it exits 0.
app_status=0
if kill -TERM "$app_pid" 2>/dev/null; then
  wait "$app_pid" || app_status=$?
else
  wait "$app_pid" || app_status=$?
fi
app_pid=""
echo "provider (tolvane --headless):"
grep '^tolvane:' "$run/app.log" | sed 's/^/  /' || true
if [ "$status" -ne 0 ] || [ "$app_status" -ne 0 ]; then
  echo "run.sh: failed (coordinator $status, provider $app_status); the provider's log:" >&2
  tail -n 40 "$run/app.log" >&2
  exit 1
fi
echo "run.sh: both CPU benchmark jobs and both chat jobs ran end to end"
