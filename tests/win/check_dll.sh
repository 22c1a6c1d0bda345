#!/bin/sh
# Checks the built DLL's headers: a 64-bit image that exports exactly the six
# entry points by their undecorated names (TerminateExtension at the address
# of TerminateFilter) and imports from system DLLs only, so that it loads on a
# server where no compiler runtime is installed.
#
#   check_dll.sh OBJDUMP DLL
set -eu
objdump=$1
dll=$2
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

"$objdump" -f "$dll" | grep -q "file format pei-x86-64" || fail "not a 64-bit PE image"
headers=$("$objdump" -p "$dll")

# Export Address Table lines "[   i] +base[ n] rva Export RVA" and name lines
# "[   i] Name" under "[Ordinal/Name Pointer] Table"; i is the ordinal minus
# the base in both.
exports=$(echo "$headers" | awk '
  /^Export Address Table -- / { section = "eat"; next }
  /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
  /^$/ { section = "" }
  section == "eat" && /Export RVA/ { gsub(/[][]/, " "); rva[$1] = $(NF - 2) }
  section == "names" { gsub(/[][]/, " "); print $2, rva[$1] }
' | sort)
echo "exports (name rva):"
echo "$exports"

names=$(echo "$exports" | awk '{ print $1 }' | tr '\n' ' ')
expected="GetExtensionVersion GetFilterVersion HttpExtensionProc HttpFilterProc TerminateExtension TerminateFilter "
[ "$names" = "$expected" ] || fail "exports are '$names', expected '$expected'"

rva_of() { echo "$exports" | awk -v n="$1" '$1 == n { print $2 }'; }
[ -n "$(rva_of TerminateFilter)" ] && [ "$(rva_of TerminateExtension)" = "$(rva_of TerminateFilter)" ] ||
  fail "TerminateExtension is not the function TerminateFilter"
distinct=$(echo "$exports" | awk '{ print $2 }' | sort -u | wc -l)
[ "$distinct" -eq 5 ] || fail "expected 5 distinct entry addresses, found $distinct"

imports=$(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort | tr '\n' ' ')
echo "imports: $imports"
[ "$imports" = "ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL SHLWAPI.DLL " ] ||
  fail "imports are '$imports', expected only KERNEL32, ADVAPI32, SHLWAPI and msvcrt"

[ $failed -eq 0 ] && echo "ok"
exit $failed
