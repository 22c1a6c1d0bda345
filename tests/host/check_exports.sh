#!/bin/sh
# The library's dynamic symbol table defines the six entry points and
# nothing else.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="GetExtensionVersion GetFilterVersion HttpExtensionProc HttpFilterProc TerminateExtension TerminateFilter "
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports: $actual"
