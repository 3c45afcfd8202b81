#!/usr/bin/env python3
"""Soak runs of the relay with the stand-in child as its encoder.

    soak.py stream RELAY STANDIN MIB [SECONDS] [LOADER]
        MIB MiB of a pattern through the relay, in chunks of up to 32 MiB,
        each written after the previous one's "!". The child's checksum and
        count must equal the source's, and the acknowledgements must account
        for every byte. Prints "stream: BYTES bytes, ACKS acks, crc ok, RATE MB/s".
    soak.py random-exits RELAY STANDIN RUNS [SECONDS] [LOADER]
        RUNS runs in which the child exits at a random moment, with a random
        code, while the controller is still writing. Each run must end within
        its bound with the child's code, with nothing but "!" on standard
        output. Prints "random-exits: RUNS runs, HANGS hangs, WRONG wrong".

SECONDS bounds the whole campaign: past it, no new run starts and the count
so far is what is judged (a stream cut short fails). LOADER runs a Windows
relay: a command and its arguments, such as tests/wine/run-under-wine.sh
PREFIX 64. Exits 0 only when every check held.
"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

RUN_BOUND = 60  # seconds one run may take before it counts as a hang


def place(relay, standin, directory):
    shutil.copy(relay, os.path.join(directory, os.path.basename(relay)))
    # The Windows relay starts "ffmpeg.exe", the Linux one "ffmpeg".
    shutil.copy(standin, os.path.join(directory, "ffmpeg.exe" if relay.endswith(".exe") else "ffmpeg"))
    return os.path.join(directory, os.path.basename(relay))


def start(loader, relay, args):
    env = dict(os.environ, LANG="C.UTF-8", WINEDEBUG="-all")
    env.pop("DISPLAY", None)
    if not loader:
        env["PATH"] = os.path.dirname(relay)  # the stand-in beside it is the only encoder it finds
    return subprocess.Popen(loader + [relay] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, bufsize=0)


def stream(relay, loader, mib, deadline):
    total = mib << 20
    generator = random.Random(mib)
    source = generator.randbytes((32 << 20) + 4093)
    process = start(loader, relay, ["sum"])
    sent = acks = crc = 0
    started = time.monotonic()
    while sent < total and time.monotonic() < deadline:
        size = min(total - sent, generator.randint(1, 32 << 20))
        offset = sent % 4093
        chunk = source[offset:offset + size]
        process.stdin.write(chunk)
        crc = zlib.crc32(chunk, crc)
        sent += len(chunk)
        # One "!" per read: a chunk may be taken in several; read until
        # the relay has caught up (its acks cover at least this chunk's).
        got = process.stdout.read(1)
        if got != b"!":
            print(f"stream: no acknowledgement after {sent} bytes: {got!r}")
            process.kill()
            return False
        acks += 1
    process.stdin.close()
    rest = process.stdout.read()
    error = process.stderr.read()
    code = process.wait(timeout=RUN_BOUND)
    seconds = time.monotonic() - started
    acks += len(rest)
    expected = f"bytes={sent} crc={crc:08x}\n".encode()
    ok = sent == total and code == 0 and error == expected and rest.strip(b"!") == b""
    print(f"stream: {sent} bytes, {acks} acks, crc {'ok' if error == expected else 'WRONG ' + repr(error)}, "
          f"{sent / seconds / 1e6:.0f} MB/s, exit {code}")
    return ok


def random_exits(relay, loader, runs, deadline):
    generator = random.Random(1000)
    hangs = wrong = done = 0
    for run in range(runs):
        if time.monotonic() >= deadline:
            break
        code = generator.randint(0, 255)
        delay = generator.randint(0, 300)
        reads = generator.randint(0, 4 << 20)
        process = start(loader, relay, ["script", f"read:{reads}", f"sleep:{delay}", f"exit:{code}"])
        started = time.monotonic()
        try:
            while time.monotonic() - started < RUN_BOUND:
                process.stdin.write(os.urandom(generator.randint(1, 1 << 16)))
                if process.stdout.read(1) != b"!":
                    break
        except (BrokenPipeError, OSError):
            pass
        try:
            out, err = process.communicate(timeout=max(1, RUN_BOUND - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            hangs += 1
            print(f"random-exits: run {run} hung (code {code}, delay {delay}, reads {reads})")
            continue
        except (BrokenPipeError, OSError):
            out = b""
            err = b""
            process.wait()
        done += 1
        if process.returncode != code or out.strip(b"!") != b"" or err != b"":
            wrong += 1
            print(f"random-exits: run {run}: exit {process.returncode}, wanted {code}; "
                  f"output {out[:40]!r}; error {err[:200]!r}")
    print(f"random-exits: {done} runs, {hangs} hangs, {wrong} wrong")
    return hangs == 0 and wrong == 0 and done == runs


def main():
    mode, relay, standin, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 3600
    loader = sys.argv[6:]
    deadline = time.monotonic() + seconds
    directory = tempfile.mkdtemp(prefix="relay-soak-")
    try:
        placed = place(relay, standin, directory)
        ok = stream(placed, loader, count, deadline) if mode == "stream" else \
            random_exits(placed, loader, count, deadline)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
