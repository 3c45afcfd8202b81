"""What the stand-in child (standin_child.cpp) says of its input, and where
a test puts it so that the relay starts it."""
import os
import zlib


def checksum_line(data):
    """The stand-in child's "sum" report: byte count and CRC-32."""
    return f"bytes={len(data)} crc={zlib.crc32(data):08x}\n".encode()


def put_first_on_path(directory):
    """Puts the folder that holds the stand-in (as ffmpeg) first on this
    process's PATH, which relays and controllers started meanwhile inherit:
    the Linux relay looks for its encoder on PATH alone (the Windows one
    beside itself first). Returns what puts PATH back."""
    saved = os.environ.get("PATH")
    os.environ["PATH"] = directory + (os.pathsep + saved if saved else "")

    def restore():
        if saved is None:
            os.environ.pop("PATH", None)
        else:
            os.environ["PATH"] = saved
    return restore
