#!/usr/bin/env bash
# Cross-builds the Windows DLL in build-win, runs its tests under Wine and
# packs the distribution zip (build-win/ravlin-<version>-win64.zip).
#
#   scripts/windows.sh [BUILD_DIR]      (default: build-win)
#
# The libraries it links (SQLite, Expat, GoogleTest for Windows) are built
# once into BUILD_DIR/deps; the Wine prefix lives in BUILD_DIR/wineprefix.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(mkdir -p "${1:-build-win}" && cd "${1:-build-win}" && pwd)
jobs=$(nproc)
start=$SECONDS

bash scripts/windows-deps.sh "$build/deps"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DRAVLIN_WIN_DEPS="$build/deps/prefix" >/dev/null
cmake --build "$build" -j"$jobs"
# Whatever happens to the tests, no Wine process outlives this script.
trap 'cmake/wine-run.sh "$build/wineprefix" --stop' EXIT
# Listing the tests runs the test programs under Wine, with a short timeout:
# create the prefix (about 10 s the first time) and start the server first.
boot=$SECONDS
cmake/wine-run.sh "$build/wineprefix" --boot
echo "windows: Wine ready in $((SECONDS - boot)) s"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
echo "windows: $(ls "$build"/ravlin-*-win64.zip) built and tested in $((SECONDS - start)) s"
