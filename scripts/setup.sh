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
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
echo "setup: all packages present"
