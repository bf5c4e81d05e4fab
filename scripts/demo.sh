#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the whole system
# in a private run and state folder: the camera driver stand-in with its
# synthetic scene, the host with the plug-in, and the control tool switching
# settings while frames flow. Prints the driver's figures as it goes.
#   --seconds N   how long each phase runs (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

PHASE_SECONDS=4
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) PHASE_SECONDS="$2"; shift 2 ;;
    *) echo "demo: unknown option $1" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
# Only what the demo runs; the test suite is scripts/test.sh's job.
cmake --build build -j "$(nproc)" --target smartcam-host SmartCamera OrvPluginsManager smartcam-driverd \
  smartcamctl smartcam_assets >/dev/null
STAGE="$ROOT/build/stage"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/smartcam-demo.XXXXXX")"
export SMARTCAM_RUN_DIR="$WORK/run"
export SMARTCAM_STATE_DIR="$WORK/state"
DRIVER_PID=""
HOST_PID=""
cleanup() {
  # The host first, so the plug-in stops while its driver is still there.
  if [ -n "$HOST_PID" ]; then kill -TERM "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  if [ -n "$DRIVER_PID" ]; then kill -TERM "$DRIVER_PID" 2>/dev/null || true; wait "$DRIVER_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

echo "== without a camera driver, the host cannot start the plug-in =="
set +e
"$STAGE/smartcam-host" --run-for 1
echo "(exit code $?: the plug-in could not open the camera filter driver)"
set -e

echo "== camera driver stand-in: synthetic scene, MJPEG 1280x720 at 30 fps =="
"$STAGE/smartcam-driverd" --format mjpeg --size 1280x720 --fps 30 > "$WORK/driver.out" &
DRIVER_PID=$!
for _ in $(seq 100); do [ -S "$SMARTCAM_RUN_DIR/devices/AICamerFilter.sock" ] && break; sleep 0.1; done

"$STAGE/smartcamctl" set switch=1 background=0 track=0 eye=0 2>/dev/null
"$STAGE/smartcam-host" > "$WORK/host.out" &
HOST_PID=$!

phase() {
  echo "== $1 =="
  local from
  from=$(wc -l < "$WORK/driver.out")
  sleep "$PHASE_SECONDS"
  tail -n +"$((from + 1))" "$WORK/driver.out" | tail -n 2
}

phase "switch on, no effect: the plug-in leaves the camera alone (no stream)"
"$STAGE/smartcamctl" set switch=0
phase "camera switched off: every frame is replaced by the switch-off picture"
"$STAGE/smartcamctl" set switch=1 background=1
phase "background preset 1: every frame is decoded, given the effects and re-encoded (the installed effect libraries are first forms that pass frames through)"

echo "== notices the host received =="
cat "$WORK/host.out"
echo "== telemetry and log ($SMARTCAM_STATE_DIR) =="
cat "$SMARTCAM_STATE_DIR/telemetry.jsonl" 2>/dev/null || true
cat "$SMARTCAM_STATE_DIR/smartcam.log" 2>/dev/null || true
