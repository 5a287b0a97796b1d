#!/bin/sh
# run_in_netns.sh HOSTS_FILE COMMAND [ARGS...]
#
# Runs COMMAND in a private network and mount namespace: loopback up, HOSTS_FILE
# over /etc/hosts, and a resolv.conf naming 127.0.0.1 (nothing listens there,
# so unknown names fail at once instead of leaving the machine).
# MORV_NETNS_RESOLV_CONF names another resolv.conf for a test that brings its
# own name server (on loopback) and needs to know the resolver's time-outs.
# Needs root (CI runs as root); without it a user namespace is tried, and
# when neither works the command is skipped with exit code 77, or fails
# when MORV_REQUIRE_NETNS=1 (as in CI).
set -eu
hosts=$1
shift

if [ "${MORV_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi

inner='set -e
ip link set lo up
tmp=$(mktemp -d)
printf "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n" > "$tmp/resolv.conf"
mount --bind "$0" /etc/hosts
mount --bind "${MORV_NETNS_RESOLV_CONF:-$tmp/resolv.conf}" /etc/resolv.conf
export MORV_IN_NETNS=1
exec "$@"'

if [ "$(id -u)" = 0 ] && unshare -mn true 2>/dev/null; then
  exec unshare -mn -- sh -c "$inner" "$hosts" "$@"
elif unshare -rmn true 2>/dev/null; then
  exec unshare -rmn -- sh -c "$inner" "$hosts" "$@"
fi
if [ "${MORV_REQUIRE_NETNS:-}" = 1 ]; then
  # CI: a suite whose tests all skip must not pass.
  echo "run_in_netns: cannot create a private network namespace for $*" >&2
  exit 1
fi
echo "run_in_netns: cannot create a private network namespace; skipping $*" >&2
exit 77
