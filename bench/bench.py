#!/usr/bin/env python3
"""The data path's benchmark: runs every measurement side by side, prints a
table, and writes results.md, results.json and results.png into the output
directory. bench/run.sh builds what it needs and runs this.

Every figure is taken in this run: throughputs are medians of several rounds
(each round runs every path once, in a rotating order, so that the machine's
noise falls on all of them alike), and every ratio is between figures of
this run.
"""
import argparse
import datetime
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import time

FRAME_BYTES = 3840 * 2160 * 4
MB = 1e6
WINE = "/usr/lib/wine/wine64"
# Wine's loader sits at a fixed address; with the heap placed at random, it
# now and then covers the page Wine needs and the program dies at start.
# Without address randomisation it never does.
WINE_START = ["setarch", platform.machine(), "-R", WINE]
# Chunk sizes for the lock-step table, with chunks a run: a few bytes, a
# page, one full pipe (for an ordinary user), 1080p yuv420p, 1280x1024 RGBA
# (an exact multiple of the pipe), 1080p RGBA, 4K RGBA.
LOCKSTEP_SIZES = [(10, 2000), (4096, 2000), (1 << 20, 200), (3110400, 100), (5242880, 60), (8294400, 40),
                  (FRAME_BYTES, 20)]
PIPE_MULTIPLES = (1 << 20, 5242880)
MiB = 1 << 20
PAGE = 4096
# Lock-step beyond one size into a pipe: the sizes of the table through a
# socket, with chunks a run.
SOCKET_SIZES = [(10, 200), (4096, 200), (MiB, 40), (3110400, 20), (5242880, 15), (8294400, 10), (FRAME_BYTES, 5)]
# Sizes that are a whole number of pipes, each against one a page larger.
MULTIPLE_SIZES = [(MiB, 100), (3 * MiB, 40), (16 * MiB, 10)]
# Python's asyncio as its documentation writes a controller: 4K RGBA,
# 1080p yuv420p and 4 MiB, with chunks a run.
ASYNCIO_SIZES = [(FRAME_BYTES, 20, "4K RGBA pictures"), (3110400, 40, "1080p yuv420p pictures"),
                 (4 * MiB, 40, "4 MiB chunks")]
# A second holder of the relay's input, which never writes: stopped, waiting
# uninterruptibly, or spinning; at these sizes, with chunks a run.
HOLDERS = (("stopped", "stopped"), ("uninterruptible", "in an uninterruptible wait"), ("busy", "spinning"))
HOLDER_SIZES = [(FRAME_BYTES, 20, "4K pictures"), (4 * MiB, 40, "4 MiB chunks")]
# A crowd of sleeping processes of the relay's own user, not the
# controller's children, each with this many open descriptors, beside
# 4 MiB chunks in lock-step (chunks a run).
CROWD_PROCESSES, CROWD_DESCRIPTORS, CROWD_CHUNKS = 2000, 50, 40
# The parts of lock-step past one size into a pipe, in the order they run.
# "siblings" is the crowd again, forked by the controller as its own
# children: the relay's siblings.
BEYOND_PARTS = ("sockets", "changing", "first", "multiples", "starved", "node", "asyncio", "holders", "crowd",
                "siblings")


def raw_video(pixel_format, size):
    """ffmpeg's arguments for raw video of a known size and pixel format on
    standard input: the relay, given them, sends a "!" per picture without
    looking at the writers. It passes them on to its child, the sink, which
    ignores them."""
    return ["-f", "rawvideo", "-pix_fmt", pixel_format, "-s", size, "-i", "-"]


# 3840x2160 RGBA (33,177,600 bytes, one frame of the throughput table) and
# 64x64 gray (4096 bytes, the latency table's chunk) as raw pictures.
PICTURES_4K = raw_video("rgba", "3840x2160")
PICTURES_64_GRAY = raw_video("gray", "64x64")
# The latency table's name for the relay given 64x64 gray pictures.
PICTURE_LATENCY = "ffrelay, 64x64 gray pictures"
# The throughput table's rows that the picture mode's goals compare.
PICTURE_THROUGHPUT_KEYS = ("reference", "ffrelay", "ffrelay_lockstep", "ffrelay_pictures", "ffrelay_pictures_lockstep",
                           "zero_copy")
# Small raw pictures in lock-step, for information: bytes, pixel format,
# size, pictures a run.
SMALL_PICTURES = [(4096, "gray", "64x64", 2000), (115200, "yuv420p", "320x240", 1000)]
# The bound: a piece that filled a pipe of this size, whose only writer the
# relay can't see.
BOUND_SIZES = (64 * 1024, 1 << 20)
# The parts that --only runs alone.
ONLY_PARTS = ("picture_latency", "picture_throughput", "small_pictures", "sibling_crowd", "bound")
# The Linux programs run as an ordinary user when the bench runs as root:
# root may grow a pipe past any chunk.
ORDINARY_USER = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if os.geteuid() == 0 else []


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser.add_argument("--out", help="report directory (default: ROOT/build/bench)")
    parser.add_argument("--rounds", type=int, default=5, help="throughput rounds")
    parser.add_argument("--frames", type=int, default=40, help="timed frames per Linux run")
    parser.add_argument("--wine-frames", type=int, default=6, help="timed frames per Wine run")
    parser.add_argument("--latency-rounds", type=int, default=1000, help="round trips per latency run")
    parser.add_argument("--paced-rounds", type=int, default=300, help="sends per paced run (60 a second)")
    parser.add_argument("--startup-rounds", type=int, default=100, help="starts per start-up run")
    # ffmpeg's own start spreads by a tenth or more from one start to the
    # next on a shared machine, twice the goal's margin: 240 starts of each
    # (three runs) steady the medians.
    parser.add_argument("--ffmpeg-startup-rounds", type=int, default=80,
                        help="starts per run of the relay with the real ffmpeg against ffmpeg alone")
    parser.add_argument("--contended-frames", type=int, default=200,
                        help="4K frames in lock-step while two busy loops hold the processors")
    parser.add_argument("--first-chunk-runs", type=int, default=20,
                        help="new relays per size whose first chunk's \"!\" is timed")
    parser.add_argument("--crowd-runs", type=int, default=6,
                        help="4 MiB lock-step runs with the crowd of sleeping processes, and as many without")
    parser.add_argument("--bound-runs", type=int, default=10,
                        help="relays per pipe size whose \"!\" comes once the bound has run out")
    parser.add_argument("--only", metavar="PARTS",
                        help="run only these parts (comma-separated: %s), print their rows and goals, and write"
                             " nothing" % ", ".join(ONLY_PARTS))
    parser.add_argument("--beyond-only", metavar="PARTS",
                        help="run only these parts of lock-step past one size into a pipe (comma-separated: %s),"
                             " print their rows and goals, and write nothing" % ", ".join(BEYOND_PARTS))
    parser.add_argument("--quiet-wait", type=float, default=10,
                        help="seconds to wait at most for an idle machine before each round")
    parser.add_argument("--hardening-only", action="store_true",
                        help="only the hardened relay against the unhardened build's: throughput and start-up,"
                             " printed, no report written")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for trying the script out")
    parser.add_argument("--no-wine", action="store_true", help="leave the Wine paths out")
    parser.add_argument("--records", help="where a full run's report is kept as a dated record"
                                          " (default: ROOT/bench/records; --quick runs keep none)")
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.frames, args.wine_frames = 2, 10, 2
        args.latency_rounds, args.paced_rounds, args.startup_rounds = 200, 60, 10
        args.ffmpeg_startup_rounds = 5
        args.contended_frames = 40
        args.first_chunk_runs = 5
        args.crowd_runs = 2
        args.bound_runs = 3
        args.quiet_wait = 2
    if args.beyond_only is not None:
        args.beyond_only = [part.strip() for part in args.beyond_only.split(",") if part.strip()]
        unknown = [part for part in args.beyond_only if part not in BEYOND_PARTS]
        if unknown or not args.beyond_only:
            parser.error("--beyond-only takes some of: %s" % ", ".join(BEYOND_PARTS))
    if args.only is not None:
        args.only = [part.strip() for part in args.only.split(",") if part.strip()]
        unknown = [part for part in args.only if part not in ONLY_PARTS]
        if unknown or not args.only:
            parser.error("--only takes some of: %s" % ", ".join(ONLY_PARTS))
    args.out = args.out or os.path.join(args.root, "build", "bench")
    return args


def cpu_busy(interval=0.3):
    """The share of the machine's processor time in use over a short while."""
    def sample():
        with open("/proc/stat") as stat:
            fields = [int(x) for x in stat.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]
    total0, idle0 = sample()
    time.sleep(interval)
    total1, idle1 = sample()
    return 1.0 - (idle1 - idle0) / max(1, total1 - total0)


def wait_for_quiet(limit, threshold=0.2):
    """On a shared machine, waits (up to `limit` seconds) for the others'
    work to pause before a measurement. Returns the busy share last seen."""
    deadline = time.monotonic() + limit
    busy = cpu_busy()
    while busy > threshold and time.monotonic() < deadline:
        time.sleep(0.5)
        busy = cpu_busy()
    return busy


def json_result(command, arguments, env, deadline):
    """Runs a controller that ends by its own deadline and prints its result
    as a last line of JSON; the result, if it says the run went well."""
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=deadline + 15)
    lines = result.stdout.strip().splitlines()
    if not lines:
        raise RuntimeError("no result from %s: %s" % (" ".join(arguments), result.stderr.strip()))
    data = json.loads(lines[-1])
    if not data.get("ok"):
        raise RuntimeError("failed: %s: %s %s" % (" ".join(arguments), data.get("error", ""),
                                                  result.stderr.strip()))
    return data


def median_or_none(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


def percentile(samples, p):
    ordered = sorted(samples)
    if not ordered:
        return float("nan")
    rank = (len(ordered) - 1) * p / 100.0
    low = int(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


class Bench:
    def __init__(self, args):
        self.args = args
        self.linux = os.path.join(args.root, "build", "linux", "bench")
        self.windows = os.path.join(args.root, "build", "win64", "bench", "relay")
        self.controller = os.path.join(self.linux, "bench_controller")
        # The Linux relay looks for its encoder on PATH alone: the folder
        # that holds the sink (as ffmpeg) goes first on it for every run but
        # the one with the real ffmpeg.
        self.sink_env = dict(os.environ, PATH=os.path.join(self.linux, "relay") + os.pathsep + os.environ["PATH"])
        self.unhardened = self.place_unhardened_relay()
        self.prefix = os.path.join(args.out, "wineprefix")
        self.wine_env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", LANG="C.UTF-8")
        self.wine_env.pop("DISPLAY", None)
        self.wine_note = None
        self.wine = not args.no_wine and self.wine_usable()

    def wine_usable(self):
        if not os.path.exists(os.path.join(self.windows, "ffrelay.exe")):
            self.wine_note = "the win64 build's benchmark programs are missing"
            return False
        try:
            subprocess.run([WINE, "--version"], check=True, capture_output=True, timeout=30)
        except (OSError, subprocess.SubprocessError):
            self.wine_note = "wine64 cannot start here"
            return False
        return True

    def place_unhardened_relay(self):
        """The relay of the build without the hardening flags
        (build/linux-unhardened, which bench/run.sh makes), in a folder of
        its own beside the same sink as the hardened one's, so that the two
        differ in the relay alone. None where that build is missing."""
        built = os.path.join(self.args.root, "build", "linux-unhardened", "ffrelay")
        if not os.path.exists(built):
            return None
        folder = os.path.join(self.args.out, "relay-unhardened")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        shutil.copy2(built, os.path.join(folder, "ffrelay"))
        shutil.copy2(os.path.join(self.linux, "relay", "ffmpeg"), os.path.join(folder, "ffmpeg"))
        return os.path.join(folder, "ffrelay")

    def start_wine(self):
        """Makes the prefix once and keeps its server up for the whole run."""
        os.makedirs(self.args.out, exist_ok=True)
        # The server outlives these calls: it must not hold our pipes open.
        quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-p"], env=self.wine_env, timeout=30, **quiet)
        subprocess.run(WINE_START + ["cmd", "/c", "exit", "0"], env=self.wine_env, timeout=120, **quiet)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.wine_env, timeout=30, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def control(self, arguments, env=None, deadline=120, as_root=False):
        """The benchmark's controller, with the sink as the Linux relay's
        encoder unless `env` says otherwise."""
        user = [] if env is self.wine_env or as_root else ORDINARY_USER
        command = user + [self.controller, "--deadline", str(deadline)] + arguments
        return json_result(command, arguments, self.sink_env if env is None else env, deadline)

    # ---------------------------------------------------------------- paths

    def paths(self):
        sink = os.path.join(self.linux, "bench_sink")
        relay = os.path.join(self.linux, "relay", "ffrelay")
        paths = [
            ("reference", "no relay (controller into the sink)", "linux", ["chain", sink]),
            ("cat", "cat", "linux", ["chain", "cat", "|", sink]),
            ("pv", "pv -q", "linux", ["chain", "pv", "-q", "|", sink]),
            ("dd", "dd bs=32M", "linux", ["chain", "dd", "bs=32M", "status=none", "|", sink]),
            ("ffrelay", "ffrelay (Linux build)", "linux", ["acks", relay]),
            ("ffrelay_lockstep", "ffrelay in lock-step (Linux build)", "linux",
             ["lockstep", relay]),
            ("ffrelay_pictures", "ffrelay, picture mode: its arguments describe 3840x2160 rgba raw video (Linux build)",
             "linux", ["acks", relay] + PICTURES_4K),
            ("ffrelay_pictures_lockstep", "ffrelay in lock-step, picture mode (Linux build)", "linux",
             ["lockstep", relay] + PICTURES_4K),
        ]
        if self.unhardened:
            paths.append(("ffrelay_unhardened", "ffrelay, built without the hardening flags (Linux build)", "linux",
                          ["acks", self.unhardened]))
        paths += [
            ("zero_copy", "zero-copy relay, 1 MiB pipes: FIONREAD, then splice that many (the limit)", "linux",
             ["acks", os.path.join(self.linux, "bench_zero_copy"), sink]),
        ]
        if os.geteuid() == 0:
            # As root too, whose pipes may grow past pipe-max-size.
            paths += [
                ("ffrelay_root", "ffrelay (Linux build), as root", "linux", ["acks", relay]),
                ("zero_copy_root", "zero-copy relay (the limit), as root", "linux",
                 ["acks", os.path.join(self.linux, "bench_zero_copy"), sink]),
            ]
        if self.wine:
            exe = lambda name: os.path.join(self.windows, name)
            paths += [
                ("wine_ffrelay", "ffrelay.exe under Wine", "wine", ["acks"] + WINE_START + [exe("ffrelay.exe")]),
                ("wine_loop", "copy loop under Wine, whole-chunk reads", "wine",
                 ["acks"] + WINE_START + [exe("copy_loop.exe"), str(FRAME_BYTES)]),
                ("wine_loop_1m", "copy loop under Wine, 1 MiB reads (information)", "wine",
                 ["acks"] + WINE_START + [exe("copy_loop.exe"), str(1 << 20)]),
            ]
        return paths

    def throughput(self, keys=None):
        paths = [path for path in self.paths() if keys is None or path[0] in keys]
        runs = {key: [] for key, *_ in paths}
        self.busy_before_rounds = []
        for round_number in range(self.args.rounds):
            self.busy_before_rounds.append(round(wait_for_quiet(self.args.quiet_wait), 2))
            shift = round_number % len(paths)
            for key, _, kind, arguments in paths[shift:] + paths[:shift]:
                frames = self.args.frames if kind == "linux" else self.args.wine_frames
                env = self.wine_env if kind == "wine" else None
                if arguments[0] == "lockstep":
                    data = self.control(["lockstep", str(frames), str(FRAME_BYTES)] + arguments[1:], deadline=90)
                    data["frames"], data["frames_total"] = frames, frames + 1
                    data["peak_rss_kib"] = 0
                else:
                    data = self.control(["throughput", str(frames)] + arguments, env=env,
                                        deadline=240 if kind == "wine" else 90, as_root=key.endswith("_root"))
                data["gbps"] = data["bytes"] / data["seconds"] / 1e9
                # The relay's own processor time per GB moved, the warm-up
                # frame included (it is in the time, not in "bytes").
                moved = data.get("frames_total", data["frames"] + 1) * FRAME_BYTES
                data["cpu_s_per_gb"] = data["relay_cpu_s"] / (moved / 1e9) if "relay_cpu_s" in data else None
                data["fps"] = data["frames"] / data["seconds"]
                runs[key].append(data)
                print("  round %d  %-50s %6.3f GB/s" % (round_number + 1, key, data["gbps"]), flush=True)
        summary = {}
        for key, label, kind, _ in paths:
            rates = [run["gbps"] for run in runs[key]]
            fps = [run["fps"] for run in runs[key]]
            acks = [run["acks"] / run["frames_total"] for run in runs[key]]
            summary[key] = {
                "label": label, "kind": kind,
                "gbps": statistics.median(rates), "gbps_min": min(rates), "gbps_max": max(rates),
                "fps": statistics.median(fps),
                "acks_per_frame": statistics.median(acks), "acks_per_frame_max": max(acks),
                "peak_rss_mb": max(run["peak_rss_kib"] for run in runs[key]) * 1024 / MB,
                "cpu_s_per_gb": median_or_none([run["cpu_s_per_gb"] for run in runs[key]]),
                "runs": [{"gbps": round(r["gbps"], 4), "acks": r["acks"], "frames": r["frames_total"],
                          "peak_rss_kib": r["peak_rss_kib"], "cpu_s_per_gb": r["cpu_s_per_gb"]}
                         for r in runs[key]],
            }
        return summary

    # ---------------------------------------------------------------- lock-step

    def lockstep(self):
        """Each chunk size in lock-step: one write, then its "!"s awaited."""
        relay = os.path.join(self.linux, "relay", "ffrelay")
        wait_for_quiet(self.args.quiet_wait)
        rows = {}
        for size, chunks in LOCKSTEP_SIZES:
            if self.args.quick:
                chunks = max(10, chunks // 10)
            data = self.control(["lockstep", str(chunks), str(size), relay])
            rows[str(size)] = self.lockstep_row(data)
            print("  %10d bytes  %6.3f GB/s  %.3f \"!\" per expected" % (
                size, rows[str(size)]["gbps"], rows[str(size)]["acks_ratio"]), flush=True)
        return rows

    @staticmethod
    def lockstep_row(data):
        every = data["wait_us"] + [data["first_wait_us"]]
        return {
            "size": data["size"], "chunks": data["chunks"],
            "gbps": data["bytes"] / data["seconds"] / 1e9 if data["seconds"] > 0 else 0.0,
            "acks": data["acks"], "acks_expected": data["acks_expected"],
            "acks_ratio": data["acks"] / data["acks_expected"],
            "wait_p50_ms": percentile(data["wait_us"], 50) / 1000,
            "wait_p99_ms": percentile(data["wait_us"], 99) / 1000,
            "first_wait_ms": data["first_wait_us"] / 1000,
            "wait_p99_all_ms": percentile(every, 99) / 1000,
        }

    def contended(self):
        """4K frames in lock-step while two busy loops hold both processors."""
        relay = os.path.join(self.linux, "relay", "ffrelay")
        loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2)]
        try:
            data = self.control(["lockstep", str(self.args.contended_frames), str(FRAME_BYTES), relay],
                                deadline=240)
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()
        return self.lockstep_row(data)

    def small_pictures(self):
        """Small raw pictures in lock-step, a "!" per picture from the
        relay's arguments, each beside the same chunks with arguments that
        describe no picture (a "!" per write, told from the writers)."""
        relay = os.path.join(self.linux, "relay", "ffrelay")
        wait_for_quiet(self.args.quiet_wait)
        rows = {}
        for size, pixel_format, dimensions, chunks in SMALL_PICTURES:
            if self.args.quick:
                chunks = max(10, chunks // 10)
            for key, mode, arguments in (("pictures_%d" % size, "picture mode", raw_video(pixel_format, dimensions)),
                                         ("writes_%d" % size, "no picture in its arguments", [])):
                data = self.control(["lockstep", str(chunks), str(size), relay] + arguments)
                row = self.lockstep_row(data)
                row["label"] = "%s %s (%s bytes), %s" % (dimensions, pixel_format, "{:,}".format(size), mode)
                rows[key] = row
                print("  %-60s %6.3f GB/s  p50 %.3f ms  p99 %.3f ms  %.3f \"!\" per expected" % (
                    row["label"], row["gbps"], row["wait_p50_ms"], row["wait_p99_ms"], row["acks_ratio"]),
                      flush=True)
        return rows

    # ---------------------------------------------------------------- lock-step beyond one size

    def lockstep_run(self, chunks, sizes, kind="pipe", nice=0, deadline=120, holder=None):
        relay = os.path.join(self.linux, "relay", "ffrelay")
        options = ["--input", kind] + (["--nice", str(nice)] if nice else [])
        options += ["--holder", holder] if holder else []
        data = self.control(options + ["lockstep", str(chunks), str(sizes), relay], deadline=deadline)
        return self.lockstep_row(data)

    @staticmethod
    def merged(label, rows):
        """One row for several runs: their "!"s added up, their waits' worst
        p99, their median speed."""
        acks = sum(row["acks"] for row in rows)
        expected = sum(row["acks_expected"] for row in rows)
        return {"label": label, "chunks": sum(row["chunks"] + 1 for row in rows), "acks": acks,
                "acks_expected": expected, "acks_ratio": acks / expected,
                "gbps": statistics.median(row["gbps"] for row in rows),
                "wait_p99_all_ms": max(row["wait_p99_all_ms"] for row in rows)}

    def scaled(self, chunks):
        return max(5, chunks // 5) if self.args.quick else chunks

    def beyond(self, parts=BEYOND_PARTS):
        """Lock-step past one size into a pipe: sockets, sizes that change,
        first chunks, whole numbers of pipes, a starved controller, Node.js,
        Python's asyncio, a holder of the input that never writes, a crowd
        of sleeping processes."""
        rows = {}
        wait_for_quiet(self.args.quiet_wait)
        for part in parts:
            rows.update(getattr(self, "beyond_" + part)())
        for row in rows.values():
            first = ""
            if "first_ms" in row:
                first = "  first %.2f ms  p50 %.2f ms" % (row["first_ms"], row["wait_p50_ms"])
            print("  %-75s %.3f \"!\" per write  p99 %.2f ms%s  %.3f GB/s" % (
                row["label"], row["acks_ratio"], row.get("wait_p99_ms", row["wait_p99_all_ms"]), first,
                row["gbps"]), flush=True)
        return rows

    def beyond_sockets(self):
        rows = {}
        for kind, label in (("socket", "socket, the system's buffers"), ("socket64", "socket, buffers of 64 KiB")):
            runs = [self.lockstep_run(self.scaled(chunks), size, kind) for size, chunks in SOCKET_SIZES]
            rows[kind] = self.merged("%s: every size of the table, 10 bytes to past a 4K picture" % label, runs)
        return rows

    def beyond_changing(self):
        changing = [
            ("turns", "pipe: 4 MiB and 1 MiB in turn", 60, "%d,%d" % (4 * MiB, MiB), "pipe"),
            ("turns_page", "pipe: the same sizes a page larger (for scale)", 60,
             "%d,%d" % (4 * MiB + PAGE, MiB + PAGE), "pipe"),
            ("random", "pipe: random sizes, 1 byte to 8 MiB", 100, "random:1:%d:1" % (8 * MiB), "pipe"),
            ("random_socket", "socket: random sizes, 1 byte to 8 MiB", 100, "random:1:%d:1" % (8 * MiB), "socket"),
            ("random_multiples", "pipe: random whole numbers of pipes, 1 to 8 MiB", 100,
             "random:%d:%d:%d" % (MiB, 8 * MiB, MiB), "pipe"),
        ]
        return {key: self.merged(label, [self.lockstep_run(self.scaled(chunks), sizes, kind)])
                for key, label, chunks, sizes, kind in changing}

    def beyond_first(self):
        rows = {}
        for size, label in ((4096, "a 4096-byte header"), (8294400, "a 1080p RGBA picture")):
            runs = [self.lockstep_run(0, size) for _ in range(self.args.first_chunk_runs)]
            rows["first_%d" % size] = self.merged("pipe: first chunk of a new relay, %s" % label, runs)
        return rows

    def beyond_multiples(self):
        rows = {}
        for size, chunks in MULTIPLE_SIZES:
            rows["multiple_%d" % size] = self.merged("pipe: %d MiB, a whole number of pipes" % (size // MiB),
                                                     [self.lockstep_run(self.scaled(chunks), size)])
            rows["multiple_%d_page" % size] = self.merged("pipe: %d MiB and a page" % (size // MiB),
                                                          [self.lockstep_run(self.scaled(chunks), size + PAGE)])
        return rows

    def beyond_starved(self):
        rows = {}
        loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(2)]
        try:
            rows["starved_random"] = self.merged(
                "pipe, controller at niceness 19, two busy loops: random sizes, 1 byte to 8 MiB",
                [self.lockstep_run(self.scaled(100), "random:1:%d:1" % (8 * MiB), nice=19, deadline=300)])
            rows["starved_4k"] = self.merged(
                "pipe, controller at niceness 19, two busy loops: 4K pictures",
                [self.lockstep_run(self.scaled(40), FRAME_BYTES, nice=19, deadline=300)])
        finally:
            for loop in loops:
                loop.kill()
                loop.wait()
        return rows

    def beyond_node(self):
        return {"node_%d" % size: self.node(label, size, self.scaled(chunks))
                for size, chunks, label in ((FRAME_BYTES, 10, "4K pictures"), (8294400, 20, "1080p RGBA pictures"),
                                            (MiB, 50, "1 MiB chunks"))}

    def node(self, label, size, chunks):
        """The suite's Node.js controller (spawn with "pipe" streams, that is
        socket pairs), counting "!"s."""
        script = os.path.join(self.args.root, "tests", "program", "lockstep_controller.js")
        relay = os.path.join(self.linux, "relay", "ffrelay")
        if shutil.which("node") is None:
            return {"label": "Node.js: " + label + " (no node here)", "chunks": 0, "acks": 0, "acks_expected": 1,
                    "acks_ratio": 0.0, "gbps": 0.0, "wait_p99_all_ms": float("nan")}
        result = subprocess.run(ORDINARY_USER + ["node", script, relay, str(size), str(chunks)],
                                capture_output=True, text=True, timeout=300, env=self.sink_env)
        data = json.loads(result.stdout.strip().splitlines()[-1])
        expected = chunks * -(-size // FRAME_BYTES)
        # Its speed is its own checksum's, in JavaScript: not shown.
        return {"label": "Node.js spawn with \"pipe\" streams: " + label, "chunks": chunks,
                "acks": data["acksInAll"], "acks_expected": expected, "acks_ratio": data["acksInAll"] / expected,
                "gbps": float("nan"), "wait_p99_all_ms": float("nan")}

    def beyond_asyncio(self):
        """bench/asyncio_controller.py: write, drain, readexactly(1), with
        pipes, as the ordinary user; the relay's standard error drained
        beside."""
        script = os.path.join(self.args.root, "bench", "asyncio_controller.py")
        relay = os.path.join(self.linux, "relay", "ffrelay")
        # A Python the ordinary user may run: the system's, not one kept in
        # root's home.
        python = "/usr/bin/python3" if ORDINARY_USER and os.path.exists("/usr/bin/python3") else sys.executable
        rows = {}
        for size, chunks, label in ASYNCIO_SIZES:
            arguments = ["--deadline", "120", str(self.scaled(chunks)), str(size), relay]
            data = json_result(ORDINARY_USER + [python, script] + arguments, arguments, self.sink_env, 120)
            rows["asyncio_%d" % size] = self.merged("Python asyncio, pipes, write, drain, readexactly(1): " + label,
                                                    [self.lockstep_row(data)])
        return rows

    def beyond_holders(self):
        """A second holder of the relay's input, forked by the controller
        once the relay runs, that never writes."""
        rows = {}
        for holder, state in HOLDERS:
            for size, chunks, label in HOLDER_SIZES:
                run = self.lockstep_run(self.scaled(chunks), size, holder=holder, deadline=120)
                rows["holder_%s_%d" % (holder, size)] = self.merged(
                    "pipe, a second holder that never writes, %s: %s" % (state, label), [run])
        return rows

    def beyond_siblings(self):
        """4 MiB chunks in lock-step with a crowd that the controller forks
        before it starts the relay and keeps as its own children (the
        relay's siblings), and without it, in two halves as beyond_crowd's."""
        relay = os.path.join(self.linux, "relay", "ffrelay")
        crowd = ["--crowd", "%d:%d" % (CROWD_PROCESSES, CROWD_DESCRIPTORS)]
        runs = {"crowd": [], "alone": []}
        per_half = max(1, self.args.crowd_runs // 2)
        for order in (("alone", "crowd"), ("crowd", "alone")):
            for kind in order:
                for _ in range(per_half):
                    runs[kind].append(self.control((crowd if kind == "crowd" else []) +
                                                   ["lockstep", str(self.scaled(CROWD_CHUNKS)), str(4 * MiB), relay]))
        return {
            "siblings": self.crowd_row("pipe: 4 MiB chunks beside %s sleeping children of the controller (the"
                                       " relay's siblings), %d descriptors each (%d relays)"
                                       % ("{:,}".format(CROWD_PROCESSES), CROWD_DESCRIPTORS, len(runs["crowd"])),
                                       runs["crowd"]),
            "siblings_alone": self.crowd_row("pipe: the same 4 MiB runs without the siblings (%d relays)"
                                             % len(runs["alone"]), runs["alone"]),
        }

    def beyond_crowd(self):
        """4 MiB chunks in lock-step with the crowd of sleeping processes up
        and without it, in two halves, each beginning with the other, so
        that the machine's drift falls on both alike."""
        relay = os.path.join(self.linux, "relay", "ffrelay")
        runs = {"crowd": [], "alone": []}
        per_half = max(1, self.args.crowd_runs // 2)
        for order in (("alone", "crowd"), ("crowd", "alone")):
            for kind in order:
                crowd = self.start_crowd() if kind == "crowd" else None
                try:
                    for _ in range(per_half):
                        runs[kind].append(self.control(["lockstep", str(self.scaled(CROWD_CHUNKS)), str(4 * MiB),
                                                        relay]))
                finally:
                    if crowd:
                        self.stop_crowd(*crowd)
        return {
            "crowd": self.crowd_row("pipe: 4 MiB chunks beside %s sleeping processes of the same user, %d"
                                    " descriptors each (%d relays)" % ("{:,}".format(CROWD_PROCESSES),
                                                                       CROWD_DESCRIPTORS, len(runs["crowd"])),
                                    runs["crowd"]),
            "crowd_alone": self.crowd_row("pipe: the same 4 MiB runs without them (%d relays)" % len(runs["alone"]),
                                          runs["alone"]),
        }

    def crowd_row(self, label, runs):
        """Several runs as one row: the median of their first chunks' waits
        and their other waits taken together."""
        waits = [wait for run in runs for wait in run["wait_us"]]
        firsts = [run["first_wait_us"] for run in runs]
        row = self.merged(label, [self.lockstep_row(run) for run in runs])
        row.update(first_ms=statistics.median(firsts) / 1000, first_max_ms=max(firsts) / 1000,
                   wait_p50_ms=percentile(waits, 50) / 1000, wait_p99_ms=percentile(waits, 99) / 1000,
                   runs=len(runs))
        return row

    def start_crowd(self):
        """Starts the crowd as the ordinary user; returns its process group
        and the pipe's end whose closing ends it (this process's death
        closes it too)."""
        crowd = os.path.join(self.linux, "bench_crowd")
        lifeline, keep = os.pipe()
        try:
            result = subprocess.run(ORDINARY_USER + [crowd, str(CROWD_PROCESSES), str(CROWD_DESCRIPTORS), "300"],
                                    stdin=lifeline, capture_output=True, text=True, timeout=120)
            group = int(result.stdout.strip() or 0)
        except BaseException:
            os.close(keep)
            raise
        finally:
            os.close(lifeline)
        if result.returncode != 0 or group <= 0:
            os.close(keep)
            raise RuntimeError("the crowd did not start: " + result.stderr.strip())
        return group, keep

    @staticmethod
    def stop_crowd(group, keep):
        """Ends the crowd, and waits until its last process is gone, so that
        2,000 ends fall on no measurement."""
        os.close(keep)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                return
            time.sleep(0.05)
        raise RuntimeError("the crowd's process group %d outlived 30 s" % group)

    # ---------------------------------------------------------------- the bound

    def bound(self):
        """A piece that filled the pipe, whose writer the relay can't see (the
        write end held by an orphan alone), arguments without a picture:
        from the trace's line for the piece's read to its "!" line, on the
        relay's own clock, over --bound-runs relays per pipe size. Then the
        64 KiB pipe again beside the crowd as the controller's children:
        with no writer closer, the relay looks into its 2,000 siblings."""
        relay = os.path.join(self.linux, "relay", "ffrelay")
        crowd = ["--crowd", "%d:%d" % (CROWD_PROCESSES, CROWD_DESCRIPTORS)]
        cases = [(size, []) for size in BOUND_SIZES] + [(64 * 1024, crowd)]
        rows = {}
        for size, options in cases:
            wait_for_quiet(self.args.quiet_wait)
            data = self.control(options + ["bound", str(self.args.bound_runs), str(size), relay],
                                deadline=60 + 5 * self.args.bound_runs)
            spans = [(run["ack_s"] - run["piece_s"]) * 1000 for run in data["runs"]]
            reasons = sorted(set(run["ack"].split(": ", 1)[-1] for run in data["runs"]))
            label = "%s, filled by one write, its write end held by an orphan alone" % (
                "64 KiB pipe" if size == 64 * 1024 else "%d MiB pipe" % (size // MiB))
            if options:
                label += ", beside %s sleeping siblings of %d descriptors each" % (
                    "{:,}".format(CROWD_PROCESSES), CROWD_DESCRIPTORS)
            row = {
                "label": label, "siblings": bool(options),
                "size": size, "runs": len(spans), "spans_ms": [round(span, 3) for span in spans],
                "median_ms": statistics.median(spans), "min_ms": min(spans), "max_ms": max(spans),
                "controller_ms": statistics.median(run["controller_wait_ms"] for run in data["runs"]),
                "reasons": reasons,
                "bound_each": all("the bound ran out" in run["ack"] for run in data["runs"]),
            }
            rows["bound_%d%s" % (size, "_siblings" if options else "")] = row
            print("  %-70s median %.1f ms, %.1f-%.1f ms (%d runs): %s" % (
                row["label"], row["median_ms"], row["min_ms"], row["max_ms"], row["runs"], "; ".join(reasons)),
                  flush=True)
        return rows

    # ---------------------------------------------------------------- latency

    def latency(self, names=None):
        relay = os.path.join(self.linux, "relay", "ffrelay")
        echo = os.path.join(self.linux, "bench_echo")
        loop = [os.path.join(self.linux, "bench_relay_loop"), os.path.join(self.linux, "relay", "ffmpeg")]
        # The relay with arguments that describe no picture (a "!" per write,
        # told from the writers), and with 64x64 gray pictures: 4096 bytes,
        # the chunk of every row, a "!" per picture.
        programs = [("ffrelay", [relay]), (PICTURE_LATENCY, [relay] + PICTURES_64_GRAY), ("echo", [echo]),
                    ("relay loop", loop)]
        programs = [(name, program) for name, program in programs if names is None or name in names]
        samples = {(name, mode): [] for name, _ in programs for mode in ("back-to-back", "paced")}
        # Two halves each, alternating, so that a noisy moment hits both.
        for _ in range(2):
            wait_for_quiet(self.args.quiet_wait)
            for name, program in programs:
                data = self.control(["latency", str(self.args.latency_rounds // 2), "4096", "0"] + program)
                samples[(name, "back-to-back")] += data["microseconds"]
        for _ in range(2):
            for name, program in programs:
                data = self.control(["latency", str(self.args.paced_rounds // 2), "4096", "60"] + program)
                samples[(name, "paced")] += data["microseconds"]
        result = {}
        for (name, mode), values in samples.items():
            result["%s/%s" % (name, mode)] = {
                "program": name, "mode": mode, "rounds": len(values),
                "p50_us": percentile(values, 50), "p99_us": percentile(values, 99), "max_us": max(values),
            }
        return result

    # ---------------------------------------------------------------- start-up

    def startup(self):
        relay = os.path.join(self.linux, "relay", "ffrelay")
        sink = os.path.join(self.linux, "relay", "ffmpeg")
        # The least program that starts the child and waits for it, which the
        # relay's own start is set against; a bare program start, for scale.
        spawner = os.path.join(self.linux, "bench_spawner")
        programs = [("ffrelay", [relay, "exit"]), ("child", [sink, "exit"]), ("spawner", [spawner, sink, "exit"]),
                    ("bare", ["/bin/true"])]
        if self.unhardened:
            programs.append(("ffrelay_unhardened", [self.unhardened, "exit"]))
        samples = self.start_in_turn(programs, self.args.startup_rounds)
        # What a user waits for: the relay with the real ffmpeg as its child,
        # found on PATH as the installed relay finds it (a copy of the relay
        # in a folder of its own, with no ffmpeg beside it), against ffmpeg
        # alone.
        alone = os.path.join(self.args.out, "relay-alone")
        os.makedirs(alone, exist_ok=True)
        os.chmod(alone, 0o755)
        shutil.copy2(os.path.join(self.args.root, "build", "linux", "ffrelay"), alone)
        ffmpeg = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
        version = ["-hide_banner", "-version"]
        samples.update(self.start_in_turn([("ffrelay_ffmpeg", [os.path.join(alone, "ffrelay")] + version),
                                           ("ffmpeg", [ffmpeg] + version)], self.args.ffmpeg_startup_rounds,
                                          env=dict(os.environ)))
        return start_summaries(samples)

    def start_in_turn(self, programs, rounds, env=None):
        """Start times of each program, taken in turn, in three blocks each
        after a wait for a quiet machine; each block begins with another
        program, so that none always follows the same one."""
        samples = {name: [] for name, _ in programs}
        for block in range(3):
            shift = block % len(programs)
            order = programs[shift:] + programs[:shift]
            commands = []
            for _, command in order:
                commands += (["|"] if commands else []) + command
            wait_for_quiet(self.args.quiet_wait)
            runs = self.control(["startup", str(rounds)] + commands, env=env)["microseconds"]
            for (name, _), times in zip(order, runs):
                samples[name] += times
        return samples


def start_summaries(samples):
    """Each program's start times (microseconds) as its median and 90th
    percentile in milliseconds, and how many starts they come from."""
    return {name: {"median_ms": statistics.median(v) / 1000, "p90_ms": percentile(v, 90) / 1000, "runs": len(v)}
            for name, v in samples.items()}


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = 0
    try:
        with open("/proc/meminfo") as info:
            memory = int(info.readline().split()[1]) / (1024 * 1024)
    except (OSError, ValueError, IndexError):
        pass
    try:
        wine = subprocess.run([WINE, "--version"], capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        wine = "no wine64"
    try:
        with open("/proc/sys/fs/pipe-max-size") as limit:
            pipe_max = int(limit.read())
    except (OSError, ValueError):
        pipe_max = 0
    return {
        "processor": model, "cores": os.cpu_count(), "memory_gib": round(memory, 1),
        "kernel": platform.release(), "wine": wine, "pipe_max_size": pipe_max,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def beyond_goals(beyond):
    """The goals of lock-step past one size into a pipe."""
    rows = []
    def per_write(keys):
        ratios = [beyond[key]["acks_ratio"] for key in keys]
        return min(ratios), max(ratios), all(beyond[key]["acks"] == beyond[key]["acks_expected"] for key in keys)
    for keys, what in ((("socket", "socket64"), "Sockets (the system's buffers and 64 KiB): \"!\" per write, every size"),
                       (("turns", "random", "random_socket", "random_multiples"),
                        "Sizes that change (in turn, random, random pipe multiples): \"!\" per write"),
                       (tuple(key for key in beyond if key.startswith("node_")),
                        "Node.js controller: \"!\" per write")):
        low, high, met = per_write(keys)
        rows.append((what, "1.000", "%.3f-%.3f" % (low, high), met))
    timed = ("turns", "random", "random_socket", "random_multiples", "first_4096", "first_8294400")
    slowest = max(beyond[key]["wait_p99_all_ms"] for key in timed)
    rows.append(("Sizes that change and first chunks: \"!\" after its write, p99, the first chunk included",
                 "<= 15 ms", "%.1f ms" % slowest, slowest <= 15))
    worst = min(beyond["multiple_%d" % size]["gbps"] / beyond["multiple_%d_page" % size]["gbps"]
                for size, _ in MULTIPLE_SIZES)
    rows.append(("Lock-step, a whole number of pipes (1, 3, 16 MiB) vs a page larger", ">= 0.8x",
                 "%.2fx at worst" % worst, worst >= 0.8))
    for key, target, limit in (("starved_random", "<= 1%", 0.01), ("starved_4k", "0", 0.0)):
        row = beyond[key]
        extra = row["acks_ratio"] - 1
        rows.append(("Starved controller (niceness 19, two busy loops), %s: extra \"!\"" % (
            "random sizes" if key == "starved_random" else "4K pictures"), target,
            "%.1f%% (%d of %d)" % (100 * extra, row["acks"] - row["acks_expected"], row["acks_expected"]),
            0 <= extra <= limit))
    rows += crowd_goals(beyond)
    if "siblings" in beyond:
        rows += crowd_goals(beyond, "siblings")
    return rows


def picture_throughput_goals(throughput):
    """Picture mode, 4K RGBA: today's throughput against the zero-copy relay
    and today's processor time per GB, today's being the same relay's with
    arguments that describe no picture, in this run."""
    limit = throughput["zero_copy"]["gbps"]
    rows = []
    for mode, pictures, writes, least in (("streaming", "ffrelay_pictures", "ffrelay", 0.9),
                                           ("lock-step", "ffrelay_pictures_lockstep", "ffrelay_lockstep", 0.85)):
        ratio = throughput[pictures]["gbps"] / limit
        today = throughput[writes]["gbps"] / limit
        rows.append(("Picture mode, 4K RGBA, %s: throughput vs the zero-copy relay (the limit)" % mode,
                     ">= %.2fx, and >= 0.95x of the same without a picture" % least,
                     "%.2fx (without a picture %.2fx)" % (ratio, today), ratio >= least and ratio >= 0.95 * today))
    # Against the figure without a picture of the same run: the relay's own
    # goal in s/GB stands in its own row, and the zero-copy relay's figure
    # shows what the processor itself takes to move a GB here.
    cpu, today = throughput["ffrelay_pictures"]["cpu_s_per_gb"], throughput["ffrelay"]["cpu_s_per_gb"]
    limit_cpu = throughput["zero_copy"]["cpu_s_per_gb"]
    rows.append(("Picture mode, 4K RGBA: the relay's own processor time per GB, streaming, vs without a picture",
                 "<= 1.1x", "%.2fx (%.3f vs %.3f s/GB; the zero-copy relay %.3f, so %.1fx and %.1fx of it)"
                 % (cpu / today, cpu, today, limit_cpu, cpu / limit_cpu, today / limit_cpu), cpu <= 1.1 * today))
    acks = throughput["ffrelay_pictures"]
    rows.append(("Picture mode, 4K RGBA: acknowledgements per frame, streaming", "1",
                 "%.2f (worst run %.2f)" % (acks["acks_per_frame"], acks["acks_per_frame_max"]),
                 acks["acks_per_frame_max"] == 1.0 and acks["acks_per_frame"] == 1.0))
    return rows


def picture_latency_goals(latency):
    """64x64 gray pictures (4096 bytes) back to back: the "!" within 1.5x of
    the echo's round trip at p99; paced, and the relay without a picture
    beside it, for information."""
    rows = []
    for mode in ("back-to-back", "paced"):
        pictures = latency[PICTURE_LATENCY + "/" + mode]["p99_us"]
        echo = latency["echo/" + mode]["p99_us"]
        writes = latency["ffrelay/" + mode]["p99_us"]
        rows.append(("Picture mode, 64x64 gray (4096 bytes), %s: \"!\" latency p99 vs echo floor" % mode,
                     "<= 1.5x" if mode == "back-to-back" else "information",
                     "%.2fx (%.1f vs %.1f us; without a picture %.1f us, %.2fx)"
                     % (pictures / echo, pictures, echo, writes, writes / echo),
                     pictures / echo <= 1.5 if mode == "back-to-back" else None))
    return rows


def bound_goals(bound):
    """The bound: a piece that filled the pipe, its writer out of sight,
    gets its "!" at most 520 ms after its read, on the relay's own clock,
    and every time because the bound ran out."""
    rows = []
    for row in bound.values():
        # Beside the siblings, for information: the row the goal asks for
        # has no crowd.
        met = row["max_ms"] <= 520 and row["bound_each"]
        rows.append(("The bound, %s: from the piece's read to its \"!\" (the relay's trace clock), each run"
                     % row["label"], "information (<= 520 ms without them)" if row["siblings"] else "<= 520 ms",
                     "%.1f ms at most (median %.1f, least %.1f; %d runs)%s" % (
                         row["max_ms"], row["median_ms"], row["min_ms"], row["runs"],
                         "" if row["bound_each"] else "; not every \"!\" from the bound: " + "; ".join(row["reasons"])),
                     None if row["siblings"] else met))
    return rows


def crowd_goals(beyond, key="crowd"):
    """What the crowd of sleeping processes may cost: at most 40 ms more for
    the first chunk, at most twice the median wait. `key` is "crowd" (of
    the same user, children of nobody the relay looks at) or "siblings"
    (the controller's children)."""
    crowd, alone = beyond[key], beyond[key + "_alone"]
    what = ("A crowd of %s sleeping processes of the same user (4 MiB lock-step)" if key == "crowd" else
            "A crowd of %s sleeping children of the controller, the relay's siblings (4 MiB lock-step)") % (
        "{:,}".format(CROWD_PROCESSES))
    added = crowd["first_ms"] - alone["first_ms"]
    ratio = crowd["wait_p50_ms"] / alone["wait_p50_ms"]
    return [(what + ": added to the first chunk's \"!\" after its write (medians)", "<= 40 ms",
             "%+.1f ms (%.1f vs %.1f ms)" % (added, crowd["first_ms"], alone["first_ms"]), added <= 40),
            (what + ": median wait for \"!\" against none", "<= 2x",
             "%.2fx (%.2f vs %.2f ms)" % (ratio, crowd["wait_p50_ms"], alone["wait_p50_ms"]), ratio <= 2)]


def goals(throughput, lockstep, contended, beyond, bound, latency, startup):
    """Each goal: what it asks, the figure reached, and whether it is met."""
    rows = []
    relay = throughput["ffrelay"]
    worst = max(lockstep.values(), key=lambda row: abs(row["acks_ratio"] - 1))
    rows.append(("Lock-step: \"!\" per chunk, every size (Linux)", "1.000",
                 "%.3f at worst (%d bytes)" % (worst["acks_ratio"], worst["size"]),
                 all(row["acks"] == row["acks_expected"] for row in lockstep.values())))
    extra = contended["acks_ratio"] - 1
    rows.append(("Lock-step 4K, two busy loops on both cores: extra \"!\"", "<= 1%",
                 "%.1f%% (%d of %d)" % (100 * extra, contended["acks"] - contended["acks_expected"],
                                        contended["acks_expected"]),
                 0 <= extra <= 0.01))
    ratio = throughput["ffrelay_lockstep"]["gbps"] / relay["gbps"]
    rows.append(("Lock-step 4K vs streaming (Linux)", ">= 0.85x", "%.2fx" % ratio, ratio >= 0.85))
    slowest = max(lockstep[str(size)]["wait_p99_ms"] for size in PIPE_MULTIPLES)
    rows.append(("\"!\" of a pipe-multiple chunk after its write, p99", "<= 15 ms", "%.1f ms" % slowest,
                 slowest <= 15))
    rows += beyond_goals(beyond)
    best_key = max(("cat", "pv", "dd"), key=lambda key: throughput[key]["gbps"])
    best = throughput[best_key]
    ratio = relay["gbps"] / best["gbps"]
    rows.append(("Linux throughput vs best of cat, pv, dd", ">= 1.5x",
                 "%.2fx (%s)" % (ratio, best["label"]), ratio >= 1.5))
    ratio = relay["gbps"] / throughput["reference"]["gbps"]
    rows.append(("Linux throughput vs no relay", ">= 0.9x", "%.2fx" % ratio, ratio >= 0.9))
    ratio = relay["gbps"] / throughput["zero_copy"]["gbps"]
    rows.append(("Linux throughput vs the zero-copy relay (the limit)", ">= 0.9x", "%.2fx" % ratio, ratio >= 0.9))
    cpu = relay["cpu_s_per_gb"]
    rows.append(("The relay's own processor time per GB, streaming (Linux)", "<= 0.08 s/GB",
                 "%.3f s/GB (the zero-copy relay %.3f)" % (cpu, throughput["zero_copy"]["cpu_s_per_gb"]),
                 cpu <= 0.08))
    if "ffrelay_root" in throughput:
        root, limit = throughput["ffrelay_root"], throughput["zero_copy_root"]
        ratio = root["gbps"] / limit["gbps"]
        rows.append(("As root: throughput vs the zero-copy relay", ">= 0.9x", "%.2fx" % ratio, ratio >= 0.9))
        rows.append(("As root: the relay's own processor time per GB", "<= 0.08 s/GB",
                     "%.3f s/GB (the zero-copy relay %.3f)" % (root["cpu_s_per_gb"], limit["cpu_s_per_gb"]),
                     root["cpu_s_per_gb"] <= 0.08))
    rows.append(("Acknowledgements per frame, streaming (Linux)", "close to 1 (<= 2)",
                 "%.2f (worst run %.2f)" % (relay["acks_per_frame"], relay["acks_per_frame_max"]),
                 relay["acks_per_frame"] <= 2.0))
    rows += picture_throughput_goals(throughput)
    if "wine_ffrelay" in throughput:
        ratio = throughput["wine_ffrelay"]["gbps"] / throughput["wine_loop"]["gbps"]
        rows.append(("Wine: ffrelay.exe vs copy loop (whole-chunk reads)", ">= 0.9x", "%.2fx" % ratio, ratio >= 0.9))
        ratio = throughput["wine_loop_1m"]["gbps"] / throughput["wine_loop"]["gbps"]
        rows.append(("Wine: copy loop with 1 MiB reads vs whole-chunk reads", "information", "%.2fx" % ratio, None))
    else:
        rows.append(("Wine: ffrelay.exe vs copy loop (whole-chunk reads)", ">= 0.9x", "not measured", False))
    for mode in ("back-to-back", "paced"):
        ratio = latency["ffrelay/" + mode]["p99_us"] / latency["echo/" + mode]["p99_us"]
        rows.append(("Acknowledgement latency p99 vs echo floor, %s" % mode, "<= 1.5x", "%.2fx" % ratio, ratio <= 1.5))
    for mode in ("back-to-back", "paced"):
        ratio = latency["relay loop/" + mode]["p99_us"] / latency["echo/" + mode]["p99_us"]
        rows.append(("Least relay loop's latency p99 vs echo floor, %s" % mode, "information", "%.2fx" % ratio, None))
    rows += picture_latency_goals(latency)
    rows += bound_goals(bound)
    with_ffmpeg, ffmpeg = startup["ffrelay_ffmpeg"]["median_ms"], startup["ffmpeg"]["median_ms"]
    ratio = with_ffmpeg / ffmpeg
    rows.append(("Start-up: ffrelay -hide_banner -version vs ffmpeg -hide_banner -version (Linux, medians)",
                 "<= 1.05x", "%.3fx (%.1f ms vs %.1f ms)" % (ratio, with_ffmpeg, ffmpeg), ratio <= 1.05))
    extra = startup["ffrelay"]["median_ms"] - startup["child"]["median_ms"]
    least = startup["spawner"]["median_ms"] - startup["child"]["median_ms"]
    ratio = extra / least if least > 0 else float("inf")
    rows.append(("Start-up over the child alone vs a minimal spawner's (Linux, medians)", "information",
                 "%.2fx (%+.2f ms vs %+.2f ms)" % (ratio, extra, least), None))
    rows.append(("Start-up over the child alone (Linux, median; an earlier goal, <= 2 ms)", "information",
                 "%+.2f ms" % extra, None))
    if "ffrelay_unhardened" in startup:
        rows.append(hardening_row(throughput, startup))
    peak = relay["peak_rss_mb"]
    rows.append(("Peak resident size of the relay (Linux)", "< 40 MB", "%.1f MB" % peak, peak < 40.0))
    return rows


def hardening_row(throughput, startup):
    """The hardened relay beside the same relay built without the hardening
    flags: start-up with a child that exits at once, and throughput."""
    hardened_ms, plain_ms = startup["ffrelay"]["median_ms"], startup["ffrelay_unhardened"]["median_ms"]
    hardened_gbps, plain_gbps = throughput["ffrelay"]["gbps"], throughput["ffrelay_unhardened"]["gbps"]
    return ("Hardened vs unhardened build (Linux, medians): start-up; throughput", "information",
            "%.2f ms vs %.2f ms (%+.2f ms); %.3f vs %.3f GB/s (%.2fx)"
            % (hardened_ms, plain_ms, hardened_ms - plain_ms, hardened_gbps, plain_gbps, hardened_gbps / plain_gbps),
            None)


def hardening_only(args):
    """The hardened relay and the unhardened build's alone: their
    throughput, taken in turn, their start-up, and the row comparing them."""
    args.no_wine = True
    bench = Bench(args)
    if bench.unhardened is None:
        print("build/linux-unhardened/ffrelay is missing: bench/run.sh builds it", file=sys.stderr)
        return 1
    keys = ("ffrelay", "ffrelay_unhardened")
    print("Throughput (%d rounds)" % args.rounds, flush=True)
    throughput = bench.throughput(keys)
    print("Start-up", flush=True)
    relay = os.path.join(bench.linux, "relay", "ffrelay")
    samples = bench.start_in_turn([("ffrelay", [relay, "exit"]), ("ffrelay_unhardened", [bench.unhardened, "exit"])],
                                  args.startup_rounds)
    startup = start_summaries(samples)
    print()
    for key in keys:
        row = throughput[key]
        cpu = "-" if row["cpu_s_per_gb"] is None else "%.3f" % row["cpu_s_per_gb"]
        print("%s: %.3f GB/s (%.3f-%.3f), start-up %.2f ms (p90 %.2f, %d starts), peak RSS %.1f MB, %s s/GB"
              % (row["label"], row["gbps"], row["gbps_min"], row["gbps_max"], startup[key]["median_ms"],
                 startup[key]["p90_ms"], startup[key]["runs"], row["peak_rss_mb"], cpu))
    goal, _, reached, _ = hardening_row(throughput, startup)
    print("%s: %s" % (goal, reached))
    return 0


def verdict(met):
    return "information" if met is None else ("met" if met else "NOT met")


def throughput_table(throughput):
    """The lines of the throughput table."""
    out = ["| Path | GB/s | spread | frames/s | vs no relay | acks/frame | peak RSS MB | relay CPU s/GB |",
           "|---|---:|---:|---:|---:|---:|---:|---:|"]
    reference = throughput["reference"]["gbps"]
    for key, row in throughput.items():
        relative = "%.2fx" % (row["gbps"] / reference) if row["kind"] == "linux" else "-"
        relays = ("ffrelay", "ffrelay_unhardened", "ffrelay_root", "wine_ffrelay", "ffrelay_pictures")
        acks = "%.2f" % row["acks_per_frame"] if key in relays + ("ffrelay_lockstep", "ffrelay_pictures_lockstep") \
            else "-"
        rss = "%.1f" % row["peak_rss_mb"] if key in relays else "-"
        cpu = "%.3f" % row["cpu_s_per_gb"] if row.get("cpu_s_per_gb") is not None and key != "reference" else "-"
        out.append("| %s | %.3f | %.3f-%.3f | %.1f | %s | %s | %s | %s |" % (
            row["label"], row["gbps"], row["gbps_min"], row["gbps_max"], row["fps"], relative, acks, rss, cpu))
    return out


def small_pictures_table(rows):
    """The lines of the table of small raw pictures in lock-step."""
    out = ["Lock-step, small raw pictures (information): each picture written in one call, then its \"!\" awaited;"
           " the wait is from the write's return to the \"!\"; in picture mode the relay's arguments describe the"
           " pictures (`-f rawvideo -pix_fmt F -s WxH -i -`), beside the same chunks with arguments that describe"
           " none:", "",
           "| Pictures | chunks | GB/s | \"!\" per chunk | wait p50 ms | wait p99 ms |",
           "|---|---:|---:|---:|---:|---:|"]
    for row in rows.values():
        out.append("| %s | %d | %.3f | %.3f | %.3f | %.3f |" % (
            row["label"], row["chunks"], row["gbps"], row["acks_ratio"], row["wait_p50_ms"], row["wait_p99_ms"]))
    return out


def bound_table(rows):
    """The lines of the bound's table."""
    out = ["The bound: a pipe filled by one write whose write end only an orphan holds (a process the relay does"
           " not look at), read by the relay with arguments that describe no picture; from the trace's line for"
           " the piece (`read N bytes, the write may go on`) to its \"!\" line, on the relay's own clock:", "",
           "| Pipe | runs | median ms | least ms | most ms | controller's wait ms (median) | the \"!\" says |",
           "|---|---:|---:|---:|---:|---:|---|"]
    for row in rows.values():
        out.append("| %s | %d | %.1f | %.1f | %.1f | %.1f | %s |" % (
            row["label"], row["runs"], row["median_ms"], row["min_ms"], row["max_ms"], row["controller_ms"],
            "; ".join(row["reasons"])))
    return out


def latency_table(latency):
    """The lines of the latency table, without its heading."""
    out = ["| Program | mode | rounds | p50 us | p99 us | max us |", "|---|---|---:|---:|---:|---:|"]
    for row in latency.values():
        out.append("| %s | %s | %d | %.1f | %.1f | %.1f |" % (
            row["program"], row["mode"], row["rounds"], row["p50_us"], row["p99_us"], row["max_us"]))
    return out


def beyond_table(rows):
    """The lines of the table of lock-step past one size into a pipe."""
    def shown(value, form="%.2f"):
        return "-" if value is None or value != value else form % value
    out = ["Lock-step past one size into a pipe: sockets, sizes that change, the first chunk of a new relay,"
           " whole numbers of pipes against a page more, a starved controller, Node.js, Python's asyncio, a"
           " second holder of the input that never writes, a crowd of sleeping processes, the same crowd as the"
           " controller's children (the relay's siblings) (relay and controller as one ordinary user; the wait"
           " is from each write's return to its \"!\", the first chunk's"
           " included where it is not shown apart; where it is, the median over the relays):", ""]
    out.append("| Case | chunks | \"!\" per write | first chunk ms | wait p50 ms | wait p99 ms | GB/s |")
    out.append("|---|---:|---:|---:|---:|---:|---:|")
    for row in rows.values():
        speed = None if row["gbps"] == 0 else row["gbps"]
        out.append("| %s | %d | %.3f | %s | %s | %s | %s |" % (
            row["label"], row["chunks"], row["acks_ratio"], shown(row.get("first_ms")),
            shown(row.get("wait_p50_ms")), shown(row.get("wait_p99_ms", row["wait_p99_all_ms"])),
            shown(speed, "%.3f")))
    return out


def markdown(report):
    m = report["machine"]
    out = []
    out.append("Benchmark of %s, on %s (%d cores, %.0f GiB), Linux %s, %s; one run on a noisy shared machine."
               % (m["date"], m["processor"], m["cores"], m["memory_gib"], m["kernel"], m["wine"]))
    out.append("")
    s = report["settings"]
    out.append("Throughput: 3840x2160 RGBA frames (33,177,600 bytes), each written in one call; median of %d rounds"
               " (%d frames a run on Linux, %d under Wine), spread min-max." % (s["rounds"], s["frames"], s["wine_frames"]))
    out.append("")
    out.append("Share of the processors busy with other work before each round: %s (each round waits up to %g s"
               " for a quiet machine)." % (", ".join("%.0f%%" % (100 * b) for b in report["busy_before_rounds"]),
                                           s["quiet_wait"]))
    out.append("")
    out += throughput_table(report["throughput"])
    out.append("")
    out.append("Lock-step, by chunk size: each chunk written in one call, then its \"!\" awaited; the wait is from"
               " the write's return to the \"!\" (relay as an ordinary user):")
    out.append("")
    out.append("| Chunk bytes | chunks | GB/s | \"!\" per chunk | wait p50 ms | wait p99 ms |")
    out.append("|---:|---:|---:|---:|---:|---:|")
    for row in list(report["lockstep"].values()) + [report["contended"]]:
        label = "%d" % row["size"] if row is not report["contended"] else "%d, two busy loops" % row["size"]
        out.append("| %s | %d | %.3f | %.3f | %.2f | %.2f |" % (
            label, row["chunks"], row["gbps"], row["acks"] / row["acks_expected"], row["wait_p50_ms"],
            row["wait_p99_ms"]))
    out.append("")
    out += small_pictures_table(report["small_pictures"])
    out.append("")
    out += beyond_table(report["beyond"])
    out.append("")
    out += bound_table(report["bound"])
    out.append("")
    out.append("Acknowledgement latency, 4096-byte chunk, write then wait for its \"!\" (paced: 60 a second,"
               " timed from each scheduled send; %s: the relay's arguments describe 64x64 gray raw video, so each"
               " chunk is a picture):" % PICTURE_LATENCY)
    out.append("")
    out += latency_table(report["latency"])
    out.append("")
    startup = report["startup"]
    out.append("Start-up with the real ffmpeg, the programs taken in turn: ffrelay -hide_banner -version %.1f ms"
               " (p90 %.1f), ffmpeg -hide_banner -version alone %.1f ms (p90 %.1f) (medians of %d)."
               % (startup["ffrelay_ffmpeg"]["median_ms"], startup["ffrelay_ffmpeg"]["p90_ms"],
                  startup["ffmpeg"]["median_ms"], startup["ffmpeg"]["p90_ms"], startup["ffmpeg"]["runs"]))
    out.append("")
    out.append("Start-up, a child that exits at once: ffrelay %.2f ms, a minimal spawner (posix_spawnp,"
               " waitpid) %.2f ms, the child alone %.2f ms (medians of %d); for scale, /bin/true alone %.2f ms."
               % (startup["ffrelay"]["median_ms"], startup["spawner"]["median_ms"],
                  startup["child"]["median_ms"], startup["child"]["runs"], startup["bare"]["median_ms"]))
    if "ffrelay_unhardened" in startup:
        out.append("")
        out.append("The same relay built without the hardening flags (build/linux-unhardened) starts in %.2f ms."
                   % startup["ffrelay_unhardened"]["median_ms"])
    out.append("")
    out.append("| Goal | target | reached | verdict |")
    out.append("|---|---|---|---|")
    for goal in report["goals"]:
        out.append("| %s | %s | %s | %s |" % (goal["goal"], goal["target"], goal["reached"], goal["verdict"]))
    if report.get("note"):
        out.append("")
        out.append("Note: " + report["note"])
    return "\n".join(out) + "\n"


def chart(report, out):
    """A PNG with gnuplot: throughput on Linux, under Wine, and latency."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        return "gnuplot is missing: no chart"
    throughput = report["throughput"]
    with open(os.path.join(out, "throughput-linux.dat"), "w") as data:
        for key, row in throughput.items():
            if row["kind"] == "linux":
                data.write('"%s" %.4f %.4f %.4f %d\n' % (row["label"].replace(" (", "\\n("), row["gbps"],
                                                         row["gbps_min"], row["gbps_max"],
                                                         0x223b66 if key.startswith("ffrelay") else 0x88aacc))
    wine_rows = [row for row in throughput.values() if row["kind"] == "wine"]
    with open(os.path.join(out, "throughput-wine.dat"), "w") as data:
        for row in wine_rows:
            label = row["label"].replace(" under Wine", "").replace(", ", "\\n").replace(" (", "\\n(")
            data.write('"%s" %.4f %.4f %.4f %d\n' % (label, row["gbps"] * 1000, row["gbps_min"] * 1000,
                                                     row["gbps_max"] * 1000,
                                                     0x772255 if "ffrelay" in row["label"] else 0xcc88aa))
    with open(os.path.join(out, "latency.dat"), "w") as data:
        for mode in ("back-to-back", "paced"):
            relay = report["latency"]["ffrelay/" + mode]
            echo = report["latency"]["echo/" + mode]
            data.write('"%s" %.2f %.2f %.2f %.2f\n' % (mode, relay["p50_us"], relay["p99_us"], echo["p50_us"],
                                                       echo["p99_us"]))
    m = report["machine"]
    script = """
set terminal pngcairo size 1500,1000 font "Sans,11"
set output "results.png"
set multiplot title "ffrelay data path, %s, %d cores: one run on a noisy shared machine"
set style fill solid 0.8 border -1
set boxwidth 0.6
set grid ytics
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set origin 0, 0.5
set size 1, 0.47
set title "Throughput on Linux, 3840x2160 RGBA frames (median; bars: min-max)"
set ylabel "GB/s"
set bmargin 5
plot "throughput-linux.dat" using 0:2:5:xtic(1) with boxes lc rgb variable notitle, \\
     "" using 0:2:3:4 with yerrorbars lc rgb "black" pt 0 ps 0 notitle, \\
     "" using 0:4:(sprintf("%%.2f", $2)) with labels offset 0,1 notitle
set origin 0, 0
set size 0.5, 0.49
set title "Throughput under Wine (median; bars: min-max)"
set ylabel "MB/s"
%s
set origin 0.5, 0
set size 0.5, 0.49
set title "Acknowledgement latency, 4096-byte chunks"
set ylabel "microseconds"
set style data histogram
set style histogram clustered gap 1
set boxwidth 0.9
set key top left
set xrange [-0.6:1.6]
plot "latency.dat" using 2:xtic(1) title "ffrelay p50" lc rgb "#4477aa", \\
     "" using 3 title "ffrelay p99" lc rgb "#223b66", \\
     "" using 4 title "echo p50" lc rgb "#ccbb44", \\
     "" using 5 title "echo p99" lc rgb "#8a7d1d"
unset multiplot
""" % (m["date"], m["cores"], """plot "throughput-wine.dat" using 0:2:5:xtic(1) with boxes lc rgb variable notitle, \\
     "" using 0:2:3:4 with yerrorbars lc rgb "black" pt 0 ps 0 notitle, \\
     "" using 0:4:(sprintf("%.0f", $2)) with labels offset 0,1 notitle""" if wine_rows else
           'set label 1 "not measured: %s" at graph 0.5, graph 0.5 center\nplot [0:1] [0:1] -1 notitle\nunset label 1'
           % (report.get("note") or "no Wine"))
    with open(os.path.join(out, "results.gp"), "w") as handle:
        handle.write(script)
    result = subprocess.run([gnuplot, "results.gp"], cwd=out, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        return "gnuplot failed: " + result.stderr.strip()
    return None


def beyond_only(args):
    """Some parts of lock-step past one size into a pipe alone: their rows,
    as the report's table shows them, and the goals that bear on them."""
    args.no_wine = True
    bench = Bench(args)
    print("Lock-step past one size into a pipe: %s" % ", ".join(args.beyond_only), flush=True)
    rows = bench.beyond(args.beyond_only)
    print()
    print("\n".join(beyond_table(rows)))
    print()
    for key in ("crowd", "siblings"):
        if key in args.beyond_only:
            for goal, target, reached, met in crowd_goals(rows, key):
                print("%s: %s, reached %s: %s" % (goal, target, reached, verdict(met)))
    return 0


def only(args):
    """The parts that --only names, alone: their rows, as the report's tables
    show them, and their goals."""
    args.no_wine = True
    bench = Bench(args)
    tables, goal_rows = [], []
    for part in args.only:
        print(part, flush=True)
        if part == "picture_throughput":
            throughput = bench.throughput(PICTURE_THROUGHPUT_KEYS)
            tables.append(throughput_table(throughput))
            goal_rows += picture_throughput_goals(throughput)
        elif part == "picture_latency":
            latency = bench.latency(("ffrelay", PICTURE_LATENCY, "echo", "relay loop"))
            tables.append(latency_table(latency))
            goal_rows += picture_latency_goals(latency)
        elif part == "small_pictures":
            tables.append(small_pictures_table(bench.small_pictures()))
        elif part == "sibling_crowd":
            beyond = bench.beyond(["siblings"])
            tables.append(beyond_table(beyond))
            goal_rows += crowd_goals(beyond, "siblings")
        elif part == "bound":
            bound = bench.bound()
            tables.append(bound_table(bound))
            goal_rows += bound_goals(bound)
    for table in tables:
        print()
        print("\n".join(table))
    print()
    for goal, target, reached, met in goal_rows:
        print("%s: %s, reached %s: %s" % (goal, target, reached, verdict(met)))
    return 0


def keep_record(args, report, text):
    """A full run's report goes under bench/records, named by the time its
    machine was read (UTC), so that the records stay beside the bench that wrote them; a quick
    run is for trying the script out and keeps none."""
    if args.quick:
        return None
    directory = args.records or os.path.join(args.root, "bench", "records")
    os.makedirs(directory, exist_ok=True)
    started = datetime.datetime.strptime(report["machine"]["date"], "%Y-%m-%d %H:%M UTC")
    path = os.path.join(directory, started.strftime("%Y-%m-%d-%H%M.md"))
    with open(path, "w") as handle:
        handle.write(text)
    return path


def main():
    args = parse_args()
    if args.only:
        return only(args)
    if args.beyond_only:
        return beyond_only(args)
    if args.hardening_only:
        return hardening_only(args)
    os.makedirs(args.out, exist_ok=True)
    bench = Bench(args)
    started = time.monotonic()
    if bench.wine:
        print("Wine prefix: %s" % bench.prefix, flush=True)
        bench.start_wine()
    try:
        print("Throughput (%d rounds)" % args.rounds, flush=True)
        throughput = bench.throughput()
    finally:
        # Only the throughput runs use Wine. Its services wake up now and
        # then while the server is up, which would fall on the timings
        # below: with them up, the start-up ratio rose from 1.04 to 1.06.
        if bench.wine:
            bench.stop_wine()
    print("Lock-step by chunk size", flush=True)
    lockstep = bench.lockstep()
    print("Lock-step 4K with two busy loops", flush=True)
    contended = bench.contended()
    print("Lock-step, small raw pictures", flush=True)
    small_pictures = bench.small_pictures()
    print("Lock-step past one size into a pipe", flush=True)
    beyond = bench.beyond()
    print("The bound", flush=True)
    bound = bench.bound()
    print("Acknowledgement latency", flush=True)
    latency = bench.latency()
    print("Start-up", flush=True)
    startup = bench.startup()
    report = {
        "machine": machine(),
        "settings": {key: getattr(args, key) for key in
                     ("rounds", "frames", "wine_frames", "latency_rounds", "paced_rounds", "startup_rounds",
                      "ffmpeg_startup_rounds", "quiet_wait", "contended_frames", "first_chunk_runs", "crowd_runs",
                      "bound_runs")},
        "throughput": throughput, "lockstep": lockstep, "contended": contended, "small_pictures": small_pictures,
        "beyond": beyond, "bound": bound, "latency": latency,
        "startup": startup,
        "seconds": round(time.monotonic() - started, 1),
        "busy_before_rounds": bench.busy_before_rounds,
    }
    if bench.wine_note:
        report["note"] = "Wine paths not run: " + bench.wine_note
    report["goals"] = [{"goal": goal, "target": target, "reached": reached, "verdict": verdict(met)}
                       for goal, target, reached, met in goals(throughput, lockstep, contended, beyond, bound,
                                                               latency, startup)]
    text = markdown(report)
    with open(os.path.join(args.out, "results.md"), "w") as handle:
        handle.write(text)
    record = keep_record(args, report, text)
    with open(os.path.join(args.out, "results.json"), "w") as handle:
        json.dump(report, handle, indent=2)
        handle.write("\n")
    problem = chart(report, args.out)
    print()
    print(text)
    print("Written: %s/results.md, results.json%s (%.0f s)" % (
        args.out, ", results.png" if problem is None else "", report["seconds"]))
    if record:
        print("Kept as a record: %s" % record)
    if problem:
        print(problem)
    return 0


if __name__ == "__main__":
    sys.exit(main())
