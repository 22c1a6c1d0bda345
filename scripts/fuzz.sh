#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang with ASan and UBSan) in
# build-fuzz and runs each for a while from its committed seed corpus.
# A finding stops the script with the crashing input in build-fuzz/findings;
# turn it into a unit test, then add it to fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [SECONDS_EACH]      (default: 30)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DRAVLIN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DRAVLIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target settings_fuzz command_fuzz path_fuzz >/dev/null

mkdir -p "$build/findings"
for target in settings_fuzz command_fuzz path_fuzz; do
  # The run grows a scratch corpus; the committed seeds stay as they are.
  corpus="$build/corpus/$target"
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$target"/* "$corpus"/
  echo "fuzz: $target for ${seconds} s"
  "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/findings/$target-" -print_final_stats=0 2>"$build/$target.log" || {
    tail -40 "$build/$target.log"
    echo "fuzz: $target found a fault; input in $build/findings/" >&2
    exit 1
  }
  grep -E "^(#[0-9]+\s+DONE|Done)" "$build/$target.log" | tail -1 || true
done
echo "fuzz: no findings"
