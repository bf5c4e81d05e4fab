#!/usr/bin/env bash
# The whole Windows stage: cross-builds the third-party libraries (cached,
# scripts/windows-deps.sh), builds the Windows branch (SmartCamera.dll, the
# effect DLLs, the Windows stand-ins, the Wine tests) and runs the tests
# under Wine in a fresh Wine prefix. Exits non-zero on any failure.
#
# Usage: scripts/windows-test.sh
# Environment:
#   WINDOWS_BUILD_DIR    build folder (default build-win)
#   WINDOWS_JOBS         compile jobs of the third-party libraries (default: the usable cores)
#   WINDOWS_BUILD_JOBS   compile jobs of the project (default: the usable cores)
#   SMARTCAM_WIN_CACHE   cache of the third-party prefix (default /var/tmp/smartcam-windows)
#   SKIP_INSTALL=1       never install missing packages
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${WINDOWS_BUILD_DIR:-build-win}"
BUILD_JOBS="${WINDOWS_BUILD_JOBS:-$(nproc)}"

log() { echo "windows-test: $*" >&2; }
started=$SECONDS
phase_start=$SECONDS
phase() {  # phase NAME: reports the time of the phase that ended
  log "$1 took $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

# ------------------------------------------------------------ packages
# Wine (64-bit, headless) runs the tests; the header-only packages and the
# build machine's OpenCV serve the stand-ins and the asset generator, and with
# its XNNPACK the Wine tests' H.264 videos and the Linux model outputs.
PACKAGES=(wine wine64 nlohmann-json3-dev libcli11-dev libopencv-dev libxnnpack-dev libpthreadpool-dev g++ cmake ninja-build)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "${SKIP_INSTALL:-0}" = "1" ]; then
    log "missing packages: ${missing[*]}"
    exit 2
  fi
  bash "$ROOT/scripts/install-deps.sh" "${missing[@]}" >&2
fi

# ------------------------------------------------------------ libraries
prefix="$("$ROOT/scripts/windows-deps.sh" | tail -n 1)"
phase "third-party libraries"

# ------------------------------------------------------------ build
mkdir -p "$BUILD"
# A build folder configured for another prefix keeps that prefix's library
# paths in its cache: it is configured afresh.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -qxF "SMARTCAM_WIN_PREFIX:PATH=$prefix" "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
cmake -S . -B "$BUILD" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DSMARTCAM_WIN_PREFIX="$prefix" \
  -DSMARTCAM_BUILD_TESTS=ON >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log" >&2; exit 1; }
# Conformance sources that do not build for Windows are named, not hidden.
grep -E 'leaves out' "$BUILD/configure.log" >&2 || true
cmake --build "$BUILD" -j "$BUILD_JOBS"
phase "Windows build"

# ------------------------------------------------------------ tests
# One at a time: every test is a Wine command in the run's one prefix.
ctest --test-dir "$BUILD" -L wine --output-on-failure
phase "Wine tests"
log "done in $((SECONDS - started)) s"
