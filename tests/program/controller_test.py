#!/usr/bin/env python3
"""The relay driven by a controller of this host's own kind: a plain POSIX
process on POSIX pipes and files. Under Wine such a pipe is foreign to the
relay (it cannot be vouched for as a pipe, and its end shows as endless empty
reads), which is what these cases are about.

    controller_test.py RELAY STANDIN [LOADER]
"""
import fcntl
import os
import random
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from standin_report import checksum_line, put_first_on_path

RELAY, STANDIN = sys.argv[1], sys.argv[2]
LOADER = sys.argv[3:4]
# The encoder's name: the Windows relay starts "ffmpeg.exe", the Linux one "ffmpeg".
CHILD_NAME = "ffmpeg.exe" if RELAY.endswith(".exe") else "ffmpeg"
CHUNK = 33177600
# The relay waits for a reader of its standard error up to 10 s after the
# encoder has ended.
PAST_THE_DRAIN_LIMIT = 12


def pattern(count, start, seed):
    """The stand-in child's pattern bytes (tests/program/test_pattern.h)."""
    mask = (1 << 64) - 1
    out = bytearray(count)
    for i in range(count):
        x = ((start + i) * 0x9E3779B97F4A7C15 + seed * 0xBF58476D1CE4E5B9) & mask
        x ^= x >> 29
        out[i] = (x ^ (x >> 11)) & 0xFF
    return bytes(out)


class Relay:
    def __init__(self, directory, args, stdin=subprocess.PIPE, extra_env=None):
        env = dict(os.environ, LANG="C.UTF-8", WINEDEBUG="-all", **(extra_env or {}))
        env.pop("DISPLAY", None)
        name = os.path.basename(RELAY)
        self.process = subprocess.Popen(LOADER + [os.path.join(directory, name)] + args, stdin=stdin,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)

    def acks_after(self, count, limit=20):
        """Reads `count` bytes of standard output, or what came in time."""
        got = b""
        deadline = time.monotonic() + limit
        os.set_blocking(self.process.stdout.fileno(), False)
        while len(got) < count and time.monotonic() < deadline:
            piece = self.process.stdout.read(count - len(got))
            if piece:
                got += piece
            else:
                time.sleep(0.01)
        os.set_blocking(self.process.stdout.fileno(), True)
        return got

    def close_input(self):
        self.process.stdin.close()
        self.process.stdin = None

    def finish(self, limit=60):
        try:
            out, err = self.process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError("the relay did not end in time")
        return self.process.returncode, out, err


class ControllerCases(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="relay-controller-")
        shutil.copy(RELAY, self.directory)
        shutil.copy(STANDIN, os.path.join(self.directory, CHILD_NAME))
        self.addCleanup(put_first_on_path(self.directory))

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_small_write_gets_one_ack_and_the_end_none(self):
        relay = Relay(self.directory, ["sum"])
        data = bytes(range(10))
        relay.process.stdin.write(data)
        relay.process.stdin.flush()
        self.assertEqual(relay.acks_after(1), b"!")
        time.sleep(0.3)
        self.assertEqual(relay.acks_after(1, limit=0.2), b"")
        relay.close_input()
        code, out, err = relay.finish()
        self.assertEqual((code, out, err), (0, b"", checksum_line(data)))

    def test_more_than_a_chunk_at_once_arrives_whole(self):
        data = random.Random(5).randbytes(2 * CHUNK + 777)
        relay = Relay(self.directory, ["sum"])
        relay.process.stdin.write(data)
        relay.close_input()
        code, out, err = relay.finish(limit=180)
        self.assertEqual((code, err), (0, checksum_line(data)))
        self.assertGreaterEqual(len(out), 2)
        self.assertEqual(out, b"!" * len(out))

    def test_child_ends_while_input_stays_open(self):
        relay = Relay(self.directory, ["closeout", "42"])
        relay.process.stdin.write(b"x" * 1000)
        relay.process.stdin.flush()
        code, out, _ = relay.finish(limit=30)
        self.assertEqual(code, 42)
        self.assertEqual(out, b"!" * len(out))

    def test_disk_file_input_ends_at_its_end(self):
        path = os.path.join(self.directory, "input.bin")
        data = bytes(range(256)) * (40000000 // 256)
        with open(path, "wb") as f:
            f.write(data)
        with open(path, "rb") as f:
            relay = Relay(self.directory, ["sum", "3"], stdin=f)
            code, out, err = relay.finish(limit=120)
        self.assertEqual((code, err), (3, checksum_line(data)))
        # Whole reads of the file; its end is not acknowledged.
        self.assertEqual(out, b"!!")

    def test_empty_file_and_null_device_input(self):
        empty = os.path.join(self.directory, "empty")
        open(empty, "wb").close()
        for path in (empty, os.devnull):
            with open(path, "rb") as f:
                relay = Relay(self.directory, ["sum", "6"], stdin=f)
                code, out, err = relay.finish(limit=30)
            self.assertEqual((code, out, err), (6, b"", checksum_line(b"")), path)

    def test_late_reader_gets_the_encoders_last_output(self):
        """A controller that closes the relay's input and waits before it
        reads standard error: the child writes N bytes to its output and 8 to
        its error and ends at once. The reader starts at once, 4 s late, or
        once the relay has ended (at most past the drain limit). Every case
        runs beside the others."""
        sizes = (1000, 5000, 8000, 60000)
        timings = ("at once", "4 s late", "past the drain limit")
        results = {}

        def control(size, timing):
            relay = Relay(self.directory, ["write", str(size), "8", "1", "23"])
            relay.close_input()
            try:
                if timing == "4 s late":
                    time.sleep(4)
                elif timing == "past the drain limit":
                    relay.process.wait(timeout=PAST_THE_DRAIN_LIMIT)
            except subprocess.TimeoutExpired:
                pass
            try:
                results[size, timing] = relay.finish(limit=60)
            except AssertionError as failure:
                results[size, timing] = failure

        controllers = [threading.Thread(target=control, args=(size, timing)) for size in sizes for timing in timings]
        for controller in controllers:
            controller.start()
        for controller in controllers:
            controller.join()
        for size in sizes:
            expected = pattern(size, 0, 1) + pattern(8, 0, 2)
            for timing in timings:
                with self.subTest(size=size, reader=timing):
                    result = results[size, timing]
                    self.assertIsInstance(result, tuple, result)
                    code, out, err = result
                    self.assertEqual((code, out), (23, b""))
                    self.assertTrue(err == expected, f"{len(err)} of {len(expected)} bytes")

    @unittest.skipIf(LOADER, "under Wine the relay's standard output is a pipe of Wine's making")
    def test_unread_acknowledgements_stop_the_relay_until_read(self):
        """A controller that reads standard output only at the end, as one
        written for the encoder alone does: once the "!"s fill their pipe
        the relay waits, the controller's own writes stop once the relay's
        input is full too, and reading the "!"s lets everything through,
        none lost. A declared chunk of 16 bytes makes the counts exact."""
        chunk = 16
        data = random.Random(7).randbytes(3 * 1024 * 1024 + 5)
        relay = Relay(self.directory, ["sum"], extra_env={"FFRELAY_CHUNK_BYTES": str(chunk)})
        writer = threading.Thread(target=lambda: (relay.process.stdin.write(data), relay.process.stdin.flush()))
        writer.start()
        acks = relay.process.stdout.fileno()
        capacity = fcntl.fcntl(acks, fcntl.F_GETPIPE_SZ)

        def waiting():
            return int.from_bytes(fcntl.ioctl(acks, termios.FIONREAD, b"\0" * 4), sys.byteorder)

        deadline = time.monotonic() + 30
        while waiting() < capacity and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(1)
        self.assertEqual(waiting(), capacity)       # full, and the relay writes no more
        self.assertTrue(writer.is_alive())          # the controller is stopped with it
        self.assertEqual(relay.process.poll(), None)
        # The shorter rest's "!" comes at the end of input.
        expected = b"!" * -(-len(data) // chunk)
        out = relay.acks_after(len(data) // chunk, limit=60)
        writer.join()
        relay.close_input()
        code, rest, err = relay.finish()
        self.assertEqual((code, err), (0, checksum_line(data)))
        self.assertTrue(out + rest == expected, f"{len(out + rest)} of {len(expected)}")

    @unittest.skipIf(LOADER, "a Windows relay gets its arguments as text, decoded by Wine")
    def test_argument_bytes_reach_the_child_unchanged(self):
        # A child that writes its arguments' bytes back, in hex, one a line.
        child = os.path.join(self.directory, CHILD_NAME)
        os.remove(child)
        with open(child, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s" "$a" | od -An -v -tx1 | tr -d " \\n"; echo; done\n')
        os.chmod(child, 0o755)
        arguments = [b"\xff\xfe", b"caf\xc3\xa9", b"bad \xc3 half", b"\xed\xa0\x80", b"", b"\xf0\x9f\x98\x80"]
        relay = subprocess.run([os.path.join(self.directory, os.path.basename(RELAY)).encode()] + arguments,
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(relay.returncode, 0, relay.stderr)
        self.assertEqual(relay.stderr.decode().split("\n")[:-1], [a.hex() for a in arguments])


@unittest.skipIf(LOADER, "the Linux relay's own names")
class LinuxChildName(unittest.TestCase):
    """On Linux the encoder is "ffmpeg", found on PATH alone: never beside
    the relay, never in the current directory; a file named ffmpeg.exe is
    not it. FFRELAY_FFMPEG names the program to start instead, as a path,
    never searched for."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="relay-names-")
        for folder in ("relay", "path", "current", "current/enc"):
            os.mkdir(os.path.join(self.top, folder))
        shutil.copy(RELAY, os.path.join(self.top, "relay"))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def place(self, file, what):
        """The stand-in, or a script that says which file it is, or a file
        that is no program (executable or not)."""
        target = os.path.join(self.top, file)
        if what == "standin":
            shutil.copy(STANDIN, target)
            return
        with open(target, "w") as script:
            script.write(f"#!/bin/sh\necho {file}\n" if what == "marker" else "no program\n")
        os.chmod(target, 0o644 if what == "text" else 0o755)

    def run_relay(self, path, chosen=None):
        env = dict(os.environ, LANG="C.UTF-8", PATH=path)
        env.pop("FFRELAY_CHUNK_BYTES", None)
        env.pop("FFRELAY_FFMPEG", None)
        if chosen is not None:
            env["FFRELAY_FFMPEG"] = chosen
        return subprocess.run([os.path.join(self.top, "relay", os.path.basename(RELAY)), "name"],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30, env=env,
                              cwd=os.path.join(self.top, "current"))

    def test_which_file_runs_and_by_what_name(self):
        path = os.path.join(self.top, "path")
        absolute = os.path.join(self.top, "path", "ffmpeg-7")

        def started(argv0, comm):
            return 0, f"argv0={argv0}\ncomm={comm}\n".encode()

        def refused(error, detail):
            return 1, f"CreateProcess failed with error {error} ({detail})\n".encode()

        searched = f'ffmpeg, looked for on PATH="{path}"'
        cases = [
            # (files placed, PATH, FFRELAY_FFMPEG, the relay's exit code and
            # standard error)
            ("PATH, not the relay's folder", {"relay/ffmpeg": "marker", "path/ffmpeg": "marker"}, path, None,
             (0, b"path/ffmpeg\n")),
            ("the relay's folder is not searched", {"relay/ffmpeg": "standin"}, path, None,
             refused("2: No such file or directory", searched)),
            ("on PATH, by its own name", {"path/ffmpeg.exe": "marker", "path/ffmpeg": "standin"}, path, None,
             started("ffmpeg", "ffmpeg")),
            ("ffmpeg.exe is another file", {"relay/ffmpeg.exe": "standin", "path/ffmpeg.exe": "standin"}, path, None,
             refused("2: No such file or directory", searched)),
            ("the current directory, even by an empty PATH entry", {"current/ffmpeg": "standin"}, f":{path}::", None,
             refused("2: No such file or directory", f'ffmpeg, looked for on PATH=":{path}::"')),
            ("FFRELAY_FFMPEG relative to the current directory, never searched",
             {"current/enc/ffmpeg-7": "standin", "path/enc/ffmpeg-7": "marker", "path/ffmpeg": "marker"}, path,
             "enc/ffmpeg-7", started("enc/ffmpeg-7", "ffmpeg-7")),
            ("FFRELAY_FFMPEG as a bare name is a file of the current directory",
             {"current/ffmpeg": "standin", "path/ffmpeg": "marker"}, path, "ffmpeg", started("ffmpeg", "ffmpeg")),
            ("FFRELAY_FFMPEG as an absolute path", {"path/ffmpeg-7": "standin"}, "/nowhere", absolute,
             started(absolute, "ffmpeg-7")),
            ("FFRELAY_FFMPEG names no file", {"path/ffmpeg": "standin"}, path, "ffmpeg-7",
             refused("2: No such file or directory", 'FFRELAY_FFMPEG="ffmpeg-7", started as named')),
            ("FFRELAY_FFMPEG names a file that is no program", {"current/ffmpeg-7": "bytes"}, path, "ffmpeg-7",
             refused("8: Exec format error", 'FFRELAY_FFMPEG="ffmpeg-7", started as named')),
            ("FFRELAY_FFMPEG names a file nobody may run", {"current/ffmpeg-7": "text"}, path, "ffmpeg-7",
             refused("13: Permission denied", 'FFRELAY_FFMPEG="ffmpeg-7", started as named')),
        ]
        for rule, files, search, chosen, expected in cases:
            with self.subTest(rule):
                os.makedirs(os.path.join(self.top, "path", "enc"), exist_ok=True)
                for file, what in files.items():
                    self.place(file, what)
                run = self.run_relay(search, chosen)
                self.assertEqual((run.returncode, run.stderr), expected)
                self.assertEqual(run.stdout, b"")
                for file in files:
                    os.remove(os.path.join(self.top, file))

if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    # A failing subtest counts its test once.
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
