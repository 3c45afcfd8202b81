#!/bin/sh
# Makes the packages a user takes, from the win32 and linux presets' builds:
#   build/win32/packages/ffrelay-VERSION-win32.zip   the 32-bit program,
#                                                     README.txt, LICENSE.txt
#                                                     and THIRD-PARTY-NOTICES.txt
#   build/linux/packages/ffrelay_VERSION_ARCH.deb    /usr/bin/ffrelay, its
#                                                     manual page, copyright
#                                                     and changelog
# Installs what is missing first (Debian, as root). Prints the two paths.
set -eu
cd "$(dirname "$0")/.."
tools/install-packages.sh
for preset in win32 linux; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" >/dev/null
    (cd "build/$preset" && cpack >/dev/null)
done
ls build/win32/packages/ffrelay-*-win32.zip build/linux/packages/ffrelay_*.deb
