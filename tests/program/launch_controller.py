"""A lock-step controller in Python, started as Python programs start a
child: subprocess.Popen with the command's words, or with shell=True and
one command line. Each picture goes to relay.stdin.write() and flush(), as
the README's controller writes it, or as an option says; its "!" is read
from the pipe, within a limit.

    launch_controller.py RELAY SOURCE SIZE COUNT [OPTION...] [-- COMMAND...]
      --shell                 COMMAND is one line for the shell (shell=True)
      --thread-per-picture    a new threading.Thread writes each picture and
                              ends, while the main thread waits for its "!"
      --halves-beside-a-busy-thread
                              each picture in two os.write() calls, while
                              another thread runs a pure-Python loop and so
                              holds the interpreter lock whenever it can
    Without COMMAND the relay is started as "RELAY sum".

Prints the lines order_controller_common.h describes, each "ack" with its
wait.
"""
import os
import select
import socket
import subprocess
import sys
import threading
import time

ACK_LIMIT = 10  # seconds: a hang becomes a failure


def frame_offset(index):
    return (index * 7919) % 65536


def connect_to_child():
    """The child listens only once the relay has started it."""
    for _ in range(1000):
        asker = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            asker.connect(os.environ["STANDIN_REACHED_SOCKET"])
            return asker
        except OSError:
            asker.close()
            time.sleep(0.01)
    raise RuntimeError("the child never listened")


def ask_reached(asker):
    asker.sendall(b"?\n")
    answer = b""
    while not answer.endswith(b"\n"):
        piece = asker.recv(32)
        if not piece:
            raise RuntimeError("the child closed its question socket")
        answer += piece
    return int(answer)


def now_us():
    return time.monotonic_ns() // 1000


class Writer:
    """Writes pictures as the options say; `written` is when the last one's
    writing ended (us)."""

    def __init__(self, relay, options):
        self.relay = relay
        self.options = options
        self.written = None
        self.thread = None
        self.finished = False
        if "--halves-beside-a-busy-thread" in options:
            self.busy = threading.Thread(target=self.spin)
            self.busy.start()

    def spin(self):
        work = 1
        while not self.finished:
            work = (work * 48271) % 2147483647

    def write_whole(self, picture):
        self.relay.stdin.write(picture)
        self.relay.stdin.flush()
        self.written = now_us()

    def write_halves(self, picture):
        for part in (picture[:len(picture) // 2], picture[len(picture) // 2:]):
            done = 0
            while done < len(part):
                done += os.write(self.relay.stdin.fileno(), part[done:])
        self.written = now_us()

    def write(self, picture):
        if "--thread-per-picture" in self.options:
            self.thread = threading.Thread(target=self.write_whole, args=(picture,))
            self.thread.start()
        elif "--halves-beside-a-busy-thread" in self.options:
            self.write_halves(picture)
        else:
            self.write_whole(picture)

    def wait_written(self):
        """When the picture's writing ended: after its thread, if any."""
        if self.thread is not None:
            self.thread.join()
            self.thread = None
        return self.written

    def finish(self):
        self.finished = True
        if "--halves-beside-a-busy-thread" in self.options:
            self.busy.join()


def start(relay, options, command):
    if not command:
        command = [relay, "sum"]
    if "--shell" in options:
        command = command[0]
    return subprocess.Popen(command, shell="--shell" in options, stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def main(relay, source_path, size, count, arguments):
    options, command = arguments, []
    if "--" in arguments:
        options, command = arguments[:arguments.index("--")], arguments[arguments.index("--") + 1:]
    with open(source_path, "rb") as source_file:
        source = source_file.read()
    process = start(relay, options, command)
    acks = process.stdout.fileno()
    asker = connect_to_child()
    writer = Writer(process, options)
    for index in range(count):
        offset = frame_offset(index)
        writer.write(source[offset:offset + size])
        if not select.select([acks], [], [], ACK_LIMIT)[0] or not (ack := os.read(acks, 1)):
            print(f"missing {index}", flush=True)
            writer.wait_written()
            process.kill()
            break
        arrived = now_us()
        if ack != b"!":
            print(f"other {index} {ack[0]}")
        # Asked before the writing thread is awaited: a "!" that came before
        # the write ended must show as a shortfall.
        reached = ask_reached(asker)
        written = writer.wait_written()
        print(f"ack {index} {reached} {arrived - written}", flush=True)
    writer.finish()
    process.stdin.close()
    rest = b""
    while select.select([acks], [], [], ACK_LIMIT)[0] and (piece := os.read(acks, 4096)):
        rest += piece
    print(f"rest {len(rest)}")
    print(f"rest-acks {rest.count(b'!')}")
    if rest.replace(b"!", b""):
        print(f"rest-text {rest.replace(b'!', b'').hex()}")
    code = process.wait()
    print(f"code {code if code >= 0 else 128 - code}", flush=True)
    asker.close()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
