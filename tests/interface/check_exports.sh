#!/bin/sh
# check_exports.sh LIBRARY: the shared library's dynamic symbol table must
# define exactly the 13 tarvik_* functions and nothing else.
set -eu
lib=$1
# The 13 names, sorted, one a line (shared with the Windows DLL check).
expected=$(cat "$(dirname "$0")/exported_functions.txt")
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
