#!/bin/sh
# check_dll.sh DLL IMPORT_LIBRARY: morv.dll is a 32-bit DLL that exports by
# name exactly the 13 tarvik_* functions, undecorated (C calling
# convention), imports nothing but Windows system DLLs (the toolchain's
# runtimes are linked in), and its import library provides the same 13. It
# is stripped, and its debug link names the DLL.debug beside it, which
# holds its debug information.
set -eu
dll=$1
implib=$2
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}
objcopy=${OBJCOPY:-i686-w64-mingw32-objcopy}
nm=${NM:-i686-w64-mingw32-nm}
# The 13 names, sorted, one a line (shared with the Linux library check).
expected=$(cat "$(dirname "$0")/../interface/exported_functions.txt")
failed=0
fail() {
  echo "FAILED: $*" >&2
  failed=$((failed + 1))
}
differs() {  # differs WHAT ACTUAL
  fail "$1 differ from the 13 tarvik_* functions:"
  printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/morv-dll.$$"
  printf '%s\n' "$2" | diff "${TMPDIR:-/tmp}/morv-dll.$$" - >&2 || true
  rm -f "${TMPDIR:-/tmp}/morv-dll.$$"
}

head=$("$objdump" -f "$dll")
printf '%s\n' "$head" | grep -q 'file format pei-i386' || fail "$dll is not a 32-bit PE image"
flags=$("$objdump" -p "$dll" | sed -n 's/^Characteristics[[:space:]]*0x\([0-9a-fA-F]*\).*/\1/p')
[ -n "$flags" ] && [ $((0x$flags & 0x2000)) != 0 ] || fail "$dll is not marked as a DLL"

# The name pointer table of the export directory: every name exported.
exports=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)
[ "$exports" = "$expected" ] || differs "exported names of $dll" "$exports"
# No export by ordinal only: the address table has as many entries as names.
addresses=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\).*/\1/p' | head -n 1)
if [ -z "$addresses" ]; then
  fail "no export address table in $dll"
elif [ "$((0x$addresses))" != 13 ]; then
  fail "$dll has $((0x$addresses)) export addresses"
fi

# Imports: Windows itself only.
allowed='^(kernel32|msvcrt|ws2_32|advapi32|iphlpapi|user32|userenv|psapi|dbghelp|ole32|shell32|ntdll)\.dll$'
imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr 'A-Z' 'a-z' | sort -u)
for name in $imports; do
  printf '%s\n' "$name" | grep -Eq "$allowed" || fail "$dll imports $name"
done

# The import library: __imp__NAME and the thunk _NAME of each (one leading
# underscore on i386 for the C calling convention; a stdcall name would
# carry @N).
thunks=$("$nm" "$implib" | awk '$2 == "T" { print $3 }' | sed 's/^_//' | sort)
[ "$thunks" = "$expected" ] || differs "functions of $implib" "$thunks"
if "$nm" "$implib" | grep -q '@[0-9]'; then
  fail "$implib holds decorated names"
fi

# Debug information apart. The debug link carries the file's name and its
# CRC-32, which a debugger checks: a stale debug file would be ignored.
sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
if printf '%s\n' "$sections" | grep -q '^\.debug_'; then
  fail "$dll carries debug information"
fi
debug=$dll.debug
if ! printf '%s\n' "$sections" | grep -qx '\.gnu_debuglink'; then
  fail "$dll has no debug link"
elif [ ! -f "$debug" ]; then
  fail "no $debug beside $dll"
else
  "$objdump" -h "$debug" | grep -q ' \.debug_info ' || fail "$debug holds no debug information"
  work=$(mktemp -d "${TMPDIR:-/tmp}/morv-dll.XXXXXX")
  "$objcopy" --dump-section .gnu_debuglink="$work/link" "$dll" "$work/copy.dll"
  python3 - "$work/link" "$debug" <<'PY' || fail "the debug link of $dll does not match $debug"
import os, struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
crc = struct.unpack("<I", link[-4:])[0]
actual = zlib.crc32(open(sys.argv[2], "rb").read())
if name != os.path.basename(sys.argv[2]) or crc != actual:
    sys.exit("debug link: %s crc %08x; file: %s crc %08x"
             % (name, crc, os.path.basename(sys.argv[2]), actual))
PY
  rm -rf "$work"
fi

if [ "$failed" != 0 ]; then
  exit 1
fi
echo "$dll: 13 exports by name, system imports only, stripped with its debug file: passed"
