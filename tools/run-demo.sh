#!/bin/sh
# A real job: builds the relay for this machine and sends 4K frames through it
# into the real ffmpeg, which encodes a short video; then shows what came out.
#   tools/run-demo.sh [FRAMES]
set -eu
cd "$(dirname "$0")/.."
tools/install-packages.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target ffrelay demo_controller
mkdir -p build/demo
exec build/linux/demo_controller build/linux/ffrelay build/demo/moving-pattern.mp4 "${1:-90}"
