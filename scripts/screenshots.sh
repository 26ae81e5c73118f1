#!/usr/bin/env bash
# Captures the desktop app as an owner meets it: the test build's app on a
# virtual display (Xvfb) against the local test coordinator: the first start's
# welcome moment, signed in by typing into the sign-in view (xdotool), the
# first run's onboarding steps, provider agreement (put off, then accepted) and
# e-mail verification page, then the tray popup opened from a tray host
# (trayer) docked at the top and then at the bottom of the screen, then the
# dashboard once the coordinator's jobs have run (the four jobs of
# scripts/run.sh, the chats on the same published model; the coordinator's
# jobs fail unless both answers are right) and the earnings page (with a peak / off-peak electricity
# rate stored beforehand), then the jobs page and the sealed chat's inspector,
# then the models page while a model downloads (the coordinator's second
# model, whose last file never arrives), the models page again at the
# window's smallest size (800x600), then the settings page from its top to its
# end; last, with the coordinator stopped, the dashboard and the tray popup
# while the app tries to reach it again (the reason and the next try).
# Writes PNG captures to a folder it prints, and fails when the popup does not
# lie inside the screen.
#
# Needs the test packages of scripts/debian-packages.txt (xvfb, xdotool,
# trayer, imagemagick). TOLVANE_SHOTS_SKIP_BUILD=1 uses the build as it is;
# TOLVANE_SHOTS_OUT names the output folder (default: build/test/captures/screenshots).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/test"
out=${TOLVANE_SHOTS_OUT:-$build/captures/screenshots}
width=1280
height=800

for tool in Xvfb xdotool trayer import; do
  command -v "$tool" >/dev/null || { echo "screenshots.sh: $tool is missing (see scripts/debian-packages.txt)" >&2; exit 1; }
done
if [ "${TOLVANE_SHOTS_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DTOLVANE_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${TOLVANE_BUILD_JOBS:-4}" --target tolvane TolvaneComputeService tolvane-run-coordinator
fi

# Fetched into the model cache kept between runs, before the run's own folders are set.
chat_model=()
if snapshot=$("$root/scripts/chat-model.sh"); then
  chat_model=(--chat-model "$snapshot")
else
  echo "screenshots.sh: the chats run on a generated model of random weights instead" >&2
fi

parent=/dev/shm
[ -d "$parent" ] && [ -w "$parent" ] || parent=${TMPDIR:-/tmp}
run=$(mktemp -d "$parent/tolvane-shots.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
mkdir -p "$out" "$run/data" "$run/config" "$run/cache" "$run/state" "$run/runtime" "$run/tmp" "$run/service-state"
chmod 700 "$run" "$run/runtime"
export XDG_DATA_HOME="$run/data" XDG_CONFIG_HOME="$run/config" XDG_CACHE_HOME="$run/cache"
export XDG_STATE_HOME="$run/state" XDG_RUNTIME_DIR="$run/runtime" TMPDIR="$run/tmp"
# The compute service's key and the chat model stay in the run's folder.
export STATE_DIRECTORY="$run/service-state" HF_HUB_CACHE="$run/hf-hub"
# The session goes to the run's own file store, never to a desktop keyring.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY

# It keeps serving after its jobs, so the app's pages and the agreement's acceptance reach it.
"$build/test-support/coordinator/tolvane-run-coordinator" --describe-to "$run/coordinator.json" --deadline 600 --slow-model-download \
  "${chat_model[@]}" >"$run/coordinator.log" 2>&1 &
coordinator_pid=$!
pids+=("$coordinator_pid")
for _ in $(seq 1 300); do [ -s "$run/coordinator.json" ] && break; sleep 0.1; done
[ -s "$run/coordinator.json" ] || { echo "screenshots.sh: the local coordinator did not start" >&2; exit 1; }
# The account is typed into the window; the app's copy of the description
# names none, so nothing signs in behind the window's back.
read -r email password < <(python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
print(d["email"], d["password"])
d.pop("email", None); d.pop("password", None)
json.dump(d, open(sys.argv[2], "w"))' "$run/coordinator.json" "$run/app-coordinator.json")

display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 "${width}x${height}x24" -nolisten tcp >"$run/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY="$display"
for _ in $(seq 1 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

# A peak / off-peak electricity rate in the app's settings store, as the owner
# would have entered it: the power tile and the after-electricity card show.
mkdir -p "$XDG_CONFIG_HOME/tolvane"
python3 - "$XDG_CONFIG_HOME/tolvane/defaults.json" <<'PY'
import base64, json, sys
peak = [1 if 16 <= h < 21 else 0 for h in range(24)]
tariff = {"source": "manual", "utility": "", "tariff": "Your rate (peak / off-peak)",
          "average_usd_per_kwh": (25 * 0.40 + 143 * 0.20) / 168,
          "schedule": {"weekday": [peak] * 12, "weekend": [[0] * 24] * 12, "period_usd_per_kwh": [0.20, 0.40]}}
data = base64.b64encode(json.dumps(tariff, separators=(",", ":")).encode()).decode()
json.dump({"electricityTariff": {"$data": data}}, open(sys.argv[1], "w"))
PY

"$build/app/tolvane" --dev-coordinator "$run/app-coordinator.json" >"$run/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tolvane$' | head -n 1) || true
[ -n "$window" ] || { echo "screenshots.sh: the main window did not appear" >&2; tail -n 30 "$run/app.log" >&2; exit 1; }
sleep 2
# The first start plays the welcome moment over the sign-in view; it ends by itself.
import -window root "$out/first-run-welcome.png"
sleep 3
import -window root "$out/window-signed-out.png"

# Sign in through the view: the e-mail field has the focus.
xdotool windowfocus --sync "$window"
sleep 0.5
xdotool type --delay 15 "$email"
xdotool key Tab
xdotool type --delay 15 "$password"
xdotool key Return
# Signed in once the session is stored in the run's own key store.
signed_in=0
for _ in $(seq 1 300); do
  if find "$run/data" -type f -newer "$out/window-signed-out.png" 2>/dev/null | grep -q .; then signed_in=1; break; fi
  sleep 0.1
done
[ "$signed_in" = 1 ] || { echo "screenshots.sh: the sign-in did not finish" >&2; tail -n 30 "$run/app.log" >&2; exit 1; }
# Signing in brings the provider online at the coordinator's router.
online=0
for _ in $(seq 1 600); do
  if grep -q "provider online" "$run/coordinator.log"; then online=1; break; fi
  sleep 0.1
done
[ "$online" = 1 ] || { echo "screenshots.sh: the app did not come online after signing in" >&2; exit 1; }
sleep 3
import -window root "$out/window-signed-in.png"

# The first run's sheets: the four onboarding steps (Return is "Next", then
# "Get started"); the provider agreement put off (Escape is "Later"), which
# leaves its bar above the window's content; the bar's "Review and accept",
# the checkbox (it has the keyboard) and "Accept", then "Done" (Return); the
# e-mail verification page from the dashboard's banner, closed with "Later".
# All of it while the coordinator still runs (it ends once its jobs are done).
first_run_sheet() {
  for _ in $(seq 1 50); do
    sheet=$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null | grep -vx "$window" | head -n 1) || true
    [ -n "$sheet" ] && return 0
    sleep 0.1
  done
  return 1
}
# Real key presses to the focused sheet: a press and release sent to a window
# that closes on the press leave the key repeating.
sheet_keys() {
  { xdotool windowfocus --sync "$sheet" && xdotool key --clearmodifiers --delay 150 "$@"; } >/dev/null 2>&1 || true
}
first_run_sheet || { echo "screenshots.sh: the onboarding did not open" >&2; exit 1; }
for step in 1 2 3 4; do
  import -window root "$out/first-run-onboarding-$step.png"
  sheet_keys Return
  sleep 0.7
done
sleep 1
first_run_sheet || { echo "screenshots.sh: the provider agreement did not open" >&2; exit 1; }
import -window root "$out/first-run-agreement.png"
sheet_keys Escape
sleep 1
import -window root "$out/first-run-agreement-bar.png"
# The bar's button at the window's top right.
xdotool mousemove --window "$window" 960 44 click 1
first_run_sheet || { echo "screenshots.sh: the bar did not bring the agreement back" >&2; exit 1; }
sleep 0.5
sheet_keys space Tab Tab space
sleep 2
import -window root "$out/first-run-agreement-accepted.png"
sheet_keys Return
sleep 1
# The banner's "Enter code", now that the bar is gone.
xdotool mousemove --window "$window" 916 83 click 1
if first_run_sheet; then
  sleep 0.5
  import -window root "$out/first-run-verify-email.png"
  sheet_keys Escape
  sleep 0.5
else
  echo "screenshots.sh: the e-mail verification page did not open" >&2
  exit 1
fi

# The tray popup next to a tray docked at each edge; it must lie inside the screen.
check_popup() {
  local edge=$1 name=${2:-popover-tray-$1}
  trayer --edge "$edge" --align right --widthtype request --height 28 --SetDockType true --SetPartialStrut true \
    --transparent false --tint 0x151923 >"$run/trayer-$edge.log" 2>&1 &
  local tray_pid=$!
  pids+=("$tray_pid")
  local tray=""
  for _ in $(seq 1 100); do
    # trayer also owns a small unmapped helper window: take the docked one.
    tray=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -n 1) || true
    [ -n "$tray" ] && break
    sleep 0.1
  done
  [ -n "$tray" ] || { echo "screenshots.sh: the tray host did not start" >&2; exit 1; }
  sleep 4  # the app looks for a tray every 2 s and docks its icon
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  local x=$((X + WIDTH - 12)) y=$((Y + HEIGHT / 2))
  xdotool mousemove "$x" "$y" click 1
  local popup=""
  for _ in $(seq 1 50); do
    popup=$(xdotool search --onlyvisible --name '^Tolvane tray popup$' 2>/dev/null | head -n 1) || true
    [ -n "$popup" ] && break
    sleep 0.1
  done
  [ -n "$popup" ] || { echo "screenshots.sh: the tray popup did not open ($edge)" >&2; exit 1; }
  sleep 1
  import -window root "$out/$name.png"
  eval "$(xdotool getwindowgeometry --shell "$popup")"
  echo "popup with the tray at the $edge: ${WIDTH}x${HEIGHT} at $X,$Y"
  if [ "$X" -lt 0 ] || [ "$Y" -lt 0 ] || [ $((X + WIDTH)) -gt "$width" ] || [ $((Y + HEIGHT)) -gt "$height" ]; then
    echo "screenshots.sh: the popup leaves the screen with the tray at the $edge" >&2
    exit 1
  fi
  xdotool key Escape
  kill -TERM "$tray_pid" 2>/dev/null || true
  wait "$tray_pid" 2>/dev/null || true
  sleep 1
}
check_popup top
check_popup bottom

# The dashboard after the coordinator's jobs (it exits once they are done),
# then the earnings page; the sheets over the window are closed first.
for _ in $(seq 1 1800); do
  grep -q "every job completed" "$run/coordinator.log" 2>/dev/null && break
  kill -0 "$coordinator_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "every job completed" "$run/coordinator.log" ||
  { echo "screenshots.sh: the coordinator's jobs did not complete" >&2; tail -n 10 "$run/coordinator.log" >&2; exit 1; }
sleep 4  # the view model polls the finished jobs every 2 s
# The sheets are windows of their own, titled like the main window.
close_sheets() {
  for _ in 1 2 3 4; do
    for sheet in $(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null); do
      [ "$sheet" = "$window" ] && continue
      sheet_keys Escape
    done
    sleep 0.7
  done
}
close_sheets
# The sidebar's rows (Dashboard, Earnings) at their place in the window.
xdotool mousemove --window "$window" 80 90 click 1
sleep 3
import -window root "$out/dashboard-after-jobs.png"
xdotool mousemove --window "$window" 80 126 click 1
sleep 3
import -window root "$out/earnings.png"
xdotool mousemove --window "$window" 80 90 click 1
# The jobs page, then the inspector of the newest job (the sealed chat, the top row).
xdotool mousemove --window "$window" 80 162 click 1
sleep 2
import -window root "$out/window-jobs.png"
# The top row: the pointer rests on it and clicks; when the click only
# focused the row, Return opens it from the keyboard.
find_inspector() {
  inspector=""
  for _ in $(seq 1 30); do
    inspector=$(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null | grep -vx "$window" | head -n 1) || true
    [ -n "$inspector" ] && return 0
    sleep 0.1
  done
  return 1
}
xdotool mousemove --window "$window" 500 216
sleep 0.5
xdotool click 1
if ! find_inspector; then
  echo "screenshots.sh: the click focused the top row without opening it; opening it with Return" >&2
  xdotool key Return
  find_inspector || true
fi
if [ -n "$inspector" ]; then
  sleep 1
  import -window root "$out/window-jobs-inspector-sealed-chat.png"
  xdotool key Escape
else
  echo "screenshots.sh: the job inspector did not open" >&2
  exit 1
fi

# The models page: search for the coordinator's slow model, start its
# download from its row and capture the page while it runs. The inspector
# goes first; places are the page's own, below the window's menu bar.
for _ in 1 2 3; do
  for sheet in $(xdotool search --onlyvisible --name '^Tolvane$' 2>/dev/null); do
    [ "$sheet" = "$window" ] && continue
    { xdotool windowfocus --sync "$sheet" && xdotool key --window "$sheet" Escape; } >/dev/null 2>&1 || true
  done
  sleep 0.7
done
xdotool windowfocus --sync "$window" >/dev/null 2>&1 || true
xdotool mousemove --window "$window" 80 198 click 1
sleep 2
eval "$(xdotool getwindowgeometry --shell "$window")"
sidebar=210
xdotool mousemove --window "$window" $((sidebar + 140)) 342 click 1
sleep 0.5
xdotool type --delay 15 "qwen3-4b"
sleep 1
card_right=$((WIDTH - 33))
[ "$card_right" -gt $((sidebar + 900 - 24)) ] && card_right=$((sidebar + 900 - 24))
xdotool mousemove --window "$window" $((card_right - 61)) 421 click 1
sleep 4
import -window root "$out/window-models-mid-download.png"
# The window's smallest size: the search keeps its placeholder whole.
xdotool windowsize --sync "$window" 800 600 >/dev/null 2>&1 || xdotool windowsize "$window" 800 600
sleep 1.5
import -window root "$out/window-models-800x600.png"
xdotool windowsize --sync "$window" "$WIDTH" "$HEIGHT" >/dev/null 2>&1 || xdotool windowsize "$window" "$WIDTH" "$HEIGHT"
sleep 1

# The settings page (the fifth sidebar row), scrolled down a screen at a time;
# the inspector is closed first.
close_sheets
xdotool mousemove --window "$window" 80 234 click 1
sleep 2
import -window root "$out/window-settings.png"
xdotool mousemove --window "$window" 600 420
for part in 2 3 4; do
  xdotool click --repeat 12 --delay 30 5
  sleep 1
  import -window root "$out/window-settings-$part.png"
done

# Offline: the coordinator goes away; the app says why it is offline and when
# it tries next, on the dashboard and in the tray popup.
kill -TERM "$coordinator_pid" 2>/dev/null || true
wait "$coordinator_pid" 2>/dev/null || true
close_sheets
xdotool mousemove --window "$window" 80 90 click 1
sleep 6  # the link notices the drop and the view model's next poll shows it
import -window root "$out/dashboard-offline-retry.png"
check_popup bottom popover-offline-retry

echo "screenshots.sh: captures in $out"
ls -1 "$out"
