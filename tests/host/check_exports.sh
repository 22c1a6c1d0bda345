#!/bin/sh
# The library's dynamic symbol table defines the six entry points and
# nothing else, and it does not link libpq.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort | tr '\n' ' ')
expected="GetExtensionVersion GetFilterVersion HttpExtensionProc HttpFilterProc TerminateExtension TerminateFilter "
if [ "$actual" != "$expected" ]; then
  echo "exported: $actual"
  echo "expected: $expected"
  exit 1
fi
echo "exports: $actual"

# libpq is loaded at run time, only for a log in PostgreSQL: never linked.
if readelf -d "$1" | grep NEEDED | grep -q libpq; then
  echo "links libpq:"
  readelf -d "$1" | grep NEEDED
  exit 1
fi
echo "libpq: not linked"
