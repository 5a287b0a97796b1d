#!/bin/sh
# check_exports.sh LIBRARY: the shared library's dynamic symbol table must
# define exactly the 13 tarvik_* functions and nothing else.
set -eu
lib=$1
expected='tarvik_cancel_getaddrinfo
tarvik_getaddrinfo
tarvik_getaddrinfo_list
tarvik_getaddrinfo_protocol
tarvik_init
tarvik_notify_network_carrier
tarvik_notify_network_type
tarvik_notify_wifi_bssid
tarvik_report_connect_status
tarvik_report_connect_status_protocol
tarvik_start_communication_task
tarvik_stop_communication_task
tarvik_uninit'
# Every defined dynamic symbol, whatever its kind (functions, data, weak).
actual=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols of $lib differ from the 13 tarvik_* functions:" >&2
  printf '%s\n' "$actual" > "${TMPDIR:-/tmp}/morv-exports.$$"
  printf '%s\n' "$expected" | diff - "${TMPDIR:-/tmp}/morv-exports.$$" >&2 || true
  rm -f "${TMPDIR:-/tmp}/morv-exports.$$"
  exit 1
fi
# Each of them a function in the text section.
kinds=$(nm -D --defined-only "$lib" | awk '{ print $2 }' | sort -u)
if [ "$kinds" != "T" ]; then
  echo "exported symbols of $lib are not all functions: $kinds" >&2
  exit 1
fi
echo "13 passed, 0 failed"
