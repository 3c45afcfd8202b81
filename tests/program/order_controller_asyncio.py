"""A lock-step controller written with asyncio as Python's documentation
shows it: asyncio.create_subprocess_exec with pipes, each frame handed to
proc.stdin.write() and drained, its "!" read with readexactly(1).

    order_controller_asyncio.py RELAY SOURCE SIZE COUNT

Prints the lines order_controller_common.h describes.
"""
import asyncio
import os
import sys

ACK_LIMIT = 10  # seconds: a hang becomes a failure


def frame_offset(index):
    return (index * 7919) % 65536


async def connect_to_child():
    """The child listens only once the relay has started it."""
    for _ in range(1000):
        try:
            return await asyncio.open_unix_connection(os.environ["STANDIN_REACHED_SOCKET"])
        except (FileNotFoundError, ConnectionRefusedError):
            await asyncio.sleep(0.01)
    raise RuntimeError("the child never listened")


async def ask_reached(asker):
    reader, writer = asker
    writer.write(b"?\n")
    await writer.drain()
    return int(await reader.readline())


async def main(relay, source_path, size, count):
    with open(source_path, "rb") as source_file:
        source = source_file.read()
    proc = await asyncio.create_subprocess_exec(relay, "sum", stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE)
    asker = await connect_to_child()
    for index in range(count):
        offset = frame_offset(index)
        proc.stdin.write(source[offset:offset + size])
        await proc.stdin.drain()
        try:
            ack = await asyncio.wait_for(proc.stdout.readexactly(1), ACK_LIMIT)
        except asyncio.TimeoutError:
            print(f"missing {index}", flush=True)
            proc.kill()
            break
        if ack != b"!":
            print(f"other {index} {ack[0]}")
        print(f"ack {index} {await ask_reached(asker)}", flush=True)
    proc.stdin.close()
    rest = await asyncio.wait_for(proc.stdout.read(), ACK_LIMIT)
    print(f"rest {len(rest)}")
    print(f"code {await proc.wait()}", flush=True)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
