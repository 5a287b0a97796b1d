#!/bin/sh
# scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Builds the libFuzzer targets of fuzz/ with clang, ASan and UBSan in
# build/fuzz and runs each for SECONDS seconds (default 30) inside the
# private test namespace, starting from the seeds in fuzz/corpus/<target>.
# Fails on any crash, leak, time-out or sanitizer report; the input that
# caused it is left in build/fuzz/artifacts/<target>/.
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-30}
[ $# -gt 0 ] && shift
targets=${*:-fuzz_http_head fuzz_http_location fuzz_http_stream fuzz_gslb_answer fuzz_base64 fuzz_gslb_data}
build=build/fuzz

sh scripts/setup.sh clang libclang-rt-14-dev
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMORV_BUILD_FUZZ=ON -DMORV_BUILD_TESTS=OFF -DMORV_BUILD_BENCH=OFF -DMORV_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target fuzz -- -j "${JOBS:-8}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The targets run side by side (each is single-threaded), so the whole run
# takes about SECONDS.
run_one() {
  target=$1
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  # New inputs go to the build tree; the seeds in the repository stay as they are.
  tools/netns/run_in_netns.sh fuzz/hosts "$build/fuzz/$target" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$artifacts" \
    "$work" "fuzz/corpus/$target" >"$build/$target.log" 2>&1
}

echo "=== fuzzing $targets: $seconds s each, side by side ==="
pids=
for target in $targets; do
  run_one "$target" &
  pids="$pids $!:$target"
done
failed=
for entry in $pids; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then
    echo "--- $target"
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$build/$target.log" | tail -n 3
  else
    tail -n 60 "$build/$target.log"
    echo "FAILED: $target (log: $build/$target.log, input: $build/artifacts/$target/)" >&2
    failed="$failed $target"
  fi
done
if [ -n "$failed" ]; then
  exit 1
fi
echo "all fuzz targets ran $seconds s each without a finding"
