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
# The 32-bit Windows DLL and its test programs under wine (MORV_WINDOWS=0
# skips them).
if [ "${MORV_WINDOWS:-1}" != 0 ]; then
  echo "=== windows ==="
  sh scripts/windows/test.sh
fi
