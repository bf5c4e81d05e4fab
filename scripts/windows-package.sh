#!/usr/bin/env bash
# The Windows package, from the Windows build (built here as needed):
#   SmartCamera-<version>-win64.zip           the installation folder: SmartCamera.dll,
#                                             plugins\ (effect DLLs, FPSControl.xml,
#                                             config_backgroud_replace.xml, models\),
#                                             res\drawable\SmartCamera\ (pictures)
#   SmartCamera-<version>-win64-standins.zip  what the demo adds to that folder on a machine
#                                             without the real host: smartcam-host.exe, the
#                                             host's libraries, smartcamctl.exe, and
#                                             driver\AICamerFilter.sys
#   SmartCamera-<version>-win64-debug.zip     the debug files of both, each <binary>.debug
#                                             at its binary's place
#   SmartCamera-<version>-win64.sha256        the three ZIPs' digests
# The binaries are stripped and carry a debug link to their debug file. Two
# builds of the same tree, in any folders, give the same bytes.
#
# Usage: scripts/windows-package.sh
# Environment:
#   WINDOWS_BUILD_DIR    build folder (default build-win, shared with windows-test.sh and the demo)
#   PACKAGE_DIR          where the ZIPs go (default dist)
#   SOURCE_DATE_EPOCH    the date of every ZIP entry (default: the time of the checkout's last
#                        commit; outside a checkout 0, the ZIP format's first date)
#   WINDOWS_BUILD_JOBS   compile jobs (default: the usable cores)
#   SMARTCAM_WIN_CACHE   cache of the third-party prefix (see scripts/windows-deps.sh)
#   SMARTCAM_WIN_PREFIX  a prefix windows-deps.sh made, used as it is (default: ask windows-deps.sh)
#   SKIP_INSTALL=1       never install missing packages
# Progress goes to standard error; the last line on standard output is the
# digest file's path.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
BUILD="${WINDOWS_BUILD_DIR:-build-win}"
OUT="${PACKAGE_DIR:-dist}"
JOBS="${WINDOWS_BUILD_JOBS:-$(nproc)}"
TRIPLE=x86_64-w64-mingw32

log() { echo "windows-package: $*" >&2; }
die() { echo "windows-package: $*" >&2; exit 1; }
started=$SECONDS

# ------------------------------------------------------------ packages
# The host's header-only packages and OpenCV serve the stand-ins and the
# picture generator; windows-deps.sh brings the cross tools.
PACKAGES=(nlohmann-json3-dev libcli11-dev libopencv-dev g++ cmake ninja-build python3)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "${SKIP_INSTALL:-0}" = "1" ] && die "missing packages: ${missing[*]}"
  bash "$ROOT/scripts/install-deps.sh" "${missing[@]}" >&2
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH="$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null)"; then
    SOURCE_DATE_EPOCH=0
    log "not a git checkout and no SOURCE_DATE_EPOCH: the entries are dated 1980-01-01"
  fi
fi
export SOURCE_DATE_EPOCH

# ------------------------------------------------------------ build
prefix="${SMARTCAM_WIN_PREFIX:-}"
[ -n "$prefix" ] || prefix="$("$ROOT/scripts/windows-deps.sh" | tail -n 1)"
mkdir -p "$BUILD"
# The same configuration as scripts/windows-test.sh, so the two share the folder.
cmake -S . -B "$BUILD" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DSMARTCAM_WIN_PREFIX="$prefix" \
  -DSMARTCAM_BUILD_TESTS=ON >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" --target SmartCamera smartcam_effects smartcam_assets \
  smartcam-host smartcamctl OrvPluginsManager IPCMessage LogHelper KxFileUtil KxDataReport ProductAdaptMgr \
  camera_filter_driver >"$BUILD/package-build.log" 2>&1 ||
  { tail -n 30 "$BUILD/package-build.log" >&2; die "the build failed (log: $BUILD/package-build.log)"; }
version="$(cat "$BUILD/package-version.txt")"
log "built version $version in $((SECONDS - started)) s"

# ------------------------------------------------------------ install, strip
WORK="$(cd "$BUILD" && pwd)/package"
rm -rf "$WORK"
mkdir -p "$WORK/debug"
for part in product standins; do
  cmake --install "$BUILD" --component "$part" --prefix "$WORK/$part" >/dev/null
done
# Each binary's debug sections go to <binary>.debug in the debug tree, at
# the binary's own relative place; the binary keeps its name's link to it
# (and the file's checksum), which is where a debugger looks. Rewriting a
# PE file, binutils stamps it with SOURCE_DATE_EPOCH or else the current
# time: 0 keeps the linker's empty stamp.
while IFS= read -r -d '' binary; do
  rel="${binary#"$WORK"/*/}"
  debug="$WORK/debug/$rel.debug"
  mkdir -p "$(dirname "$debug")"
  SOURCE_DATE_EPOCH=0 $TRIPLE-objcopy --only-keep-debug "$binary" "$debug"
  SOURCE_DATE_EPOCH=0 $TRIPLE-strip --strip-all "$binary"
  (cd "$(dirname "$debug")" &&
    SOURCE_DATE_EPOCH=0 $TRIPLE-objcopy --add-gnu-debuglink="$(basename "$debug")" "$binary")
done < <(find "$WORK/product" "$WORK/standins" -type f \( -name '*.dll' -o -name '*.exe' -o -name '*.sys' \) -print0 |
  LC_ALL=C sort -z)

# ------------------------------------------------------------ ZIPs
mkdir -p "$OUT"
name="SmartCamera-$version-win64"
rm -f "$OUT/$name".zip "$OUT/$name"-*.zip "$OUT/$name.sha256"
python3 "$ROOT/scripts/make-zip.py" "$OUT/$name.zip" "$WORK/product"
python3 "$ROOT/scripts/make-zip.py" "$OUT/$name-standins.zip" "$WORK/standins"
python3 "$ROOT/scripts/make-zip.py" "$OUT/$name-debug.zip" "$WORK/debug"
(cd "$OUT" && sha256sum "$name.zip" "$name-standins.zip" "$name-debug.zip" >"$name.sha256")
log "SmartCamera.dll: $(stat -c %s "$BUILD/stage/SmartCamera.dll") bytes built, $(stat -c %s "$WORK/product/SmartCamera.dll") stripped"
for zip in "$name.zip" "$name-standins.zip" "$name-debug.zip"; do
  log "$OUT/$zip: $(stat -c %s "$OUT/$zip") bytes"
done
log "done in $((SECONDS - started)) s"
echo "$(cd "$OUT" && pwd)/$name.sha256"
