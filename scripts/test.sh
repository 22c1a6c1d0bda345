#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
# The fuzz targets, 30 s each from their seed corpus.
bash scripts/fuzz.sh 30
# The in-process tests under clang's undefined-behaviour sanitizer.
bash scripts/ubsan.sh
# The Windows DLL, cross-built and tested under Wine.
bash scripts/windows.sh
