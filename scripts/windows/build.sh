#!/bin/sh
# build.sh [--tests]
#
# Cross-builds the 32-bit Windows DLL with mingw-w64: the dependencies first
# (scripts/windows/deps.sh, cached in build/win-deps), then
#   (no option)  the shipping morv.dll (optimised, no test seams, stripped),
#                its debug information morv.dll.debug and its import library
#                libmorv.dll.a, in build/win-dll/src;
#   --tests      that, and then everything with the test seams and the
#                Windows test programs in build/win (the programs that use
#                morv.dll use the shipping one), plus the Linux stub server
#                the Windows tests talk to (build/win-host).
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

dll_dir=build/win-dll/src
configure "$root/build/win-dll" -DMORV_BUILD_TESTS=OFF -DMORV_TEST_SEAMS=OFF
cmake --build "$root/build/win-dll" --target morv -j "$jobs"
size() {  # size FILE: its size in bytes and MiB
  wc -c < "$1" | awk '{ printf "%d bytes, %.1f MiB", $1, $1 / 1048576 }'
}
report() {
  echo "built: $dll_dir/morv.dll ($(size "$dll_dir/morv.dll"), stripped)"
  echo "       $dll_dir/morv.dll.debug ($(size "$dll_dir/morv.dll.debug"), its debug information)"
  echo "       $dll_dir/libmorv.dll.a (the import library)"
}
if [ "$tests" = no ]; then
  report
  exit 0
fi

configure "$root/build/win" -DMORV_BUILD_TESTS=ON -DMORV_TEST_SEAMS=ON \
  -DMORV_WIN_TEST_DLL="$root/$dll_dir/morv.dll"
cmake --build "$root/build/win" -j "$jobs"

# The stub GSLB server and gateway are Linux programs.
cmake -S "$root" -B "$root/build/win-host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORV_BUILD_TESTS=OFF -DMORV_BUILD_BENCH=OFF -DMORV_BUILD_TOOLS=ON > /dev/null
cmake --build "$root/build/win-host" --target morv-stub-server -j "$jobs"
report
