#!/bin/sh
# A long fuzz run of the child's command line (quoting, then our splitter),
# and a long differential run against Wine's own CommandLineToArgvW.
#   tools/fuzz-quoting.sh [SECONDS] [LISTS]
# Defaults: 600 seconds of libFuzzer (asan build), 1,000,000 lists under Wine.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-600}
lists=${2:-1000000}
cmake --preset asan >/dev/null && cmake --build --preset asan >/dev/null
mkdir -p build/asan/fuzz-corpus/quoting
build/asan/quoting_fuzz -max_total_time="$seconds" -max_len=256 -print_final_stats=1 \
    build/asan/fuzz-corpus/quoting tests/fuzz/seeds 2>&1 | grep -E '^(Done|stat::number_of_executed_units|==)'
cmake --preset win64 >/dev/null && cmake --build --preset win64 >/dev/null
tests/wine/run-under-wine.sh "$PWD/build/win64/wineprefix" 64 \
    build/win64/quoting_differential.exe "$lists" 20260202
