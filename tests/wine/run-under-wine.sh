#!/bin/sh
# Runs a Windows program of the suite under Wine, in the build's own prefix.
#   run-under-wine.sh PREFIX BITS PROGRAM [ARGS...]
#   run-under-wine.sh PREFIX BITS --init         brings up the prefix's server
#                                                (making the prefix if new)
#                                                and fails unless it holds
#                                                the prefix afterwards
#   run-under-wine.sh PREFIX BITS --end          ends the prefix's server
#   run-under-wine.sh PREFIX BITS --host CMD...  runs a host command that
#                                                starts Windows programs itself
# Exits with 77 (skipped) where this machine's Wine for BITS cannot start,
# for instance 32-bit Wine on a kernel without 32-bit support.
#
# No Windows program starts before a persistent wineserver holds the prefix,
# whichever comes first (listing a program's cases, or the fixture). A
# program that finds no server starts one of its own that leaves with the
# last program, and a program that connects just as a server leaves ends
# at once: with that server's status, or with 0 and no output at all.
#
# Wine's own lines (the prefix's first start, the server, the prefix's
# services) go to PREFIX.log, never into a stream that a test compares.
# PREFIX.server holds the persistent server's process id.
prefix=$1 bits=$2
shift 2
export WINEPREFIX="$prefix" WINEDEBUG=-all LANG=C.UTF-8
unset DISPLAY
if [ "$bits" = 32 ]; then loader=/usr/lib/wine/wine; else loader=/usr/lib/wine/wine64; fi
log=$prefix.log
server_file=$prefix.server

# Runs a command, and every Wine process it starts, at fixed addresses.
# Wine's loader is linked at 0x7d000000, just below the page Wine maps for
# the shared user data (0x7ffe0000), and the kernel places the loader's
# heap anywhere in the gigabyte above it: about one start in two thousand
# finds its heap on that page, and the program ends with status 1 in a few
# milliseconds, silently under WINEDEBUG=-all ("failed to map the shared
# user data" otherwise). Without address randomization the heap starts
# right after the loader.
at_fixed_addresses() {
    setarch "$(uname -m)" -R "$@"
}

# True if process PID is a wineserver serving this prefix (a server that
# has ended shows no environment).
serves_prefix() {
    case $(cat "/proc/$1/comm" 2>/dev/null) in
        wineserver*) tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" ;;
        *) return 1 ;;
    esac
}

# True if process PID is a wineserver of this prefix that stays up for good:
# its last option is a bare -p (Debian's wineserver script puts -p0 first).
holds_prefix() {
    serves_prefix "$1" || return 1
    case " $(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" in
        *" -p ") return 0 ;;
        *) return 1 ;;
    esac
}

# True while the server recorded in PREFIX.server holds the prefix; sets pid.
server_is_up() {
    pid=$(cat "$server_file" 2>/dev/null) && [ -n "$pid" ] && holds_prefix "$pid"
}

# The wineservers serving this prefix (with CHECK, only those it accepts).
prefix_servers() {
    for dir in /proc/[0-9]*; do
        "${1:-serves_prefix}" "${dir#/proc/}" && echo "${dir#/proc/}"
    done
}

# Starts a server that stays up until --end, then the prefix's services
# under it (a new prefix is made by that first start). Any other server of
# the prefix is ended first: one left by an interrupted run, or one that a
# program started for itself.
start_server() {
    echo "== $(date '+%F %T') starting the prefix's server" >>"$log"
    wineserver -k >>"$log" 2>&1
    mkdir -p "$prefix"
    wineserver -p </dev/null >>"$log" 2>&1
    prefix_servers holds_prefix | head -n 1 >"$server_file"
    at_fixed_addresses "$loader" cmd /c exit 0 </dev/null >>"$log" 2>&1
    echo "== exit status $? of the prefix's first program" >>"$log"
}

# Returns 77 (skipped), saying so, where this machine's Wine for BITS
# cannot start.
wine_starts() {
    at_fixed_addresses "$loader" --version >/dev/null 2>&1 && return 0
    echo "skipped: $loader cannot start here" >&2
    return 77
}

# Makes sure a persistent server holds the prefix; fails, saying why,
# when none can.
ensure_server() {
    server_is_up && return 0
    wine_starts || return
    exec 9>>"$prefix.lock"
    flock 9
    # Nothing that outlives this script may keep the lock open.
    server_is_up || start_server 9>&-
    exec 9>&-
    server_is_up && return 0
    echo "run-under-wine: no persistent wineserver holds $prefix (servers of the prefix: $(prefix_servers | tr '\n' ' '))" >&2
    echo "run-under-wine: the last lines of $log:" >&2
    tail -n 20 "$log" >&2
    return 1
}

# Says how a Windows program ended when it did not end with 0: the status
# is the loader's, which is all a program that dies while starting leaves.
explain_status() {
    status=$1 program=$2
    signal=
    [ "$status" -gt 128 ] && signal=" (signal $((status - 128)))"
    echo "run-under-wine: $loader $program ended with status $status$signal" >&2
    if server_is_up; then
        echo "run-under-wine: the prefix's server (pid $pid) is still up; Wine's own lines are in $log" >&2
    else
        echo "run-under-wine: no persistent wineserver holds $prefix any more; Wine's own lines are in $log" >&2
    fi
}

case $1 in
--init)
    ensure_server || exit
    echo "wineserver $pid holds $prefix and stays up until the run ends"
    exit 0 ;;
--end)
    wine_starts || exit
    wineserver -k >>"$log" 2>&1
    rm -f "$server_file"
    exit 0 ;;
--host)
    shift
    ensure_server || exit
    at_fixed_addresses "$@"
    exit ;;
esac
ensure_server || exit
at_fixed_addresses "$loader" "$@"
status=$?
[ $status -eq 0 ] || explain_status $status "$1"
exit $status
