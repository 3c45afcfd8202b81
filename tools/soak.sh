#!/bin/sh
# The long soak runs, each bounded in time (the README's reliability figures).
#   tools/soak.sh stream [MIB] [SECONDS]        Linux build, default 10 GiB
#   tools/soak.sh stream-wine [MIB] [SECONDS]   64-bit Windows build under Wine, default 1 GiB
#   tools/soak.sh random-exits [RUNS] [SECONDS] asan and tsan builds, default 1,000 runs each
set -eu
cd "$(dirname "$0")/.."
what=${1:-stream}
build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" >/dev/null; }
case "$what" in
stream)
    build linux
    exec python3 tests/program/soak.py stream build/linux/ffrelay build/linux/standin_child "${2:-10240}" "${3:-1800}" ;;
stream-wine)
    build win64
    exec python3 tests/program/soak.py stream build/win64/ffrelay.exe build/win64/standin_child.exe \
        "${2:-1024}" "${3:-1800}" tests/wine/run-under-wine.sh "$PWD/build/win64/wineprefix" 64 ;;
random-exits)
    status=0
    for preset in asan tsan; do
        build "$preset"
        # Reports on standard error, where each run checks that there is none.
        ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            python3 tests/program/soak.py random-exits "build/$preset/ffrelay" "build/$preset/standin_child" \
            "${2:-1000}" "${3:-1800}" || status=1
    done
    exit $status ;;
*)
    echo "usage: $0 stream|stream-wine|random-exits [COUNT] [SECONDS]" >&2
    exit 2 ;;
esac
