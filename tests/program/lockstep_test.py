#!/usr/bin/env python3
"""Controllers in lock-step with the relay: each writes a chunk in one call,
then waits for that chunk's "!" before it writes the next. Every chunk must
earn exactly one "!" (one per 33,177,600 bytes and one for the rest, for a
larger write) and reach the child whole and in order: whatever its size
against the pipe's, with sizes that change from chunk to chunk, through a
pipe or a socket, from Python or Node.js, and from a controller starved of
the processor.

Each controller runs in a process of its own, as the same ordinary user as
the relay when the suite runs as root (root may grow a pipe past any chunk,
which would hide what every other user sees). One case keeps a controller
of another user, whose writes the relay can't watch.

    lockstep_test.py RELAY STANDIN [TEST...]
"""
import ctypes
import fcntl
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import zlib

from ordinary_user import NOBODY, open_report_folders, popen_options
from standin_report import put_first_on_path

RELAY, STANDIN = sys.argv[1], sys.argv[2]
CHUNK = 33177600
PICTURE_4K = 3840 * 2160 * 4
MiB = 1 << 20
PR_SET_DUMPABLE = 4
NODE_CONTROLLER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lockstep_controller.js")
# The sizes of the table: around the pipe's (1 MiB for an ordinary user),
# whole pages or not, pictures, a whole number of pipes, past one chunk.
SIZES = [  # (chunk size, chunks)
    (10, 300),
    (4096, 300),
    (MiB, 60),
    (3840 * 2160 * 3 // 2, 30),  # 1080p yuv420p
    (1280 * 1024 * 4, 20),       # an exact multiple of the pipe
    (1920 * 1080 * 4, 12),
    (PICTURE_4K, 6),
    (40000000, 3),               # one chunk and the rest
]


def expected_acks(size):
    return -(-size // CHUNK)


def in_child_process(work, user=None, meanwhile=None):
    """Runs work() in a process of its own, as `user` (None: this process's
    own) and in a process group of its own, and returns what it returned
    (JSON). `meanwhile(pid)` runs here, on a thread, while it works."""
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        status = 0
        try:
            os.setpgid(0, 0)
            if user is not None:
                os.setgroups([])
                os.setgid(user)
                os.setuid(user)
                # As any process of that user started afresh: one that has
                # changed its user keeps /proc closed to the user's others.
                ctypes.CDLL(None).prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)
            answer = {"result": work()}
        except BaseException:  # reported to the parent, whatever it was
            answer = {"error": traceback.format_exc()}
            status = 1
        with os.fdopen(writer, "w") as report:
            report.write(json.dumps(answer))
        os._exit(status)
    os.close(writer)
    helper = threading.Thread(target=meanwhile, args=(pid,)) if meanwhile else None
    if helper:
        helper.start()
    with os.fdopen(reader) as report:
        answer = json.loads(report.read() or '{"error": "no report"}')
    os.waitpid(pid, 0)
    if helper:
        helper.join()
    if "error" in answer:
        raise AssertionError(answer["error"])
    return answer["result"]


WRITE_CALL = {"x86_64": 1, "aarch64": 64, "i686": 4, "armv7l": 4}[os.uname().machine]


def wait_until_writing(pid):
    """Returns once the process is inside a write call; raises
    ProcessLookupError once it has ended."""
    while True:
        try:
            with open(f"/proc/{pid}/syscall") as call:
                number = call.read().split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            raise ProcessLookupError(pid)
        if number == str(WRITE_CALL):
            return
        time.sleep(0.0005)


def same_user():
    """The ordinary user when this runs as root; otherwise this user."""
    return NOBODY if os.geteuid() == 0 else None


class Relay:
    """The relay with the stand-in child summing its input, standard input a
    pipe or a Unix stream socket, its standard error drained by a thread,
    and a bound on the whole run."""

    def __init__(self, directory, transport="pipe", stdout=subprocess.PIPE, limit=300, options=None):
        stdin = subprocess.PIPE
        self.socket = None
        if transport != "pipe":
            self.socket, theirs = socket.socketpair()
            if transport == "socket of 64 KiB":
                for end in (self.socket, theirs):
                    end.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
                    end.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            stdin = theirs
        self.process = subprocess.Popen([os.path.join(directory, os.path.basename(RELAY)), "sum"],
                                        stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, bufsize=0,
                                        **(options or {}))
        if self.socket is not None:
            stdin.close()
        self.input = self.socket.fileno() if self.socket is not None else self.process.stdin.fileno()
        self.error = b""
        self.drain = threading.Thread(target=self._drain_error)
        self.drain.start()
        self.timer = threading.Timer(limit, self.process.kill)
        self.timer.start()

    def _drain_error(self):
        self.error = self.process.stderr.read()

    def write(self, chunk):
        written = os.write(self.input, chunk)
        assert written == len(chunk), f"a write of {len(chunk)} bytes took {written}"

    def finish(self, ack_reader):
        """Ends the input; returns the exit code, the "!"s still to come and
        what the child reported."""
        if self.socket is not None:
            self.socket.close()
        else:
            self.process.stdin.close()
        rest = b""
        while piece := os.read(ack_reader, 65536):
            rest += piece
        code = self.process.wait()
        self.drain.join()
        self.timer.cancel()
        self.process.stderr.close()
        if self.process.stdout is not None:
            self.process.stdout.close()
        return code, rest, self.error


def read_acks(reader, count):
    """Reads exactly `count` bytes of acknowledgements, or what came before
    the relay ended."""
    got = b""
    while len(got) < count:
        piece = os.read(reader, count - len(got))
        if not piece:
            break
        got += piece
    return got


class LockStepCase(unittest.TestCase):
    """A relay and its stand-in child in a folder of their own, and a
    lock-step controller for them."""

    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="relay-lockstep-")
        os.chmod(self.directory, 0o755)
        shutil.copy(RELAY, self.directory)
        shutil.copy(STANDIN, os.path.join(self.directory, "ffmpeg"))
        self.addCleanup(put_first_on_path(self.directory))
        open_report_folders()
        # Chunks are slices of one source, each from its own offset, so that
        # a lost, repeated or reordered piece shows in the child's checksum.
        self.source = memoryview(random.Random(7).randbytes(40000000 + 65536))

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def lockstep(self, sizes, transport="pipe", ack_pipe=None, options=None, controller_niceness=0, write=None):
        """Writes a chunk of each size, each after the "!"s of the one
        before, into a new relay whose acknowledgements come through its own
        pipe or `ack_pipe` (reader, writer); returns what came of it, or the
        first chunk whose "!"s were not as expected."""
        if ack_pipe is None:
            relay = Relay(self.directory, transport, options=options)
            ack_reader = relay.process.stdout.fileno()
        else:
            ack_reader, ack_writer = ack_pipe
            relay = Relay(self.directory, transport, stdout=ack_writer, options=options)
            os.close(ack_writer)
        os.nice(controller_niceness)  # the controller alone: the relay runs on as it started
        crc = sent = acks = cut_short = 0
        for index, size in enumerate(sizes):
            offset = (index * 7919) % 65536
            chunk = self.source[offset:offset + size]
            cut_short += (write or Relay.write)(relay, chunk) or 0
            crc = zlib.crc32(chunk, crc)
            sent += size
            got = read_acks(ack_reader, expected_acks(size))
            if got != b"!" * expected_acks(size):
                relay.finish(ack_reader)
                return {"failed": f"chunk {index} of {size} bytes: {got!r}"}
            acks += len(got)
        code, rest, report = relay.finish(ack_reader)
        return {"acks": acks + len(rest), "wanted": sum(expected_acks(size) for size in sizes), "code": code,
                "rest": rest.decode(errors="replace"), "report": report.decode(errors="replace")[-300:],
                "expected": f"bytes={sent} crc={crc:08x}\n", "cut_short": cut_short}

    def check(self, outcome, spare=0):
        self.assertNotIn("failed", outcome, outcome.get("failed"))
        self.assertEqual(outcome["code"], 0, outcome["report"])
        self.assertEqual(outcome["rest"].strip("!"), "", "only acknowledgements on standard output")
        self.assertEqual(outcome["report"], outcome["expected"])
        self.assertGreaterEqual(outcome["acks"], outcome["wanted"], "fewer acknowledgements than chunks")
        self.assertLessEqual(outcome["acks"], outcome["wanted"] + spare, "acknowledgements for parts of chunks")



class LockStep(LockStepCase):
    def test_each_chunk_earns_its_acknowledgement_whatever_its_size(self):
        for transport in ("pipe", "socket", "socket of 64 KiB"):
            for size, count in SIZES:
                with self.subTest(transport=transport, size=size):
                    self.check(in_child_process(lambda: self.lockstep([size] * count, transport), same_user()))

    def test_sizes_that_change_from_chunk_to_chunk(self):
        rng = random.Random(11)
        cases = {
            "4 MiB and 1 MiB in turn": [4 * MiB, MiB] * 15,
            "random sizes": [rng.randint(1, 8 * MiB) for _ in range(40)],
            "random multiples of the pipe": [rng.randint(1, 8) * MiB for _ in range(40)],
        }
        for transport in ("pipe", "socket"):
            for name, sizes in cases.items():
                with self.subTest(transport=transport, sizes=name):
                    self.check(in_child_process(lambda: self.lockstep(sizes, transport), same_user()))

    def test_strict_controller_over_a_one_page_acknowledgement_pipe_finishes(self):
        # It reads exactly one "!" per picture and no more, so every surplus
        # "!" stays in the pipe; a page of them would stall both sides.
        def strict():
            ack_pipe = os.pipe()
            fcntl.fcntl(ack_pipe[1], fcntl.F_SETPIPE_SZ, 4096)
            return self.lockstep([PICTURE_4K] * 200, ack_pipe=ack_pipe)
        self.check(in_child_process(strict, same_user()))

    def test_ways_of_writing_a_chunk(self):
        # However the controller's one write is made, and whatever cuts it
        # short on the way, when the controller writes the rest at once.
        # Each way returns how often its write was cut short.
        def write_all(relay, chunk):
            done = os.write(relay.input, chunk)
            cut = 0
            while done < len(chunk):
                done += os.write(relay.input, chunk[done:])
                cut += 1
            return cut

        def gathered(relay, chunk):
            third = len(chunk) // 3
            pieces = [chunk[:third], chunk[third:2 * third], chunk[2 * third:]]
            self.assertEqual(os.writev(relay.input, pieces), len(chunk))
            return 0

        def sent_from_a_file(relay, chunk):
            with tempfile.TemporaryFile() as source:
                source.write(chunk)
                source.flush()
                done = 0
                while done < len(chunk):
                    done += os.sendfile(relay.input, source.fileno(), done, len(chunk) - done)
            return 0

        def interrupted_by_a_timer(relay, chunk):
            signal.signal(signal.SIGALRM, lambda *_: None)
            signal.setitimer(signal.ITIMER_REAL, 0.0003, 0.0003)
            try:
                return write_all(relay, chunk)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)

        def stopping(alone):
            # Each stop is aimed at the controller inside a write, so that
            # it cuts one short however fast the pictures go; a stop while
            # it waits for a "!" would show nothing.
            def stop_and_go_on(pid):
                send = os.kill if alone else os.killpg
                try:
                    while True:
                        wait_until_writing(pid)
                        send(pid, signal.SIGSTOP)
                        time.sleep(0.05)
                        send(pid, signal.SIGCONT)
                        time.sleep(0.1)
                except ProcessLookupError:
                    pass  # it has finished
            return stop_and_go_on

        mixed = [PICTURE_4K, MiB, 1920 * 1080 * 4, 4096] * 8
        pictures = [PICTURE_4K] * 20  # mostly inside a write when stopped
        cases = [  # (way, its write, sizes, meanwhile, whether writes are cut short)
            ("writev", gathered, mixed, None, False),
            ("sendfile", sent_from_a_file, mixed, None, False),
            ("interrupted by a timer", interrupted_by_a_timer, mixed, None, True),
            ("the controller stopped alone", write_all, pictures, stopping(alone=True), True),
            ("the whole group stopped (Ctrl+Z)", write_all, pictures, stopping(alone=False), True),
        ]
        for name, write, sizes, meanwhile, cut in cases:
            for transport in ("pipe", "socket"):
                with self.subTest(way=name, transport=transport):
                    outcome = in_child_process(lambda: self.lockstep(sizes, transport, write=write), same_user(),
                                               meanwhile)
                    self.check(outcome)
                    if cut:
                        self.assertGreater(outcome["cut_short"], 0, "no write was cut short")

    @unittest.skipUnless(shutil.which("node"), "needs Node.js")
    def test_pipes_and_sockets_pass_through_without_a_copy(self):
        # Bytes moved by splice are neither read nor written by the relay's
        # own calls, so its counts of bytes read and written (/proc/PID/io)
        # stay far below what reached the child: no more than its "!"s and
        # what it read of the child's output. Taken once the pictures before
        # the last have been acknowledged, as the last one is written; with
        # a declared chunk size too.
        pictures = 12
        declared = {"env": dict(os.environ, FFRELAY_CHUNK_BYTES=str(PICTURE_4K))}
        for transport, options in (("pipe", None), ("socket", None), ("pipe", declared)):
            with self.subTest(transport=transport, declared=options is not None):
                counted = {}
                writes = []

                def note_counts(relay, chunk):
                    writes.append(len(chunk))
                    if len(writes) == pictures + 1:
                        with open(f"/proc/{relay.process.pid}/io") as io:
                            counted.update(line.split(": ") for line in io.read().splitlines())
                    return Relay.write(relay, chunk)

                def run():
                    outcome = self.lockstep([PICTURE_4K] * (pictures + 1), transport, options=options,
                                            write=note_counts)
                    outcome["counted"] = counted
                    return outcome

                outcome = in_child_process(run, same_user())
                self.check(outcome)
                moved = pictures * PICTURE_4K
                self.assertLess(int(outcome["counted"]["rchar"]), MiB, f"{moved} bytes moved: {outcome['counted']}")
                self.assertLess(int(outcome["counted"]["wchar"]), MiB, f"{moved} bytes moved: {outcome['counted']}")

    def test_a_node_controller(self):
        for size, count in SIZES:
            count = max(2, count // 3)  # its checksum is slow
            with self.subTest(size=size):
                run = in_child_process(lambda: subprocess.run(
                    ["node", NODE_CONTROLLER, os.path.join(self.directory, os.path.basename(RELAY)), str(size),
                     str(count)], capture_output=True, text=True, timeout=300).stdout, same_user())
                outcome = json.loads(run)
                self.assertEqual(outcome["code"], 0, outcome["report"])
                self.assertEqual(outcome["report"], outcome["expected"])
                wanted = count * expected_acks(size)
                self.assertEqual((outcome["acksDuringRun"], outcome["acksInAll"]), (wanted, wanted))

    @unittest.skipUnless(os.geteuid() == 0, "needs a controller of another user than the relay's")
    def test_a_controller_the_relay_cannot_watch(self):
        # The relay can't look into root's processes; it waits a while for
        # more instead, which may now and then take a part for a write.
        for size, count in ((4096, 100), (MiB, 20), (PICTURE_4K, 3)):
            with self.subTest(size=size):
                self.check(in_child_process(lambda: self.lockstep([size] * count, options=popen_options())),
                           spare=1)


class DeclaredChunkSize(LockStepCase):
    """Controllers that declare their chunk size in the relay's environment
    (FFRELAY_CHUNK_BYTES) may write a chunk in as many calls as they like:
    each chunk gets exactly one "!", once its last byte is in the child's
    input, and a shorter rest at the end gets one too. The relay infers
    nothing here, so the writes' sizes and pauses change nothing."""

    PAUSE = 0.02

    def declared_lockstep(self, size, count, transport):
        """Writes `count` chunks of `size` bytes, each in uneven pieces (1
        byte, up to a seventh, up to a half, the rest) with a pause after the
        first and before the last, each after the "!" of the one before; then
        a rest of about a third. Returns what came of it, or the first chunk
        whose "!" was not as expected."""
        env = dict(os.environ, FFRELAY_CHUNK_BYTES=str(size))
        relay = Relay(self.directory, transport, options={"env": env})
        ack_reader = relay.process.stdout.fileno()
        crc = sent = 0
        cuts = sorted({1, size // 7, size // 2, size} - {0})
        for index in range(count):
            offset = (index * 7919) % 65536
            chunk = self.source[offset:offset + size]
            done = 0
            for number, cut in enumerate(cuts):
                if number == len(cuts) - 1:
                    time.sleep(self.PAUSE)
                    if select.select([ack_reader], [], [], 0)[0]:
                        relay.finish(ack_reader)
                        return {"failed": f"chunk {index} of {size} bytes: a \"!\" before its last piece"}
                relay.write(chunk[done:cut])
                done = cut
                if number == 0:
                    time.sleep(self.PAUSE)
            crc = zlib.crc32(chunk, crc)
            sent += size
            got = read_acks(ack_reader, 1)
            if got != b"!":
                relay.finish(ack_reader)
                return {"failed": f"chunk {index} of {size} bytes: {got!r}"}
        rest = self.source[:size // 3 + 1]
        relay.write(rest)
        crc = zlib.crc32(rest, crc)
        sent += len(rest)
        code, after, report = relay.finish(ack_reader)
        return {"acks": count + len(after), "wanted": count + 1, "code": code,
                "rest": after.decode(errors="replace"), "report": report.decode(errors="replace")[-300:],
                "expected": f"bytes={sent} crc={crc:08x}\n"}

    def test_each_chunk_written_in_pieces_gets_one_acknowledgement(self):
        for transport in ("pipe", "socket", "socket of 64 KiB"):
            for size in (10, 4096, MiB + 3, PICTURE_4K, 40000000):
                with self.subTest(transport=transport, size=size):
                    self.check(self.declared_lockstep(size, 3, transport))

    @unittest.skipUnless(shutil.which("node"), "needs Node.js")
    def test_a_node_controller(self):
        # Node.js hands a large write to the system in pieces as the socket
        # takes them: what the declared size is for.
        for size, count in ((4096, 100), (MiB, 20), (PICTURE_4K, 4), (40000000, 3)):
            with self.subTest(size=size):
                run = subprocess.run(["node", NODE_CONTROLLER, os.path.join(self.directory, os.path.basename(RELAY)),
                                      str(size), str(count), "declared"], capture_output=True, text=True, timeout=300)
                outcome = json.loads(run.stdout)
                self.assertEqual(outcome["code"], 0, outcome["report"])
                self.assertEqual(outcome["report"], outcome["expected"])
                self.assertEqual((outcome["acksDuringRun"], outcome["acksInAll"]), (count, count))


class StarvedController(LockStepCase):
    """A controller at the lowest priority while two busy loops hold both
    processors: woken to refill the pipe, it may wait long for its turn.
    Run alone: the busy loops would starve whatever ran beside it."""

    def test_gets_one_acknowledgement_per_chunk(self):
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
        try:
            rng = random.Random(5)
            for name, sizes in {"4K pictures": [PICTURE_4K] * 4,
                                "random sizes": [rng.randint(1, 4 * MiB) for _ in range(30)]}.items():
                with self.subTest(sizes=name):
                    self.check(in_child_process(lambda: self.lockstep(sizes, controller_niceness=19),
                                                same_user()))
        finally:
            for loop in busy:
                loop.kill()
                loop.wait()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
