// A lock-step controller written as Node.js programs drive a child:
// child_process.spawn with "pipe" streams (on Linux, socket pairs), each
// chunk handed to write() whole and its "!" awaited from the 'data' events
// of the relay's standard output, the relay's standard error collected
// meanwhile.
//
//   node lockstep_controller.js RELAY SIZE COUNT [declared]
//
// With "declared", the controller declares SIZE as its chunk size in the
// relay's environment (FFRELAY_CHUNK_BYTES), and each chunk earns one "!".
// The relay's child is the stand-in that sums its input. Prints one line of
// JSON: the chunks written, the "!"s seen while waiting and after the end,
// what the child reported, and the relay's exit code.
'use strict';
const { spawn } = require('child_process');

const [relayPath, size, count] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4])];
const declared = process.argv[5] === 'declared';
// A "!" per 33,177,600 bytes of a chunk, and one for the rest; one per
// chunk when its size is declared.
const acksPerChunk = declared ? 1 : Math.ceil(size / 33177600);

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(crc, bytes) {
  crc = ~crc >>> 0;
  for (const byte of bytes) crc = (crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8)) >>> 0;
  return ~crc >>> 0;
}

// Chunks are slices of one source from offsets of their own, so that a lost,
// repeated or reordered piece shows in the child's checksum.
const source = Buffer.alloc(size + 65536);
for (let i = 0; i < source.length; i++) source[i] = (i * 131 + (i >> 12)) & 0xff;

const env = declared ? { ...process.env, FFRELAY_CHUNK_BYTES: String(size) } : process.env;
const relay = spawn(relayPath, ['sum'], { stdio: ['pipe', 'pipe', 'pipe'], env });
let acks = 0;
let wake = null;
relay.stdout.on('data', (data) => {
  acks += data.length;
  if (wake) wake();
});
const errors = [];
relay.stderr.on('data', (data) => errors.push(data));
const exited = new Promise((resolve) => relay.on('close', (code) => resolve(code)));

function acknowledged(wanted) {
  return new Promise((resolve) => {
    const check = () => {
      if (acks >= wanted) {
        wake = null;
        resolve();
      }
    };
    wake = check;
    check();
  });
}

(async () => {
  let crc = 0;
  for (let index = 0; index < count; index++) {
    const offset = (index * 7919) % 65536;
    const chunk = source.subarray(offset, offset + size);
    crc = crc32(crc, chunk);
    relay.stdin.write(chunk);
    await acknowledged((index + 1) * acksPerChunk);
  }
  const duringRun = acks;
  relay.stdin.end();
  const code = await exited;
  console.log(JSON.stringify({
    chunks: count,
    acksDuringRun: duringRun,
    acksInAll: acks,
    expected: `bytes=${size * count} crc=${crc.toString(16).padStart(8, '0')}`,
    report: Buffer.concat(errors).toString().trim(),
    code,
  }));
})();
