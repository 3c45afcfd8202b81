#!/bin/bash
# The relay's error box, as a user sees it: on a display of our own (Xvfb),
# with no encoder to start, the relay shows a box titled "Error" naming the
# failed launch and the system's text for it; once it is dismissed the relay
# ends with exit code 1.
#   message_box_test.sh BUILD_DIR BITS
set -u
build=$1 bits=$2
if [ "$bits" = 32 ]; then loader=/usr/lib/wine/wine; else loader=/usr/lib/wine/wine64; fi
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
wineserver -k 2>/dev/null
"$loader" cmd /c exit 0 >/dev/null 2>&1

# The relay alone: no encoder beside it, none on the search path.
cp "$build/ffrelay.exe" "$work/"
"$loader" "$work/ffrelay.exe" -i - out.mp4 </dev/null >"$work/out" 2>"$work/err" &
relay=$!

window=
for _ in $(seq 300); do
    window=$(xdotool search --name '^Error$' 2>/dev/null | head -n 1)
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || { echo "FAIL: no window named Error appeared"; kill $relay; exit 1; }
echo "window $window named Error is shown"

"$loader" "$build/box_reader.exe" CreateProcess 2
reader=$?
if [ $reader -ne 0 ]; then
    xdotool key --window "$window" Return 2>/dev/null
fi

# Dismissed: the relay must end now, with 1.
for _ in $(seq 100); do
    kill -0 $relay 2>/dev/null || break
    sleep 0.1
done
if kill -0 $relay 2>/dev/null; then
    echo "FAIL: the relay did not end after its box was dismissed"
    kill $relay
    exit 1
fi
wait $relay
status=$?
echo "relay exit code $status, standard output [$(cat "$work/out")]"
[ $reader -eq 0 ] || { echo "FAIL: the box's text or buttons are not as expected"; exit 1; }
[ $status -eq 1 ] || { echo "FAIL: exit code $status, expected 1"; exit 1; }
[ ! -s "$work/out" ] || { echo "FAIL: something was written to standard output"; exit 1; }
echo "PASS"
