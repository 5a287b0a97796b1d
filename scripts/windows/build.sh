#!/bin/sh
# build.sh [--tests]
#
# Cross-builds the 32-bit Windows DLL with mingw-w64: the dependencies first
# (scripts/windows/deps.sh, cached in build/win-deps), then
#   (no option)  morv.dll and its import library libmorv.dll.a, without test
#                seams, in build/win-dll/src;
#   --tests      everything with the test seams and the Windows test programs
#                in build/win, plus the Linux stub server the Windows tests
#                talk to (build/win-host).
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
tests=no
case "${1:-}" in
  --tests) tests=yes ;;
  "") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac
jobs=${MORV_JOBS:-8}

prefix=$(sh scripts/windows/deps.sh "$root/build/win-deps" | tail -n 1)
toolchain=$root/cmake/toolchains/mingw-i686.cmake

configure() {  # configure BUILD_DIR CMAKE_ARGS...
  dir=$1; shift
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH='' \
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DMORV_WIN_DEPS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORV_BUILD_BENCH=OFF -DMORV_BUILD_TOOLS=OFF "$@" > /dev/null
}

if [ "$tests" = no ]; then
  configure "$root/build/win-dll" -DMORV_BUILD_TESTS=OFF -DMORV_TEST_SEAMS=OFF
  cmake --build "$root/build/win-dll" --target morv -j "$jobs"
  echo "built: build/win-dll/src/morv.dll build/win-dll/src/libmorv.dll.a"
  exit 0
fi

configure "$root/build/win" -DMORV_BUILD_TESTS=ON -DMORV_TEST_SEAMS=ON
cmake --build "$root/build/win" -j "$jobs"

# The stub GSLB server and gateway are Linux programs.
cmake -S "$root" -B "$root/build/win-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORV_BUILD_TESTS=OFF -DMORV_BUILD_BENCH=OFF -DMORV_BUILD_TOOLS=ON > /dev/null
cmake --build "$root/build/win-host" --target morv-stub-server -j "$jobs"
