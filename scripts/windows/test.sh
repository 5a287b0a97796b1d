#!/bin/sh
# test.sh [CTEST_ARGS...]
#
# Builds the Windows DLL and its test programs (build.sh --tests), then runs
# them under wine: all inside ONE private network namespace
# (tools/netns/run_in_netns.sh) with one wineserver started in it, since
# wine makes every socket in the wineserver. The Linux stub servers that
# some programs talk to run in that namespace too. The wine prefix is
# throwaway. Extra arguments go to ctest (e.g. -R morv_win_).
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
sh scripts/windows/build.sh --tests

hosts=$root/build/win/tests/netns/hosts
rc=0
sh tools/netns/run_in_netns.sh "$hosts" sh -c '
  set -u
  root=$1
  shift
  tmp=$(mktemp -d /tmp/morv-wine-XXXXXX)
  export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  export MORV_WIN_NETNS=1 MORV_WIN_HOSTS=$root/build/win/tests/netns/hosts
  export MORV_STUB_SERVER=$root/build/win-host/tools/stub_server/morv-stub-server
  # One wineserver for the whole run, started here inside the namespace;
  # the prefix is made once, before the programs start side by side.
  mkdir -p "$WINEPREFIX"
  wineserver -p
  wineboot -i > /dev/null 2>&1
  ctest --test-dir "$root/build/win" --output-on-failure -j "${MORV_JOBS:-8}" "$@"
  rc=$?
  wineserver -k > /dev/null 2>&1 || true
  wineserver -w > /dev/null 2>&1 || true
  rm -rf "$tmp"
  exit $rc' sh "$root" "$@" || rc=$?
if [ "$rc" = 77 ]; then
  # As the Linux tests do without a namespace: skipped, not failed.
  echo "windows tests skipped: no private network namespace here" >&2
  exit 0
fi
exit $rc
