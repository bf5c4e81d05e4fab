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
#   scripts/bench.sh effects --load=N[,N...] [--cpu=C]   the 1280x720 chain on one effect thread (core C)
#                                           and on four (cores C to C+3; default the four highest), quiet
#                                           and then with N busy processes pinned to those cores in turn
#                                           (all N on the one core for one thread), in one table of mean,
#                                           99th percentile and worst frame; EFFECTS_BENCH=path runs another
#                                           build's effects_bench instead (e.g. one of an older tree)
#   scripts/bench.sh video [width height frames [stream-width stream-height [mjpeg]]]   the background
#                                           stage's time per frame with a looping video (default a 4K
#                                           H.264 clip on a 1280 x 720 stream, paced at 30 frames/s)
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests too: the end-to-end case runs the pass-through effect libraries.
cmake -S . -B build-bench -DSMARTCAM_BUILD_BENCH=ON -DSMARTCAM_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null

# The chain rows quiet and with busy processes on the benchmark's cores.
loaded_chain() {
  local loads=$1 first=$2 bench=$3 threads load k core json busy
  if [[ -z $first ]]; then first=$(( $(nproc) - 4 )); fi
  printf '%-8s %-5s %10s %10s %10s\n' threads busy mean_ms p99_ms worst_ms
  for threads in 1 4; do
    for load in 0 ${loads//,/ }; do
      busy=()
      for ((k = 0; k < load; k++)); do
        core=$(( first + k % threads ))
        taskset -c "$core" sh -c 'while :; do :; done' &
        busy+=($!)
      done
      json=$("$bench" --cpu="$first" --threads="$threads" --benchmark_filter='^Chain/1280x720' \
        --benchmark_format=json 2>/dev/null) || true
      if ((${#busy[@]})); then kill "${busy[@]}"; wait "${busy[@]}" 2>/dev/null || true; fi
      python3 -c '
import json, re, sys
# The report starts at its first line that opens an object (the bench
# prints its pinning before it); a run cut short leaves no report.
text = sys.stdin.read()
start = re.search(r"^[{]", text, re.M)
try:
    report = json.loads(text[start.start():]) if start else {}
except ValueError:
    report = {}
rows = [b for b in report.get("benchmarks", []) if "error_message" not in b]
if not rows:
    print("%-8s %-5s %10s" % (sys.argv[1], sys.argv[2], "failed"))
for b in rows:
    print("%-8s %-5s %10.2f %10.2f %10.2f" % (sys.argv[1], sys.argv[2], b["real_time"], b["p99_ms"], b["worst_ms"]))
' "$threads" "$load" <<<"$json"
    done
  done
}

if [[ "${1:-}" == effects ]]; then
  shift
  load= first= rest=()
  for arg in "$@"; do
    case $arg in
      --load=*) load=${arg#--load=} ;;
      --cpu=*) first=${arg#--cpu=}; rest+=("$arg") ;;
      *) rest+=("$arg") ;;
    esac
  done
  if [[ -n $load ]]; then
    bench=${EFFECTS_BENCH:-build-bench/stage/effects_bench}
    if [[ -z ${EFFECTS_BENCH:-} ]]; then cmake --build build-bench -j "$(nproc)" --target effects_bench >/dev/null; fi
    loaded_chain "$load" "$first" "$bench"
    exit 0
  fi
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
