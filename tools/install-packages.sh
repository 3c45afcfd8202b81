#!/bin/sh
# Installs, on Debian, what the builds and the suite need, where missing.
set -eu

packages="cmake ninja-build g++ python3 googletest pv time
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    wine wine64 xvfb xdotool ffmpeg nodejs
    clang libclang-rt-14-dev
    lintian devscripts man-db dpkg-dev mono-mcs"

missing=
for package in $packages; do
    dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
# 32-bit Wine, for running the 32-bit build where the kernel allows it.
dpkg -s wine32:i386 >/dev/null 2>&1 || missing="$missing wine32:i386"

[ -z "$missing" ] && exit 0
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
    *" i386 "*) ;;
    *) dpkg --add-architecture i386 ;;
esac
apt-get update -qq
apt-get install -y -qq $(echo "$missing" | sed 's/wine32:i386//') >/dev/null
case "$missing" in
    *wine32:i386*)
        apt-get install -y -qq wine32:i386 >/dev/null ||
            echo "note: wine32:i386 could not be installed; the 32-bit build's run is skipped" ;;
esac
