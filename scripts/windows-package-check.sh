#!/usr/bin/env bash
# Checks the Windows package (scripts/windows-package.sh):
#  - reproducible: the package built from the checkout and again from a
#    copy of its files in another folder, with its build folder elsewhere
#    too, are the same bytes (the digests of all three ZIPs match);
#  - no build-machine path (the checkout, either build folder, the copy, the
#    third-party cache and prefix, the home folder) in any file of the ZIPs.
#    Strings that came with the third-party libraries are listed by
#    where they come from, and fail as well;
#  - every binary of the ZIPs carries the version resource of the tree's
#    version.
# Exits non-zero on a difference or on any such path.
#
# Usage: scripts/windows-package-check.sh
# Environment: as scripts/windows-package.sh (WINDOWS_BUILD_DIR and
# PACKAGE_DIR name the first build), and TMPDIR for the second one.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
log() { echo "windows-package-check: $*" >&2; }
die() { echo "windows-package-check: $*" >&2; exit 1; }
started=$SECONDS

git rev-parse --git-dir >/dev/null 2>&1 || die "needs a git checkout (the copy is of its files)"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct)"
fi
export SOURCE_DATE_EPOCH
if [ -z "${SMARTCAM_WIN_PREFIX:-}" ]; then
  SMARTCAM_WIN_PREFIX="$(bash scripts/windows-deps.sh | tail -n 1)"
fi
export SMARTCAM_WIN_PREFIX
BUILD="$(mkdir -p "${WINDOWS_BUILD_DIR:-build-win}" && cd "${WINDOWS_BUILD_DIR:-build-win}" && pwd)"
OTHER="$(mktemp -d "${TMPDIR:-/tmp}/smartcam-package-check-XXXXXX")"
trap 'rm -rf "$OTHER"' EXIT

# ------------------------------------------------------------ two builds
first="$(WINDOWS_BUILD_DIR="$BUILD" bash scripts/windows-package.sh | tail -n 1)"
log "first build: $(dirname "$first")"
# The checkout's files as they are (changes not yet committed included, as
# the first build saw them), not what git ignores.
mkdir -p "$OTHER/tree"
git ls-files -z --cached --others --exclude-standard |
  tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$OTHER/tree"
second="$(WINDOWS_BUILD_DIR="$OTHER/build" PACKAGE_DIR="$OTHER/dist" bash "$OTHER/tree/scripts/windows-package.sh" |
  tail -n 1)"
log "second build: $OTHER/build, from a copy in $OTHER/tree"
if ! diff "$first" "$second" >&2; then
  # Both kept, to compare what differs.
  trap - EXIT
  die "the two builds differ (digests above): the first in $(dirname "$first") and $BUILD/package, the second kept in $OTHER"
fi
log "the two builds are the same bytes:"
sed 's/^/  /' "$first" >&2

# ------------------------------------------------------------ unpacked
mkdir -p "$OTHER/unpacked"
while read -r _ zip; do
  python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
    "$(dirname "$first")/$zip" "$OTHER/unpacked/${zip%.zip}"
done <"$first"

# ------------------------------------------------------------ versions
version="$(cat "$BUILD/package-version.txt")"
mapfile -d '' binaries < <(find "$OTHER/unpacked" -type f \( -name '*.dll' -o -name '*.exe' -o -name '*.sys' \) \
  ! -path '*-debug/*' -print0 | LC_ALL=C sort -z)
[ ${#binaries[@]} -gt 0 ] || die "no binaries in the package"
python3 scripts/check-version-info.py "$version" SmartCamera "${binaries[@]}" >&2 ||
  die "version resources missing or wrong (above)"
log "${#binaries[@]} binaries carry the version resource of $version"

# ------------------------------------------------------------ paths
cache="$(dirname "$SMARTCAM_WIN_PREFIX")"
mapfile -d '' files < <(find "$OTHER/unpacked" -type f -print0 | LC_ALL=C sort -z)
paths=(--path "$ROOT" --path "$BUILD" --path "$OTHER" --path "$SMARTCAM_WIN_PREFIX" --path "$cache")
[ -n "${HOME:-}" ] && [ "$HOME" != / ] && paths+=(--path "$HOME")
if ! python3 scripts/find-build-paths.py "${paths[@]}" --third-party "$SMARTCAM_WIN_PREFIX/lib" "${files[@]}" |
    sed "s|$OTHER/unpacked/||" >"$OTHER/paths.txt"; then
  grep -v '^third-party:' "$OTHER/paths.txt" >&2
  die "paths of the build machine in the package (above)"
fi
# The strings the third-party libraries brought fail too: the prefix's
# build maps its own folders away. The whole list stays in the build folder.
report="$BUILD/package-third-party-paths.txt"
grep '^third-party:' "$OTHER/paths.txt" >"$report" || true
if [ -s "$report" ]; then
  log "third-party strings with build paths, by file (list: $report):"
  cut -d' ' -f2 "$report" | tr -d : | sort | uniq -c | sed 's/^/  /' >&2
  log "the same by where they come from:"
  cut -d' ' -f3- "$report" | sed -E 's|^(.*/work-[^/]*/src/[^/]+/).*|\1...|; s|^([^ ]*prefix-[^/ ]*).*|\1...|' |
    sort | uniq -c | sort -rn | sed 's/^/  /' >&2
fi
tail -n 1 "$OTHER/paths.txt" | sed 's/^/windows-package-check: /' >&2
[ -s "$report" ] && die "paths of the build machine in the package's third-party code (above)"
log "done in $((SECONDS - started)) s"
