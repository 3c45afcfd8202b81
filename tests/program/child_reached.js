// Asking the stand-in child how much of its input has reached it, over the
// Unix socket named in STANDIN_REACHED_SOCKET (standin_child.cpp), for the
// Node.js controllers.
'use strict';
const net = require('net');

// The child listens only once the relay has started it.
async function connectToChild() {
  for (let tries = 0; tries < 1000; tries++) {
    const socket = await new Promise((resolve) => {
      const attempt = net.createConnection(process.env.STANDIN_REACHED_SOCKET);
      attempt.once('connect', () => resolve(attempt));
      attempt.once('error', () => resolve(null));
    });
    if (socket) return socket;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  throw new Error('the child never listened');
}

// The bytes that have reached the child, read or waiting in its pipe.
function askReached(socket) {
  return new Promise((resolve) => {
    let answer = '';
    const onData = (data) => {
      answer += data.toString();
      if (answer.endsWith('\n')) {
        socket.off('data', onData);
        resolve(Number(answer.trim()));
      }
    };
    socket.on('data', onData);
    socket.write('?\n');
  });
}

module.exports = { connectToChild, askReached };
