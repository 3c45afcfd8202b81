#!/usr/bin/env python3
"""A lock-step controller written the way Python's documentation shows
asyncio's subprocesses: for each chunk, proc.stdin.write(chunk), await
proc.stdin.drain(), then await proc.stdout.readexactly(1) for its "!".
Prints one line of JSON in the form of bench_controller's lock-step mode.

    asyncio_controller.py [--deadline SECONDS] CHUNKS SIZE CMD...

The first chunk warms the path up and is timed apart. A write "returns"
when drain() does: asyncio may still hold the last few KiB of the chunk
then, and writes them while the "!" is awaited, as any program written
this way would.
"""
import asyncio
import json
import os
import signal
import sys
import time

# The relay's largest chunk: a longer write earns a "!" per this many bytes.
RELAY_CHUNK_BYTES = 3840 * 2160 * 4


def pattern(size):
    """The bytes every chunk is cut from, at an offset that changes from one
    chunk to the next, as bench_controller's are."""
    block = bytes((i * 2654435761 >> 13) & 0xFF for i in range(65536))
    return memoryview(block * (size // len(block) + 2))


async def read_to_end(stream):
    """The command's standard error, read as it comes so that it never
    fills: the sink reports its byte count there."""
    pieces = []
    while True:
        piece = await stream.read(65536)
        if not piece:
            return b"".join(pieces).decode(errors="replace")
        pieces.append(piece)


async def lockstep(chunks, size, command, result):
    proc = await asyncio.create_subprocess_exec(
        *command, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.PIPE, process_group=0)
    result["pid"] = proc.pid
    errors = asyncio.create_task(read_to_end(proc.stderr))
    source = pattern(size)
    acks_of_chunk = -(-size // RELAY_CHUNK_BYTES)
    waits, first_wait, start, timed_bytes, all_bytes = [], 0.0, 0.0, 0, 0
    for i in range(chunks + 1):
        if i == 1:
            start = time.monotonic()
        offset = (i * 7919) % 65536
        proc.stdin.write(source[offset:offset + size])
        await proc.stdin.drain()
        written = time.monotonic()
        for _ in range(acks_of_chunk):
            if await proc.stdout.readexactly(1) != b"!":
                raise RuntimeError("the command wrote something other than \"!\"")
        wait = (time.monotonic() - written) * 1e6
        if i == 0:
            first_wait = wait
        else:
            waits.append(wait)
        timed_bytes += size if i > 0 else 0
        all_bytes += size
    end = time.monotonic()
    proc.stdin.close()
    await proc.stdin.wait_closed()
    rest = await proc.stdout.read()
    report = await errors
    code = await proc.wait()
    reported = 0
    if "bytes=" in report:
        reported = int(report.split("bytes=", 1)[1].split()[0])
    expected = acks_of_chunk * (chunks + 1)
    result.update(ok=code == 0 and reported == all_bytes, chunks=chunks, size=size, bytes=timed_bytes,
                  seconds=end - start, acks=expected + len(rest), acks_expected=expected,
                  first_wait_us=round(first_wait, 2), wait_us=[round(w, 2) for w in waits])
    if not result["ok"]:
        result["error"] = "exit %d, sink reported %d bytes of %d" % (code, reported, all_bytes)


def main():
    arguments = sys.argv[1:]
    deadline = 120.0
    if arguments[:1] == ["--deadline"]:
        deadline, arguments = float(arguments[1]), arguments[2:]
    if len(arguments) < 3:
        print(__doc__.split("\n\n")[1].strip(), file=sys.stderr)
        return 2
    chunks, size, command = int(arguments[0]), int(arguments[1]), arguments[2:]
    result = {"ok": False}
    try:
        asyncio.run(asyncio.wait_for(lockstep(chunks, size, command, result), deadline))
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, RuntimeError, OSError) as error:
        result["ok"] = False
        result["error"] = "deadline passed" if isinstance(error, asyncio.TimeoutError) else repr(error)
    finally:
        # Whatever stopped the run, the command and what it started go.
        if not result["ok"] and "pid" in result:
            try:
                os.killpg(result["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
    result.pop("pid", None)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
