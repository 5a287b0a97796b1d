#!/bin/sh
# Installs what building and testing need on a Debian machine, when missing;
# further packages may be named as arguments.
set -eu
pkgs="build-essential cmake ninja-build pkg-config libuv1-dev libjsoncpp-dev \
libgtest-dev libbenchmark-dev python3 iproute2 util-linux $*"
missing=
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
  sudo=
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q $missing
fi
