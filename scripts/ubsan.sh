#!/usr/bin/env bash
# Builds the libraries and their in-process tests with clang and its
# undefined-behaviour sanitizer (every finding fatal) in build-ubsan, and
# runs every test but the end-to-end ones. clang checks what GCC's
# sanitizer does not, such as an enum holding a value outside its range.
#
#   scripts/ubsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-ubsan
flags="-fsanitize=undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
# The shared library needs the sanitizer's runtime as much as the programs:
# both take it as a shared library, found where clang keeps it.
runtime=$(dirname "$(clang --print-file-name=libclang_rt.ubsan_standalone-x86_64.so)")
link="-fsanitize=undefined -shared-libsan -Wl,-rpath,$runtime"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
  -DRAVLIN_E2E_TESTS=OFF -DRAVLIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -E "^e2e\."
