"""Frames of known content through a relay into the real ffmpeg, which
prints each frame's checksum (framemd5) on the relay's standard error."""
import random
import re
import subprocess

FRAME_LINE = re.compile(rb"^\d+,\s*\d+,\s*\d+,\s*\d+,\s*(\d+),\s*([0-9a-f]{32})$", re.M)


def frames(count, width, height, seed):
    generator = random.Random(seed)
    return [generator.randbytes(width * height * 4) for _ in range(count)]


def relay_frames(relay, pictures, width, height, wait_for_each_ack):
    """Writes the RGBA pictures, each in one call; returns the exit code, the
    acknowledgements and ffmpeg's output (its log kept to errors: it shares
    the pipe with the checksums and could split their lines)."""
    process = subprocess.Popen([relay, "-hide_banner", "-nostdin", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                f"{width}x{height}", "-i", "-", "-v", "error", "-f", "framemd5", "-"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    acks = b""
    for picture in pictures:
        process.stdin.write(picture)
        process.stdin.flush()
        if wait_for_each_ack:
            acks += process.stdout.read(1)
    process.stdin.close()
    acks += process.stdout.read()
    log = process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    return process.wait(timeout=120), acks, log


def checksums(log):
    """The (size, md5) of each frame, as ffmpeg printed them."""
    return [(int(size), md5.decode()) for size, md5 in FRAME_LINE.findall(log)]
