#!/bin/bash
# The relay's error box, as a user sees it: on a display of our own (Xvfb),
# with no encoder to start, or with a declared chunk size it refuses, the
# relay shows a box titled "Error" naming the failed step and the system's
# text for its error; once it is dismissed the relay ends with exit code 1.
#   message_box_test.sh BUILD_DIR BITS
set -u
build=$1 bits=$2
if [ "$bits" = 32 ]; then loader=/usr/lib/wine/wine; else loader=/usr/lib/wine/wine64; fi
# Wine's programs start at fixed addresses: with the loader's heap placed
# at random, about one start in two thousand dies at once (see
# run-under-wine.sh).
fixed="setarch $(uname -m) -R"
if ! "$loader" --version >/dev/null 2>&1; then
    echo "skipped: $loader cannot start here"
    exit 77
fi
for tool in Xvfb xdotool; do
    command -v $tool >/dev/null || { echo "FAIL: $tool is missing"; exit 1; }
done

# A prefix of its own: one whose server started without a display keeps
# none for as long as it runs.
export WINEPREFIX=$build/wineprefix-display WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
log=$WINEPREFIX.log
work=$(mktemp -d)
xvfb_pid=
cleanup() {
    wineserver -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

display=
for number in $(seq 70 99); do
    if [ ! -e /tmp/.X11-unix/X$number ] && [ ! -e /tmp/.X$number-lock ]; then
        Xvfb :$number -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
        xvfb_pid=$!
        for _ in $(seq 50); do
            [ -e /tmp/.X11-unix/X$number ] && break
            sleep 0.1
        done
        if [ -e /tmp/.X11-unix/X$number ]; then display=:$number; break; fi
        kill $xvfb_pid 2>/dev/null; xvfb_pid=
    fi
done
[ -n "$display" ] || { echo "FAIL: no display could be started"; exit 1; }
export DISPLAY=$display
# One server for the whole test: a program that starts as a short-lived
# server leaves can die at once. Wine's own lines go to the log.
wineserver -k >>"$log" 2>&1
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >>"$log" 2>&1
$fixed "$loader" cmd /c exit 0 </dev/null >>"$log" 2>&1

failures=0

# Runs a Windows program that should show the error box for LABEL and CODE,
# reads the box from the Windows side, dismisses it, and checks that the
# program then ends with 1 and wrote nothing to its standard output.
#   expect_box LABEL CODE PROGRAM [ARGS...]
expect_box() {
    label=$1 code=$2
    shift 2
    $fixed "$loader" "$@" </dev/null >"$work/out" 2>"$work/err" &
    program=$!
    window=
    for _ in $(seq 300); do
        window=$(xdotool search --name '^Error$' 2>/dev/null | head -n 1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "FAIL: $label: no window named Error appeared"
        kill $program; failures=$((failures + 1)); return
    fi
    $fixed "$loader" "$build/box_reader.exe" "$label" "$code"
    reader=$?
    [ $reader -eq 0 ] || xdotool key --window "$window" Return 2>/dev/null
    for _ in $(seq 100); do
        kill -0 $program 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 $program 2>/dev/null; then
        echo "FAIL: $label: the program did not end after its box was dismissed"
        kill $program; failures=$((failures + 1)); return
    fi
    wait $program
    status=$?
    echo "$label: exit code $status, standard output [$(cat "$work/out")]"
    if [ $reader -ne 0 ] || [ $status -ne 1 ] || [ -s "$work/out" ]; then
        echo "FAIL: $label: box, exit code or standard output not as expected"
        failures=$((failures + 1))
    fi
}

# The relay alone: no encoder beside it, none on the search path.
cp "$build/ffrelay.exe" "$work/"
expect_box CreateProcess 2 "$work/ffrelay.exe" -i - out.mp4
# A declared chunk size that is no decimal number: refused before the
# relay sets anything up, under the variable's name.
FFRELAY_CHUNK_BYTES=0x10 expect_box FFRELAY_CHUNK_BYTES 13 "$work/ffrelay.exe" -i - out.mp4
# The report itself, for a code with a system text and for one without.
expect_box "Stdin CreatePipe" 8 "$build/report_probe.exe" "Stdin CreatePipe" 8
expect_box CreateThread 0xE000ABCD "$build/report_probe.exe" CreateThread 0xE000ABCD

[ $failures -eq 0 ] || exit 1
echo "PASS"
