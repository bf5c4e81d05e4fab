#!/usr/bin/env bash
# The main job. For now: installs what is missing, builds, and runs the host
# with the plug-in in a private run and state folder, without a camera
# driver, and shows what it reports. (The camera driver stand-in and the
# live preview join this script as they land.)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

bash scripts/install-deps.sh
cmake -S . -B build -DSMARTCAM_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target smartcam-host SmartCamera OrvPluginsManager >/dev/null

WORK="$(mktemp -d "${TMPDIR:-/tmp}/smartcam-demo.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
export SMARTCAM_RUN_DIR="$WORK/run"
export SMARTCAM_STATE_DIR="$WORK/state"

echo "== smartcam-host (no camera driver is running) =="
set +e
"$ROOT/build/stage/smartcam-host" --run-for 5
code=$?
set -e
echo "== exit code: $code (3: the plug-in could not open the camera filter driver) =="
echo "== log ($SMARTCAM_STATE_DIR/smartcam.log) =="
cat "$SMARTCAM_STATE_DIR/smartcam.log" 2>/dev/null || echo "(empty)"
exit 0
