#!/usr/bin/env python3
"""The relay with the real encoder as its child: frames of known content go
in, the encoder's per-frame checksums come back on the relay's standard
error, and the relay ends with the encoder's exit code.

    ffmpeg_end_to_end_test.py RELAY
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from frames_through_ffmpeg import checksums, frames, relay_frames

RELAY = sys.argv[1]


def relay_command(width, height, *more):
    return [RELAY, "-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", f"{width}x{height}",
            "-i", "-", *more]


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
