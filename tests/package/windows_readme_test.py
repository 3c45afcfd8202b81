#!/usr/bin/env python3
"""The complete controller in the Windows zip's README.txt, taken out of the
text, built with MinGW-w64 as the text says, and run under Wine in a folder
with the relay: with a stand-in ffmpeg.exe of ours beside them, every
picture arrives whole and gets its "!", and the controller ends with the
encoder's code; without any ffmpeg.exe, the relay's error report ends it
with 1 and no "!".

    windows_readme_test.py README.txt RELAY STANDIN LOADER COMPILER

Run through tests/wine/run-under-wine.sh --host, which gives the prefix.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

README, RELAY, STANDIN, LOADER, COMPILER = sys.argv[1:6]
SUMMARY = re.compile(r'^pictures sent: (\d+), "!" received: (\d+), beyond those: (\d+), exit code: (\d+)$')


def controller_from_readme():
    """The C source between the text's two marker lines, and the options of
    the build command the text gives."""
    with open(README, "rb") as file:
        lines = file.read().decode("ascii").split("\r\n")
    start = lines.index("----- controller.c -----")
    end = lines.index("----- end of controller.c -----")
    build = [line.strip() for line in lines[:start] if line.strip().endswith(" controller.c")]
    return "\n".join(lines[start + 1:end]) + "\n", build


def moving_pattern_checksum(width, height, frames):
    """CRC-32 of every picture the controller draws: byte i of picture n is
    (i / 4 + n) modulo 256, a cycle of 1024 bytes shifted 4 bytes a picture."""
    cycle = bytes((i // 4) % 256 for i in range(1024))
    size = width * height * 4
    checksum = 0
    for number in range(frames):
        shift = (4 * number) % 1024
        shifted = cycle[shift:] + cycle[:shift]
        picture = (shifted * (size // 1024 + 1))[:size]
        checksum = zlib.crc32(picture, checksum)
    return checksum


class ReadmeController(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        source, cls.build = controller_from_readme()
        cls.defines = {name: int(value) for name, value in re.findall(r"#define (\w+) (\d+)\n", source)}
        with open(os.path.join(cls.folder.name, "controller.c"), "w") as file:
            file.write(source)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def build_controller(self, folder):
        self.assertEqual(len(self.build), 1, self.build)
        command = self.build[0].split()
        self.assertEqual(command[0], "gcc")
        result = subprocess.run([COMPILER] + command[1:], cwd=self.folder.name, capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""), "the controller builds without a warning")
        shutil.copy(os.path.join(self.folder.name, "controller.exe"), folder)
        shutil.copy(RELAY, os.path.join(folder, "ffrelay.exe"))

    def run_controller(self, folder):
        result = subprocess.run([LOADER, "controller.exe"], cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=240)
        lines = result.stdout.decode("ascii", "replace").splitlines()
        summary = SUMMARY.match(lines[-1]) if lines else None
        self.assertIsNotNone(summary, result.stdout + result.stderr)
        return result, [int(number) for number in summary.groups()]

    def test_pictures_reach_the_encoder_each_with_its_acknowledgement(self):
        width, height, frames = self.defines["WIDTH"], self.defines["HEIGHT"], self.defines["FRAMES"]
        with tempfile.TemporaryDirectory() as folder:
            self.build_controller(folder)
            shutil.copy(STANDIN, os.path.join(folder, "ffmpeg.exe"))
            result, (sent, acknowledged, beyond, code) = self.run_controller(folder)
        self.assertEqual((sent, acknowledged, beyond, code), (frames, frames, 0, 0))
        self.assertEqual(result.returncode, 0)
        # The stand-in's account of its input, copied by the controller from
        # the relay's standard error.
        expected = "bytes=%d crc=%08x" % (width * height * 4 * frames, moving_pattern_checksum(width, height, frames))
        self.assertIn(expected.encode(), result.stderr)

    def test_without_an_encoder_the_relay_ends_with_1_and_no_acknowledgement(self):
        with tempfile.TemporaryDirectory() as folder:
            self.build_controller(folder)
            result, (sent, acknowledged, beyond, code) = self.run_controller(folder)
        # A write may or may not have been taken before the relay ended.
        self.assertLessEqual(sent, 1)
        self.assertEqual((acknowledged, beyond, code), (0, 0, 1))
        self.assertEqual(result.returncode, 1)


if __name__ == "__main__":
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(ReadmeController)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
