#!/bin/sh
# Makes the packages a user takes, from builds of the program and its
# texts alone (build/win32-package, build/linux-package: no suite, no
# benchmark):
#   build/win32-package/packages/ffrelay-VERSION-win32.zip
#       a folder ffrelay-VERSION-win32 with the 32-bit program, README.txt,
#       CHANGES.txt, LICENSE.txt and THIRD-PARTY-NOTICES.txt
#   build/linux-package/packages/ffrelay_VERSION_ARCH.deb
#       /usr/bin/ffrelay, its manual page, controllers.md, an example
#       controller, copyright and changelog
# Installs only what that needs first (Debian, as root). Prints the two paths.
set -eu
cd "$(dirname "$0")/.."
tools/install-packages.sh package
for preset in win32-package linux-package; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target ffrelay package_texts >/dev/null
    (cd "build/$preset" && cpack >/dev/null)
done
ls build/win32-package/packages/ffrelay-*-win32.zip build/linux-package/packages/ffrelay_*.deb
