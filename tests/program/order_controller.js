// A lock-step controller written as Node.js programs drive a child:
// child_process.spawn with "pipe" streams, each frame handed to write(),
// then about 20 ms of other work on the same thread (as a program that
// renders the next frame meanwhile), then its "!" awaited from the 'data'
// events.
//
//   node order_controller.js RELAY SOURCE SIZE COUNT
//
// Prints the lines order_controller_common.h describes.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const { connectToChild, askReached } = require('./child_reached');

const ACK_LIMIT_MS = 10000; // a hang becomes a failure
const WORK_MS = 20;

const [relayPath, sourcePath] = process.argv.slice(2, 4);
const [size, count] = process.argv.slice(4, 6).map(Number);
const source = fs.readFileSync(sourcePath);

function busyWork(ms) {
  const until = Date.now() + ms;
  let x = 1;
  while (Date.now() < until) x = (x * 48271) % 2147483647;
  return x;
}

const relay = spawn(relayPath, ['sum'], { stdio: ['pipe', 'pipe', 'inherit'] });
let received = Buffer.alloc(0);
let wake = null;
let ended = false;
relay.stdout.on('data', (data) => {
  received = Buffer.concat([received, data]);
  if (wake) wake();
});
relay.stdout.on('end', () => {
  ended = true;
  if (wake) wake();
});
const exited = new Promise((resolve) => relay.on('close', (code, signal) => resolve(signal ? 137 : code)));

// Resolves with the next byte of the relay's output, or null after the limit.
function nextByte() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => { wake = null; resolve(null); }, ACK_LIMIT_MS);
    const check = () => {
      if (received.length > 0) {
        const byte = received[0];
        received = received.subarray(1);
        clearTimeout(timer);
        wake = null;
        resolve(byte);
      }
    };
    wake = check;
    check();
  });
}

(async () => {
  const asker = await connectToChild();
  for (let index = 0; index < count; index++) {
    const offset = (index * 7919) % 65536;
    relay.stdin.write(source.subarray(offset, offset + size));
    busyWork(WORK_MS);
    const ack = await nextByte();
    if (ack === null) {
      console.log(`missing ${index}`);
      relay.kill('SIGKILL');
      break;
    }
    if (ack !== 0x21) console.log(`other ${index} ${ack}`);
    console.log(`ack ${index} ${await askReached(asker)}`);
  }
  relay.stdin.end();
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, ACK_LIMIT_MS);
    const check = () => { if (ended) { clearTimeout(timer); resolve(); } };
    wake = check;
    check();
  });
  console.log(`rest ${received.length}`);
  console.log(`code ${await exited}`);
  asker.destroy();
})();
