#!/bin/sh
# Installs, on Debian, what a job needs, where missing:
#   tools/install-packages.sh           the builds and the whole suite
#   tools/install-packages.sh demo      the Linux relay, and a real job through ffmpeg
#   tools/install-packages.sh package   the two packages: the zip and the .deb
set -eu

for_demo="cmake ninja-build g++ ffmpeg"
for_packages="cmake ninja-build g++ g++-mingw-w64-i686-posix dpkg-dev"
for_suite="cmake ninja-build g++ python3 googletest
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    wine wine64 xvfb xdotool ffmpeg nodejs pv time
    clang libclang-rt-14-dev clang-format
    lintian devscripts man-db dpkg-dev mono-mcs"

case "${1:-suite}" in
    demo) packages=$for_demo ;;
    package) packages=$for_packages ;;
    suite) packages=$for_suite ;;
    *) echo "usage: $0 [demo|package]" >&2; exit 2 ;;
esac

missing=
for package in $packages; do
    dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
# 32-bit Wine, for running the 32-bit build where the kernel allows it.
if [ "${1:-suite}" = suite ]; then
    dpkg -s wine32:i386 >/dev/null 2>&1 || missing="$missing wine32:i386"
fi

[ -z "$missing" ] && exit 0
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
case "$missing" in
    *wine32:i386*)
        case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
            *" i386 "*) ;;
            *) dpkg --add-architecture i386 ;;
        esac ;;
esac
apt-get update -qq
apt-get install -y -qq $(echo "$missing" | sed 's/wine32:i386//') >/dev/null
case "$missing" in
    *wine32:i386*)
        apt-get install -y -qq wine32:i386 >/dev/null ||
            echo "note: wine32:i386 could not be installed; the 32-bit build's run is skipped" ;;
esac
