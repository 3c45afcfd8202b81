"""What the stand-in child (standin_child.cpp) says of its input."""
import zlib


def checksum_line(data):
    """The stand-in child's "sum" report: byte count and CRC-32."""
    return f"bytes={len(data)} crc={zlib.crc32(data):08x}\n".encode()
