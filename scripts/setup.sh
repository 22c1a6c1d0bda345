#!/usr/bin/env bash
# Installs the Debian packages ravlin needs, by name. Idempotent: when
# everything is present it only checks.
#
#   scripts/setup.sh        everything: build, tests, the Debian package,
#                           the Windows cross-build (scripts/test.sh)
#   scripts/setup.sh run    only what building and running the demo needs
#                           (scripts/run.sh)
set -euo pipefail

# Building the library, the adapter and ravlin-check, and running httpd.
run_packages=(
  cmake g++ make pkg-config libsqlite3-dev libexpat1-dev
  apache2 apache2-dev curl
)

# Unit and end-to-end tests, benchmarks, the Debian package and its checks.
test_packages=(
  googletest libgtest-dev libbenchmark-dev sqlite3 clang-format
  litmus python3 dpkg-dev fakeroot lintian
  # the log's benchmark: its load (ab) and its count of disk syncs
  apache2-utils strace
  # the mirror repair tool's benchmark compares with rsync
  rsync
  # a WebDAV client that must see a refusal as one (tests/e2e/test_operable.py)
  rclone
  # the log page's test in a real browser
  chromium chromium-driver
  # mirror targets on a case-folding file system (an exFAT image through FUSE)
  exfat-fuse exfatprogs
  # fuzz targets (libFuzzer with ASan and UBSan)
  clang libclang-rt-dev
  # the benchmarks' file system images (bench/e2e_bench.py): ext4, XFS with
  # shared blocks, btrfs
  e2fsprogs xfsprogs btrfs-progs
  # the log in PostgreSQL: a server the tests start in a folder of their own,
  # and libpq, which the module loads at run time and the tests link
  postgresql libpq5 libpq-dev
)

# The Windows DLL (scripts/windows.sh): the cross-compiler, Wine to run its
# tests, and what windows-deps.sh needs to build SQLite and Expat from
# Debian's source packages. Wine comes with its recommended packages.
windows_packages=(
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev tcl zip unzip
)

case "${1:-all}" in
  run) wanted=("${run_packages[@]}") with_windows=0 ;;
  all) wanted=("${run_packages[@]}" "${test_packages[@]}") with_windows=1 ;;
  *)
    echo "usage: $0 [run|all]" >&2
    exit 2
    ;;
esac

missing_packages() {
  local p status
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || echo "$p"
  done
}

mapfile -t missing < <(missing_packages "${wanted[@]}")
missing_windows=()
if ((with_windows)); then
  mapfile -t missing_windows < <(missing_packages "${windows_packages[@]}")
fi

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
