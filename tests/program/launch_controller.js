// A lock-step controller in Node.js that starts the relay as Node.js
// programs start a command line: child_process.spawn(command, {shell:
// true}), or spawn with the command's words. Each picture is handed to
// stdin.write(); its "!" is awaited from the 'data' events, within a limit.
//
//   node launch_controller.js RELAY SOURCE SIZE COUNT [--shell] [-- COMMAND...]
//
// With --shell, COMMAND is one line for the shell; without COMMAND the
// relay is started as "RELAY sum". Prints the lines
// order_controller_common.h describes, each "ack" with its wait: from the
// write's callback (its last byte handed to the system) to the "!".
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const { connectToChild, askReached } = require('./child_reached');

const ACK_LIMIT_MS = 10000; // a hang becomes a failure

const [relayPath, sourcePath] = process.argv.slice(2, 4);
const [size, count] = process.argv.slice(4, 6).map(Number);
const rest = process.argv.slice(6);
const separator = rest.indexOf('--');
const options = separator >= 0 ? rest.slice(0, separator) : rest;
const command = separator >= 0 ? rest.slice(separator + 1) : [relayPath, 'sum'];
const source = fs.readFileSync(sourcePath);

const nowUs = () => process.hrtime.bigint() / 1000n;

const relay = options.includes('--shell')
  ? spawn(command[0], { shell: true, stdio: ['pipe', 'pipe', 'inherit'] })
  : spawn(command[0], command.slice(1), { stdio: ['pipe', 'pipe', 'inherit'] });
let received = Buffer.alloc(0);
let arrivals = []; // when each byte of `received` came
let wake = null;
let ended = false;
relay.stdout.on('data', (data) => {
  const at = nowUs();
  received = Buffer.concat([received, data]);
  for (let i = 0; i < data.length; i++) arrivals.push(at);
  if (wake) wake();
});
relay.stdout.on('end', () => {
  ended = true;
  if (wake) wake();
});
const exited = new Promise((resolve) => relay.on('close', (code, signal) => resolve(signal ? 137 : code)));

// Resolves with the next byte of the relay's output and when it came, or
// null after the limit.
function nextByte() {
  return new Promise((resolve) => {
    const timer = setTimeout(() => { wake = null; resolve(null); }, ACK_LIMIT_MS);
    const check = () => {
      if (received.length > 0) {
        const byte = { value: received[0], at: arrivals[0] };
        received = received.subarray(1);
        arrivals = arrivals.slice(1);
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
    const picture = source.subarray(offset, offset + size);
    const written = new Promise((resolve) => relay.stdin.write(picture, () => resolve(nowUs())));
    const ack = await nextByte();
    if (ack === null) {
      console.log(`missing ${index}`);
      relay.kill('SIGKILL');
      break;
    }
    if (ack.value !== 0x21) console.log(`other ${index} ${ack.value}`);
    // Asked before the write's callback is awaited: a "!" that came before
    // the write ended must show as a shortfall.
    const reached = await askReached(asker);
    const wait = ack.at - await written;
    console.log(`ack ${index} ${reached} ${wait}`);
  }
  relay.stdin.end();
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, ACK_LIMIT_MS);
    const check = () => { if (ended) { clearTimeout(timer); resolve(); } };
    wake = check;
    check();
  });
  const acks = received.filter((byte) => byte === 0x21).length;
  const others = Buffer.from(received.filter((byte) => byte !== 0x21));
  console.log(`rest ${received.length}`);
  console.log(`rest-acks ${acks}`);
  if (others.length > 0) console.log(`rest-text ${others.toString('hex')}`);
  console.log(`code ${await exited}`);
  asker.destroy();
})();
