#!/usr/bin/env python3
"""The trace a user asks for with FFRELAY_TRACE=PATH: a line per read of
standard input, one per "!" with the reason it came, and why the pump, the
output relay and the relay stopped; each with its time since the start and
its thread. A value that names no regular file the relay can append to is
a set-up failure, and without the variable no file is opened at all.

    trace_test.py RELAY STANDIN [LOADER]

With LOADER (Wine) the relay is the Windows build, driven from this host's
pipes, which Wine reads 64 KiB at a time: the cases that need the Linux
layer's view of the writers run on Linux alone.
"""
import os
import platform
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from standin_report import checksum_line, put_first_on_path

RELAY, STANDIN = sys.argv[1], sys.argv[2]
LOADER = sys.argv[3:4]
WINDOWS = bool(LOADER)
CHILD_NAME = "ffmpeg.exe" if WINDOWS else "ffmpeg"
LINE_END = "\r\n" if WINDOWS else "\n"
WAIT = 60  # seconds: a bound for a busy machine, never a measure
TRACE_LINE = re.compile(r"(\d+)\.(\d{6}) thread (\d+): (.*)")

# The reasons a "!" gives.
WHOLE_READ = "a read is a write of its own"
ASLEEP = "the pipe is empty and each thread that wrote sleeps on something else"
OTHER_WORK = "a piece left room in the pipe, and its writer went on to other work"
CLOSED = "the writer closed its end"
UNSEEN_LEFT_ROOM = "a piece left room in the pipe, and no writer can be seen"
BOUND_UNSEEN = "the bound ran out with no writer in sight"
DECLARED = "the declared chunk size"
DECLARED_REST = "the rest at the end of the input, short of the declared chunk size"
PICTURE = "a raw picture, of the size the encoder's arguments give"
PICTURE_REST = "the rest at the end of the input, short of a raw picture"
# The stand-in reads all of its input when its arguments are ffmpeg's.
GRAY_1000_BYTES = ["-f", "rawvideo", "-pix_fmt", "gray", "-s", "40x25", "-i", "-"]
# How the pump stops at the end of its input: a Linux pipe's end, or (under
# Wine, and for a file) an empty read.
# The Linux relay says first why it counts no raw pictures: the stand-in's
# arguments describe none.
NO_PICTURES = [] if WINDOWS else ["no raw pictures to count: no input reads standard input"]
PIPE_ENDED = "the pump stops: standard input has ended, its writers have closed it"
EMPTY_READ = "the pump stops: an empty read, the end of a file or of a pipe the system cannot vouch for"


def windows_path(path):
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


class Event:
    def __init__(self, match):
        self.seconds = int(match.group(1)) + int(match.group(2)) / 1e6
        self.thread = int(match.group(3))
        self.text = match.group(4)


def read_trace(path):
    """The trace's events; every line must have the trace's form."""
    with open(path, "rb") as file:
        text = file.read().decode()
    assert text.endswith(LINE_END), repr(text[-80:])
    events = []
    for line in text[:-len(LINE_END)].split(LINE_END):
        match = TRACE_LINE.fullmatch(line)
        assert match, f"not a trace line: {line!r}"
        events.append(Event(match))
    return events


def acks(events):
    return [e.text for e in events if e.text.startswith("! ")]


class Relay:
    """The relay beside the stand-in child, its standard error in a file so
    that this process runs no thread of its own (a thread of the writer's
    would be one more the relay watches)."""

    def __init__(self, directory, args, trace=None, stdin=subprocess.PIPE, env=None):
        environment = {name: value for name, value in os.environ.items()
                       if name != "DISPLAY" and not name.startswith("FFRELAY_")}
        environment.update(LANG="C.UTF-8", WINEDEBUG="-all", FFRELAY_NO_ERROR_BOX="1", **(env or {}))
        if trace is not None:
            environment["FFRELAY_TRACE"] = trace
        self.error = tempfile.TemporaryFile()
        self.acks = b""  # read by ack()
        self.started = time.monotonic()
        self.process = subprocess.Popen(LOADER + [os.path.join(directory, os.path.basename(RELAY))] + args,
                                        stdin=stdin, stdout=subprocess.PIPE, stderr=self.error, env=environment,
                                        cwd=directory)

    def write(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def ack(self):
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT)
        assert ready, f"no \"!\" within {WAIT} s"
        got = os.read(self.process.stdout.fileno(), 1)
        self.acks += got
        return got

    def finish(self):
        """The exit code, all of standard output, standard error."""
        if self.process.stdin is not None:
            self.process.stdin.close()
            self.process.stdin = None
        try:
            out = self.process.stdout.read()
            code = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the relay did not end in time")
        self.took = time.monotonic() - self.started
        self.process.stdout.close()
        self.error.seek(0)
        err = self.error.read()
        self.error.close()
        return code, self.acks + out, err


def regular_files_open(pid):
    """The relay's descriptors past the standard three that are regular
    files: what it opened by name. Its glances into /proc (at the writers'
    threads) are not among them, nor a descriptor closed meanwhile."""
    found = []
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
            regular = stat.S_ISREG(os.stat(f"/proc/{pid}/fd/{name}").st_mode)
        except FileNotFoundError:
            continue
        if int(name) > 2 and regular and not target.startswith("/proc/"):
            found.append(target)
    return found


def hidden_writer(data):
    """A pipe holding `data`, whose only write end is kept by a process the
    relay does not look into (an orphan: neither the relay's parent, nor a
    child of the parent, nor the relay's child). Returns the read end and
    the holder's PID."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    assert os.write(write_end, data) == len(data)
    starter = subprocess.run(["sh", "-c", "sleep 300 </dev/null >/dev/null 2>&1 & echo $!"], pass_fds=(write_end,),
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT, check=True)
    os.close(write_end)
    return read_end, int(starter.stdout)


WRITE_CALL = {"x86_64": "1", "aarch64": "64"}.get(platform.machine())


def inside_a_write(pid):
    """Whether the process's one thread is blocked in write(2)."""
    try:
        with open(f"/proc/{pid}/syscall") as status:
            call = status.read().split()
        with open(f"/proc/{pid}/stat") as status:
            state = status.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state == "S" and call[:1] == [WRITE_CALL]


class TraceCases(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="relay-trace-")
        shutil.copy(RELAY, self.directory)
        shutil.copy(STANDIN, os.path.join(self.directory, CHILD_NAME))
        self.addCleanup(put_first_on_path(self.directory))
        self.trace = os.path.join(self.directory, "trace.log")

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_lock_step_run_traces_each_read_each_ack_and_each_stop(self):
        # (chunk size, what the controller does after writing it, the
        # reason its "!" gives). Under Wine each read of this host's pipe
        # takes at most 64 KiB, and every read is a write of its own.
        steps = [(10, "waits", ASLEEP), (4096, "waits", ASLEEP), (60000, "waits", ASLEEP)]
        if WINDOWS:
            steps = [(size, then, WHOLE_READ) for size, then, _ in steps]
        else:
            steps += [(3000000, "waits", ASLEEP), (10, "works", OTHER_WORK), (10, "closes", CLOSED)]
        data = b""
        relay = Relay(self.directory, ["sum"], trace=windows_path(self.trace))
        for number, (size, then, _) in enumerate(steps):
            chunk = bytes([number + 1]) * size
            data += chunk
            relay.write(chunk)
            if then == "closes":
                break
            if then == "works":
                busy_until = time.thread_time() + 0.1
                while time.thread_time() < busy_until:
                    pass
            self.assertEqual(relay.ack(), b"!")
            if number == 0 and not WINDOWS:
                self.assertEqual(regular_files_open(relay.process.pid), [self.trace])
        code, out, err = relay.finish()
        self.assertEqual((code, out, err), (0, b"!" * len(steps), checksum_line(data)))
        report_bytes = len(checksum_line(data))

        events = read_trace(self.trace)
        threads = {}
        for event in events:
            threads.setdefault(event.thread, []).append(event)
        self.assertRegex(events[0].text, r"\Atrace started in process \d+\Z")
        pump = threads[events[0].thread]
        # The main thread opens the trace and pumps; on Linux its id is the
        # process's.
        if not WINDOWS:
            self.assertEqual(events[0].text, f"trace started in process {relay.process.pid}")
            self.assertEqual(events[0].thread, relay.process.pid)
        starting = [e.text for e in pump[1:2 + len(NO_PICTURES)]]
        self.assertEqual(starting, NO_PICTURES + ['the pump starts: standard input is a pipe, a "!" per write,'
                                                  ' reads of up to 33177600 bytes'])
        # Each chunk: its reads, then its "!" with the reason.
        chunks = []
        unacknowledged = []  # reads since the last "!"
        for event in pump[2 + len(NO_PICTURES):-1]:
            found = re.fullmatch(r"read (\d+) bytes, (the write may go on|the end of a write)", event.text)
            if found:
                unacknowledged.append((int(found.group(1)), found.group(2)))
                continue
            chunks.append((unacknowledged, event.text))
            unacknowledged = []
        self.assertEqual([ack for _, ack in chunks], [f"! for {size} bytes: {why}" for size, _, why in steps],
                         "\n".join(e.text for e in events))
        for (size, _, _), (reads, _) in zip(steps, chunks):
            if WINDOWS:
                self.assertEqual(reads, [(size, "the end of a write")])
            else:
                # Pieces as they came, then the read that found the end.
                self.assertEqual(sum(got for got, _ in reads), size)
                self.assertEqual([verdict for _, verdict in reads],
                                 ["the write may go on"] * (len(reads) - 1) + ["the end of a write"])
                self.assertEqual(reads[-1][0], 0)
        if not WINDOWS:
            self.assertGreater(len(chunks[3][0]), 2, "3,000,000 bytes come in pieces of a pipe at most")
        # The input's end, after the last "!": under Wine an empty read, on
        # Linux a failed one.
        self.assertEqual(unacknowledged, [])
        self.assertEqual(pump[-1].text, EMPTY_READ if WINDOWS else PIPE_ENDED)
        # The output relay and the child's watch, each on a thread of its own.
        others = {thread: [e.text for e in its] for thread, its in threads.items() if thread != events[0].thread}
        self.assertEqual(sorted(others.values()), sorted([
            [f"the output relay stops after {report_bytes} bytes: the child's output has ended, every writer has"
             " closed it",
             "the output relay ends, and the child's input is closed or closing"],
            ["the child ended with exit code 0",
             "the relay ends with the child's exit code: the output relay has stopped"]]))
        # Times since the start, in order on each thread, within the run.
        for its in threads.values():
            times = [e.seconds for e in its]
            self.assertEqual(times, sorted(times))
        self.assertLessEqual(max(e.seconds for e in events), relay.took)

    def test_each_ack_gives_its_reason(self):
        pipe_ended = EMPTY_READ if WINDOWS else PIPE_ENDED
        cases = [
            # (reason, environment, how the controller writes, the "!" lines,
            # why the pump stopped)
            ("the declared chunk size", {"FFRELAY_CHUNK_BYTES": "1000"}, self.write_at_once(2500),
             [f"! for 1000 bytes: {DECLARED}", f"! for 1000 bytes: {DECLARED}", f"! for 500 bytes: {DECLARED_REST}"],
             pipe_ended),
            ("a file: each read a write", {}, self.from_file(5000), [f"! for 5000 bytes: {WHOLE_READ}"], EMPTY_READ),
        ]
        if not WINDOWS:
            cases += [
                ("raw pictures, from the encoder's arguments", {}, self.write_at_once(2500, GRAY_1000_BYTES),
                 [f"! for 1000 bytes: {PICTURE}", f"! for 1000 bytes: {PICTURE}", f"! for 500 bytes: {PICTURE_REST}"],
                 PIPE_ENDED),
                ("no writer in sight, the piece left room", {}, self.hidden(10), [f"! for 10 bytes: {UNSEEN_LEFT_ROOM}"],
                 PIPE_ENDED),
                ("no writer in sight, the piece filled the pipe", {}, self.hidden(65536),
                 [f"! for 65536 bytes: {BOUND_UNSEEN}"], PIPE_ENDED),
            ]
        for name, env, drive, expected, stop in cases:
            with self.subTest(name):
                if os.path.exists(self.trace):
                    os.remove(self.trace)
                code, out, err = drive(env)
                self.assertEqual((code, out), (0, b"!" * len(expected)), err)
                events = read_trace(self.trace)
                self.assertEqual(acks(events), expected)
                self.assertEqual([e.text for e in events if e.text.startswith("the pump stops")], [stop])
                if expected[-1].endswith(BOUND_UNSEEN):
                    # The "!" came once the bound had run out after the piece.
                    piece = next(e for e in events if e.text == "read 65536 bytes, the write may go on")
                    ack = next(e for e in events if e.text.startswith("! "))
                    self.assertGreaterEqual(ack.seconds - piece.seconds, 0.5)

    @unittest.skipIf(WINDOWS, "a Windows pipe read is a chunk: pictures are counted on Linux alone")
    def test_the_pump_says_whether_it_counts_raw_pictures_and_why_not(self):
        rows = [
            (GRAY_1000_BYTES, ['the pump starts: standard input is a pipe, a "!" per raw picture of 1000 bytes,'
                               ' reads of up to 1000 bytes']),
            (["-f", "rawvideo", "-pix_fmt", "gray12le", "-s", "40x25", "-i", "-"],
             ["no raw pictures to count: the pixel format 'gray12le' is not among those counted",
              'the pump starts: standard input is a pipe, a "!" per write, reads of up to 33177600 bytes']),
            (GRAY_1000_BYTES + ["-f", "rawvideo", "-s", "2x2", "-i", "pipe:0"],
             ["no raw pictures to count: two inputs read standard input: '-' and 'pipe:0'",
              'the pump starts: standard input is a pipe, a "!" per write, reads of up to 33177600 bytes']),
            # The declared size wins, and no arguments are read.
            (GRAY_1000_BYTES, ['the pump starts: standard input is a pipe, a "!" per 10 bytes (declared),'
                               ' reads of up to 10 bytes'], {"FFRELAY_CHUNK_BYTES": "10"}),
        ]
        for args, expected, *env in rows:
            with self.subTest(" ".join(args), env=env):
                if os.path.exists(self.trace):
                    os.remove(self.trace)
                code, out, _ = self.write_at_once(1000, args)(env[0] if env else {})
                self.assertEqual(code, 0)
                events = [e.text for e in read_trace(self.trace)]
                self.assertEqual(events[1:1 + len(expected)], expected)
                self.assertEqual(out, b"!" * (100 if env else 1))

    # How a case's controller writes; each returns the relay's (code, out, err).

    def write_at_once(self, size, args=("sum",)):
        def drive(env):
            relay = Relay(self.directory, list(args), trace=windows_path(self.trace), env=env)
            os.write(relay.process.stdin.fileno(), b"x" * size)
            return relay.finish()
        return drive

    def input_file(self, size):
        path = os.path.join(self.directory, "input.bin")
        with open(path, "wb") as file:
            file.write(b"x" * size)
        return path

    def from_file(self, size):
        def drive(env):
            with open(self.input_file(size), "rb") as file:
                return Relay(self.directory, ["sum"], trace=windows_path(self.trace), stdin=file, env=env).finish()
        return drive

    def hidden(self, size):
        def drive(env):
            read_end, holder = hidden_writer(b"x" * size)
            try:
                relay = Relay(self.directory, ["sum"], trace=self.trace, stdin=read_end, env=env)
            finally:
                os.close(read_end)
            try:
                self.assertEqual(relay.ack(), b"!")
            finally:
                os.kill(holder, signal.SIGKILL)  # the writer's end closes with it
            return relay.finish()
        return drive

    @unittest.skipIf(WINDOWS or WRITE_CALL is None, "a writer seen stopped inside its write is the Linux layer's view")
    def test_a_chunk_still_held_at_the_drain_limit_ends_without_its_ack_and_says_so(self):
        # The encoder takes 1,000 bytes of the first piece and exits with 7,
        # while the writer of a 3 MiB write stays stopped inside it (stopped
        # before the relay starts, its pipe full): the chunk goes on, so its
        # "!" can't come, and the relay ends at the drain limit without it.
        read_end, write_end = os.pipe()
        writer = subprocess.Popen([sys.executable, "-c", "import os; os.write(1, bytes(3 << 20))"],
                                  stdout=write_end)
        os.close(write_end)
        try:
            deadline = time.monotonic() + WAIT
            while not inside_a_write(writer.pid):
                self.assertLess(time.monotonic(), deadline, "the writer never blocked in its write")
                time.sleep(0.001)
            os.kill(writer.pid, signal.SIGSTOP)
            relay = Relay(self.directory, ["script", "read:1000", "exit:7"], trace=self.trace, stdin=read_end)
            os.close(read_end)
            code, out, _ = relay.finish()
        finally:
            writer.kill()
            writer.wait()
        self.assertEqual((code, out), (7, b""))
        ending = [e.text for e in read_trace(self.trace)][-2:]
        self.assertEqual(ending, ['the pump holds a chunk the child\'s input took: the relay waits for its "!"',
                                  "the relay ends with the child's exit code: the drain limit ran out"
                                  ' before the pump\'s last "!", which is not sent'])
        self.assertGreaterEqual(relay.took, 10, "\n".join(e.text for e in read_trace(self.trace)))

    def test_a_value_that_names_no_regular_file_fails_the_set_up(self):
        folder = os.path.join(self.directory, "folder")
        os.mkdir(folder)
        fifo = os.path.join(self.directory, "fifo")
        os.mkfifo(fifo)
        cases = [
            # (what the value names, the value, its errno and text on Linux,
            # its code under Wine)
            ("a folder", windows_path(folder), "21: Is a directory", 5),
            ("a file in a folder that is not there", windows_path(os.path.join(folder, "no", "trace.log")),
             "2: No such file or directory", 3),
            ("a character device", "NUL" if WINDOWS else "/dev/null", "22: Invalid argument", 13),
            ("nothing", "", "22: Invalid argument", 13),
        ]
        if not WINDOWS:
            cases += [("a FIFO that nobody reads", fifo, "6: No such device or address", None),
                      ("a FIFO that is read", fifo, "22: Invalid argument", None)]
        for name, value, linux_error, wine_code in cases:
            with self.subTest(name):
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK) if name == "a FIFO that is read" else None
                try:
                    with open(self.input_file(100), "rb") as data:
                        code, out, err = Relay(self.directory, ["sum"], trace=value, stdin=data).finish()
                    self.assertEqual(os.read(reader, 100) if reader is not None else b"", b"")
                finally:
                    if reader is not None:
                        os.close(reader)
                # One line, and nothing of the child's: it never started.
                self.assertEqual((code, out), (1, b""))
                if WINDOWS:
                    self.assertRegex(err.decode(), rf"\AFFRELAY_TRACE failed with error {wine_code}: [^\r\n]+\r\n\Z")
                else:
                    # The errno, its text, the value and what is taken.
                    self.assertEqual(err.decode(), f'FFRELAY_TRACE failed with error {linux_error} (FFRELAY_TRACE="'
                                                   f'{value}"; a regular file the relay can append to)\n')
                self.assertEqual(os.listdir(folder), [])

    def test_a_set_up_that_fails_later_ends_the_trace_with_its_line(self):
        # No ffmpeg beside the relay, nor on the Linux build's search path.
        os.remove(os.path.join(self.directory, CHILD_NAME))
        search = {} if WINDOWS else {"PATH": self.directory}
        # An earlier run's line: the trace is added to, never truncated.
        earlier = f"0.000001 thread 1: an earlier run's line{LINE_END}"
        with open(self.trace, "wb") as file:
            file.write(earlier.encode())
        with open(self.input_file(100), "rb") as data:
            code, out, err = Relay(self.directory, ["sum"], trace=windows_path(self.trace), stdin=data,
                                   env=search).finish()
        self.assertEqual((code, out), (1, b""))
        self.assertRegex(err.decode(), rf"\ACreateProcess failed with error 2: [^\r\n]+{LINE_END}\Z")
        events = [e.text for e in read_trace(self.trace)]
        self.assertEqual(events[0], "an earlier run's line")
        self.assertRegex(events[1], r"\Atrace started in process \d+\Z")
        self.assertEqual(events[2:], NO_PICTURES + ["the relay ends: " + err.decode()[:-len(LINE_END)]])

    @unittest.skipIf(WINDOWS, "the descriptors of a relay under Wine are Wine's")
    def test_without_the_variable_no_file_is_opened(self):
        relay = Relay(self.directory, ["sum"])
        relay.write(b"x" * 10)
        self.assertEqual(relay.ack(), b"!")
        self.assertEqual(regular_files_open(relay.process.pid), [])
        code, out, err = relay.finish()
        self.assertEqual((code, out, err), (0, b"!", checksum_line(b"x" * 10)))
        self.assertEqual(sorted(os.listdir(self.directory)), sorted([os.path.basename(RELAY), CHILD_NAME]))


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    # A failing subtest counts its test once.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
