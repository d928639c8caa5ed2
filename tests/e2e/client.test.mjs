// The page client's own logic, against a small WebSocket server of the test's own:
// frames, matching answers to requests, time-outs, reconnecting with back-off and
// telling failures apart. The real agent is in client-agent.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';

import { QuarlinClient, State, encodeFrame, decodeFrame } from '../../web/quarlin-client.js';
import { requireTestPackage, waitState, nextEvent, within } from './lib/wait.mjs';

const { WebSocket, WebSocketServer } = requireTestPackage('ws');

// Answers each inbound event with the frames `reply(name, payload)` returns; every
// connection is greeted with "version" first, as the agent does.
async function fakeAgent(reply = () => [], { port = 0 } = {}) {
  const server = new WebSocketServer({ host: '127.0.0.1', port });
  await once(server, 'listening');
  const received = [];
  server.on('connection', (socket) => {
    socket.send('kelvadro:version: "1.1"');
    socket.on('message', (data) => {
      const text = data.toString();
      received.push(text);
      for (const frame of reply(text)) socket.send(frame);
    });
  });
  return {
    server,
    received,
    port: server.address().port,
    url: `ws://127.0.0.1:${server.address().port}/`,
    dropAll() { for (const c of server.clients) c.terminate(); },
    async stop() {
      for (const c of server.clients) c.terminate();
      await new Promise((r) => server.close(r));
    },
  };
}

function client(url, options = {}) {
  return new QuarlinClient({ url, WebSocket, probe: null, accessState: async () => 'unknown', ...options });
}

test('frames: outbound compact JSON, inbound split at the first ": "', () => {
  const out = [
    ['read', undefined, 'kelvadro:read'],
    ['conn-dev', { a: [1, 'x'] }, 'kelvadro:conn-dev: {"a":[1,"x"]}'],
    ['note', 'a: b', 'kelvadro:note: "a: b"'],
    ['a:b', null, 'kelvadro:a:b: null'],
  ];
  for (const [name, value, frame] of out) assert.equal(encodeFrame('kelvadro', name, value), frame);
  assert.throws(() => encodeFrame('kelvadro', 'bad: name'), TypeError);
  assert.throws(() => encodeFrame('kelvadro', 'x', () => 1), TypeError);

  const inbound = [
    ['kelvadro:shutdown', { name: 'shutdown', value: undefined, hasValue: false }],
    ['kelvadro:read-success: 4660', { name: 'read-success', value: 4660, hasValue: true }],
    ['kelvadro:read-error: "hidapi: x: y"', { name: 'read-error', value: 'hidapi: x: y', hasValue: true }],
    ['kelvadro:version:"1.1"', { name: 'version:"1.1"', value: undefined, hasValue: false }],
    ['Kelvadro:read', { name: 'message', value: 'Kelvadro:read', hasValue: true }],
    ['kelvadro:x: {', null],
  ];
  for (const [frame, ev] of inbound) assert.deepEqual(decodeFrame('kelvadro', frame), ev, frame);
});

test('requests resolve and reject on their answers, one at a time and in order', async (t) => {
  const answers = {
    'kelvadro:conn-dev': ['kelvadro:conn-success', 'kelvadro:already-connect', 'kelvadro:not-found', 'kelvadro:conn-error: "hidapi: failed to open device"'],
    'kelvadro:read': ['kelvadro:read-success: 4660', 'kelvadro:not-connect', 'kelvadro:read-error: "hidapi: gone"', 'kelvadro:not-connect'],
    'kelvadro:close-dev': ['kelvadro:close-success', 'kelvadro:not-connect'],
  };
  let inFlight = 0;
  const agent = await fakeAgent((text) => {
    // The client must wait for each answer before it sends the next request.
    assert.equal(++inFlight, 1, 'two requests in flight');
    inFlight--;
    return [answers[text].shift()];
  });
  t.after(() => agent.stop());
  const c = client(agent.url);
  t.after(() => c.close());
  const version = nextEvent(c, 'version');
  c.connect();
  await c.waitOpen(5000);
  assert.equal(await version, '1.1');
  assert.equal(c.agentVersion, '1.1');

  const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ code: e.code, detail: e.detail }));
  // All made at once; they must be sent one after another and settle in order.
  const results = await within(5000, 'answers', Promise.all([
    c.connectDevice(), c.connectDevice(), c.read(), c.closeDevice(), c.read(), c.closeDevice(),
    c.connectDevice(), c.connectDevice(), c.read(),
  ].map(outcome)));
  assert.deepEqual(results, [
    { ok: 'conn-success' }, { ok: 'already-connect' }, { ok: 4660 }, { ok: undefined },
    { code: 'not-connect', detail: undefined }, { code: 'not-connect', detail: undefined },
    { code: 'not-found', detail: undefined },
    { code: 'conn-error', detail: 'hidapi: failed to open device' },
    { code: 'read-error', detail: 'hidapi: gone' },
  ]);
  await assert.rejects(c.read(), (e) => e.code === 'not-connect' && /not connected/.test(e.message));
  assert.deepEqual(agent.received, ['kelvadro:conn-dev', 'kelvadro:conn-dev', 'kelvadro:read', 'kelvadro:close-dev',
    'kelvadro:read', 'kelvadro:close-dev', 'kelvadro:conn-dev', 'kelvadro:conn-dev', 'kelvadro:read', 'kelvadro:read']);
});

test('a late answer after a time-out is not taken for the next request', async (t) => {
  // The first read is answered only when the test says "release"; later ones at once.
  let reads = 0;
  const agent = await fakeAgent((text) => {
    if (text === 'kelvadro:release') return ['kelvadro:read-success: 1'];
    if (text === 'kelvadro:read' && ++reads > 1) return [`kelvadro:read-success: ${reads}`];
    return [];
  });
  t.after(() => agent.stop());
  const c = client(agent.url, { requestTimeout: 100 });
  t.after(() => c.close());
  c.connect();
  await c.waitOpen(5000);
  await assert.rejects(c.read(), { code: 'timeout' });
  // The timed-out read keeps its place: the agent is still busy with it, so the
  // next read waits, and must get its own answer, not the late one.
  c.requestTimeout = 5000;
  const second = c.read();
  c.emit('release');
  assert.equal(await second, 2);
  assert.deepEqual(agent.received, ['kelvadro:read', 'kelvadro:release', 'kelvadro:read']);
});

test('emit and on carry any event; requests need an open socket', async (t) => {
  const agent = await fakeAgent((text) => (text === 'kelvadro:echo: {"n":[1,2]}' ? ['kelvadro:echoed: {"n":[1,2]}'] : []));
  t.after(() => agent.stop());
  const c = client(agent.url);
  t.after(() => c.close());
  assert.equal(c.emit('echo', 1), false);
  await assert.rejects(c.read(), { code: 'not-open' });
  c.connect();
  await c.waitOpen(5000);
  const echoed = nextEvent(c, 'echoed');
  assert.equal(c.emit('echo', { n: [1, 2] }), true);
  assert.deepEqual(await echoed, { n: [1, 2] });
  const seen = [];
  const fn = (v) => seen.push(v);
  c.on('echoed', fn);
  c.off('echoed', fn);
  c.emit('echo', { n: [1, 2] });
  await nextEvent(c, 'echoed');
  assert.deepEqual(seen, []);
});

test('reconnects with growing delays, and starts over after a good connection', async (t) => {
  // A port with nothing behind it.
  const probe = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(probe, 'listening');
  const port = probe.address().port;
  await new Promise((r) => probe.close(r));

  const c = client(`ws://127.0.0.1:${port}/`, { backoff: { initial: 10, factor: 2, max: 40 } });
  t.after(() => c.close());
  const delays = [];
  c.onState((state, info) => { if (info.retryIn !== undefined) delays.push(info.retryIn); });
  c.connect();
  await waitState(c, () => delays.length >= 5);
  assert.deepEqual(delays.slice(0, 5), [10, 20, 40, 40, 40]);
  assert.equal(c.state, State.UNREACHABLE); // no probe: nothing more can be told

  const agent = await fakeAgent(() => [], { port });
  t.after(() => agent.stop());
  await waitState(c, State.OPEN);
  delays.length = 0;
  agent.dropAll();
  const [state, info] = await waitState(c, (s, i) => i.retryIn !== undefined);
  assert.equal(state, State.AGENT_NOT_RUNNING); // it was open, then went away
  assert.equal(info.retryIn, 10);
  await waitState(c, State.OPEN);
});

test('"shutdown" from the agent: pending requests fail, the state says so until it is back', async (t) => {
  let agent = await fakeAgent((text) => (text === 'kelvadro:read' ? ['kelvadro:shutdown'] : []));
  const { port } = agent;
  const c = client(agent.url, { backoff: { initial: 10, max: 10 }, probe: async () => false });
  t.after(() => c.close());
  c.connect();
  await c.waitOpen(5000);
  const said = nextEvent(c, 'shutdown');
  const pending = c.read();
  await said; // the agent said it; now its socket goes
  await agent.stop();
  await assert.rejects(pending, { code: 'shutdown' });
  // Retries find nothing on the port, yet the state stays "shutdown".
  await waitState(c, (s, i) => i.attempt >= 2);
  assert.equal(c.state, State.SHUTDOWN);
  agent = await fakeAgent(() => [], { port });
  t.after(() => agent.stop());
  await waitState(c, State.OPEN);
});

test('why a socket never opened: the port, TLS and the browser permission are asked', async (t) => {
  const probe = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(probe, 'listening');
  const url = `ws://127.0.0.1:${probe.address().port}/`;
  await new Promise((r) => probe.close(r));

  const cases = [
    // plain HTTP answers, TLS answers, permission -> state, and whether it keeps trying
    [false, true, 'granted', State.AGENT_NOT_RUNNING, true],
    [true, false, 'granted', State.CERT_NOT_TRUSTED, true],
    [true, true, 'granted', State.ORIGIN_REFUSED, false],
    [false, false, 'denied', State.ACCESS_DENIED, false],
    [true, true, 'denied', State.ORIGIN_REFUSED, false], // an answer proves access
    [undefined, undefined, 'unknown', State.UNREACHABLE, true],
  ];
  for (const [plain, tls, access, want, retries] of cases) {
    const asked = [];
    const c = client(url, {
      probe: async (u) => { asked.push(u); return u.startsWith('http:') ? plain : tls; },
      plainProbeURL: 'http://127.0.0.1:1/',
      tlsProbeURL: 'https://agent.example:1/',
      accessState: async () => access,
      backoff: { initial: 60000 },
    });
    t.after(() => c.close());
    c.connect();
    const [state, info] = await waitState(c, (s) => s !== State.CONNECTING);
    assert.equal(state, want, JSON.stringify([plain, tls, access]));
    assert.equal(info.retryIn !== undefined, retries, `retries for ${want}`);
    if (!retries) await assert.rejects(c.waitOpen(), { code: want });
    c.close();
  }

  // The default probe URLs follow the agent's endpoint.
  const c = new QuarlinClient({ WebSocket });
  assert.equal(c.url, 'wss://agent.kelvadro.com:8988/');
  assert.equal(c.plainProbeURL, 'http://127.0.0.1:8988/');
  assert.equal(c.tlsProbeURL, 'https://agent.kelvadro.com:8988/');
});

test('an agent that starts while a failure is looked into is not taken for a refusal', async (t) => {
  const probe = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await once(probe, 'listening');
  const port = probe.address().port;
  await new Promise((r) => probe.close(r));

  // The socket fails on an empty port; by the time the questions are asked, the
  // agent is up and answers both.
  let agent = null;
  const c = client(`ws://127.0.0.1:${port}/`, {
    probe: async () => {
      agent ??= await fakeAgent(() => [], { port });
      return true;
    },
  });
  t.after(async () => { c.close(); await agent?.stop(); });
  const states = [];
  c.onState((s) => states.push(s));
  c.connect();
  await c.waitOpen(5000);
  assert.deepEqual(states, [State.CONNECTING, State.OPEN]);
});

