#!/usr/bin/env python3
"""The relay with the real encoder as its child: frames of known content go
in, the encoder's per-frame checksums come back on the relay's standard
error, and the relay ends with the encoder's exit code.

    ffmpeg_end_to_end_test.py RELAY
"""
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

RELAY = sys.argv[1]
FRAME_LINE = re.compile(rb"^\d+,\s*\d+,\s*\d+,\s*\d+,\s*(\d+),\s*([0-9a-f]{32})$", re.M)


def frames(count, width, height, seed):
    generator = random.Random(seed)
    return [generator.randbytes(width * height * 4) for _ in range(count)]


def relay_command(width, height, *more):
    return [RELAY, "-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{width}x{height}",
            "-i", "-", *more]


class EncoderCases(unittest.TestCase):
    def run_frames(self, pictures, width, height, wait_for_each_ack):
        # The encoder's log is kept quiet: it shares the pipe with the
        # checksums and could split their lines.
        relay = subprocess.Popen(relay_command(width, height, "-v", "error", "-f", "framemd5", "-"),
                                 stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        acks = b""
        for picture in pictures:
            relay.stdin.write(picture)
            relay.stdin.flush()
            if wait_for_each_ack:
                acks += relay.stdout.read(1)
        relay.stdin.close()
        acks += relay.stdout.read()
        log = relay.stderr.read()
        relay.stdout.close()
        relay.stderr.close()
        return relay.wait(timeout=120), acks, log

    def assert_checksums(self, pictures, log):
        found = FRAME_LINE.findall(log)
        self.assertEqual([int(size) for size, _ in found], [len(p) for p in pictures], log[-2000:])
        self.assertEqual([md5.decode() for _, md5 in found], [hashlib.md5(p).hexdigest() for p in pictures])

    def test_small_frames_one_ack_each(self):
        # 32 x 32 x 4 = 4096 bytes: a write the pipe takes whole, so each
        # frame is one read of the relay and earns exactly one "!".
        pictures = frames(40, 32, 32, seed=1)
        code, acks, log = self.run_frames(pictures, 32, 32, wait_for_each_ack=True)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(acks, b"!" * len(pictures))
        self.assert_checksums(pictures, log)

    def test_whole_pictures(self):
        pictures = frames(3, 3840, 2160, seed=2)
        code, acks, log = self.run_frames(pictures, 3840, 2160, wait_for_each_ack=False)
        self.assertEqual(code, 0, log[-2000:])
        self.assertGreaterEqual(len(acks), len(pictures))
        self.assertEqual(acks, b"!" * len(acks))
        self.assert_checksums(pictures, log)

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
