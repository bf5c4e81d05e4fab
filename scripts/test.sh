#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
# Environment: BUILD_DIR (default build), SMARTCAM_SANITIZE ('', address,
# thread), SKIP_INSTALL=1 to skip the package check, JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${BUILD_DIR:-build}"
SANITIZE="${SMARTCAM_SANITIZE:-}"
JOBS="${JOBS:-$(nproc)}"

if [ "${SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi

cmake -S . -B "$BUILD_DIR" -DSMARTCAM_SANITIZE="$SANITIZE" -DSMARTCAM_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300
