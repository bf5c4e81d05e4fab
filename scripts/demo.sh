#!/usr/bin/env bash
# The camera demo: installs what is missing, builds the demo's programs and
# runs the whole system in a private run and state folder: the camera driver
# stand-in with its preview page and recording, the host with the plug-in,
# and the control tool switching background replacement on with preset 1.
# Open the printed address to watch the raw and the processed stream and to
# try every setting; it carries the run's token, without which the page
# shows nothing. Ends after --seconds N or on Ctrl-C, stops everything it
# started (the host first), and leaves demo-out/processed.mp4 and
# demo-out/snapshot.png.
#   --seconds N       end after N seconds (default: run until Ctrl-C)
#   --port P          preview port on 127.0.0.1 (default 8090)
#   --source S        pattern (default), a picture or video file, or /dev/videoN
#   --format F        mjpeg (default) or yuy2
#   --size WxH        frame size (default 1280x720 for mjpeg, 640x480 for yuy2)
#   --all-effects     eye-gaze correction and person tracking too, beside background replacement
#   --effect-threads N  SMARTCAM_EFFECT_THREADS for the host (1 to 16)
#   --cores LIST      runs the host on these cores only (taskset's list, e.g. 10-13)
#   --busy N          N busy processes on those cores (one on each in turn) for the whole run, as
#                     other programs would load them; prints the driver's figures of every second
#   --windows         the same on the Windows build under Wine (scripts/demo-windows.sh;
#                     takes --seconds, default 10, and --source)
# Environment: BUILD_DIR (default build), DEMO_OUT (default demo-out).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
for arg in "$@"; do
  if [ "$arg" = --windows ]; then exec bash scripts/demo-windows.sh "$@"; fi
done

die() { echo "demo: $*" >&2; exit 1; }

SECONDS_TO_RUN=0
PORT=8090
DRIVER_ARGS=()
ALL_EFFECTS=0
CORES=""
BUSY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds|--port|--source|--format|--size|--effect-threads|--cores|--busy)
      [ $# -ge 2 ] || { echo "demo: $1 needs a value" >&2; exit 2; } ;;
  esac
  case "$1" in
    --seconds) SECONDS_TO_RUN="$2"; shift 2 ;;
    --port) PORT="$2"; shift 2 ;;
    --source|--format|--size) DRIVER_ARGS+=("$1" "$2"); shift 2 ;;
    --all-effects) ALL_EFFECTS=1; shift ;;
    --effect-threads) export SMARTCAM_EFFECT_THREADS="$2"; shift 2 ;;
    --cores) CORES="$2"; shift 2 ;;
    --busy) BUSY="$2"; shift 2 ;;
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ "$SECONDS_TO_RUN" =~ ^[0-9]+$ ]] || { echo "demo: --seconds needs a whole number" >&2; exit 2; }
[[ "$PORT" =~ ^[0-9]+$ ]] && [ "$PORT" -ge 1 ] && [ "$PORT" -le 65535 ] ||
  { echo "demo: --port needs a number 1..65535" >&2; exit 2; }
[[ "$BUSY" =~ ^[0-9]+$ ]] || { echo "demo: --busy needs a whole number" >&2; exit 2; }
[ "$BUSY" -eq 0 ] || [ -n "$CORES" ] || { echo "demo: --busy needs --cores" >&2; exit 2; }
CORE_LIST=()
if [ -n "$CORES" ]; then
  read -r -a CORE_LIST <<<"$(taskset -c "$CORES" sh -c 'taskset -cp $$' 2>/dev/null | sed 's/.*: //; s/,/ /g' |
    awk '{for (i = 1; i <= NF; i++) { n = split($i, r, "-"); for (c = r[1]; c <= r[n]; c++) printf "%d ", c }}')" ||
    true
  [ ${#CORE_LIST[@]} -gt 0 ] || { echo "demo: --cores $CORES names no core this machine has" >&2; exit 2; }
fi

BUILD_DIR="${BUILD_DIR:-build}"
OUT="${DEMO_OUT:-$ROOT/demo-out}"
STAGE="$ROOT/$BUILD_DIR/stage"
# One private run and state folder per checkout, so a second demo finds the
# first one's lock.
WORK="${TMPDIR:-/tmp}/smartcam-demo-$(id -u)-$(printf '%s' "$ROOT" | cksum | cut -d' ' -f1)"
# The folder holds the page's token: this user's alone.
mkdir -p -m 700 "$WORK"
[ -d "$WORK" ] && [ ! -L "$WORK" ] && [ -O "$WORK" ] || die "$WORK is not a folder of this user"
chmod 700 "$WORK"
exec 9>"$WORK/demo.lock"
flock -n 9 || die "another demo is running from this folder (lock $WORK/demo.lock)"

bash scripts/install-deps.sh
echo "demo: building into $BUILD_DIR (first time: a few minutes)"
cmake -S . -B "$BUILD_DIR" >/dev/null
# Only what the demo runs; the test suite is scripts/test.sh's job.
cmake --build "$BUILD_DIR" -j "$(nproc)" --target smartcam-host SmartCamera OrvPluginsManager smartcam-driverd \
  smartcamctl smartcam_assets smartcam_effects >"$WORK/build.log" 2>&1 ||
  { tail -n 20 "$WORK/build.log" >&2; die "the build failed (log: $WORK/build.log)"; }

export SMARTCAM_RUN_DIR="$WORK/run"
export SMARTCAM_STATE_DIR="$WORK/state"
rm -rf "$SMARTCAM_RUN_DIR" "$SMARTCAM_STATE_DIR"
mkdir -p "$SMARTCAM_STATE_DIR" "$OUT"
rm -f "$OUT/processed.mp4" "$OUT/snapshot.png"
TOKEN_FILE="$WORK/preview.token"
rm -f "$TOKEN_FILE"
LOG="$SMARTCAM_STATE_DIR/smartcam.log"

DRIVER_PID=""
HOST_PID=""
BUSY_PIDS=()
stop_process() {  # pid name
  kill -TERM "$1" 2>/dev/null || return 0
  local code=0
  wait "$1" 2>/dev/null || code=$?
  [ "$code" -eq 0 ] || echo "demo: $2 ended with code $code" >&2
}
cleanup() {
  trap '' INT TERM
  # The host first, so the plug-in stops while its driver is still there.
  if [ -n "$HOST_PID" ]; then stop_process "$HOST_PID" smartcam-host; HOST_PID=""; fi
  if [ -n "$DRIVER_PID" ]; then stop_process "$DRIVER_PID" smartcam-driverd; DRIVER_PID=""; fi
  if [ ${#BUSY_PIDS[@]} -gt 0 ]; then
    kill "${BUSY_PIDS[@]}" 2>/dev/null || true
    wait "${BUSY_PIDS[@]}" 2>/dev/null || true
    BUSY_PIDS=()
  fi
}
trap cleanup EXIT
trap 'echo; exit 0' INT TERM

# The settings start from a known state: camera on, no effect.
"$STAGE/smartcamctl" set switch=1 background=0 track=0 eye=0 >/dev/null 2>&1 || true

# Each in a session of its own: Ctrl-C reaches the script alone, which then
# stops them in order. The lock stays with the script.
setsid "$STAGE/smartcam-driverd" "${DRIVER_ARGS[@]}" --preview "127.0.0.1:$PORT" --preview-token "$TOKEN_FILE" \
  --record "$OUT/processed.mp4" --snapshot "$OUT/snapshot.png" >"$WORK/driver.out" 2>"$WORK/driver.err" 9>&- &
DRIVER_PID=$!
SOCKET="$SMARTCAM_RUN_DIR/devices/AICamerFilter.sock"
# Rendering the synthetic scene takes a moment before the device appears.
for _ in $(seq 600); do
  [ -S "$SOCKET" ] && break
  if ! kill -0 "$DRIVER_PID" 2>/dev/null; then
    wait "$DRIVER_PID" 2>/dev/null || true
    DRIVER_PID=""
    die "$(sed -e 's/^smartcam-driverd: //' "$WORK/driver.err" | tail -n 1)"
  fi
  sleep 0.1
done
[ -S "$SOCKET" ] || die "the camera driver did not start (see $WORK/driver.err)"
# Written before the device appears.
TOKEN="$(cat "$TOKEN_FILE" 2>/dev/null || true)"
[[ "$TOKEN" =~ ^[0-9a-f]{64}$ ]] || die "the camera driver left no preview token in $TOKEN_FILE"

for ((i = 0; i < BUSY; i++)); do
  taskset -c "${CORE_LIST[i % ${#CORE_LIST[@]}]}" sh -c 'while :; do :; done' 9>&- &
  BUSY_PIDS+=($!)
done
HOST_RUN=()
if [ -n "$CORES" ]; then HOST_RUN=(taskset -c "$CORES"); fi
setsid "${HOST_RUN[@]}" "$STAGE/smartcam-host" >"$WORK/host.out" 2>&1 9>&- &
HOST_PID=$!
EFFECTS=(background=1)
if [ "$ALL_EFFECTS" = 1 ]; then EFFECTS+=(eye=1 track=1); fi
"$STAGE/smartcamctl" set switch=1 "${EFFECTS[@]}" >/dev/null 2>&1 ||
  die "smartcamctl could not switch the effects on"
if [ "$BUSY" -gt 0 ]; then echo "demo: $BUSY busy process(es) on cores ${CORE_LIST[*]}, the host on $CORES"; fi

echo "demo: preview   http://127.0.0.1:$PORT/?token=$TOKEN"
echo "                (raw and processed side by side, figures, settings; the token is this run's own)"
echo "demo: log       $LOG"
echo "demo: recording $OUT/processed.mp4"
if [ "$SECONDS_TO_RUN" -gt 0 ]; then
  echo "demo: running for $SECONDS_TO_RUN s (Ctrl-C ends it earlier)"
else
  echo "demo: running until Ctrl-C"
fi

START=$(date +%s)
while :; do
  if ! kill -0 "$HOST_PID" 2>/dev/null; then
    code=0; wait "$HOST_PID" || code=$?; HOST_PID=""
    die "smartcam-host ended with code $code (see $WORK/host.out and $LOG)"
  fi
  if ! kill -0 "$DRIVER_PID" 2>/dev/null; then
    code=0; wait "$DRIVER_PID" || code=$?; DRIVER_PID=""
    die "smartcam-driverd ended with code $code (see $WORK/driver.err)"
  fi
  if [ "$SECONDS_TO_RUN" -gt 0 ] && [ $(( $(date +%s) - START )) -ge "$SECONDS_TO_RUN" ]; then break; fi
  sleep 0.2 & wait $! || true
done

cleanup
trap - EXIT
if [ "$BUSY" -gt 0 ]; then
  echo "demo: driver's figures, each second:"
  grep '^stats' "$WORK/driver.out" | sed 's/^/  /'
else
  echo "demo: driver's last figures: $(grep '^stats' "$WORK/driver.out" | tail -n 1)"
fi
[ -s "$OUT/processed.mp4" ] || die "no processed.mp4 was written"
[ -s "$OUT/snapshot.png" ] || die "no snapshot.png was written (see $WORK/driver.err)"
echo "demo: left $OUT/processed.mp4 and $OUT/snapshot.png"
exit 0
