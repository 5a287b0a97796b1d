#!/bin/sh
# Builds the library and runs the main job.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
cmake --preset release
cmake --build --preset release
if [ -x build/release/tools/morv_demo.sh ]; then
  exec build/release/tools/morv_demo.sh
fi
exec build/release/bench/morv_bench_runtime --benchmark_min_time=0.2
