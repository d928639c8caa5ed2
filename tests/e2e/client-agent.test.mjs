// The page client against the real agent: certificate made by -install, the
// simulated device loaded into the agent, Node's `ws` as the WebSocket.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import https from 'node:https';

import { QuarlinClient, State } from '../../web/quarlin-client.js';
import { requireTestPackage, waitState, nextEvent } from './lib/wait.mjs';
import { AgentProcess, FakeHid, makeSandbox, install, CERT_HOST } from './lib/agent.mjs';

const { WebSocket } = requireTestPackage('ws');
const DEVICE = '/dev/hidraw-e2e0';
const PAGE = 'https://www.kelvadro.com';

// agent.kelvadro.com is 127.0.0.1 here, as the web application's DNS has it.
function lookup(hostname, options, callback) {
  if (options?.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

// A WebSocket as a page of `origin` in a browser that trusts `ca` would open it.
function browserSocket(ca, origin = PAGE) {
  return class extends WebSocket {
    constructor(url) {
      super(url, { origin, lookup, ...(ca ? { ca } : {}) });
    }
  };
}

// The client's probe as such a browser would answer it.
function browserProbe(ca) {
  return (url) => new Promise((resolve) => {
    const mod = url.startsWith('https:') ? https : http;
    const req = mod.get(url, { lookup, ...(ca ? { ca } : {}), timeout: 3000 }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolve(false));
  });
}

function pageClient(ca, { origin, ...options } = {}) {
  return new QuarlinClient({
    WebSocket: browserSocket(ca, origin),
    probe: browserProbe(ca),
    accessState: async () => 'unknown',
    backoff: { initial: 50, max: 200 },
    ...options,
  });
}

describe('the client against the real agent', { timeout: 60000 }, () => {
  let sandbox;
  let ca;
  let agent;
  let hid;
  const clients = [];
  const track = (c) => (clients.push(c), c);

  before(async () => {
    sandbox = makeSandbox();
    ca = await install(sandbox);
    agent = new AgentProcess(sandbox);
    await agent.waitPort();
    hid = await FakeHid.connect(agent.hidSocket);
  });

  after(async () => {
    for (const c of clients) c.close();
    hid?.close();
    await agent?.stop();
    sandbox?.remove();
  });

  test('a reading, and the device errors as rejections', async () => {
    await hid.command(`plug ${DEVICE}`);
    await hid.command(`reply ${DEVICE} 003412`);
    const c = track(pageClient(ca));
    const version = nextEvent(c, 'version');
    c.connect();
    await c.waitOpen(10000);
    assert.equal(await version, '1.1');

    assert.equal(await c.connectDevice(), 'conn-success');
    assert.equal(await c.connectDevice(), 'already-connect');
    assert.equal(await c.read(), 4660);
    await hid.command(`reply ${DEVICE} 00ffff07`);
    assert.equal(await c.read(), 65535);
    await c.closeDevice();
    await assert.rejects(c.read(), { code: 'not-connect' });
    await assert.rejects(c.closeDevice(), { code: 'not-connect' });

    await hid.command(`unplug ${DEVICE}`);
    await assert.rejects(c.connectDevice(), { code: 'not-found' });
    await hid.command(`plug ${DEVICE} openfail`);
    await assert.rejects(c.connectDevice(), { code: 'conn-error', detail: 'hidapi: failed to open device' });

    await hid.command(`plug ${DEVICE}`);
    await hid.command(`reply ${DEVICE} 000100`);
    assert.equal(await c.connectDevice(), 'conn-success');
    await hid.command(`unplug ${DEVICE} device unplugged`);
    await assert.rejects(c.read(), { code: 'read-error', detail: 'hidapi: device unplugged' });
    await assert.rejects(c.read(), { code: 'not-connect' });
  });

  test('refusals are told apart: wrong origin, untrusted certificate', async () => {
    const evil = track(pageClient(ca, { origin: 'https://kelvadro.com.evil.example' }));
    evil.connect();
    await assert.rejects(evil.waitOpen(10000), { code: State.ORIGIN_REFUSED });
    assert.equal(evil.everOpened, false);

    const untrusting = track(pageClient(null));
    untrusting.connect();
    const [state] = await waitState(untrusting, (s) => s !== State.CONNECTING, 10000);
    assert.equal(state, State.CERT_NOT_TRUSTED);
    untrusting.close();
  });

  test('"shutdown" on SIGTERM fails a waiting read; the client comes back with the agent', async () => {
    await hid.command(`plug ${DEVICE}`);
    await hid.command(`reply ${DEVICE} -`); // the device never answers
    const c = track(pageClient(ca, { requestTimeout: 0 }));
    c.connect();
    await c.waitOpen(10000);
    await c.connectDevice().catch((e) => assert.equal(e.code, 'already-connect'));
    const waiting = assert.rejects(c.read(), { code: 'shutdown' });
    await hid.command(`await ${DEVICE} waiting 1 5000`);

    const said = nextEvent(c, 'shutdown');
    agent.signal('SIGTERM');
    await said;
    await waiting;
    assert.deepEqual(await agent.waitExit(), { status: 0, signal: null });
    await waitState(c, (s, info) => s === State.SHUTDOWN && info.attempt >= 2, 10000);

    // Nothing listens now: a fresh page sees "agent not running", not a refusal.
    const fresh = track(pageClient(ca));
    fresh.connect();
    const [state] = await waitState(fresh, (s) => s !== State.CONNECTING, 10000);
    assert.equal(state, State.AGENT_NOT_RUNNING);

    hid.close();
    agent = new AgentProcess(sandbox);
    await agent.waitPort();
    hid = await FakeHid.connect(agent.hidSocket);
    await waitState(c, State.OPEN, 10000);
    await waitState(fresh, State.OPEN, 10000);
    await assert.rejects(c.read(), { code: 'not-connect' }); // a new agent, an empty slot
  });
});
