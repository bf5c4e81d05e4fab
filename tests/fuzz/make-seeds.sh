#!/usr/bin/env bash
# Writes fresh seed corpora for the fuzz targets of a build folder configured
# with -DSMARTCAM_FUZZ=ON: BUILD_DIR/fuzz/seeds/<target>/.
# Usage: tests/fuzz/make-seeds.sh [BUILD_DIR]   (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR="${1:-build-fuzz}"
GENERATOR="$BUILD_DIR/fuzz/fuzz_make_seeds"
SEEDS="$BUILD_DIR/fuzz/seeds"

if [ ! -x "$GENERATOR" ]; then
  cmake --build "$BUILD_DIR" --target fuzz_make_seeds >/dev/null
fi
# Regenerated from scratch, so a changed generator leaves no stale seeds.
rm -rf "$SEEDS"
# The generator is instrumented like everything else; a leak report from it
# is as much a failure as one from a target.
"$GENERATOR" "$SEEDS"
for dir in "$SEEDS"/*/; do
  echo "seeds: $(basename "$dir") $(find "$dir" -type f | wc -l) files"
done
