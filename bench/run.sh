#!/bin/sh
# The data path's benchmark, in one command:
#   bench/run.sh [--quick] [--no-wine] [--hardening-only] [bench.py options]
# Installs what is missing (Debian, as root), builds the linux and win64
# presets' benchmark programs and the relay without the hardening flags
# (build/linux-unhardened), runs every measurement side by side and
# writes build/bench/results.{md,json,png}. Bounded: it stops after 15 minutes
# at most, and leaves no process behind.
set -eu
cd "$(dirname "$0")/.."

# The builds' own packages, then the peers and the chart.
tools/install-packages.sh
missing=
command -v pv >/dev/null 2>&1 || missing="$missing pv"
command -v gnuplot >/dev/null 2>&1 || missing="$missing gnuplot-nox"
if [ -n "$missing" ]; then
    echo "installing:$missing"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null ||
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null; }
fi

cmake --preset linux >/dev/null
cmake --build --preset linux --target bench_relay_dir bench_controller bench_echo bench_relay_loop bench_zero_copy \
    bench_spawner bench_crowd
# The same relay built without the hardening flags, set beside the hardened one.
cmake --preset linux -B build/linux-unhardened -DFFRELAY_HARDENING=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build/linux-unhardened --target ffrelay
# The Windows programs, unless the run leaves Wine out.
case " $* " in
    *" --no-wine "* | *" --hardening-only "* | *" --beyond-only"* | *" --only"*) ;;
    *)
        cmake --preset win64 >/dev/null
        cmake --build --preset win64 --target bench_relay_dir ;;
esac

export WINEPREFIX="$PWD/build/bench/wineprefix"
# Whatever happens, the prefix's Wine server does not outlive the run.
trap 'WINEPREFIX="$WINEPREFIX" wineserver -k >/dev/null 2>&1 || true' EXIT INT TERM
timeout --kill-after=15 900 python3 bench/bench.py "$@"
