'use strict';
// A client of the loopback WebSocket server made with the `ws` package, for the peer-server program's
// tests: a first connection offering no subprotocol must be refused with its HTTP status; a second one
// offers the subprotocol "relay.node", sends a text, a binary message and a text of 65536 bytes, prints
// each answer, waits for the server's ping, says "bye" and prints how the server closed it. Usage:
// node ws_peer.js PORT. Every step is bounded by one overall time-out.
const WebSocket = require('ws');

const port = Number(process.argv[2]);
const url = `ws://127.0.0.1:${port}/relay`;
setTimeout(() => {
  console.error('timed out');
  process.exit(2);
}, 15000).unref();

function refusal() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.on('open', () => reject(new Error('a peer without subprotocol was let in')));
    ws.on('error', reject);
    ws.on('unexpected-response', (request, response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => {
        request.destroy();
        resolve(`refused ${response.statusCode} ${body}`);
      });
    });
  });
}

// Messages in arrival order, each taken by the next call of next().
function inbox(ws) {
  const arrived = [];
  const waiting = [];
  ws.on('message', (data, isBinary) => {
    const message = { data, isBinary };
    if (waiting.length > 0) waiting.shift()(message);
    else arrived.push(message);
  });
  return () => (arrived.length > 0 ? Promise.resolve(arrived.shift()) : new Promise((r) => waiting.push(r)));
}

function describe({ data, isBinary }) {
  if (isBinary) return `binary [${[...data].join(', ')}]`;
  const text = data.toString('utf8');
  return text.length > 64 ? `text ${Buffer.byteLength(text)} bytes, all ${text[0]}: ${/^(.)\1*$/.test(text)}`
                          : `text ${text}`;
}

async function session() {
  const ws = new WebSocket(url, 'relay.node');
  const next = inbox(ws);
  const pinged = new Promise((resolve) => ws.once('ping', (payload) => resolve(payload.length)));
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve([code, reason.toString()])));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  console.log(`open ${ws.protocol}`);
  ws.send('hello äö');
  console.log(describe(await next()));
  ws.send(Buffer.from([1, 2, 3, 255]));
  console.log(describe(await next()));
  ws.send('a'.repeat(65536));
  console.log(describe(await next()));
  console.log(`ping of ${await pinged} bytes`);
  ws.send('bye');
  const [code, reason] = await closed;
  console.log(`closed ${code} ${reason}`);
}

(async () => {
  console.log(await refusal());
  await session();
})().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
