#!/usr/bin/env python3
"""Controllers that start the relay the ways users start it, each "!"
checked against what had reached the child when it came, as order_test.py
checks them: after the "!" of chunk i at least the first i + 1 chunks had
reached the child; one "!" per chunk and none after the input ended; the
exit code; the child's byte count and checksum.

The ways: Python's subprocess.Popen with shell=True, Node.js's
child_process.spawn with {shell: true}, `sh -c 'cd DIR && RELAY ARGS'`,
`bash -c 'RELAY ARGS; echo "done $?"'`, `timeout 120 RELAY ARGS` and
`/usr/bin/time RELAY ARGS`, at 4,096, 1,000,000 and 1,048,576 bytes a
picture; glibc's fwrite and fflush under timeout; Perl's print under
bash -c; a new thread for each picture (C++ std::async, a Python
threading.Thread); a picture in two calls 30 ms apart, and one in two
calls while another Python thread holds the interpreter lock; `producer |
pv -q | RELAY`. A shell, timeout or time between the controller and the
relay leaves the writer the relay's grandparent, not its parent.

The launches are also run with the relay unable to open another
process's /proc/PID/.../syscall (the kernel's ptrace restriction) or its
io file, as a library preloaded into the relay alone makes it
(proc_refusal.c), which keeps counts that show it was in effect there.

Each row runs in one of two modes of ffmpeg's arguments, one class each:
  RawVideo    the input is raw video of a known size (-f rawvideo -pix_fmt
              gray -s 1024x1024 -i -): a "!" per picture's bytes, whatever
              the writes looked like;
  Inference   arguments without a picture size (the stand-in's "sum"): the
              relay infers where a write ends. Pictures written in two
              calls with something between are left out here: the relay
              can't tell them from two writes.
ProcRefusal checks the preloaded library itself, and that it takes effect
in the relay.

Each row prints its "!"s, the early ones (with the bytes they were short),
the extra ones, the missing one, and the waits for a "!" as the controller
measured them (from the end of its writing of the picture); each class
ends with a table of its rows. Controllers run as an ordinary user when the
suite runs as root: root may grow a pipe past any chunk.

    launch_test.py RELAY STANDIN HELPERS [TEST...]

HELPERS is the folder of the native controllers and the preloaded library.
"""
import contextlib
import dataclasses
import json
import os
import random
import re
import select
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from typing import Optional

from lockstep_test import in_child_process, same_user
from order_test import (ACK_LIMIT, ROW_LIMIT, WRITE_CALL, ask_reached, connect_to_child, open_fifo_for_writing,
                        stop_inside_writes)
from ordinary_user import open_report_folders, popen_options, python
from standin_report import put_first_on_path

RELAY, STANDIN, HELPERS = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
HERE = os.path.dirname(os.path.abspath(__file__))
SHIM = os.path.join(HELPERS, "libproc_refusal.so")
RAW_VIDEO, INFERENCE = "raw-video", "inference"


@dataclasses.dataclass(frozen=True)
class Picture:
    width: int
    height: int
    pix_fmt: str = "gray"

    @property
    def size(self):
        return self.width * self.height * {"gray": 1, "rgba": 4}[self.pix_fmt]


SIZES = (Picture(64, 64), Picture(1000, 1000), Picture(1024, 1024))
COUNTS = {4096: 50, 1000000: 12, 1048576: 12}
PICTURE_4K = Picture(3840, 2160, "rgba")
ONE_MiB = Picture(1024, 1024)


def relay_arguments(mode, picture):
    """ffmpeg's arguments: raw video of the picture's size from standard
    input, or none that give a size."""
    if mode == INFERENCE:
        return ["sum"]
    return ["-f", "rawvideo", "-pix_fmt", picture.pix_fmt, "-s", f"{picture.width}x{picture.height}", "-r", "30",
            "-i", "-", "-f", "null", "-"]


def line(words):
    return " ".join(shlex.quote(word) for word in words)


# How a controller's command starts the relay, from the words that start
# it (the relay, or `env VARIABLES... RELAY`), its arguments and its folder:
# (the controller's options, the command, what the command itself writes on
# the relay's standard output after the relay).
LAUNCHES = {
    "exec": lambda relay, arguments, folder: ((), [*relay, *arguments], ""),
    "shell": lambda relay, arguments, folder: (("--shell",), [line([*relay, *arguments])], ""),
    "sh_cd": lambda relay, arguments, folder: (
        (), ["sh", "-c", f"cd {shlex.quote(folder)} && "
                         f"{line([*relay[:-1], './' + os.path.basename(relay[-1]), *arguments])}"], ""),
    "bash_echo": lambda relay, arguments, folder: (
        (), ["bash", "-c", f'{line([*relay, *arguments])}; echo "done $?"'], "done 0\n"),
    "timeout": lambda relay, arguments, folder: ((), ["timeout", "120", *relay, *arguments], ""),
    "time": lambda relay, arguments, folder: ((), ["/usr/bin/time", *relay, *arguments], ""),
}


def launcher(kind):
    """How a controller of this kind is started, up to its arguments."""
    return {
        "python": [python(), os.path.join(HERE, "launch_controller.py")],
        "node": ["node", os.path.join(HERE, "launch_controller.js")],
        "perl": ["perl", os.path.join(HERE, "order_controller.pl")],
        "c": [os.path.join(HELPERS, "order_controller")],
        "c++": [os.path.join(HELPERS, "launch_async_controller")],
    }[kind]


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    kind: str                    # the controller (launcher), or "pv" for producer | pv -q | relay under sh
    launch: str                  # how its command starts the relay (LAUNCHES)
    picture: Picture
    count: int
    options: tuple = ()          # the controller's own options
    modes: tuple = (RAW_VIDEO, INFERENCE)
    refuse: Optional[str] = None  # the /proc file the relay may not open (proc_refusal.c)


USER_LAUNCHES = [  # (name, controller, launch)
    ("python_popen_shell_true", "python", "shell"),
    ("node_spawn_shell_true", "node", "shell"),
    ("sh_c_cd_and_relay", "python", "sh_cd"),
    ("bash_c_relay_then_echo", "python", "bash_echo"),
    ("timeout_120", "python", "timeout"),
    ("usr_bin_time", "python", "time"),
]
RESTRICTIONS = {None: "", "syscall": "_ptrace_restricted", "io": "_io_unreadable"}
RAW_VIDEO_ONLY = (RAW_VIDEO,)


def table():
    rows = [Row(f"{name}_{picture.size}{suffix}", kind, launch, picture, COUNTS[picture.size], refuse=refuse)
            for refuse, suffix in RESTRICTIONS.items()
            for name, kind, launch in USER_LAUNCHES
            for picture in SIZES]
    rows += [Row(f"c_fwrite_fflush_under_timeout_{picture.size}", "c", "timeout", picture, COUNTS[picture.size],
                 ("--write", "fwrite")) for picture in SIZES]
    rows += [
        Row("perl_print_under_bash_c_4k_rgba", "perl", "bash_echo", PICTURE_4K, 20),
        Row("cpp_std_async_thread_per_picture", "c++", "exec", ONE_MiB, 20),
        Row("python_thread_per_picture", "python", "exec", ONE_MiB, 20, ("--thread-per-picture",)),
    ]
    rows += [Row(f"c_two_calls_30_ms_apart_{picture.size}", "c", "exec", picture, 20,
                 ("--write", "halves", "--pause", "30"), modes=RAW_VIDEO_ONLY) for picture in SIZES]
    rows += [Row(f"python_two_calls_beside_busy_thread_{picture.size}", "python", "exec", picture, 20,
                 ("--halves-beside-a-busy-thread",), modes=RAW_VIDEO_ONLY) for picture in SIZES]
    rows += [Row(f"producer_pv_relay_{picture.size}", "pv", "exec", picture, COUNTS[picture.size],
                 modes=RAW_VIDEO_ONLY) for picture in SIZES]
    return rows


def parse(lines):
    """The controller's lines (order_controller_common.h) as a dictionary."""
    outcome = {"ack": [], "missing": [], "other": [], "rest": None, "rest-acks": None, "rest-text": "",
               "code": None}
    for text in lines:
        word, *values = text.split() or [""]
        if word == "ack":
            outcome["ack"].append((int(values[0]), int(values[1]), int(values[2])))
        elif word == "missing":
            outcome["missing"].append(int(values[0]))
        elif word == "other":
            outcome["other"].append(text.strip())
        elif word in ("rest", "rest-acks", "code"):
            outcome[word] = int(values[0])
        elif word == "rest-text":
            outcome[word] = values[0] if values else ""
    if outcome["rest-acks"] is None:
        outcome["rest-acks"] = outcome["rest"]  # a controller that doesn't tell them apart
    return outcome


def read_counts(path):
    """The preloaded library's counts: loads, refusals of syscall and io,
    and the first loader's name; None if it never wrote them."""
    try:
        with open(path, "rb") as file:
            loads, syscall, io, name = struct.unpack("<QQQ16s", file.read(40))
    except (OSError, struct.error):
        return None
    return {"loads": loads, "syscall": syscall, "io": io, "loader": name.split(b"\0")[0].decode()}


def milliseconds(microseconds):
    return f"{microseconds / 1000:.1f}"


class LaunchCase(unittest.TestCase):
    """Rows in one mode of ffmpeg's arguments, in a folder of their own with
    the relay and the stand-in child beside it as "ffmpeg"."""
    mode = None

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="relay-launch-")
        os.chmod(cls.directory, 0o777)  # the controllers' user makes its sockets and counts here
        shutil.copy(RELAY, cls.directory)
        shutil.copy(STANDIN, os.path.join(cls.directory, "ffmpeg"))
        cls.restore_path = put_first_on_path(cls.directory)
        cls.relay = os.path.join(cls.directory, os.path.basename(RELAY))
        open_report_folders()
        # Picture i is the slice from offset (i * 7919) % 65536: a lost,
        # repeated or reordered piece shows in the child's checksum.
        cls.source = random.Random(7).randbytes(PICTURE_4K.size + 65536)
        cls.source_path = os.path.join(cls.directory, "source")
        with open(cls.source_path, "wb") as source:
            source.write(cls.source)
        os.chmod(cls.source_path, 0o644)
        cls.results = []
        cls.runs = 0

    @classmethod
    def tearDownClass(cls):
        cls.restore_path()
        shutil.rmtree(cls.directory, ignore_errors=True)
        if cls.results:
            print_table(f"{cls.__name__} ({cls.mode})", cls.results)

    def expected_report(self, size, count):
        crc = 0
        view = memoryview(self.source)
        for index in range(count):
            offset = (index * 7919) % 65536
            crc = zlib.crc32(view[offset:offset + size], crc)
        return f"bytes={size * count} crc={crc:08x}"

    def new_run(self):
        """Paths of this run's own: the child's socket (short, as a socket's
        path must be), its counts of refusals and its standard error."""
        type(self).runs += 1
        base = os.path.join(self.directory, f"r{self.runs}")
        return base + ".sock", base + ".counts", base + ".err"

    def relay_words(self, refuse, counts):
        """What starts the relay: itself, or env with the library preloaded
        into the relay alone."""
        if refuse is None:
            return [self.relay]
        return ["env", f"LD_PRELOAD={SHIM}", f"PROC_SHIM_REFUSE={refuse}", f"PROC_SHIM_COUNTS={counts}", self.relay]

    def run_controller(self, command, socket_path, errors, meanwhile=None):
        """Runs a controller as the ordinary user; returns its lines."""
        environment = dict(os.environ, STANDIN_REACHED_SOCKET=socket_path)
        environment.pop("FFRELAY_CHUNK_BYTES", None)
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                                   env=environment, process_group=0, **popen_options())
        limit = threading.Timer(ROW_LIMIT, os.killpg, (process.pid, signal.SIGKILL))
        limit.start()
        stops = [0]
        watcher = threading.Thread(target=meanwhile, args=(process, stops)) if meanwhile else None
        if watcher:
            watcher.start()
        try:
            lines = [text.decode() for text in process.stdout]
            process.wait()
        finally:
            limit.cancel()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)  # whatever it left behind
            if watcher:
                watcher.join()
            process.stdout.close()
        return lines

    def run_pv_pipeline(self, row, words, socket_path, errors):
        """`producer | pv -q | relay` started by sh -c; this process reads
        the "!"s and, after each, lets the producer write the next picture
        through a FIFO; each wait is from that word to the "!". Runs as the
        ordinary user; returns the controllers' lines."""
        fifo = socket_path[:-len(".sock")] + ".go"
        producer = os.path.join(HELPERS, "order_producer")
        environment = dict(os.environ, STANDIN_REACHED_SOCKET=socket_path)
        environment.pop("FFRELAY_CHUNK_BYTES", None)

        def work():
            os.mkfifo(fifo)
            shell = subprocess.Popen(["sh", "-c", f'"$0" "$1" "$2" "$3" "$4" | pv -q | {line(words)}', producer,
                                      self.source_path, str(row.picture.size), str(row.count), fifo],
                                     stdout=subprocess.PIPE, stderr=errors, env=environment)
            lines, asker = [], None
            try:
                go = open_fifo_for_writing(fifo)
                asker = connect_to_child(socket_path)
                acks = shell.stdout.fileno()
                asked = time.monotonic_ns()
                for index in range(row.count):
                    if not select.select([acks], [], [], ACK_LIMIT)[0] or not (ack := os.read(acks, 1)):
                        lines.append(f"missing {index}")
                        break
                    wait = (time.monotonic_ns() - asked) // 1000
                    if ack != b"!":
                        lines.append(f"other {index} {ack[0]}")
                    lines.append(f"ack {index} {ask_reached(asker)} {wait}")
                    asked = time.monotonic_ns()
                    os.write(go, b"g")
                os.close(go)
                rest = b""
                while select.select([acks], [], [], ACK_LIMIT)[0] and (piece := os.read(acks, 4096)):
                    rest += piece
                lines += [f"rest {len(rest)}", f"rest-acks {rest.count(b'!')}"]
                lines.append(f"code {shell.wait(timeout=ACK_LIMIT)}")
            finally:
                if shell.poll() is None:
                    shell.kill()
                    shell.wait()
                shell.stdout.close()
                if asker is not None:
                    asker.close()
            return lines
        return in_child_process(work, same_user())

    def run_row(self, row):
        if row.kind == "node" and not shutil.which("node"):
            self.skipTest("needs Node.js")
        if row.kind == "pv" and not shutil.which("pv"):
            self.skipTest("needs pv (tools/install-packages.sh installs it)")
        socket_path, counts_path, errors_path = self.new_run()
        options, command, trailer = LAUNCHES[row.launch](self.relay_words(row.refuse, counts_path),
                                                         relay_arguments(self.mode, row.picture), self.directory)
        with open(errors_path, "wb") as errors:
            os.chmod(errors_path, 0o666)
            started = time.monotonic()
            if row.kind == "pv":
                lines = self.run_pv_pipeline(row, command, socket_path, errors)
            else:
                lines = self.run_controller(
                    launcher(row.kind) + [self.relay, self.source_path, str(row.picture.size), str(row.count),
                                          *row.options, *options, "--", *command], socket_path, errors)
            took = time.monotonic() - started
        with open(errors_path, "rb") as errors:
            report = errors.read().decode(errors="replace")
        counts = read_counts(counts_path) if row.refuse else None
        self.check(row, parse(lines), report, took, trailer, counts)

    def check(self, row, outcome, report, took, trailer, counts):
        """Every fault the run shows, in one message; the row's line and its
        entry in the table whatever they are."""
        faults = []
        size = row.picture.size
        early = [(index, (index + 1) * size - reached) for index, reached, _ in outcome["ack"]
                 if reached < (index + 1) * size]
        waits = [wait for _, _, wait in outcome["ack"]]
        extra = outcome["rest-acks"] or 0
        if early:
            shortfalls = ", ".join(f"picture {index}: {short} bytes short" for index, short in early[:5])
            faults.append(f"early '!' for {len(early)} of {row.count} pictures ({shortfalls})")
        if outcome["missing"]:
            faults.append(f"no '!' within {ACK_LIMIT} s for picture {outcome['missing'][0]}")
        seen = [index for index, _, _ in outcome["ack"]]
        if not outcome["missing"] and seen != list(range(row.count)):
            faults.append(f"'!'s seen for pictures {seen}, not 0..{row.count - 1}")
        if outcome["other"]:
            faults.append(f"bytes other than '!': {outcome['other'][:3]}")
        if extra:
            faults.append(f"{extra} extra '!' after the input ended")
        if outcome["rest-text"] != trailer.encode().hex():
            faults.append(f"after the relay, {bytes.fromhex(outcome['rest-text'])!r}, not {trailer!r}")
        if outcome["code"] != 0:
            faults.append(f"exit code {outcome['code']}")
        expected = self.expected_report(size, row.count)
        found = re.findall(r"bytes=\d+ crc=[0-9a-f]{8}", report)
        if found != [expected]:
            faults.append(f"the child reported {found}, not {expected!r}")
        if row.refuse is not None and (counts is None or counts["loads"] != 1 or counts["loader"] != "ffrelay"):
            faults.append(f"the preloaded library was not loaded into the relay alone: {counts}")
        result = {
            "row": row.name, "acks": len(outcome["ack"]) + extra, "count": row.count, "early": len(early),
            "short": max((short for _, short in early), default=0), "extra": extra,
            "missing": outcome["missing"][0] if outcome["missing"] else None,
            "median": statistics.median(waits) if waits else None, "max": max(waits) if waits else None,
            "max at": waits.index(max(waits)) if waits else None,
            "took": took, "refused": counts and counts[row.refuse],
        }
        type(self).results.append(result)
        print(row_line(result), file=sys.stderr)
        if faults:
            self.fail("; ".join(faults) + "\nthe relay's standard error:\n" + report[-1000:])


def row_line(result):
    missing = "none" if result["missing"] is None else f"picture {result['missing']}"
    waits = "no waits" if result["median"] is None else \
        f"wait median {milliseconds(result['median'])} ms, max {milliseconds(result['max'])} ms " \
        f"(picture {result['max at']})"
    refused = "" if result["refused"] is None else f", {result['refused']} opens refused"
    return (f"{result['row']}: {result['acks']} '!' for {result['count']} pictures, {result['early']} early "
            f"(at most {result['short']} bytes short), {result['extra']} extra, missing {missing}; {waits}; "
            f"{result['took']:.1f} s{refused}")


def print_table(title, results):
    print(f"\n{title}\n{'row':56} {'!':>4} {'early':>5} {'short':>8} {'extra':>5} {'missing':>7} "
          f"{'median ms':>9} {'max ms':>8} {'max at':>6} {'s':>5} {'refused':>7}", file=sys.stderr)
    for result in results:
        median = "-" if result["median"] is None else milliseconds(result["median"])
        most = "-" if result["max"] is None else milliseconds(result["max"])
        most_at = "-" if result["max at"] is None else str(result["max at"])
        missing = "-" if result["missing"] is None else str(result["missing"])
        refused = "-" if result["refused"] is None else str(result["refused"])
        print(f"{result['row']:56} {result['acks']:>4} {result['early']:>5} {result['short']:>8} "
              f"{result['extra']:>5} {missing:>7} {median:>9} {most:>8} {most_at:>6} {result['took']:>5.1f} "
              f"{refused:>7}", file=sys.stderr)


class RawVideo(LaunchCase):
    mode = RAW_VIDEO


class Inference(LaunchCase):
    mode = INFERENCE


for each_row in table():
    for each_class in (RawVideo, Inference):
        if each_class.mode in each_row.modes:
            setattr(each_class, f"test_{each_row.name}", lambda self, row=each_row: self.run_row(row))


class ProcRefusal(LaunchCase):
    """The preloaded library (proc_refusal.c) refuses what it should and
    nothing else, and takes effect in the relay, the only process it is
    loaded into."""
    mode = INFERENCE
    PROBE = r"""
import json, os, subprocess, sys
other = subprocess.Popen(["sleep", "60"])  # a child: traceable under any ptrace restriction
other_pid = other.pid
task = os.open(f"/proc/{other_pid}/task/{other_pid}", os.O_RDONLY | os.O_DIRECTORY)
ways = {
    "another's syscall by path": lambda: os.open(f"/proc/{other_pid}/syscall", os.O_RDONLY),
    "another's syscall by its thread's folder": lambda: os.open("syscall", os.O_RDONLY, dir_fd=task),
    "another's thread's syscall by path": lambda: os.open(f"/proc/{other_pid}/task/{other_pid}/syscall", os.O_RDONLY),
    "another's io by path": lambda: os.open(f"/proc/{other_pid}/io", os.O_RDONLY),
    "another's io by its thread's folder": lambda: os.open("io", os.O_RDONLY, dir_fd=task),
    "another's stat by its thread's folder": lambda: os.open("stat", os.O_RDONLY, dir_fd=task),
    "own syscall": lambda: os.open(f"/proc/{os.getpid()}/syscall", os.O_RDONLY),
    "own io by self": lambda: os.open("/proc/self/io", os.O_RDONLY),
}
seen = {}
for name, way in ways.items():
    try:
        os.close(way())
        seen[name] = "opened"
    except OSError as error:
        seen[name] = error.strerror
other.kill()
other.wait()
print(json.dumps({"seen": seen, "environment": [v for v in os.environ if v.startswith(("LD_PRELOAD", "PROC_SHIM"))]}))
"""

    def test_refuses_another_process_files_of_its_names_alone(self):
        # Run as the suite's user, against a child of the probe's own, whose
        # files it may open: what fails, the library refused.
        refused = {"syscall": ["another's syscall by path", "another's syscall by its thread's folder",
                               "another's thread's syscall by path"],
                   "io": ["another's io by path", "another's io by its thread's folder"]}
        for refuse in ("syscall", "io"):
            with self.subTest(refuse=refuse):
                _, counts_path, _ = self.new_run()
                probe = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
                run = subprocess.run([probe, "-c", self.PROBE], capture_output=True, text=True, timeout=60,
                                     env=dict(os.environ, LD_PRELOAD=SHIM, PROC_SHIM_REFUSE=refuse,
                                              PROC_SHIM_COUNTS=counts_path))
                self.assertEqual(run.returncode, 0, run.stderr)
                outcome = json.loads(run.stdout)
                wanted = {name: "Permission denied" if name in refused[refuse] else "opened"
                          for name in outcome["seen"]}
                self.assertEqual(outcome["seen"], wanted)
                self.assertEqual(outcome["environment"], [], "the library stays in the environment")
                counts = read_counts(counts_path)
                print(f"{refuse}: {counts}", file=sys.stderr)
                self.assertEqual((counts["loads"], counts[refuse], counts["loader"][:6]),
                                 (1, len(refused[refuse]), "python"))

    @unittest.skipUnless(WRITE_CALL, "knows no write() number on this machine")
    def test_takes_effect_in_the_relay(self):
        # A lock-step C controller, the relay inferring where writes end:
        # the relay reads its writer's io file at each look, and its
        # syscall file when it finds it stopped (the controller is stopped
        # inside its writes), so each name is refused there at least once.
        for refuse in ("syscall", "io"):
            with self.subTest(refuse=refuse):
                socket_path, counts_path, errors_path = self.new_run()
                command = [os.path.join(HELPERS, "order_controller"), self.relay, self.source_path,
                           str(PICTURE_4K.size), "6", "--write", "write", "--",
                           *self.relay_words(refuse, counts_path), "sum"]
                with open(errors_path, "wb") as errors:
                    os.chmod(errors_path, 0o666)
                    lines = self.run_controller(command, socket_path, errors, stop_inside_writes(3))
                with open(errors_path, "rb") as errors:
                    report = errors.read().decode(errors="replace")
                counts = read_counts(counts_path)
                print(f"{refuse}: {counts}; {''.join(lines).count('ack')} '!'", file=sys.stderr)
                self.assertIsNotNone(counts, "the relay did not load the library")
                self.assertEqual((counts["loads"], counts["loader"]), (1, "ffrelay"))
                self.assertGreater(counts[refuse], 0, f"no open of {refuse} refused in the relay")
                self.assertIn(f"bytes={6 * PICTURE_4K.size} ", report)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
