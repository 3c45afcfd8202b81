#!/usr/bin/env python3
"""The relay with the real encoder as its child: frames of known content go
in, the encoder's per-frame checksums come back on the relay's standard
error, and the relay ends with the encoder's exit code.

    ffmpeg_end_to_end_test.py RELAY
"""
import contextlib
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from frames_through_ffmpeg import checksums, frames, relay_frames
from raw_formats import COUNTED_FORMATS

RELAY = sys.argv[1]


def relay_command(width, height, *more, pixel_format="rgba"):
    return [RELAY, "-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", pixel_format, "-s", f"{width}x{height}",
            "-i", "-", *more]


def picture_size_in_trace(path, limit=30):
    """The raw picture size the relay's pump counts by, once its trace says;
    0 if it says it counts none."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with contextlib.suppress(FileNotFoundError), open(path) as trace:
            text = trace.read()
            found = re.search(r'the pump starts: .*, a "!" per (raw picture of (\d+) bytes|write)', text)
            if found:
                return int(found.group(2) or 0)
        time.sleep(0.005)
    raise AssertionError("the relay's pump never started")


class EncoderCases(unittest.TestCase):
    def run_frames(self, pictures, width, height, wait_for_each_ack):
        return relay_frames(RELAY, pictures, width, height, wait_for_each_ack)

    def assert_checksums(self, pictures, log):
        self.assertEqual(checksums(log), [(len(p), hashlib.md5(p).hexdigest()) for p in pictures], log[-2000:])

    def test_small_frames_one_ack_each(self):
        # 32 x 32 x 4 = 4096 bytes: a write the pipe takes whole, so each
        # frame is one read of the relay and earns exactly one "!".
        pictures = frames(40, 32, 32, seed=1)
        code, acks, log = self.run_frames(pictures, 32, 32, wait_for_each_ack=True)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(acks, b"!" * len(pictures))
        self.assert_checksums(pictures, log)

    def test_whole_pictures(self):
        # Counted by the encoder's arguments: one "!" each, however the
        # pipe cuts them.
        pictures = frames(3, 3840, 2160, seed=2)
        code, acks, log = self.run_frames(pictures, 3840, 2160, wait_for_each_ack=False)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(acks, b"!" * len(pictures))
        self.assert_checksums(pictures, log)

    def test_pictures_in_one_write_give_as_many_acks_as_ffmpeg_counts_pictures_in_every_format(self):
        # For each pixel format counted, at an odd size: three pictures of
        # the size the relay counts (its trace names it) in one write. The
        # relay gives three "!", and ffmpeg cuts exactly three packets of
        # that size from them.
        directory = tempfile.mkdtemp(prefix="relay-formats-")
        try:
            for name in sorted(COUNTED_FORMATS):
                with self.subTest(name):
                    size, acks, packets, log = self.three_pictures_in_one_write(directory, name, 33, 17)
                    self.assertEqual((acks, packets), (b"!!!", [size] * 3), log[-2000:])
        finally:
            shutil.rmtree(directory, ignore_errors=True)

    def three_pictures_in_one_write(self, directory, pixel_format, width, height):
        """(the picture size the relay counts, its "!"s, the sizes of the
        packets ffmpeg read, ffmpeg's log)."""
        trace = os.path.join(directory, pixel_format + ".trace")
        process = subprocess.Popen(
            relay_command(width, height, "-c", "copy", "-v", "error", "-f", "framecrc", "-", pixel_format=pixel_format),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, FFRELAY_TRACE=trace))
        try:
            size = picture_size_in_trace(trace)
            if size:
                os.write(process.stdin.fileno(), os.urandom(3 * size))
            process.stdin.close()
            acks = process.stdout.read()
            log = process.stderr.read().decode(errors="replace")
        finally:
            process.stdout.close()
            process.stderr.close()
            process.wait(timeout=60)
        packets = [int(line.split(",")[4]) for line in log.splitlines() if re.match(r"0,", line)]
        return size, acks, packets, log

    def test_bad_arguments_give_the_encoders_code_and_complaint(self):
        relay = subprocess.run([RELAY, "-no-such-option-here"], stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=60)
        direct = subprocess.run(["ffmpeg", "-no-such-option-here"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        self.assertNotEqual(relay.returncode, 0)
        self.assertEqual(relay.returncode, direct.returncode)
        self.assertEqual(relay.stdout, b"")
        self.assertIn(b"no-such-option-here", relay.stderr)

    def test_encoded_file_has_every_frame(self):
        directory = tempfile.mkdtemp(prefix="relay-e2e-")
        try:
            output = os.path.join(directory, "out.mkv")
            pictures = frames(12, 64, 48, seed=3)
            relay = subprocess.run(relay_command(64, 48, "-c:v", "ffv1", output), input=b"".join(pictures),
                                   capture_output=True, timeout=120)
            self.assertEqual(relay.returncode, 0, relay.stderr[-2000:])
            probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0",
                                    output], capture_output=True, timeout=60)
            self.assertEqual(probe.stdout.strip(), b"64,48,12")
        finally:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
