#!/usr/bin/env python3
"""What a user takes: the packages cpack made, looked into as a user would.

    package_test.py zip ZIP VERSION x86|x64
        The zip holds exactly the program and the text on its use; the
        program is the console program for the machine, with its manifest
        and its version resource; the text is the README's section, with
        Windows line ends.
    package_test.py deb DEB VERSION
        The package's control fields; it installs exactly /usr/bin/ffrelay;
        unpacked into a folder of its own, that program relays frames into
        the real ffmpeg, one "!" per frame, every frame's checksum right.
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

from frames_through_ffmpeg import checksums, frames, relay_frames

HERE = os.path.dirname(os.path.abspath(__file__))
KIND, PACKAGE, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
MACHINE = sys.argv[4] if len(sys.argv) > 4 else None


class WindowsZip(unittest.TestCase):
    def test_holds_the_program_and_its_use_and_nothing_else(self):
        with zipfile.ZipFile(PACKAGE) as archive:
            self.assertEqual(sorted(archive.namelist()), ["ffrelay.exe", "ffrelay.txt"])
            with tempfile.TemporaryDirectory() as folder:
                program = archive.extract("ffrelay.exe", folder)
                check = subprocess.run([sys.executable, os.path.join(HERE, "check_pe_image.py"), program, MACHINE,
                                        VERSION], capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            text = archive.read("ffrelay.txt")
        with open(os.path.join(HERE, "..", "README.md"), encoding="utf-8") as file:
            readme = file.read()
        start = readme.index("## Using it from a controlling process")
        section = readme[start:readme.index("\n## ", start)]
        expected = f"ffrelay {VERSION}\n\n{section}\n".replace("\n", "\r\n").encode()
        self.assertEqual(text, expected)


class DebianPackage(unittest.TestCase):
    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", PACKAGE, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                                      check=True).stdout.strip()
        self.assertEqual(os.path.basename(PACKAGE), f"ffrelay_{VERSION}_{architecture}.deb")
        self.assertEqual(self.field("Package"), "ffrelay")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), architecture)
        self.assertEqual(self.field("Depends"), "ffmpeg")
        self.assertEqual(self.field("Section"), "video")
        self.assertEqual(self.field("Maintainer"), "The ffrelay project <packages@ffrelay.invalid>")
        summary, *rest = self.field("Description").splitlines()
        self.assertIn("relay", summary)
        self.assertTrue(rest, "no long description")

    def test_installs_the_program_alone(self):
        listing = subprocess.run(["dpkg-deb", "-c", PACKAGE], capture_output=True, text=True, check=True).stdout
        files = [line.split()[-1] for line in listing.splitlines() if not line.startswith("d")]
        self.assertEqual(files, ["./usr/bin/ffrelay"])

    def test_unpacked_program_relays_frames_into_ffmpeg(self):
        pictures = frames(12, 64, 48, seed=3)
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run(["dpkg-deb", "-x", PACKAGE, folder], check=True)
            relay = os.path.join(folder, "usr", "bin", "ffrelay")
            code, acks, log = relay_frames(relay, pictures, 64, 48, wait_for_each_ack=True)
        self.assertEqual(code, 0, log[-2000:])
        self.assertEqual(acks, b"!" * len(pictures))
        self.assertEqual(checksums(log), [(len(p), hashlib.md5(p).hexdigest()) for p in pictures])


if __name__ == "__main__":
    case = {"zip": WindowsZip, "deb": DebianPackage}[KIND]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
