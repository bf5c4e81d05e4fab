#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for its share of the
# time (WEIGHTS), up to JOBS targets at once, one core each. Fails on any crash, leak, time-out, memory blow-up or
# sanitizer report; prints one line per target.
#   scripts/fuzz.sh [SECONDS_TOTAL]      (default 60)
# Environment: BUILD_DIR (default build-fuzz), SKIP_INSTALL=1 to skip the
# package check, JOBS.
# Works as root on a fresh Debian 12; safe to run again (the corpora kept in
# BUILD_DIR/fuzz/corpus grow from run to run).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each target's share of the total, in parts: the decoders get the most,
# the small parsers the least.
TARGETS=(fuzz_frame_path fuzz_jpeg_roundtrip fuzz_back_image fuzz_registry_values fuzz_ipc_line fuzz_fps_control)
WEIGHTS=(6 4 5 4 3 2)
# Each target's memory limits in MB: the largest single allocation
# (-malloc_limit_mb) and the whole process (-rss_limit_mb), so that an
# allocation far above what the input justifies is a finding, not just slow.
# The process figure includes what the sanitizers keep for themselves (about
# 150 MB at rest, and up to 256 MB of freed memory held back to catch later
# uses): the targets peak at 300-500 MB, the background target at 730 MB on
# its worst picture (a progressive JPEG of 50 megapixels); the process limits
# leave room for that and catch memory that keeps growing.
#  - fuzz_frame_path, fuzz_jpeg_roundtrip: frames of at most 1280 x 720 pixels
#    (FuzzSupport.h). The largest buffers of such a frame are its BGRA
#    intermediate (3.5 MB), the BGR picture (2.6 MB), the JPEG library's
#    coefficients of a picture of several scans (1.8 MB a component) and the
#    encoder's output buffer; 24 MB is several times the largest, and a frame
#    header the stream contradicts (20000 x 20000 is 1.1 GB) is far beyond.
#  - fuzz_back_image: a background picture may declare up to 50 megapixels
#    (MAX_BACKGROUND_PIXELS) whatever the size of its file, which the decoder
#    makes into 143 MB of BGR (and, for a progressive JPEG, 95 MB of
#    coefficients a component); 160 MB is just above that, so any picture past
#    the limit is a finding.
#  - fuzz_registry_values, fuzz_ipc_line, fuzz_fps_control: inputs of a few
#    kilobytes; nothing they do should take a megabyte (SQLite's page cache is
#    the largest), so 16 MB.
MALLOC_LIMITS=(24 24 160 16 16 16)
RSS_LIMITS=(768 768 1280 768 768 768)

TOTAL="${1:-60}"
if ! [[ "$TOTAL" =~ ^[0-9]+$ ]] || [ "$TOTAL" -lt "${#TARGETS[@]}" ]; then
  echo "fuzz: SECONDS_TOTAL must be a whole number of at least ${#TARGETS[@]}" >&2
  exit 2
fi
BUILD_DIR="${BUILD_DIR:-build-fuzz}"
JOBS="${JOBS:-$(nproc)}"

# Root or sudo, with a clear message when neither can install.
apt_install() { bash scripts/install-deps.sh "$@"; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
has_candidate() { apt-cache policy "$1" 2>/dev/null | grep -q 'Candidate: [0-9]'; }

# The fuzzer runtime that -fsanitize=fuzzer links, for the clang in use.
fuzzer_runtime() {
  local dir
  dir="$(clang -print-resource-dir 2>/dev/null)" || return 1
  [ -f "$dir/lib/linux/libclang_rt.fuzzer-$(uname -m).a" ]
}

if [ "${SKIP_INSTALL:-0}" != "1" ]; then
  bash scripts/install-deps.sh
  if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
    echo "fuzz: installing clang"
    apt_install clang
  fi
  if ! fuzzer_runtime; then
    major="$(clang -dumpversion | cut -d. -f1)"
    # Debian 12 ships the fuzzer runtime with the compiler-rt package;
    # older layouts had a separate libFuzzer package.
    for pkg in "libclang-rt-$major-dev" "libfuzzer-$major-dev"; do
      if ! installed "$pkg" && has_candidate "$pkg"; then
        echo "fuzz: installing $pkg"
        apt_install "$pkg"
      fi
      if fuzzer_runtime; then break; fi
    done
  fi
fi

# One link of an empty fuzzer says more than any package name.
probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2>"$probe_dir/err"; then
  cat "$probe_dir/err" >&2
  echo "fuzz: clang cannot link a libFuzzer target (fuzzer runtime missing?)" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSMARTCAM_FUZZ=ON -DSMARTCAM_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzz_all >/dev/null

OUT="$BUILD_DIR/fuzz"
bash tests/fuzz/make-seeds.sh "$BUILD_DIR" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
if [ -f .ci/lsan.supp ]; then
  export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/.ci/lsan.supp:print_suppressions=0}"
fi

parts=0
for weight in "${WEIGHTS[@]}"; do parts=$((parts + weight)); done
# Every target gets at least a second; what rounding leaves goes to the first.
shares=()
given=0
for i in "${!TARGETS[@]}"; do
  seconds=$((TOTAL * WEIGHTS[i] / parts))
  if [ "$seconds" -lt 1 ]; then seconds=1; fi
  shares+=("$seconds")
  given=$((given + seconds))
done
if [ "$given" -lt "$TOTAL" ]; then shares[0]=$((shares[0] + TOTAL - given)); fi
# Each target runs alone on one core for its share; up to JOBS run at once
# (rss_limit bounds each), so the wall time is about TOTAL / JOBS.
fuzz_one() {
  local i="$1"
  local target="${TARGETS[i]}" seconds="${shares[i]}"
  local corpus="$OUT/corpus/$target" artifacts="$OUT/artifacts/$target" log="$OUT/logs/$target.log"
  # Artifacts are this run's findings only.
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"

  local rc=0
  # New inputs go to the first folder (the kept corpus); the seeds are only read.
  "$OUT/$target" -max_total_time="$seconds" -timeout=30 -malloc_limit_mb="${MALLOC_LIMITS[i]}" \
    -rss_limit_mb="${RSS_LIMITS[i]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$OUT/seeds/$target" >"$log" 2>&1 || rc=$?

  local runs last cov ft corp status="ok"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)"
  last="$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ] ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz invariant broken' "$log"; then
    status="FAILED (exit $rc, log $log, inputs in $artifacts/)"
  fi
  local peak
  peak="$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)"
  echo "$target: ${runs:-0} executions, coverage ${cov:-0} edges / ${ft:-0} features, corpus ${corp:-0}, ${seconds}s," \
    "limits ${MALLOC_LIMITS[i]} MB a malloc / ${RSS_LIMITS[i]} MB RSS (peak ${peak:-?} MB): $status" \
    >"$OUT/logs/$target.result"
}

mkdir -p "$OUT/logs"
rm -f "$OUT"/logs/*.result
for i in "${!TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  fuzz_one "$i" &
done
wait

failed=0
for target in "${TARGETS[@]}"; do
  result="$(cat "$OUT/logs/$target.result" 2>/dev/null || echo "$target: FAILED (no result)")"
  echo "$result"
  case "$result" in *FAILED*) failed=1 ;; esac
done

if [ "$failed" -ne 0 ]; then
  for log in "$OUT"/logs/*.log; do
    if grep -qE 'ERROR:|runtime error:|fuzz invariant broken|out-of-memory' "$log"; then
      echo "---- $log" >&2
      grep -E -A30 'ERROR:|runtime error:|fuzz invariant broken|out-of-memory' "$log" | head -n 60 >&2
    fi
  done
  exit 1
fi
