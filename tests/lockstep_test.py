#!/usr/bin/env python3
"""Controllers in lock-step with the relay: each writes a chunk in one call,
then waits for that chunk's "!" before it writes the next. Every chunk must
earn one "!" (one per 33,177,600 bytes and one for the rest, for a larger
write) and reach the child whole and in order, whatever its size against the
pipe's.

When the suite runs as root, the relay runs as an ordinary user (see
ordinary_user.py).

    lockstep_test.py RELAY STANDIN
"""
import fcntl
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

from ordinary_user import open_report_folders, popen_options

RELAY, STANDIN = sys.argv[1], sys.argv[2]
CHUNK = 33177600
PICTURE_4K = 3840 * 2160 * 4
# A starved machine may now and then take a part of a write for its end.
SPARE_ACKS = 1


def expected_acks(size):
    return -(-size // CHUNK)


class Relay:
    """The relay with the stand-in child summing its input, its standard
    error drained by a thread, and a bound on the whole run."""

    def __init__(self, directory, stdout=subprocess.PIPE, limit=300):
        open_report_folders()
        self.process = subprocess.Popen([os.path.join(directory, os.path.basename(RELAY)), "sum"],
                                        stdin=subprocess.PIPE, stdout=stdout, stderr=subprocess.PIPE,
                                        bufsize=0, env=dict(os.environ, PATH=directory), **popen_options())
        self.error = b""
        self.drain = threading.Thread(target=self._drain_error)
        self.drain.start()
        self.timer = threading.Timer(limit, self.process.kill)
        self.timer.start()

    def _drain_error(self):
        self.error = self.process.stderr.read()

    def write(self, chunk):
        written = os.write(self.process.stdin.fileno(), chunk)
        assert written == len(chunk), f"a write of {len(chunk)} bytes took {written}"

    def finish(self, ack_reader):
        """Ends the input; returns the exit code, the "!"s still to come and
        what the child reported."""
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


class LockStep(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="relay-lockstep-")
        os.chmod(self.directory, 0o755)
        shutil.copy(RELAY, self.directory)
        shutil.copy(STANDIN, os.path.join(self.directory, "ffmpeg.exe"))
        # Chunks are slices of one source, each from its own offset, so that
        # a lost, repeated or reordered piece shows in the child's checksum.
        self.source = memoryview(random.Random(7).randbytes(40000000 + 65536))

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def run_lockstep(self, size, count, relay, ack_reader):
        """Writes `count` chunks of `size`, each after its "!"s, and checks
        what the child got; returns the "!"s counted in all."""
        crc = sent = acks = 0
        for index in range(count):
            offset = (index * 7919) % 65536
            chunk = self.source[offset:offset + size]
            relay.write(chunk)
            crc = zlib.crc32(chunk, crc)
            sent += size
            got = read_acks(ack_reader, expected_acks(size))
            self.assertEqual(got, b"!" * expected_acks(size), f"chunk {index} of {size} bytes")
            acks += len(got)
        code, rest, report = relay.finish(ack_reader)
        self.assertEqual(code, 0, report[-300:])
        self.assertEqual(rest.strip(b"!"), b"", "only acknowledgements on standard output")
        self.assertEqual(report, f"bytes={sent} crc={crc:08x}\n".encode())
        return acks + len(rest)

    def test_each_chunk_earns_its_acknowledgement_whatever_its_size(self):
        cases = [  # (chunk size, chunks)
            (10, 300),
            (4096, 300),
            (1 << 20, 60),           # one full pipe, for an unprivileged user
            (3840 * 2160 * 3 // 2, 30),  # 1080p yuv420p
            (1280 * 1024 * 4, 20),   # an exact multiple of the pipe
            (1920 * 1080 * 4, 12),
            (PICTURE_4K, 6),
            (40000000, 3),           # one chunk and the rest
        ]
        for size, count in cases:
            with self.subTest(size=size):
                relay = Relay(self.directory)
                acks = self.run_lockstep(size, count, relay, relay.process.stdout.fileno())
                wanted = count * expected_acks(size)
                self.assertGreaterEqual(acks, wanted, "fewer acknowledgements than chunks")
                self.assertLessEqual(acks, wanted + SPARE_ACKS, "acknowledgements for parts of chunks")

    def test_strict_controller_over_a_one_page_acknowledgement_pipe_finishes(self):
        # It reads exactly one "!" per picture and no more, so every surplus
        # "!" stays in the pipe; a page of them would stall both sides.
        ack_reader, ack_writer = os.pipe()
        fcntl.fcntl(ack_writer, fcntl.F_SETPIPE_SZ, 4096)
        try:
            relay = Relay(self.directory, stdout=ack_writer, limit=240)
            os.close(ack_writer)
            acks = self.run_lockstep(PICTURE_4K, 200, relay, ack_reader)
        finally:
            os.close(ack_reader)
        self.assertLessEqual(acks, 200 + SPARE_ACKS)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
