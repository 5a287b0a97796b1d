#!/bin/sh
# Builds and runs the whole test suite: the plain configuration a new user
# gets (no preset, no option, the default generator), the test preset, then
# with SANITIZERS (a space-separated list of presets; default "asan tsan",
# empty for none), then the fuzz targets briefly and the Windows DLL's tests
# under wine.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
echo "=== plain ==="
cmake -S . -B build/plain
cmake --build build/plain -j "${JOBS:-$(nproc)}"
ctest --test-dir build/plain --output-on-failure --no-tests=error -j 8
for preset in test ${SANITIZERS-asan tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
# Every fuzz target briefly, side by side (MORV_FUZZ_SECONDS=0 skips them).
if [ "${MORV_FUZZ_SECONDS:-30}" != 0 ]; then
  echo "=== fuzz ==="
  sh scripts/fuzz.sh "${MORV_FUZZ_SECONDS:-30}"
fi
# The 32-bit Windows DLL and its test programs under wine (MORV_WINDOWS=0
# skips them).
if [ "${MORV_WINDOWS:-1}" != 0 ]; then
  echo "=== windows ==="
  sh scripts/windows/test.sh
fi
