#!/usr/bin/env python3
"""Signals to the relay alone and to the process group it shares with the
real ffmpeg, as the manual page's SIGNALS section tells them: the relay's
status, how ffmpeg ends and what its file holds, picture by picture.

    signals_test.py RELAY

The pictures are encoded losslessly, so the file decoded again must give
back each picture's bytes. The test makes itself a subreaper: ffmpeg,
orphaned when the relay dies first, becomes its child, and its status can
be taken.
"""
import ctypes
import fcntl
import hashlib
import os
import random
import re
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

RELAY = sys.argv[1]
WIDTH, HEIGHT, PICTURES = 64, 48, 8
WAIT = 120  # seconds: a bound for a busy machine, never a measure
PR_SET_CHILD_SUBREAPER = 36


def pictures(count, seed):
    generator = random.Random(seed)
    return [generator.randbytes(WIDTH * HEIGHT * 3) for _ in range(count)]


def children_of(pid):
    """The processes whose parent is pid, from each one's stat line."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # ended meanwhile
            if int(fields[1]) == pid:
                found.append(int(name))
    return found


def caught_signals(pid):
    with open(f"/proc/{pid}/status") as status:
        mask = int(re.search(r"(?m)^SigCgt:\s*([0-9a-f]+)$", status.read()).group(1), 16)
    return {number + 1 for number in range(64) if mask >> number & 1}


def wait_until_set_up_and_waiting_on_empty_input(pid):
    """Until ffmpeg has set its signal handlers and taken in every picture
    in its input: its pipe is empty and its main thread waits in a read of
    it. It hands each whole picture to the encoder before it reads for the
    next. (Before its handlers are set, a signal ends it as SIGKILL does.)"""
    deadline = time.monotonic() + WAIT
    while True:
        descriptor = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)
        try:
            unread = fcntl.ioctl(descriptor, termios.FIONREAD, b"\0\0\0\0")
        finally:
            os.close(descriptor)
        with open(f"/proc/{pid}/wchan") as wchan:
            waits_on = wchan.read()  # pipe_read, or anon_pipe_read on newer kernels
        if (int.from_bytes(unread, sys.byteorder) == 0 and "pipe_read" in waits_on
                and signal.SIGTERM in caught_signals(pid)):
            return
        assert time.monotonic() < deadline, f"ffmpeg still busy with its input after {WAIT} s ({waits_on})"
        time.sleep(0.01)


def wait_for_end(pid):
    """The status of a child of ours, once it ends within the bound."""
    descriptor = os.pidfd_open(pid)
    try:
        if not select.select([descriptor], [], [], WAIT)[0]:
            raise AssertionError(f"process {pid} still runs after {WAIT} s")
    finally:
        os.close(descriptor)
    return os.waitpid(pid, 0)[1]


def how_it_ended(status):
    if os.WIFSIGNALED(status):
        return f"killed by {signal.Signals(os.WTERMSIG(status)).name}"
    return f"exit {os.WEXITSTATUS(status)}"


class Relay:
    """The relay encoding lossless H.264 into an MP4 file, in a process
    group of its own, ffmpeg's messages drained as they come."""

    def __init__(self, output):
        self.process = subprocess.Popen(
            [RELAY, "-hide_banner", "-nostats", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
             "-s", f"{WIDTH}x{HEIGHT}", "-r", "30", "-i", "-", "-c:v", "libx264rgb", "-qp", "0", "-preset",
             "ultrafast", output],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)
        self.log = b""
        self.drain = threading.Thread(target=self._drain)
        self.drain.start()

    def _drain(self):
        while piece := self.process.stderr.read1(65536):
            self.log += piece

    def send(self, picture):
        self.process.stdin.write(picture)
        self.process.stdin.flush()
        return self.process.stdout.read(1)

    def close(self):
        self.drain.join(WAIT)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            try:
                stream.close()
            except BrokenPipeError:
                pass


def decoded_pictures(path):
    """ffprobe's count of the file's frames, and each decoded picture's
    checksum; None for a file ffprobe cannot read, with its complaint."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True,
                           timeout=WAIT)
    if probe.returncode != 0:
        return None, probe.stderr
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-pix_fmt", "rgb24", "-f", "framemd5", "-"],
                             capture_output=True, text=True, timeout=WAIT, check=True)
    return int(probe.stdout.strip()), re.findall(r"(?m)\b([0-9a-f]{32})$", decoded.stdout)


# (signal, sent to, how ffmpeg ends, what the file holds). "all": every
# picture acknowledged, in order, byte for byte; "unreadable": ffprobe
# finds no index. Signals to the group are sent once ffmpeg has set itself
# up and taken in every picture (pictures still in its input would be left
# out).
CASES = [
    (signal.SIGTERM, "relay", "exit 0", "all"),
    (signal.SIGINT, "relay", "exit 0", "all"),
    (signal.SIGHUP, "relay", "exit 0", "all"),
    (signal.SIGQUIT, "relay", "exit 0", "all"),
    (signal.SIGKILL, "relay", "exit 0", "all"),
    (signal.SIGTERM, "group", "exit 255", "all"),
    (signal.SIGINT, "group", "exit 255", "all"),
    (signal.SIGQUIT, "group", "exit 255", "all"),
    (signal.SIGHUP, "group", "killed by SIGHUP", "unreadable"),
    (signal.SIGKILL, "group", "killed by SIGKILL", "unreadable"),
]


class Signals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "PR_SET_CHILD_SUBREAPER")
        # SIGQUIT dumps core by default: no cores left behind.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    def setUp(self):
        # Removed last, once every relay of the test is gone.
        self.folder = tempfile.TemporaryDirectory(prefix="relay-signals-")
        self.addCleanup(self.folder.cleanup)

    def start_with_pictures(self, output, sent):
        relay = Relay(output)
        self.addCleanup(relay.close)
        self.addCleanup(lambda: relay.process.poll() is None and relay.process.kill())
        for number, picture in enumerate(sent):
            self.assertEqual(relay.send(picture), b"!", f"picture {number}")
        ffmpeg = children_of(relay.process.pid)
        self.assertEqual(len(ffmpeg), 1, ffmpeg)
        return relay, ffmpeg[0]

    def test_signals_to_the_relay_alone_and_to_its_group(self):
        for sent_signal, target, ffmpeg_end, file_holds in CASES:
            with self.subTest(signal=sent_signal.name, to=target):
                sent = pictures(PICTURES, seed=sent_signal)
                output = os.path.join(self.folder.name, f"{sent_signal.name}-to-{target}.mp4")
                relay, ffmpeg = self.start_with_pictures(output, sent)
                if target == "group":
                    wait_until_set_up_and_waiting_on_empty_input(ffmpeg)
                    os.killpg(relay.process.pid, sent_signal)
                else:
                    os.kill(relay.process.pid, sent_signal)

                self.assertEqual(relay.process.wait(WAIT), -sent_signal)
                self.assertEqual(how_it_ended(wait_for_end(ffmpeg)), ffmpeg_end, relay.log[-2000:])
                # Its input's writer is gone: a write fails.
                with self.assertRaises(BrokenPipeError):
                    relay.send(sent[0])
                count, checksums = decoded_pictures(output)
                if file_holds == "all":
                    self.assertEqual(count, PICTURES, checksums)
                    self.assertEqual(checksums, [hashlib.md5(p).hexdigest() for p in sent])
                else:
                    self.assertIsNone(count)
                    self.assertIn("moov atom not found", checksums)

    def test_sigpipe_is_ignored_by_the_relay_and_by_ffmpeg(self):
        for target in ("relay", "group"):
            with self.subTest(to=target):
                sent = pictures(2 * PICTURES, seed=target)
                output = os.path.join(self.folder.name, f"SIGPIPE-to-{target}.mp4")
                relay, ffmpeg = self.start_with_pictures(output, sent[:PICTURES])
                if target == "group":
                    wait_until_set_up_and_waiting_on_empty_input(ffmpeg)
                    os.killpg(relay.process.pid, signal.SIGPIPE)
                else:
                    os.kill(relay.process.pid, signal.SIGPIPE)
                # A relay ended by the signal would acknowledge nothing more.
                for number, picture in enumerate(sent[PICTURES:], PICTURES):
                    self.assertEqual(relay.send(picture), b"!", f"picture {number}")
                relay.process.stdin.close()
                self.assertEqual(relay.process.wait(WAIT), 0, relay.log[-2000:])
                count, checksums = decoded_pictures(output)
                self.assertEqual(count, len(sent), checksums)
                self.assertEqual(checksums, [hashlib.md5(p).hexdigest() for p in sent])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
