#!/usr/bin/env python3
"""The complete controllers in the Windows zip's README.txt, taken out of the
text and run as far as this machine allows. Each sends the same pictures and
ends with the same summary line: with a stand-in encoder of ours beside the
relay, every picture arrives whole and gets its "!", and the controller ends
with the encoder's code; without any encoder, the relay's one-line reason on
standard error is all that comes, and the controller ends with 1 and no "!".

    windows_readme_test.py c README.txt RELAY STANDIN LOADER COMPILER
        controller.c, built with MinGW-w64 as the text says and run under
        Wine with the Windows relay. Run through tests/wine/run-under-wine.sh
        --host, which gives the prefix.
    windows_readme_test.py cs README.txt RELAY STANDIN
        controller.cs, built with Mono's mcs as the text says and run by
        mono with the Linux relay; skipped (77) where mcs is missing.
    windows_readme_test.py py README.txt RELAY STANDIN
        controller.py, run by this Python with the Linux relay.

The C# and Python controllers meet the Linux relay, not the Windows one
under Wine: Wine reads a Linux controller's pipe 64 KiB at a time and so
gives a "!" per 64 KiB. They run as the text has them, unchanged: the relay
is put in their folder as "ffrelay.exe" (a name Linux does not mind), the
folder is all of PATH, and the relay finds its encoder, "ffmpeg", beside
itself.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

EXAMPLE, README, RELAY, STANDIN = sys.argv[1:5]
LOADER, COMPILER = (sys.argv[5:7] + [None, None])[:2]
SUMMARY = re.compile(r'^pictures sent: (\d+), "!" received: (\d+), beyond those: (\d+), exit code: (\d+)$')
# How each example writes the size and number of its pictures.
GEOMETRY = {
    "controller.c": r"#define (WIDTH|HEIGHT|FRAMES) (\d+)\n",
    "controller.cs": r"const int (Width|Height|Frames) = (\d+);",
    "controller.py": r"^WIDTH, HEIGHT, FRAMES = (\d+), (\d+), (\d+)$",
}


def example_from_readme(name):
    """The source between the text's two marker lines for NAME, and the
    commands the text gives for it (its lines ending in " NAME")."""
    with open(README, "rb") as file:
        lines = file.read().decode("ascii").split("\r\n")
    start = lines.index(f"----- {name} -----")
    end = lines.index(f"----- end of {name} -----")
    commands = [line.strip() for line in lines[:start] if line.strip().endswith(" " + name)]
    return "\n".join(lines[start + 1:end]) + "\n", commands


def geometry(name):
    """(width, height, frames) of the pictures the example sends."""
    source, _ = example_from_readme(name)
    found = re.findall(GEOMETRY[name], source, re.M)
    if name == "controller.py":
        values = dict(zip(("width", "height", "frames"), found[0])) if len(found) == 1 else {}
    else:
        values = {key.lower(): value for key, value in found}
    return tuple(int(values[key]) for key in ("width", "height", "frames"))


def moving_pattern_checksum(width, height, frames):
    """CRC-32 of every picture the controllers draw: byte i of picture n is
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


class ControllerChecks:
    """What every controller in the text must do; a subclass builds its
    example, puts it in a folder and runs it there."""
    NAME = None
    # The codes the encoder is made to end with.
    ENCODER_CODES = (0,)
    # The end of the relay's one-line reason: its platform's line end.
    REASON_LINE_END = b"\n"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.source, cls.commands = example_from_readme(cls.NAME)
        cls.width, cls.height, cls.frames = geometry(cls.NAME)
        with open(os.path.join(cls.work.name, cls.NAME), "w") as file:
            file.write(cls.source)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def command(self, name):
        """The text's command for the example that starts with NAME."""
        matching = [line.split() for line in self.commands if line.split()[0] == name]
        self.assertEqual(len(matching), 1, self.commands)
        return matching[0]

    def run_controller(self, folder, environment):
        """Runs the controller in FOLDER; its result and the numbers of its
        summary line, the one line it writes to standard output."""
        result = subprocess.run(self.controller_command(), cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=240)
        lines = result.stdout.decode("ascii", "replace").splitlines()
        summary = SUMMARY.match(lines[-1]) if len(lines) == 1 else None
        self.assertIsNotNone(summary, result.stdout + result.stderr)
        return result, tuple(int(number) for number in summary.groups())

    def test_pictures_reach_the_encoder_each_with_its_acknowledgement(self):
        picture_bytes = self.width * self.height * 4
        # The stand-in's account of its input, copied by the controller from
        # the relay's standard error, and nothing else there.
        record = "bytes=%d crc=%08x" % (picture_bytes * self.frames,
                                        moving_pattern_checksum(self.width, self.height, self.frames))
        # (the encoder's exit code, FFRELAY_CHUNK_BYTES). Half a picture
        # declared gives each picture two "!": the controller takes one a
        # picture, so one a picture is left for it to count beyond.
        cases = [(code, None) for code in self.ENCODER_CODES] + [(0, picture_bytes // 2)]
        for code, chunk_bytes in cases:
            with self.subTest(encoder_exit_code=code, chunk_bytes=chunk_bytes), \
                    tempfile.TemporaryDirectory() as folder:
                self.place_controller(folder)
                self.place_encoder(folder, code)
                environment = self.environment(folder)
                if chunk_bytes:
                    environment["FFRELAY_CHUNK_BYTES"] = str(chunk_bytes)
                result, numbers = self.run_controller(folder, environment)
                self.assertEqual(numbers, (self.frames, self.frames, self.frames if chunk_bytes else 0, code))
                self.assertEqual(result.returncode, code)
                self.assertRegex(result.stderr, rb"\A" + record.encode() + rb"\r?\n\Z")

    def test_without_an_encoder_the_relay_ends_it_with_1_and_its_reason(self):
        with tempfile.TemporaryDirectory() as folder:
            self.place_controller(folder)
            # No box: nobody is there to press OK.
            result, (sent, acknowledged, beyond, code) = self.run_controller(
                folder, dict(self.environment(folder), FFRELAY_NO_ERROR_BOX="1"))
        # A write may or may not have been taken before the relay ended.
        self.assertLessEqual(sent, 1)
        self.assertEqual((acknowledged, beyond, code), (0, 0, 1))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr,
                         rb"\ACreateProcess failed with error 2: [^\r\n]+" + self.REASON_LINE_END + rb"\Z")


class CController(ControllerChecks, unittest.TestCase):
    """controller.c under Wine, with the Windows relay and a Windows stand-in
    (a Linux child can't use Wine's pipes)."""
    NAME = "controller.c"
    REASON_LINE_END = b"\r\n"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.built = None

    def controller_command(self):
        return [LOADER, "controller.exe"]

    def environment(self, folder):
        return dict(os.environ)

    def test_builds_as_the_text_says_without_a_warning(self):
        # The text gives the MinGW-w64 line and the cl line beside it; this
        # machine has the first. -Wextra stands in for cl's /W4, the nearest
        # this machine has.
        self.assertEqual(self.command("cl")[1:], ["/nologo", "/O2", "/W4", "controller.c"])
        gcc = self.command("gcc")
        for extra in ([], ["-Wextra", "-fsyntax-only"]):
            with self.subTest(extra=extra):
                result = subprocess.run([COMPILER] + gcc[1:] + extra, cwd=self.work.name, capture_output=True,
                                        text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    def place_controller(self, folder):
        if self.built is None:
            result = subprocess.run([COMPILER] + self.command("gcc")[1:], cwd=self.work.name, capture_output=True,
                                    text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            type(self).built = os.path.join(self.work.name, "controller.exe")
        shutil.copy(self.built, folder)
        shutil.copy(RELAY, os.path.join(folder, "ffrelay.exe"))

    def place_encoder(self, folder, code):
        # The stand-in takes ffmpeg's arguments, reads all its input, writes
        # its account of it to standard error and exits with 0.
        self.assertEqual(code, 0)
        shutil.copy(STANDIN, os.path.join(folder, "ffmpeg.exe"))


class LinuxRelayController(ControllerChecks):
    """An example run by a Linux runtime against the Linux relay, as the
    text has it: its folder holds the relay as "ffrelay.exe" and is all of
    PATH, so that neither finds anything else there, ffmpeg least of all."""
    ENCODER_CODES = (0, 3)

    def environment(self, folder):
        return dict(os.environ, PATH=folder)

    def test_sends_the_pictures_the_c_controller_sends(self):
        self.assertEqual(geometry(self.NAME), geometry("controller.c"))

    def place_controller(self, folder):
        shutil.copy(RELAY, os.path.join(folder, "ffrelay.exe"))

    def place_encoder(self, folder, code):
        encoder = os.path.join(folder, "ffmpeg")
        if code == 0:
            # With ffmpeg's arguments the stand-in reads all its input,
            # writes its account of it to standard error and exits with 0.
            shutil.copy(STANDIN, encoder)
            return
        # "sum CODE" writes the same account (to standard output, which the
        # relay copies to its standard error too) and exits with CODE.
        with open(encoder, "w") as file:
            file.write(f'#!/bin/sh\nexec "{STANDIN}" sum {code}\n')
        os.chmod(encoder, 0o755)


class CSharpController(LinuxRelayController, unittest.TestCase):
    NAME = "controller.cs"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.mono = shutil.which("mono")
        cls.built = None

    def controller_command(self):
        return [self.mono, "controller.exe"]

    def build(self, extra):
        return subprocess.run(self.command("mcs") + extra, cwd=self.work.name, capture_output=True, text=True)

    def test_builds_as_the_text_says_without_a_warning(self):
        # The text gives csc's line and mcs's beside it; this machine has
        # the second. Every warning an error, and C# 5 alone: the language
        # of the csc that comes with the .NET Framework.
        self.assertEqual(self.command("csc")[1:], ["controller.cs"])
        result = self.build(["-warn:4", "-warnaserror+", "-langversion:5"])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def place_controller(self, folder):
        if self.built is None:
            result = self.build([])
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            type(self).built = os.path.join(self.work.name, "controller.exe")
        shutil.copy(self.built, folder)
        super().place_controller(folder)


class PythonController(LinuxRelayController, unittest.TestCase):
    NAME = "controller.py"

    def controller_command(self):
        return [sys.executable, "controller.py"]

    def test_is_run_as_the_text_says(self):
        self.assertEqual(self.command("py")[1:], ["controller.py"])

    def place_controller(self, folder):
        shutil.copy(os.path.join(self.work.name, self.NAME), folder)
        super().place_controller(folder)


EXAMPLES = {"c": CController, "cs": CSharpController, "py": PythonController}

if __name__ == "__main__":
    if EXAMPLE == "cs" and shutil.which("mcs") is None:
        print("skipped: no mcs (Debian's mono-mcs) here to build controller.cs")
        sys.exit(77)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(EXAMPLES[EXAMPLE])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
