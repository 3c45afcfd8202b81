#!/usr/bin/env python3
"""The controller shown in the README, run as it stands: the built relay
first on PATH, the real ffmpeg behind it, as an ordinary user. The example
asserts one "!" per frame itself; here it must end well, and the video it
made must hold every frame.

    readme_example_test.py README RELAY
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from ordinary_user import open_report_folders, popen_options, python

README, RELAY = sys.argv[1], sys.argv[2]


def example_code():
    """The first Python block of the README's section on controllers."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("## Using it from a controlling process"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


class ReadmeExample(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="relay-readme-")
        os.chmod(self.directory, 0o777)
        self.bin = os.path.join(self.directory, "bin")
        os.mkdir(self.bin)
        shutil.copy(RELAY, os.path.join(self.bin, "ffrelay"))
        os.chmod(self.bin, 0o755)

    def tearDown(self):
        shutil.rmtree(self.directory, ignore_errors=True)

    def test_runs_as_written_and_every_frame_is_in_the_video(self):
        code = example_code()
        frames = int(re.search(r"WIDTH, HEIGHT, FRAMES = \d+, \d+, (\d+)", code).group(1))
        with open(os.path.join(self.directory, "example.py"), "w") as script:
            script.write(code)
        open_report_folders()
        environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""))
        run = subprocess.run([python(), "example.py"], cwd=self.directory, env=environment,
                             capture_output=True, timeout=900, **popen_options())
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-3000:])
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                "-show_entries", "stream=nb_read_frames,width,height", "-of", "csv=p=0",
                                os.path.join(self.directory, "out.mp4")],
                               capture_output=True, text=True, timeout=300)
        self.assertEqual(probe.stdout.strip(), f"3840,2160,{frames}", probe.stderr)

    def test_shows_why_ffmpeg_failed(self):
        # The same code with an output ffmpeg can't make: it ends with 1 and
        # ffmpeg's own words, and no trace of Python's.
        code = example_code().replace('"out.mp4"', '"/nonexistent/out.mp4"')
        self.assertIn("/nonexistent/out.mp4", code)
        with open(os.path.join(self.directory, "failing.py"), "w") as script:
            script.write(code)
        environment = dict(os.environ, PATH=self.bin + os.pathsep + os.environ.get("PATH", ""))
        run = subprocess.run([python(), "failing.py"], cwd=self.directory, env=environment,
                             capture_output=True, timeout=300, **popen_options())
        errors = run.stderr.decode(errors="replace")
        self.assertEqual((run.returncode, run.stdout), (1, b""), errors[-3000:])
        self.assertIn("/nonexistent/out.mp4: No such file or directory", errors)
        self.assertNotIn("Traceback", errors)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
