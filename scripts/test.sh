#!/bin/sh
# Builds and runs the whole test suite: plain, then with SANITIZERS (a
# space-separated list of presets; default "asan tsan", empty for none).
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
for preset in test ${SANITIZERS-asan tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
