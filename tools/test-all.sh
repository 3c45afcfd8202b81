#!/bin/sh
# Builds every configuration and runs the whole suite: what CI runs.
# The sanitizer builds (asan, tsan) write their reports to
# build/PRESET/sanitizer-reports/ rather than into the streams the tests
# check; any report there fails the run, whatever the tests said.
set -eu
cd "$(dirname "$0")/.."
tools/install-packages.sh
presets="linux win32 win64 asan tsan"
for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
status=0
for preset in $presets; do
    reports="build/$preset/sanitizer-reports"
    rm -rf "$reports"
    ctest --preset "$preset" || status=1
    if [ -d "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
        echo "$preset: sanitizer reports in $reports:" >&2
        cat "$reports"/* >&2
        status=1
    fi
done
exit $status
