#!/bin/sh
# A real job: builds the Linux relay and the demo's controller alone (in
# build/demo-build, without the suite), and sends 4K frames through the
# relay into the real ffmpeg, which encodes a short video; then shows what
# came out. Installs only what that needs (Debian, as root).
#   tools/run-demo.sh [FRAMES]
set -eu
cd "$(dirname "$0")/.."
tools/install-packages.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target ffrelay demo_controller
mkdir -p build/demo
exec build/demo-build/demo_controller build/demo-build/ffrelay build/demo/moving-pattern.mp4 "${1:-90}"
