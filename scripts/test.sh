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

# The browser test's driver for Chromium, pinned by its lock file; npm ci
# needs the network, so it runs only while node_modules is missing or was
# installed from another lock file.
if ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.installed-from-lock.json; then
  (cd tests/browser && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.installed-from-lock.json)
fi

# The benchmarks are built with the plain suite (not run), so an interface
# change that breaks them is found here.
BENCH=OFF
if [ -z "$SANITIZE" ]; then BENCH=ON; fi
cmake -S . -B "$BUILD_DIR" -DSMARTCAM_SANITIZE="$SANITIZE" -DSMARTCAM_BUILD_TESTS=ON -DSMARTCAM_BUILD_BENCH="$BENCH" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
CTEST_ARGS=()
# Suites labelled single-threaded start no thread; ThreadSanitizer has
# nothing to look at in them and only slows them down.
if [ "$SANITIZE" = "thread" ]; then CTEST_ARGS+=(-LE single-threaded); fi
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" --timeout 300 "${CTEST_ARGS[@]}"
