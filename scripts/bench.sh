#!/usr/bin/env bash
# Builds the frame benchmarks in build-bench and runs them: the plug-in's
# decode+encode next to the bare library loops on one core, and the whole
# loop through the driver stand-in (host and driver on a core each, under the
# default heap policy) between two runs of the bare loop, with the page
# faults per frame. Not part of the tests or CI.
#   scripts/bench.sh [frame_bench flags]   e.g. --cpu=3 --driver-cpu=2 --e2e-seconds=10 --no-e2e
#                                           --benchmark_filter=Mjpeg --benchmark_repetitions=9
#   scripts/bench.sh effects [effects_bench flags]   the three effect libraries alone and chained (and
#                                           the chain inside decode and encode): mean, 99th percentile and
#                                           worst frame in ms, on one core with one effect thread, then on
#                                           four cores with four (unless --threads=N is given), then the
#                                           large allocations per frame; e.g. --cpu=3 --benchmark_filter=Chain
#   scripts/bench.sh quality                the background library on the dev set of real pictures
#                                           (tests/effects-libs/fixtures/devset): IoU and boundary F per
#                                           picture, then mean, median, worst tenth, close-ups and far people
#   scripts/bench.sh video [width height frames [stream-width stream-height [mjpeg]]]   the background
#                                           stage's time per frame with a looping video (default a 4K
#                                           H.264 clip on a 1280 x 720 stream, paced at 30 frames/s)
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests too: the end-to-end case runs the pass-through effect libraries.
cmake -S . -B build-bench -DSMARTCAM_BUILD_BENCH=ON -DSMARTCAM_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
if [[ "${1:-}" == effects ]]; then
  shift
  cmake --build build-bench -j "$(nproc)" --target effects_bench effects_allocs >/dev/null
  if [[ " $* " == *" --threads="* ]]; then exec build-bench/stage/effects_bench "$@"; fi
  build-bench/stage/effects_bench "$@"
  build-bench/stage/effects_bench --threads=4 "$@"
  exec build-bench/stage/effects_allocs
fi
if [[ "${1:-}" == quality ]]; then
  cmake --build build-bench -j "$(nproc)" --target effects_background_quality_tests smartcam_effects >/dev/null
  exec build-bench/tests/effects_background_quality_tests --gtest_filter='BackgroundDevSet.*'
fi
if [[ "${1:-}" == video ]]; then
  shift
  cmake --build build-bench -j "$(nproc)" --target video_background_bench >/dev/null
  exec build-bench/stage/video_background_bench "$@"
fi
cmake --build build-bench -j "$(nproc)" --target frame_bench >/dev/null
exec build-bench/stage/frame_bench "$@"
