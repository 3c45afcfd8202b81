#!/bin/bash
# The relay's error report, as a user sees it: on a display of our own
# (Xvfb), with no encoder to start, or with a declared chunk size it
# refuses, the relay writes a line naming the failed step and the system's
# text for its error to its standard error, and shows the same in a box
# titled "Error"; once it is dismissed the relay ends with exit code 1.
# Asked for no box, it ends at once.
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

# Runs COMMAND_LINE (in $work) from a Windows-side caller on Windows pipes.
# The program should write the report's line for LABEL and CODE to its
# standard error, show the box while that line is already there, end with
# 1 once the box is dismissed, and write nothing to its standard output.
#   expect_box LABEL CODE COMMAND_LINE
expect_box() {
    label=$1 code=$2
    $fixed "$loader" "$work/unattended_caller.exe" "$label" "$code" "$3" </dev/null >"$work/seen" 2>"$work/verdict" &
    caller=$!
    window=
    for _ in $(seq 300); do
        window=$(xdotool search --name '^Error$' 2>/dev/null | head -n 1)
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "FAIL: $label: no window named Error appeared"
        kill $caller; failures=$((failures + 1)); return
    fi
    # Nothing can come after the line until the box is dismissed: the line
    # must arrive while the box is up.
    for _ in $(seq 100); do
        grep -q $'\r$' "$work/seen" && break
        sleep 0.1
    done
    line_first=yes
    grep -q $'\r$' "$work/seen" || line_first=no
    $fixed "$loader" "$work/box_reader.exe" "$label" "$code"
    reader=$?
    [ $reader -eq 0 ] || xdotool key --window "$window" Return 2>/dev/null
    # A bound for a hang, not a measure: on a loaded machine Wine may take
    # seconds to end a program.
    for _ in $(seq 600); do
        kill -0 $caller 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 $caller 2>/dev/null; then
        echo "FAIL: $label: the program did not end after its box was dismissed"
        kill $caller; failures=$((failures + 1)); return
    fi
    wait $caller
    status=$?
    echo "$label: line before the box was dismissed: $line_first; caller: $status"
    cat "$work/verdict"
    if [ $reader -ne 0 ] || [ $status -ne 0 ] || [ $line_first != yes ]; then
        echo "FAIL: $label: box, line, exit code or standard output not as expected"
        failures=$((failures + 1))
    fi
}

# As expect_box, for a program that must show no box: the caller gets the
# line and the exit code 1 with nobody pressing anything. A box would wait
# for a press for ever, so ending at all is ending without one; the time
# from the line to the end is shown, and no window named Error is left.
#   expect_no_box LABEL CODE COMMAND_LINE
expect_no_box() {
    label=$1 code=$2
    timeout 60 $fixed "$loader" "$work/unattended_caller.exe" "$label" "$code" "$3" </dev/null >"$work/seen" \
        2>"$work/verdict"
    status=$?
    windows=$(xdotool search --name '^Error$' 2>/dev/null | wc -l)
    # The caller's text lines end with CR LF; the digits alone count.
    ms=$(sed -n 's/^line-to-exit-ms=\([0-9][0-9]*\).*/\1/p' "$work/verdict")
    echo "$label, no box: caller $status, line to exit ${ms:-?} ms, windows named Error: $windows"
    cat "$work/verdict"
    if [ $status -ne 0 ] || [ -z "$ms" ] || [ "$windows" -ne 0 ]; then
        echo "FAIL: $label: a box, a wait, or the line or exit code not as expected"
        failures=$((failures + 1))
    fi
}

# The relay alone (no encoder beside it, none on the search path), the
# report's probe and the callers, together in one folder.
cp "$build/ffrelay.exe" "$build/report_probe.exe" "$build/unattended_caller.exe" "$build/box_reader.exe" "$work/"
expect_box CreateProcess 2 "ffrelay.exe -i - out.mp4"
# A declared chunk size that is no decimal number: refused before the
# relay sets anything up, under the variable's name.
FFRELAY_CHUNK_BYTES=0x10 expect_box FFRELAY_CHUNK_BYTES 13 "ffrelay.exe -i - out.mp4"
# The report itself, for a code with a system text and for one without.
expect_box "Stdin CreatePipe" 8 'report_probe.exe "Stdin CreatePipe" 8'
expect_box CreateThread 0xE000ABCD "report_probe.exe CreateThread 0xE000ABCD"
# Asked for no box, with "1" and nothing else.
FFRELAY_NO_ERROR_BOX=1 expect_no_box CreateProcess 2 "ffrelay.exe -i - out.mp4"
FFRELAY_NO_ERROR_BOX=1 FFRELAY_CHUNK_BYTES=-1 expect_no_box FFRELAY_CHUNK_BYTES 13 "ffrelay.exe -i - out.mp4"
for other in 0 true " 1"; do
    FFRELAY_NO_ERROR_BOX=$other expect_box CreateProcess 2 "ffrelay.exe -i - out.mp4"
done

[ $failures -eq 0 ] || exit 1
echo "PASS"
