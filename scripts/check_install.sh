#!/bin/sh
# check_install.sh [--no-build] [BUILD_DIR]
#
# Installs libmorv.so, its headers and package files from BUILD_DIR
# (default build/release, configured here when missing) into a temporary
# prefix, then builds a C99 host program against that installed tree twice:
# once through pkg-config and once through find_package(morv). A third host
# project includes the source tree with add_subdirectory and links
# morv::morv; none of morv's tests, tools or benchmarks may be built there.
# All three programs run inside a private network namespace. Exit 0 when
# all work.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build_it=1
if [ "${1:-}" = "--no-build" ]; then
  build_it=0
  shift
fi
build=${1:-$root/build/release}

if [ "$build_it" = 1 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DMORV_BUILD_TESTS=OFF -DMORV_BUILD_BENCH=OFF \
      -DMORV_BUILD_TOOLS=OFF
  fi
  cmake --build "$build" --target morv
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/morv-install.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > "$work/install.log"

pc=$(find "$prefix" -name morv.pc | head -n 1)
config=$(find "$prefix" -name morvConfig.cmake | head -n 1)
[ -n "$pc" ] || { echo "check_install: no morv.pc installed" >&2; exit 1; }
[ -n "$config" ] || { echo "check_install: no morvConfig.cmake installed" >&2; exit 1; }
[ -f "$prefix/include/tarvik.h" ] && [ -f "$prefix/include/tarvik_errcode.h" ] ||
  { echo "check_install: headers missing" >&2; exit 1; }

# The host program, away from the source tree so that only the installed
# headers can be found.
mkdir "$work/host"
cp "$root/tests/interface/c99_host.c" "$work/host/host.c"

# 1. pkg-config
libdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir morv)
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs morv)
# shellcheck disable=SC2086
cc -std=c99 -pedantic -Werror -Wall -Wextra "$work/host/host.c" $flags -pthread \
  -Wl,-rpath,"$libdir" -o "$work/host-pkgconfig"

# 2. find_package
cat > "$work/host/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(morv_host C)
find_package(morv 1 REQUIRED)
find_package(Threads REQUIRED)
add_executable(host-find-package host.c)
set_target_properties(host-find-package PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(host-find-package PRIVATE -pedantic -Werror -Wall -Wextra)
target_link_libraries(host-find-package PRIVATE morv::morv Threads::Threads)
CMAKE
cmake -S "$work/host" -B "$work/host-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release > "$work/configure.log" ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/host-build" > "$work/build.log" || { cat "$work/build.log" >&2; exit 1; }

# 3. add_subdirectory of the source tree, in a host project of its own.
mkdir "$work/embed"
cp "$root/tests/interface/c99_host.c" "$work/embed/host.c"
cat > "$work/embed/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(morv_embedding_host C)
add_subdirectory(${MORV_SOURCE_DIR} morv)
find_package(Threads REQUIRED)
add_executable(host-subdirectory host.c)
set_target_properties(host-subdirectory PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF)
target_compile_options(host-subdirectory PRIVATE -pedantic -Werror -Wall -Wextra)
target_link_libraries(host-subdirectory PRIVATE morv::morv Threads::Threads)
CMAKE
generator=
if command -v ninja > /dev/null 2>&1; then
  generator="-G Ninja"
fi
# shellcheck disable=SC2086
cmake -S "$work/embed" -B "$work/embed-build" $generator -DMORV_SOURCE_DIR="$root" \
  -DCMAKE_BUILD_TYPE=Release > "$work/embed-configure.log" 2>&1 ||
  { cat "$work/embed-configure.log" >&2; exit 1; }
cmake --build "$work/embed-build" -j "${JOBS:-4}" > "$work/embed-build.log" 2>&1 ||
  { cat "$work/embed-build.log" >&2; exit 1; }
extra=$(find "$work/embed-build" -type f \( -name 'morv_test_*' -o -name 'morv_bench_*' \
  -o -name 'morv-resolve' -o -name 'morv-stub-server' -o -name 'libmorv_stub.a' \) | head -n 5)
# find_package leaves <name>_DIR in the cache, found or not.
looked=$(grep -E '^(GTest|benchmark)_DIR' "$work/embed-build/CMakeCache.txt" || true)
if [ -n "$extra$looked" ]; then
  echo "check_install: the embedding host built morv's own programs or looked for" \
    "their dependencies:" >&2
  printf '%s\n' "$extra" "$looked" >&2
  exit 1
fi

# All three run in a private namespace: the library's start resolves its GSLB
# host name, which must not leave the machine.
cat > "$work/hosts" <<'HOSTS'
127.0.0.1	localhost
::1	localhost ip6-localhost
HOSTS
runner=$root/tools/netns/run_in_netns.sh
passed=0
for program in "$work/host-pkgconfig" "$work/host-build/host-find-package" \
  "$work/embed-build/host-subdirectory"; do
  set +e
  sh "$runner" "$work/hosts" "$program"
  rc=$?
  set -e
  if [ "$rc" = 77 ]; then
    echo "check_install: no private namespace here; built $program but did not run it"
  elif [ "$rc" != 0 ]; then
    echo "check_install: $program failed ($rc)" >&2
    exit 1
  fi
  passed=$((passed + 1))
done
echo "$passed passed, 0 failed"
