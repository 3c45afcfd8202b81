#!/bin/sh
# Builds every configuration and runs the whole suite: what CI runs.
set -eu
cd "$(dirname "$0")/.."
tools/install-packages.sh
presets="linux win32 win64"
for preset in $presets; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
done
status=0
for preset in $presets; do
    ctest --preset "$preset" || status=1
done
exit $status
