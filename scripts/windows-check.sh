#!/usr/bin/env bash
# Compiles the plug-in's sources with the mingw-w64 C++ compiler against the
# real Win32 headers (syntax only: nothing is linked). It catches what the
# Linux build cannot: a POSIX call outside the portability layer, a Win32
# call our layer declares differently from Windows, a 32-bit wchar_t
# assumption.
#
# Usage: scripts/windows-check.sh [FILE.cpp ...]   (default: every .cpp under src/)
# Environment:
#   WINCHECK_DIR   work folder (default build-wincheck); the header links go to WINCHECK_DIR/include
#   WINCHECK_CXX   compiler (default x86_64-w64-mingw32-g++-posix)
#   SKIP_INSTALL=1 never install the compiler
# Exit status: 0 when every file compiles without a warning, 1 when any does
# not, 2 on a setup error.
set -euo pipefail
CALLER="$PWD"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"

WORK="${WINCHECK_DIR:-build-wincheck}"
CXX="${WINCHECK_CXX:-x86_64-w64-mingw32-g++-posix}"

# ------------------------------------------------------------- the compiler
if ! command -v "$CXX" >/dev/null 2>&1 && [ "${SKIP_INSTALL:-0}" != "1" ]; then
  bash "$(dirname "$0")/install-deps.sh" g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
fi
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "windows-check: $CXX not found" >&2
  exit 2
fi

# ------------------------------------------- links to the third-party headers
# Only the folders and files the plug-in includes: the whole Linux include
# folder would put glibc's headers in front of mingw's C library.
LINKS="$WORK/include"
rm -rf "$LINKS"
mkdir -p "$LINKS"
link() {  # link SOURCE [NAME]
  local src="$1" name="${2:-$(basename "$1")}"
  if [ ! -e "$src" ]; then
    echo "windows-check: missing $src (install the Debian -dev package)" >&2
    exit 2
  fi
  ln -s "$src" "$LINKS/$name"
}
link /usr/include/opencv4/opencv2
link /usr/include/jpeglib.h
link /usr/include/jmorecfg.h
link /usr/include/jerror.h
# jconfig.h sits in the multiarch folder on Debian.
jconfig="$(ls /usr/include/x86_64-linux-gnu/jconfig.h /usr/include/*/jconfig.h /usr/include/jconfig.h 2>/dev/null | head -n 1 || true)"
link "${jconfig:-/usr/include/x86_64-linux-gnu/jconfig.h}"
link /usr/include/libyuv.h
link /usr/include/libyuv
link /usr/include/tinyxml2.h

# ----------------------------------------------------------------- the files
files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    # Paths given are relative to where the script was called from.
    case "$f" in
      /*) files+=("$f") ;;
      *) if [ "$CALLER" = "$ROOT" ]; then files+=("$f"); else files+=("$CALLER/$f"); fi ;;
    esac
  done
else
  while IFS= read -r f; do files+=("$f"); done < <(find src -name '*.cpp' -type f | LC_ALL=C sort)
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "windows-check: no source files" >&2
  exit 2
fi

# mingw-w64 ships some POSIX headers of its own (unistd.h, pthread.h,
# dirent.h, ...), so a compile alone lets code built on them through. Plug-in
# code reaches the system through Win32.h only: a direct include of a POSIX
# header fails the check, in the file itself or in any header under src/.
POSIX_INCLUDE='^[[:space:]]*#[[:space:]]*include[[:space:]]*<(unistd|pthread|dlfcn|fcntl|poll|dirent|sched|semaphore|pwd|grp|utmpx?|termios|syslog|spawn|netdb|strings|libgen|glob|fnmatch|sys/(socket|mman|time|wait|un|ioctl|select|epoll|eventfd|inotify|uio|resource|syscall|prctl|file)|arpa/[a-z]+|netinet/[a-z]+|linux/[a-z_/]+)\.h>'
header_hits="$(find src -name '*.h' -type f -exec grep -EnH "$POSIX_INCLUDE" {} + | LC_ALL=C sort || true)"

FLAGS=(-std=c++20 -fsyntax-only -Wall -Wextra
       -I src -I src/platform -isystem "$LINKS")

POSIX_ERROR="error: POSIX header in plug-in code (reach the system through Win32.h)"
failed=0
checked=${#files[@]}
if [ -n "$header_hits" ]; then
  echo "FAIL  headers under src/"
  printf '%s\n' "$header_hits" | sed "s/\$/   <- $POSIX_ERROR/"
  failed=1
  checked=$((checked + 1))
fi
for f in "${files[@]}"; do
  posix="$(grep -EnH "$POSIX_INCLUDE" "$f" || true)"
  if [ -n "$posix" ]; then
    echo "FAIL  $f"
    printf '%s\n' "$posix" | sed "s/\$/   <- $POSIX_ERROR/"
    failed=$((failed + 1))
  elif out="$("$CXX" "${FLAGS[@]}" "$f" 2>&1)"; then
    if [ -n "$out" ]; then
      # Warnings count: the plug-in builds warning-free on Linux too.
      echo "FAIL  $f (warnings)"
      printf '%s\n' "$out"
      failed=$((failed + 1))
    else
      echo "ok    $f"
    fi
  else
    echo "FAIL  $f"
    printf '%s\n' "$out"
    failed=$((failed + 1))
  fi
done

echo "windows-check: $checked checked, $((checked - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
