#!/bin/sh
# Runs a Windows program of the suite under Wine, in the build's own prefix.
#   run-under-wine.sh PREFIX BITS PROGRAM [ARGS...]
#   run-under-wine.sh PREFIX BITS --init         makes the prefix and keeps
#                                                its server running
#   run-under-wine.sh PREFIX BITS --end          ends the prefix's server
#   run-under-wine.sh PREFIX BITS --prepare      the same, at build time: a
#                                                Wine that can't start is no
#                                                build failure
#   run-under-wine.sh PREFIX BITS --host CMD...  runs a host command that
#                                                starts Windows programs itself
# Exits with 77 (skipped) where this machine's Wine for BITS cannot start,
# for instance 32-bit Wine on a kernel without 32-bit support.
prefix=$1 bits=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8
unset DISPLAY
if [ "$bits" = 32 ]; then loader=/usr/lib/wine/wine; else loader=/usr/lib/wine/wine64; fi
if ! "$loader" --version >/dev/null 2>&1; then
    [ "$1" = --prepare ] && exit 0
    echo "skipped: $loader cannot start here" >&2
    exit 77
fi
if [ "$1" = --init ] || [ "$1" = --prepare ]; then
    # A fresh prefix prints its own lines on first start; make it once, up
    # front, so that no test sees them.
    "$loader" cmd /c exit 0 >/dev/null 2>&1
    status=$?
    # Ends the server that start left behind, and any left over from an
    # earlier run that did not end its own.
    wineserver -k 2>/dev/null
    if [ "$1" = --init ]; then
        # A server that stays up for the whole run: a program started just
        # as an idle server shuts down can fail to start at all. The
        # prefix's own services start now, on no stream of the tests: they
        # live as long as the server and would hold a test's output open.
        wineserver -p </dev/null >/dev/null 2>&1
        "$loader" cmd /c exit 0 </dev/null >/dev/null 2>&1
    fi
    exit $status
fi
if [ "$1" = --end ]; then
    wineserver -k 2>/dev/null
    exit 0
fi
if [ "$1" = --host ]; then
    shift
    exec "$@"
fi
exec "$loader" "$@"
