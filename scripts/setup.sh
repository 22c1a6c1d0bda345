#!/usr/bin/env bash
# Installs every package ravlin needs to build, run and test, from Debian's
# packages by name. Idempotent: when everything is present it only checks.
set -euo pipefail

packages=(
  # native build and unit tests
  cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev
  libsqlite3-dev sqlite3 libexpat1-dev clang-format
  # running under Apache httpd, end-to-end tests and benchmarks
  apache2 apache2-dev litmus curl python3
  # the log's benchmark: its load (ab) and its count of disk syncs
  apache2-utils strace
  # the mirror repair tool's benchmark compares with rsync
  rsync
  # the log page's test in a real browser
  chromium chromium-driver
)

# The Windows DLL (scripts/windows.sh): the cross-compiler, Wine to run its
# tests, and what windows-deps.sh needs to build SQLite and Expat from
# Debian's source packages. Wine comes with its recommended packages.
windows_packages=(
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev tcl zip unzip
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
missing_windows=()
for p in "${windows_packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing_windows+=("$p")
done

if ((${#missing[@]} + ${#missing_windows[@]})); then
  echo "setup: installing ${missing[*]} ${missing_windows[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if ((${#missing[@]})); then
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ((${#missing_windows[@]})); then
  apt-get install -y -qq "${missing_windows[@]}" >/dev/null
fi
echo "setup: all packages present"
