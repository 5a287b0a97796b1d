#!/bin/sh
# scripts/bench.sh
#
# Builds the release configuration (build/release, or BUILD_DIR) and runs
# every benchmark in it, inside the private test namespace: the end-to-end
# figures need port 80 on loopback and stub servers at fixed addresses.
# Prints the figures; asserts nothing about speed.
set -eu
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORV_BUILD_TESTS=OFF \
  -DMORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -- -j "${JOBS:-8}"

found=0
for bench in "$build"/bench/morv_bench_*; do
  [ -x "$bench" ] || continue
  found=1
  echo "=== $(basename "$bench") ==="
  tools/netns/run_in_netns.sh bench/e2e_hosts "$bench"
done
if [ "$found" = 0 ]; then
  echo "no benchmarks were built (is Google Benchmark installed?)" >&2
  exit 1
fi
