// Interoperability with an independent client: Node's ws package talks to the
// channel's listener (ws_echo_server), with per-message compression and without.
// Usage: node interop.mjs ECHO_SERVER CERT_DIR
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { once } from 'node:events';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../node/package.json'));
const WebSocket = require('ws');

const [server, certDir] = process.argv.slice(2);
const ca = readFileSync(path.join(certDir, 'cert.pem'));

const guard = setTimeout(() => {
  console.error('interop: timed out');
  process.exit(1);
}, 30000);

const child = spawn(server, [certDir], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/port (\d+)\n/);
    if (m) resolve(Number(m[1]));
  });
  child.on('exit', (code) => reject(new Error(`server ended with ${code}`)));
});

// A client that queues what it receives, so that tests read in order.
async function open(compression) {
  const ws = new WebSocket(`wss://127.0.0.1:${port}/any/path`, {
    ca,
    servername: 'agent.kelvadro.com',
    origin: 'https://www.kelvadro.com',
    perMessageDeflate: compression ? { threshold: 0 } : false,
  });
  const queue = [];
  const waiting = [];
  ws.on('message', (data, isBinary) => {
    const m = { text: data.toString(), isBinary };
    if (waiting.length) waiting.shift()(m);
    else queue.push(m);
  });
  ws.next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
  ws.expect = async (text) => {
    const m = await ws.next();
    assert.equal(m.isBinary, false);
    assert.equal(m.text, text);
  };
  await once(ws, 'open');
  return ws;
}

async function session(compression) {
  const ws = await open(compression);
  assert.equal(ws.extensions, compression ? 'permessage-deflate' : '');
  await ws.expect('kelvadro:version: "1.1"');

  ws.send('kelvadro:echo');
  await ws.expect('kelvadro:echo');
  ws.send('kelvadro:echo: {"s": "<a> & \u2028 é", "n": [1, 2.5, -3e2], "t": true}');
  await ws.expect('kelvadro:echo: {"s":"\\u003ca\\u003e \\u0026 \\u2028 é","n":[1,2.5,-300],"t":true}');
  // Large enough to span many frames and to be worth compressing either way.
  const big = 'abc'.repeat(100000);
  ws.send(`kelvadro:echo: "${big}"`);
  await ws.expect(`kelvadro:echo: "${big}"`);
  ws.send('not an event');
  await ws.expect('kelvadro:message: "not an event"');

  ws.ping('hi');
  const [pong] = await once(ws, 'pong');
  assert.equal(pong.toString(), 'hi');

  const other = await open(!compression);
  await other.expect('kelvadro:version: "1.1"');
  ws.send('kelvadro:everyall: 7');
  await ws.expect('kelvadro:all: 7');
  await other.expect('kelvadro:all: 7');
  other.close();
  await once(other, 'close');

  ws.close(4002);
  const [code] = await once(ws, 'close');
  assert.equal(code, 4002);
}

let status = 0;
try {
  await session(true);
  await session(false);
  console.log('interop: ok');
} catch (e) {
  console.error('interop:', e);
  status = 1;
} finally {
  child.kill('SIGKILL');
  clearTimeout(guard);
}
process.exit(status);
