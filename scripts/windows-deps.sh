#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build (static, x86-64,
# Debian's mingw-w64 with posix threads) from Debian's own source packages,
# pinned by version, into a prefix outside the checkout. The prefix is keyed
# by the pinned versions, this script, the toolchain file and the compiler,
# so a later run on the same machine reuses it and any change makes a new one.
#
# Usage: scripts/windows-deps.sh            builds (or reuses) the prefix and
#                                           prints its path as the last line
# Environment:
#   SMARTCAM_WIN_CACHE   cache folder (default /var/tmp/smartcam-windows)
#   WINDOWS_JOBS         parallel compile jobs (default: the usable cores)
#   SKIP_INSTALL=1       never install missing build tools
# Progress goes to standard error, the prefix to standard output.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
CACHE="${SMARTCAM_WIN_CACHE:-/var/tmp/smartcam-windows}"
JOBS="${WINDOWS_JOBS:-$(nproc)}"
TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"
TRIPLE=x86_64-w64-mingw32

log() { echo "windows-deps: $*" >&2; }
die() { echo "windows-deps: $*" >&2; exit 1; }

# Source package, version, suite. zlib and libpng1.6 are taken from the
# release suite: the security suite lists newer versions of both whose files
# the archive no longer serves. cpuinfo and XNNPACK are the versions the
# Linux build runs the models on; FP16, FXdiv and psimd give XNNPACK their
# headers only.
PINS=(
  "zlib 1:1.2.13.dfsg-1 bookworm"
  "libpng1.6 1.6.39-2+deb12u5 bookworm"
  "libjpeg-turbo 1:2.1.5-2 bookworm"
  "libyuv 0.0~git20230123.b2528b0-1 bookworm"
  "tinyxml2 9.0.0+dfsg-3.1 bookworm"
  "protobuf 3.21.12-3+deb12u1 bookworm"
  "ffmpeg 7:5.1.9-0+deb12u1 bookworm"
  "opencv 4.6.0+dfsg-12 bookworm"
  "googletest 1.12.1-0.2 bookworm"
  "cpuinfo 0.0~git20220617.082deff-1+deb12u1 bookworm"
  "fp16 0.0~git20200514.4dfe081-3 bookworm"
  "fxdiv 0.0~git20200417.b408327-3 bookworm"
  "psimd 0.0~git20200517.072586a-2 bookworm"
  "xnnpack 0.0~git20220216.ae108ef-2 bookworm"
)
# XNNPACK's thread pool: only the public header, the same release XNNPACK
# was built against. The archive lists pthreadpool's source package but no
# longer serves its files, and none are needed: the effect libraries define
# the pool's functions themselves (effects-libs/common/PthreadpoolApi.cpp),
# so the header comes from the build machine's libpthreadpool-dev (BSD
# licence, kept beside it), checked against this version.
PTHREADPOOL_HEADER_PACKAGE=libpthreadpool-dev
PTHREADPOOL_HEADER_VERSION=0.0~git20210507.1787867-1
# protoc of the build machine generates OpenCV's protobuf sources; it must be
# the same protobuf release as the library built here.
HOST_TOOLS=(g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
            cmake ninja-build nasm protobuf-compiler pkg-config make dpkg-dev xz-utils
            $PTHREADPOOL_HEADER_PACKAGE)

# ------------------------------------------------------------ build tools
missing=()
for p in "${HOST_TOOLS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "${SKIP_INSTALL:-0}" = "1" ] && die "missing build tools: ${missing[*]}"
  log "installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi
protoc_version="$(protoc --version | awk '{print $2}')"
case "$protoc_version" in
  3.21.12) ;;
  *) die "protoc $protoc_version does not match the pinned protobuf 3.21.12" ;;
esac
pthreadpool_version="$(dpkg-query -W -f='${Version}' $PTHREADPOOL_HEADER_PACKAGE)"
[ "$pthreadpool_version" = "$PTHREADPOOL_HEADER_VERSION" ] ||
  die "$PTHREADPOOL_HEADER_PACKAGE $pthreadpool_version does not match the pinned $PTHREADPOOL_HEADER_VERSION"

# ------------------------------------------------------------ the prefix
compiler_id="$($TRIPLE-g++-posix --version | head -n 1)"
key="$( { printf '%s\n' "${PINS[@]}" "$compiler_id"; cat "$0" "$TOOLCHAIN"; } | sha256sum | cut -c1-16)"
PREFIX="$CACHE/prefix-$key"
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
fi
rm -rf "$PREFIX"
WORK="$CACHE/work-$key"
rm -rf "$WORK"
mkdir -p "$WORK/src" "$WORK/build" "$PREFIX/include" "$PREFIX/lib"
# Nothing may land in the caller's folder, whatever a project's install rules do.
cd "$WORK"
started=$SECONDS

# ------------------------------------------------------------ source packages
# A private apt configuration whose deb-src entries mirror the machine's own
# package sources. apt checks every downloaded file against the Sources index,
# which it has checked against the suite's signed Release file.
APT="$CACHE/apt"
mkdir -p "$APT/sources.list.d" "$APT/preferences.d" "$APT/lists/partial" "$APT/cache/archives/partial"
SYSTEM_SOURCES=/etc/apt/sources.list.d/debian.sources
if [ -f "$SYSTEM_SOURCES" ]; then
  sed -E 's/^Types:.*/Types: deb-src/' "$SYSTEM_SOURCES" > "$APT/sources.list.d/debian-src.sources"
elif [ -f /etc/apt/sources.list ]; then
  sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$APT/sources.list.d/debian-src.list"
else
  die "no apt sources on this machine ($SYSTEM_SOURCES)"
fi
cat > "$APT/apt.conf" <<EOF
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$APT/sources.list.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$APT/preferences.d";
Dir::State::Lists "$APT/lists";
Dir::State::status "/dev/null";
Dir::Cache "$APT/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "root";
EOF
export APT_CONFIG="$APT/apt.conf"
log "reading the Sources indexes"
apt-get update -qq >&2 || die "apt-get update failed for the source indexes"

SOURCES="$CACHE/sources"
mkdir -p "$SOURCES"
for pin in "${PINS[@]}"; do
  read -r pkg version suite <<<"$pin"
  log "fetching $pkg $version ($suite)"
  (cd "$SOURCES" && apt-get source -qq --download-only -t "$suite" "$pkg=$version" >&2) ||
    die "$pkg $version is not available from the $suite sources"
  upstream="${version#*:}"
  dsc="$SOURCES/${pkg}_${upstream}.dsc"
  [ -f "$dsc" ] || die "missing $dsc"
  # Unpacking applies Debian's own patches.
  dpkg-source -x "$dsc" "$WORK/src/$pkg" >"$WORK/unpack-$pkg.log" 2>&1 ||
    { cat "$WORK/unpack-$pkg.log" >&2; die "cannot unpack $pkg"; }
done

# ------------------------------------------------------------ builds
S="$WORK/src"
B="$WORK/build"
# Reproducible: the libraries' own time stamps come from the newest Debian
# change among the pinned packages, and no folder of this machine is written
# into them (OpenCV and FFmpeg keep __FILE__ in their messages and asserts):
# sources read as /src/<package>, generated files as /build/<package>, the
# prefix's headers as /prefix. -ffile-prefix-map covers both the debug
# information and __FILE__ (-fdebug-prefix-map with -fmacro-prefix-map).
# The archiver writes no time stamps or owners (mingw-w64.cmake).
newest=0
for pin in "${PINS[@]}"; do
  read -r pkg _ <<<"$pin"
  t="$(dpkg-parsechangelog -l "$S/$pkg/debian/changelog" -S Timestamp)"
  [ "$t" -gt "$newest" ] && newest="$t"
done
export SOURCE_DATE_EPOCH="$newest"
PATH_MAPS="-ffile-prefix-map=$S=/src -ffile-prefix-map=$B=/build -ffile-prefix-map=$PREFIX=/prefix"
CMAKE_COMMON=(-G Ninja -Wno-dev
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DSMARTCAM_WIN_PREFIX="$PREFIX"
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$PATH_MAPS" -DCMAKE_CXX_FLAGS="$PATH_MAPS")

# The pinned version of a source package.
pinned() {
  local pin pkg version
  for pin in "${PINS[@]}"; do
    read -r pkg version _ <<<"$pin"
    [ "$pkg" = "$1" ] && echo "$version"
  done
}

# Replaces this machine's folders in a generated file that a library embeds
# as text (FFmpeg's configuration line, OpenCV's build information and its
# install folder).
neutral_paths() {
  sed -i -e "s|$PREFIX|/prefix|g" -e "s|$S|/src|g" -e "s|$B|/build|g" -e "s|$CACHE|/cache|g" "$@"
}

step() {  # step NAME COMMAND...: runs quietly, shows the log on failure
  local name="$1"
  shift
  if ! "$@" >>"$WORK/build-$name.log" 2>&1; then
    tail -n 60 "$WORK/build-$name.log" >&2
    die "$name failed (log: $WORK/build-$name.log)"
  fi
}

build() {  # build NAME SOURCE_DIR [CMAKE ARGS...] -- [TARGETS... | configure-only]
  local name="$1" src="$2"
  shift 2
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  log "building $name"
  step "$name" cmake -S "$src" -B "$B/$name" "${CMAKE_COMMON[@]}" "${args[@]}"
  if [ "${targets[*]}" = "configure-only" ]; then
    return 0
  elif [ ${#targets[@]} -gt 0 ]; then
    step "$name" cmake --build "$B/$name" -j "$JOBS" --target "${targets[@]}"
  else
    step "$name" cmake --build "$B/$name" -j "$JOBS"
    step "$name" cmake --install "$B/$name"
  fi
}

# XNNPACK, the models' runtime, as on Linux: cpuinfo with its logger, the
# header-only FP16, FXdiv and psimd, pthreadpool's header, then XNNPACK's
# own target alone (its x86-64 production kernels, not the full set its
# tests take), without tests, benchmarks or JIT. Its CMake insists on a
# pthreadpool library: it finds an archive with no members, so every
# pthreadpool function the effect libraries link is their own. Its AVX
# kernels need the assembler's unaligned moves as OpenCV's (below).
build cpuinfo "$S/cpuinfo" -DCPUINFO_LIBRARY_TYPE=static -DCPUINFO_LOG_LEVEL=error \
  -DCPUINFO_BUILD_TOOLS=OFF -DCPUINFO_BUILD_UNIT_TESTS=OFF -DCPUINFO_BUILD_MOCK_TESTS=OFF \
  -DCPUINFO_BUILD_BENCHMARKS=OFF -DCPUINFO_BUILD_PKG_CONFIG=OFF
cp -r "$S/fp16/include/fp16.h" "$S/fp16/include/fp16" "$S/fxdiv/include/fxdiv.h" "$S/psimd/include/psimd.h" \
  "$PREFIX/include/"
rm -f "$PREFIX"/include/fp16/*.py
cp /usr/include/pthreadpool.h "$PREFIX/include/"
mkdir -p "$PREFIX/share/doc/pthreadpool"
cp /usr/share/doc/$PTHREADPOOL_HEADER_PACKAGE/copyright "$PREFIX/share/doc/pthreadpool/"
$TRIPLE-ar qcD "$PREFIX/lib/libpthreadpool.a"
build xnnpack "$S/xnnpack" -DXNNPACK_LIBRARY_TYPE=static -DXNNPACK_USE_SYSTEM_LIBS=ON \
  -DXNNPACK_BUILD_TESTS=OFF -DXNNPACK_BUILD_BENCHMARKS=OFF -DXNNPACK_ENABLE_JIT=OFF \
  -DCMAKE_C_STANDARD_INCLUDE_DIRECTORIES="$PREFIX/include" -DCMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES="$PREFIX/include" \
  -DCMAKE_C_FLAGS="$PATH_MAPS -Wa,-muse-unaligned-vector-move" \
  -DCMAKE_CXX_FLAGS="$PATH_MAPS -Wa,-muse-unaligned-vector-move" -- XNNPACK
cp "$B/xnnpack/libXNNPACK.a" "$PREFIX/lib/"
cp "$S/xnnpack/include/xnnpack.h" "$PREFIX/include/"
[ -z "$($TRIPLE-ar t "$PREFIX/lib/libpthreadpool.a")" ] || die "the pthreadpool archive must stay empty"

# zlib: the static library only (its shared target does not link with mingw).
build zlib "$S/zlib" -- zlibstatic
cp "$S/zlib/zlib.h" "$B/zlib/zconf.h" "$PREFIX/include/"
cp "$B/zlib/libzlibstatic.a" "$PREFIX/lib/libz.a"

build libpng "$S/libpng1.6" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
  -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include"

# Its own install-folder rules take a relative library folder as relative to
# the working folder: give it the absolute one.
build libjpeg-turbo "$S/libjpeg-turbo" -DCMAKE_INSTALL_LIBDIR="$PREFIX/lib" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
  -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm

# libyuv: the static library and its headers (its install step expects the
# conversion tool without the .exe suffix). No JPEG support: the plug-in uses
# the packing functions only.
build libyuv "$S/libyuv" -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -- yuv
cp -r "$S/libyuv/include/libyuv.h" "$S/libyuv/include/libyuv" "$PREFIX/include/"
cp "$B/libyuv/libyuv.a" "$PREFIX/lib/libyuv.a"

build tinyxml2 "$S/tinyxml2" -Dtinyxml2_BUILD_TESTING=OFF

# protobuf: the library OpenCV's dnn links; the compiler is the build machine's.
build protobuf "$S/protobuf" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
  -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
  -DCMAKE_CXX_FLAGS="$PATH_MAPS -Wa,-mbig-obj"

# FFmpeg, for OpenCV's videoio: only what reads the background videos
# (.mp4 and .mov: the MOV demuxer, the H.264, HEVC, MPEG-4 and Motion JPEG
# decoders with their parsers, the file protocol, swscale). No encoder, no
# network, no device, no hardware decoding, nothing found on this machine.
# Its configuration line, which it embeds as text, names this machine's
# folders: they are replaced before the build.
log "building ffmpeg"
mkdir -p "$B/ffmpeg"
(cd "$B/ffmpeg" && step ffmpeg "$S/ffmpeg/configure" --prefix="$PREFIX" \
  --enable-cross-compile --target-os=mingw32 --arch=x86_64 --cross-prefix=$TRIPLE- \
  --cc=$TRIPLE-gcc-posix --cxx=$TRIPLE-g++-posix --pkg-config=pkg-config --x86asmexe=nasm \
  --enable-static --disable-shared --disable-programs --disable-doc --disable-debug \
  --disable-autodetect --disable-network --disable-everything \
  --disable-avdevice --disable-avfilter --disable-swresample --disable-postproc \
  --enable-avcodec --enable-avformat --enable-swscale \
  --enable-demuxer=mov --enable-decoder=h264,hevc,mpeg4,mjpeg \
  --enable-parser=h264,hevc,mpeg4video,mjpeg --enable-protocol=file \
  --extra-cflags="$PATH_MAPS")
neutral_paths "$B/ffmpeg/config.h"
step ffmpeg make -C "$B/ffmpeg" -j "$JOBS"
step ffmpeg make -C "$B/ffmpeg" install

# OpenCV: only the modules the plug-in and the effect libraries use. videoio
# on the FFmpeg above only (no DirectShow, no Media Foundation), found
# through pkg-config over the prefix alone: OpenCV looks for pkg-config on
# Unix targets only, so the tool is found for it. dnn on the protobuf above,
# its sources regenerated by the host's protoc. The kernels get the AVX2
# variants with the SSE3 baseline, chosen at run time as on Linux; the
# Windows ABI aligns the stack to 16 bytes only, so the assembler writes
# unaligned moves for the 32-byte spills. Its build information names the
# pinned Debian version, not the commit of a checkout the cache may sit in.
# No component may be downloaded:
# every bundled third-party option is off and the download folder must stay
# empty.
OPENCV_DOWNLOADS="$B/opencv-downloads"
mkdir -p "$OPENCV_DOWNLOADS"
echo 'find_package(PkgConfig REQUIRED)' > "$B/opencv-pkgconfig.cmake"
PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH="" \
build opencv "$S/opencv" \
  -DBUILD_LIST=core,imgproc,imgcodecs,videoio,dnn \
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF -DBUILD_DOCS=OFF \
  -DBUILD_JAVA=OFF -DBUILD_opencv_python3=OFF -DBUILD_opencv_python2=OFF -DINSTALL_CREATE_DISTRIB=OFF \
  -DPYTHON_DEFAULT_EXECUTABLE=/usr/bin/python3 \
  -DOPENCV_DOWNLOAD_PATH="$OPENCV_DOWNLOADS" -DOPENCV_GENERATE_PKGCONFIG=OFF \
  -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF -DBUILD_JPEG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF -DBUILD_OPENJPEG=OFF \
  -DBUILD_JASPER=OFF -DBUILD_OPENEXR=OFF -DBUILD_PROTOBUF=OFF -DBUILD_ITT=OFF -DBUILD_IPP_IW=OFF \
  -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF \
  -DWITH_OPENEXR=OFF -DWITH_IMGCODEC_GIF=OFF \
  -DWITH_MSMF=OFF -DWITH_MSMF_DXVA=OFF -DWITH_DSHOW=OFF -DWITH_FFMPEG=ON -DOPENCV_FFMPEG_SKIP_DOWNLOAD=ON \
  -DCMAKE_PROJECT_INCLUDE="$B/opencv-pkgconfig.cmake" -DWITH_GSTREAMER=OFF \
  -DWITH_OBSENSOR=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_DIRECTX=OFF -DWITH_ADE=OFF \
  -DWITH_QUIRC=OFF -DWITH_LAPACK=OFF -DWITH_EIGEN=OFF -DWITH_VTK=OFF -DWITH_WIN32UI=OFF -DWITH_OPENVINO=OFF \
  -DWITH_CUDA=OFF -DWITH_VULKAN=OFF -DWITH_HALIDE=OFF -DWITH_TBB=OFF -DWITH_OPENMP=OFF \
  -DWITH_PROTOBUF=ON -DPROTOBUF_UPDATE_FILES=ON -DProtobuf_PROTOC_EXECUTABLE="$(command -v protoc)" \
  -DZLIB_LIBRARY="$PREFIX/lib/libz.a" -DZLIB_INCLUDE_DIR="$PREFIX/include" \
  -Dpkgcfg_lib_FFMPEG_atomic="$($TRIPLE-gcc-posix -print-file-name=libatomic.a)" \
  -DOPENCV_VCSVERSION="$(pinned opencv)" -DCPU_BASELINE=SSE3 -DCPU_DISPATCH="SSE4_1;SSE4_2;AVX;FP16;AVX2" \
  -DCMAKE_C_FLAGS="$PATH_MAPS -Wa,-muse-unaligned-vector-move" \
  -DCMAKE_CXX_FLAGS="$PATH_MAPS -Wa,-mbig-obj -Wa,-muse-unaligned-vector-move" -- configure-only
grep -q 'FFMPEG:  *YES' "$WORK/build-opencv.log" || die "OpenCV's configuration did not find the FFmpeg of the prefix"
neutral_paths "$B/opencv/modules/core/version_string.inc" "$B/opencv/opencv_data_config.hpp"
step opencv cmake --build "$B/opencv" -j "$JOBS"
step opencv cmake --install "$B/opencv"
# (OpenCV puts a .gitignore of its own there.)
downloaded="$(find "$OPENCV_DOWNLOADS" -type f ! -name .gitignore)"
if [ -n "$downloaded" ]; then
  die "OpenCV's configuration downloaded files: $downloaded"
fi

# GoogleTest, for the tests that run under Wine.
build googletest "$S/googletest" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF

# A record of what the prefix holds, then the mark that it is complete.
printf '%s\n' "${PINS[@]}" "pthreadpool.h from $PTHREADPOOL_HEADER_PACKAGE $PTHREADPOOL_HEADER_VERSION" "$compiler_id" > "$PREFIX/VERSIONS"
touch "$PREFIX/.complete"
rm -rf "$WORK"
log "prefix ready in $((SECONDS - started)) s: $PREFIX"
echo "$PREFIX"
