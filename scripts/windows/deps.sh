#!/bin/sh
# Cross-builds the dependencies of the Windows DLL (libuv, JsonCpp and
# GoogleTest, all static, 32-bit) from Debian's sources into PREFIX
# (default build/win-deps). Skips what is already there.
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
prefix=${1:-$root/build/win-deps}
src=$prefix/src
mkdir -p "$src"

sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
need=
for p in g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix dpkg-dev cmake ninja-build googletest; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
if ! dpkg --print-foreign-architectures | grep -q i386; then
  $sudo dpkg --add-architecture i386
  need="$need wine32:i386"
fi
dpkg-query -W -f='${Status}' wine32:i386 2>/dev/null | grep -q 'install ok installed' || need="$need wine32:i386 wine"
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    | $sudo tee /etc/apt/sources.list.d/morv-deb-src.sources > /dev/null
  updated=no
else
  updated=yes
fi
if [ -n "$need" ] || [ "$updated" = no ]; then
  $sudo apt-get update -q
fi
if [ -n "$need" ]; then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $need
fi

toolchain=$root/cmake/toolchains/mingw-i686.cmake

fetch() {  # fetch PACKAGE DIRPATTERN
  if ! ls -d "$src"/$2 > /dev/null 2>&1; then
    (cd "$src" && apt-get source -q "$1" > /dev/null)
  fi
  ls -d "$src"/$2 | head -n 1
}

build() {  # build NAME SOURCE_DIR CMAKE_ARGS...
  name=$1; dir=$2; shift 2
  if [ ! -f "$prefix/.built-$name" ]; then
    cmake -S "$dir" -B "$prefix/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@" > /dev/null
    cmake --build "$prefix/build-$name" > /dev/null
    cmake --install "$prefix/build-$name" > /dev/null
    touch "$prefix/.built-$name"
  fi
}

uv=$(fetch libuv1 'libuv1-*/')
build libuv "$uv" -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF -DBUILD_TESTING=OFF
json=$(fetch libjsoncpp25 'libjsoncpp-*/')
build jsoncpp "$json" -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON
build googletest /usr/src/googletest -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
echo "$prefix"
