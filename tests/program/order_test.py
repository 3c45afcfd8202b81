#!/usr/bin/env python3
"""Controllers in lock-step with the relay, each "!" checked against what
had reached the child when it came: a "!" may come only once the last byte
of its chunk has been written into the child's input, and none may be
missing.

The stand-in child answers, on a Unix socket named in its environment, how
many bytes of its input have reached it (read, or waiting in its pipe).
Each controller writes a chunk, waits for its "!" (10 s at most), asks the
child, and only then writes the next; it prints what it saw (the lines
order_controller_common.h describes) and the test checks them: after the
"!" of chunk i at least the first i + 1 chunks had reached the child, one
"!" per chunk and none after the input ended, the relay's exit code, and the
child's byte count and checksum.

The question comes just after the "!", so a "!" that came early shows as
a shortfall only while the rest of its chunk is still on its way; one whose
rest got through meanwhile leaves a "!" too many, which the count at the
end shows.

The table has one row per kind of controller, written as its runtime's
documentation shows, and per kind of trouble around the writer. Controllers
run as an ordinary user when the suite runs as root: root may grow a pipe
past any chunk, which would hide what everyone else sees.

    order_test.py RELAY STANDIN HELPERS [TEST...]

HELPERS is the folder of the native controllers and helpers.
"""
import contextlib
import dataclasses
import os
import platform
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from typing import Callable, Optional

from lockstep_test import in_child_process, same_user
from ordinary_user import open_report_folders, popen_options, python
from standin_report import put_first_on_path

RELAY, STANDIN, HELPERS = sys.argv[1], sys.argv[2], sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
PICTURE_4K = 3840 * 2160 * 4             # RGBA
PICTURE_1080P_YUV420 = 1920 * 1080 * 3 // 2
FOUR_MiB = 4 << 20
ACK_LIMIT = 10      # seconds for each "!", as the controllers wait
ROW_LIMIT = 180     # seconds for a whole row: only turns a hang into a failure
WRITE_CALL = {"x86_64": 1, "aarch64": 64}.get(platform.machine())


def launcher(kind):
    """How a controller of this kind is started, up to its arguments."""
    return {
        "c": [os.path.join(HELPERS, "order_controller")],
        "c++": [os.path.join(HELPERS, "order_render_controller")],
        "perl": ["perl", os.path.join(HERE, "order_controller.pl")],
        "asyncio": [python(), os.path.join(HERE, "order_controller_asyncio.py")],
        "node": ["node", os.path.join(HERE, "order_controller.js")],
    }[kind]


@contextlib.contextmanager
def busy_loops():
    """Both processors held by loops at the ordinary priority."""
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


@contextlib.contextmanager
def crowd(processes=2000, descriptors=50):
    """Sleeping processes of the controller's user, each holding open
    descriptors, none of them the controller's children."""
    members = subprocess.Popen([os.path.join(HELPERS, "order_crowd"), str(processes), str(descriptors)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, **popen_options())
    try:
        assert members.stdout.readline() == b"ready\n", "the crowd did not start"
        yield
    finally:
        members.stdin.close()
        members.wait()
        members.stdout.close()


def stop_inside_writes(times, pause=0.3):
    """Stops the controller (SIGSTOP, `pause` s, SIGCONT) while it is inside
    a large write(), up to `times` times; returns how often it did."""
    def watch(process, stops):
        path = f"/proc/{process.pid}/syscall"
        while process.poll() is None and stops[0] < times:
            try:
                with open(path) as status:
                    call = status.read().split()
            except OSError:
                return
            # "NUMBER FD BUFFER COUNT ...": a frame's write, not a line's.
            if len(call) > 3 and call[0] == str(WRITE_CALL) and int(call[3], 16) >= 65536:
                os.kill(process.pid, signal.SIGSTOP)
                time.sleep(pause)
                os.kill(process.pid, signal.SIGCONT)
                stops[0] += 1
            else:
                time.sleep(0.0002)
    return watch


def give_pid_to_a_stopped_process(line, keep):
    """On "holder-gone PID": a stopped process (root's) takes that PID."""
    pid = line.split()[1]
    taker = subprocess.Popen([os.path.join(HELPERS, "order_take_pid"), pid], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    keep.append(taker)
    answer = taker.stdout.readline().decode()
    assert answer == f"taken {pid}\n", f"PID {pid} could not be taken: {answer!r}"


@dataclasses.dataclass
class Row:
    name: str
    kind: str                    # whose controller: c, c++, perl, asyncio, node, or sh for the pipeline
    size: int
    count: int
    declared: bool = False       # the controller declares the chunk size (FFRELAY_CHUNK_BYTES)
    options: tuple = ()          # the native controller's options
    around: Optional[Callable] = None        # a context the row runs in
    meanwhile: Optional[Callable] = None     # (process, stops) on a thread while it runs
    on_holder_gone: Optional[Callable] = None
    root_only: bool = False


ROWS = [
    Row("c_fwrite_fflush", "c", PICTURE_1080P_YUV420, 30, options=("--write", "fwrite")),
    Row("perl_open2_print", "perl", PICTURE_1080P_YUV420, 20),
    Row("asyncio_4k_rgba", "asyncio", PICTURE_4K, 10),
    Row("asyncio_1080p_yuv420p", "asyncio", PICTURE_1080P_YUV420, 30),
    Row("asyncio_4_mib", "asyncio", FOUR_MiB, 20),
    Row("node_with_work_after_write", "node", FOUR_MiB, 20),
    Row("cpp_busy_render_thread", "c++", FOUR_MiB, 20),
    Row("c_40_spinning_threads", "c", FOUR_MiB, 8, options=("--write", "write", "--spinners", "40")),
    Row("controller_stopped_inside_write", "c", PICTURE_4K, 10, options=("--write", "write"),
        meanwhile=stop_inside_writes(10)),
    Row("stopped_holder", "c", FOUR_MiB, 15, options=("--write", "write", "--holder", "stopped")),
    Row("holder_in_uninterruptible_sleep", "c", FOUR_MiB, 15, options=("--write", "write", "--holder", "dstate")),
    Row("spinning_holder", "c", FOUR_MiB, 15, options=("--write", "write", "--holder", "spinning")),
    Row("holder_pid_taken_by_stopped_process", "c", FOUR_MiB, 15, options=("--write", "write", "--holder", "exiting"),
        on_holder_gone=give_pid_to_a_stopped_process, root_only=True),
    Row("write_end_handed_to_forked_writer", "c", FOUR_MiB, 15, options=("--write", "write", "--handoff")),
    Row("producer_pipe_relay_under_sh", "sh", FOUR_MiB, 15),
    Row("sendfile_starved", "c", PICTURE_1080P_YUV420, 20, options=("--write", "sendfile", "--nice", "19"),
        around=busy_loops),
    Row("crowd_of_processes", "c", FOUR_MiB, 15, options=("--write", "write"), around=crowd),
    Row("declared_size_uneven_calls", "c", FOUR_MiB, 15, declared=True,
        options=("--write", "pieces", "--declare")),
]


def parse(lines):
    """The controller's lines as {"ack": [(index, reached)], "missing":
    [index], "other": [...], "rest": n, "code": c, "cut": n, "stops": n}."""
    outcome = {"ack": [], "missing": [], "other": [], "rest": None, "code": None, "cut": 0, "stops": 0}
    for line in lines:
        word, *values = line.split()
        if word == "ack":
            outcome["ack"].append((int(values[0]), int(values[1])))
        elif word == "missing":
            outcome["missing"].append(int(values[0]))
        elif word == "other":
            outcome["other"].append(line)
        elif word in ("rest", "code", "cut", "stops"):
            outcome[word] = int(values[0])
    return outcome


class OrderAtEachAck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="relay-order-")
        os.chmod(cls.directory, 0o777)  # the controllers' user makes its sockets here
        shutil.copy(RELAY, cls.directory)
        shutil.copy(STANDIN, os.path.join(cls.directory, "ffmpeg"))
        cls.restore_path = put_first_on_path(cls.directory)
        cls.relay = os.path.join(cls.directory, os.path.basename(RELAY))
        open_report_folders()
        # Frame i is the slice from offset (i * 7919) % 65536: a lost,
        # repeated or reordered piece shows in the child's checksum.
        cls.source = random.Random(7).randbytes(PICTURE_4K + 65536)
        cls.source_path = os.path.join(cls.directory, "source")
        with open(cls.source_path, "wb") as source:
            source.write(cls.source)
        os.chmod(cls.source_path, 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.restore_path()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def expected_report(self, size, count):
        crc = 0
        view = memoryview(self.source)
        for index in range(count):
            offset = (index * 7919) % 65536
            crc = zlib.crc32(view[offset:offset + size], crc)
        return f"bytes={size * count} crc={crc:08x}"

    def environment(self, row):
        environment = dict(os.environ, STANDIN_REACHED_SOCKET=os.path.join(self.directory, f"{row.name}.sock"))
        environment.pop("FFRELAY_CHUNK_BYTES", None)  # only the controller that declares it
        return environment

    def run_controller(self, row, errors):
        """Runs the row's controller as the ordinary user; returns its lines."""
        command = launcher(row.kind) + [self.relay, self.source_path, str(row.size), str(row.count), *row.options]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                                   env=self.environment(row), process_group=0, **popen_options())
        limit = threading.Timer(ROW_LIMIT, os.killpg, (process.pid, signal.SIGKILL))
        limit.start()
        stops = [0]
        watcher = threading.Thread(target=row.meanwhile, args=(process, stops)) if row.meanwhile else None
        if watcher:
            watcher.start()
        lines, kept = [], []
        try:
            for line in process.stdout:
                line = line.decode()
                lines.append(line)
                if line.startswith("holder-gone"):
                    row.on_holder_gone(line, kept)
                    process.stdin.write(b"go\n")
                    process.stdin.flush()
            process.wait()
        finally:
            limit.cancel()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)  # whatever it left behind
            if watcher:
                watcher.join()
            for taker in kept:
                taker.stdin.close()
                taker.wait()
                taker.stdout.close()
            process.stdin.close()
            process.stdout.close()
        if row.meanwhile:
            lines.append(f"stops {stops[0]}")
        return lines

    def run_pipeline(self, row, errors):
        """`producer | relay` started by sh -c; this process reads the "!"s
        and, after each, lets the producer write the next chunk through a
        FIFO. Runs as the ordinary user; returns the same lines."""
        fifo = os.path.join(self.directory, f"{row.name}.go")
        producer = os.path.join(HELPERS, "order_producer")
        environment = self.environment(row)

        def work():
            os.mkfifo(fifo)
            shell = subprocess.Popen(["sh", "-c", '"$0" "$1" "$2" "$3" "$4" | "$5" sum', producer,
                                      self.source_path, str(row.size), str(row.count), fifo, self.relay],
                                     stdout=subprocess.PIPE, stderr=errors, env=environment)
            lines, asker = [], None
            try:
                go = open_fifo_for_writing(fifo)
                asker = connect_to_child(environment["STANDIN_REACHED_SOCKET"])
                acks = shell.stdout.fileno()
                for index in range(row.count):
                    if not select.select([acks], [], [], ACK_LIMIT)[0] or not (ack := os.read(acks, 1)):
                        lines.append(f"missing {index}")
                        break
                    if ack != b"!":
                        lines.append(f"other {index} {ack[0]}")
                    lines.append(f"ack {index} {ask_reached(asker)}")
                    os.write(go, b"g")
                os.close(go)
                rest = 0
                while select.select([acks], [], [], ACK_LIMIT)[0] and (piece := os.read(acks, 4096)):
                    rest += len(piece)
                lines.append(f"rest {rest}")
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
        if row.root_only and os.geteuid() != 0:
            self.skipTest("takes a PID with clone3's set_tid, which needs root")
        if row.meanwhile is not None and WRITE_CALL is None:
            self.skipTest(f"knows no write() number on {platform.machine()}")
        errors_path = os.path.join(self.directory, f"{row.name}.err")
        with open(errors_path, "wb") as errors:
            os.chmod(errors_path, 0o666)
            with (row.around or contextlib.nullcontext)():
                started = time.monotonic()
                lines = (self.run_pipeline if row.kind == "sh" else self.run_controller)(row, errors)
                took = time.monotonic() - started
        with open(errors_path, "rb") as errors:
            report = errors.read().decode(errors="replace")
        self.check(row, parse(lines), report, took)

    def check(self, row, outcome, report, took):
        """Every fault the run shows, in one message."""
        faults = []
        early = [(index, (index + 1) * row.size - reached) for index, reached in outcome["ack"]
                 if reached < (index + 1) * row.size]
        if early:
            shortfalls = ", ".join(f"frame {index}: {short} bytes short" for index, short in early[:5])
            faults.append(f"early '!' for {len(early)} of {row.count} frames ({shortfalls})")
        if outcome["missing"]:
            faults.append(f"no '!' within {ACK_LIMIT} s for frame {outcome['missing'][0]}")
        seen = [index for index, _ in outcome["ack"]]
        if not outcome["missing"] and seen != list(range(row.count)):
            faults.append(f"'!'s seen for frames {seen}, not 0..{row.count - 1}")
        if outcome["other"]:
            faults.append(f"bytes other than '!': {outcome['other'][:3]}")
        if outcome["rest"]:
            faults.append(f"{outcome['rest']} extra '!' after the input ended")
        if outcome["code"] != 0:
            faults.append(f"exit code {outcome['code']}")
        expected = self.expected_report(row.size, row.count)
        found = re.findall(r"bytes=\d+ crc=[0-9a-f]{8}", report)
        if found != [expected]:
            faults.append(f"the child reported {found}, not {expected!r}")
        if row.meanwhile is not None and not (outcome["stops"] and outcome["cut"]):
            faults.append(f"not stopped inside a write: {outcome['stops']} stops, {outcome['cut']} writes cut short")
        print(f"{row.name}: {took:.1f} s, {len(outcome['ack'])} '!'", file=sys.stderr)
        if faults:
            self.fail("; ".join(faults) + "\nthe relay's standard error:\n" + report[-1000:])


def open_fifo_for_writing(path):
    """Opens the FIFO once its reader has, or fails after the limit."""
    deadline = time.monotonic() + ACK_LIMIT
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.set_blocking(fd, True)
            return fd
        except OSError:  # ENXIO: no reader yet
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def connect_to_child(path):
    """The child listens only once the relay has started it."""
    deadline = time.monotonic() + ACK_LIMIT
    while True:
        asker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            asker.connect(path)
            return asker
        except OSError:
            asker.close()
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def ask_reached(asker):
    asker.sendall(b"?\n")
    answer = b""
    while not answer.endswith(b"\n"):
        piece = asker.recv(32)
        assert piece, "the child closed its question socket"
        answer += piece
    return int(answer)


for each_row in ROWS:
    setattr(OrderAtEachAck, f"test_{each_row.name}", lambda self, row=each_row: self.run_row(row))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
