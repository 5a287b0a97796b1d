#!/bin/sh
# The main job: a short offline demo of morv. Starts the stub GSLB server and
# stub access gateway on loopback inside a private network namespace (only
# loopback, a demo hosts file, a resolver that answers nothing) and shows
# morv-resolve resolving through the GSLB server, from the address cache, by
# the system resolver fallback, for one protocol and as one list request,
# reporting a connection outcome and sending a payload to the gateway.
#
# Configured by CMake into the build directory as tools/morv_demo.sh.
set -eu

resolve='$<TARGET_FILE:morv-resolve>'
stub='$<TARGET_FILE:morv-stub-server>'
runner='@MORV_DEMO_NETNS_RUNNER@'
gslb_host='@MORV_GSLB_HOST@'
gslb_ip='@MORV_DEMO_GSLB_IP@'
gateway_ip=127.0.0.90

if [ "${1:-}" != --inside ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/morv-demo.XXXXXX")
  trap 'rm -rf "$work"' EXIT INT TERM
  # The GSLB host name points at the stub; fallback.demo.test is known to
  # the system resolver only.
  cat > "$work/hosts" <<EOF
127.0.0.1	localhost
::1	localhost ip6-localhost
$gslb_ip	$gslb_host
127.0.0.77	fallback.demo.test
EOF
  set +e
  sh "$runner" "$work/hosts" sh "$0" --inside "$work"
  rc=$?
  set -e
  if [ "$rc" = 77 ]; then
    echo "morv demo: needs a private network namespace (root, or user namespaces)" >&2
  fi
  exit "$rc"
fi

work=$2
data=$work/data
mkdir -p "$data"
log=$work/stub.log

"$stub" --gslb "$gslb_ip:80" \
  --answer www.demo.test=127.0.0.10/any/0 \
  --answer cdn.demo.test=127.0.0.11/any/0 \
  --answer api.demo.test=127.0.0.12/https/8443 \
  --answer gw.demo.test=$gateway_ip/http/8090 \
  --gateway "$gateway_ip:8090" > "$log" 2>&1 &
stub_pid=$!
trap 'kill "$stub_pid" 2>/dev/null; wait "$stub_pid" 2>/dev/null || true' EXIT INT TERM

tries=0
while [ "$(grep -c listening "$log" 2>/dev/null || true)" -lt 2 ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$stub_pid" 2>/dev/null; then
    echo "morv demo: the stub server did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.05
done

shown=0
# Prints what the stub servers received since the last call.
show_stub() {
  total=$(wc -l < "$log")
  if [ "$total" -gt "$shown" ]; then
    tail -n +"$((shown + 1))" "$log" | sed 's/^/    stub | /'
  else
    echo "    stub | (no request)"
  fi
  shown=$total
}

# step TITLE ARGS...: one run of morv-resolve that must succeed.
step() {
  echo
  echo "== $1"
  shift
  echo "\$ morv-resolve $*"
  set +e
  "$resolve" -c demo -d "$data" "$@" > "$work/out" 2>&1
  rc=$?
  set -e
  sed 's/^/    /' "$work/out"
  if [ "$rc" != 0 ]; then
    show_stub
    echo "morv demo: morv-resolve failed ($rc)" >&2
    exit 1
  fi
}

echo "morv demo: GSLB server $gslb_host ($gslb_ip:80), gateway $gateway_ip:8090"
show_stub

step "Resolving through the GSLB server, then again from the cache (one process, two rounds)" \
  --repeat 2 www.demo.test
show_stub

step "A name the GSLB server does not know: the system resolver answers" fallback.demo.test
show_stub

step "Resolving for one protocol: address, port and protocol" --protocol https api.demo.test
show_stub

step "Several names in one list request (one GSLB POST; the literal needs no query)" \
  --list www.demo.test cdn.demo.test 10.1.2.3 www.demo.test
show_stub

step "Reporting a connection outcome, then sending a payload to the access gateway" \
  --report 127.0.0.10,ok --send gw.demo.test --service demo --interface-version 1 \
  --interface-name echo --payload "hello gateway"
show_stub

echo
echo "== A name nobody knows: the request fails and morv-resolve exits non-zero"
echo "\$ morv-resolve nowhere.demo.test"
set +e
"$resolve" -c demo -d "$data" nowhere.demo.test > "$work/out" 2>&1
rc=$?
set -e
sed 's/^/    /' "$work/out"
echo "    (exit status $rc)"
show_stub
if [ "$rc" = 0 ]; then
  echo "morv demo: a failed request exited 0" >&2
  exit 1
fi

echo
echo "== The GSLB server addresses the library keeps in $data/gslb.data"
if [ -f "$data/gslb.data" ]; then
  sed 's/^/    /' "$data/gslb.data"
else
  echo "    (not written yet)"
fi
echo
echo "morv demo: done"
