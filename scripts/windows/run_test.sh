#!/bin/sh
# run_test.sh HOSTS PROGRAM [ARGS...]
#
# Runs one Windows test program under wine, the way ctest calls it in the
# Windows build. Inside the namespace of scripts/windows/test.sh
# (MORV_WIN_NETNS=1) it uses that namespace's wineserver, which makes every
# socket of the program: the Linux stub servers beside it live in the same
# namespace. Run any other way (ctest by hand), it makes a private namespace
# with a throwaway wine prefix and wineserver for this one program.
#
# HOSTS other than the namespace's own goes over /etc/hosts in a mount
# namespace of this program alone: wine resolves names in the program's
# process, while its sockets stay in the shared network namespace.
# MORV_WIN_STUB_ARGS, when set, holds '|'-separated argument lists of
# morv-stub-server ($MORV_STUB_SERVER, a Linux build): one server for each,
# started before the program and stopped after it.
set -eu
hosts=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ "${MORV_WIN_NETNS:-}" != 1 ]; then
  MORV_IN_NETNS='' exec sh "$root/tools/netns/run_in_netns.sh" "$hosts" sh -c '
    set -u
    tmp=$(mktemp -d /tmp/morv-wine-XXXXXX)
    export WINEPREFIX=$tmp/prefix MORV_WIN_NETNS=1 MORV_WIN_HOSTS=$1
    shift
    sh "$@"
    rc=$?
    wineserver -k > /dev/null 2>&1 || true
    wineserver -w > /dev/null 2>&1 || true
    rm -rf "$tmp"
    exit $rc' run_test "$hosts" "$0" "$hosts" "$@"
fi

if [ "$hosts" != "${MORV_WIN_HOSTS:-}" ]; then
  # The namespace's own /etc/hosts stays for every other program.
  exec unshare -m -- sh -c 'mount --bind "$1" /etc/hosts && shift && MORV_WIN_HOSTS=$0 exec sh "$@"' \
    "$hosts" "$hosts" "$0" "$hosts" "$@"
fi

stub_pids=
stub_logs=
stop_stubs() {
  for pid in $stub_pids; do
    kill "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
  done
  stub_pids=
  [ -z "$stub_logs" ] || rm -f $stub_logs
  stub_logs=
}
show_stubs() {
  for log in $stub_logs; do
    echo "--- morv-stub-server:" >&2
    cat "$log" >&2
  done
}
if [ -n "${MORV_WIN_STUB_ARGS:-}" ]; then
  stub=${MORV_STUB_SERVER:-$root/build/win-host/tools/stub_server/morv-stub-server}
  if [ ! -x "$stub" ]; then
    echo "run_test: no Linux morv-stub-server at $stub (sh scripts/windows/build.sh --tests builds it)" >&2
    exit 1
  fi
  trap stop_stubs EXIT
  # One morv-stub-server per '|'-separated argument list.
  old_ifs=$IFS
  IFS='|'
  set -f
  for args in $MORV_WIN_STUB_ARGS; do
    IFS=$old_ifs
    log=$(mktemp /tmp/morv-stub-XXXXXX)
    stub_logs="$stub_logs $log"
    # shellcheck disable=SC2086  # a word list on purpose
    "$stub" $args > "$log" 2>&1 &
    pid=$!
    stub_pids="$stub_pids $pid"
    want=$(printf '%s\n' $args | grep -c -e '^--gslb$' -e '^--gateway$' || true)
    tries=0
    while [ "$(grep -c 'listening on' "$log" || true)" -lt "$want" ]; do
      if ! kill -0 "$pid" 2> /dev/null || [ "$tries" -ge 100 ]; then
        echo "run_test: morv-stub-server $args did not start" >&2
        show_stubs
        exit 1
      fi
      tries=$((tries + 1))
      sleep 0.1
    done
    IFS='|'
  done
  IFS=$old_ifs
  set +f
fi

set +e
wine "$@"
rc=$?
set -e
if [ "$rc" != 0 ]; then
  show_stubs
fi
stop_stubs
exit $rc
