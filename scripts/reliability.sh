#!/usr/bin/env bash
# Builds the reliability suite (plain, its own build folder) and runs it,
# printing the figure line of every goal. --long: larger counts and the
# 30-minute soak (SMARTCAM_RELIABILITY_LONG=1). Environment: BUILD_DIR
# (default build-reliability), SMARTCAM_SANITIZE, JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build-reliability}"
JOBS="${JOBS:-4}"
if [ "${1:-}" = "--long" ]; then export SMARTCAM_RELIABILITY_LONG=1; fi

cmake -S . -B "$BUILD_DIR" -DSMARTCAM_SANITIZE="${SMARTCAM_SANITIZE:-}" -DSMARTCAM_BUILD_TESTS=ON >/dev/null
# The list is read whole first: grep -q stopping early would break the pipe
# and, under pipefail, drop the target.
help="$(cmake --build "$BUILD_DIR" --target help)"
targets=()
for t in reliability_frames_tests reliability_system_tests; do
  if grep -q "$t" <<<"$help"; then targets+=("$t"); fi
done
if [ "${#targets[@]}" -eq 0 ]; then echo "no reliability targets in $BUILD_DIR" >&2; exit 1; fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  log="$BUILD_DIR/$t.log"
  if ! "$BUILD_DIR/tests/$t" >"$log" 2>&1; then status=1; echo "$t: FAILED (see $log)"; fi
  grep '^reliability ' "$log" || true
done
exit $status
