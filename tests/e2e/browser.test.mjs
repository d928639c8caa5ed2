// The whole road in a real browser: -install trusts the agent's certificate in a
// throwaway HOME, the agent runs headless with the simulated device, and Debian's
// Chromium opens the demo page from www.kelvadro.com, which reaches
// wss://agent.kelvadro.com:8988/ with certificate checks as they ship. A page of
// another origin is refused, a browser that does not trust the certificate cannot
// connect, and SIGTERM tells the page "shutdown".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomInt } from 'node:crypto';
import path from 'node:path';

import { requireTestPackage, within } from './lib/wait.mjs';
import { AgentProcess, FakeHid, makeSandbox, install } from './lib/agent.mjs';
import { serveStatic } from './lib/static-server.mjs';

const { chromium } = requireTestPackage('playwright-core');
const CHROMIUM = process.env.QA_CHROMIUM ?? '/usr/bin/chromium';
const DEVICE = '/dev/hidraw-e2e0';
const PAGE = 'http://www.kelvadro.com/demo.html';
// Hosts that only look like the web application's domain: one ends with its
// letters, one begins with the whole domain.
const EVIL_PAGES = ['http://evilkelvadro.com/demo.html', 'http://kelvadro.com.evil.example/demo.html'];

// Flags that would let the page reach the agent without trusting its certificate.
// The browser must never be started with any of them.
const WEAKENING = ['--ignore-certificate-errors', '--allow-insecure-localhost', '--ignore-certificate-errors-spki-list',
  '--ignore-urlfetcher-cert-requests'];

async function launch(home, profile) {
  const args = [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    '--host-resolver-rules=MAP agent.kelvadro.com 127.0.0.1, MAP www.kelvadro.com 127.0.0.1, '
      + 'MAP evilkelvadro.com 127.0.0.1, MAP kelvadro.com.evil.example 127.0.0.1',
  ];
  for (const a of args) assert.ok(!WEAKENING.some((w) => a.startsWith(w)), a);
  // Chromium on Linux trusts what is in $HOME/.pki/nssdb: the HOME -install used.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    ignoreHTTPSErrors: false,
    env: { ...process.env, HOME: home },
  });
  return context;
}

// Everything the page's sockets sent and received, in order.
function recordFrames(page) {
  const frames = [];
  page.on('websocket', (ws) => {
    frames.push(`open ${ws.url()}`);
    ws.on('framesent', (f) => frames.push(`> ${f.payload}`));
    ws.on('framereceived', (f) => frames.push(`< ${f.payload}`));
    ws.on('socketerror', (e) => frames.push(`error ${e}`));
    ws.on('close', () => frames.push('close'));
  });
  return frames;
}

async function stateIs(page, state, timeout = 15000) {
  try {
    await page.locator('#state').and(page.locator(`[data-state="${state}"]`)).waitFor({ timeout });
  } catch (err) {
    const now = await page.locator('#state').textContent().catch(() => '?');
    const log = await page.locator('#log').textContent().catch(() => '?');
    throw new Error(`${page.url()}: state ${now}, wanted ${state}\nevents:\n${log}`, { cause: err });
  }
}

test('a page of the web application reads the device through the trusted certificate', { timeout: 120000 }, async (t) => {
  // Clean-up runs last-in, first-out: browsers before the folders they use.
  const cleanups = [];
  const later = (fn) => cleanups.push(fn);
  t.after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  const trusted = makeSandbox();
  const untrusted = makeSandbox(); // another HOME, whose browser trusts nothing of ours
  later(() => { trusted.remove(); untrusted.remove(); });
  await install(trusted);

  const agent = new AgentProcess(trusted);
  later(() => agent.stop());
  await agent.waitPort();
  const hid = await FakeHid.connect(agent.hidSocket);
  later(() => hid.close());
  // Two different bytes, so that a reading with its bytes swapped cannot pass.
  let value;
  do value = randomInt(256, 65536); while ((value & 0xff) === value >> 8);
  await hid.command(`plug ${DEVICE}`);
  await hid.command(`reply ${DEVICE} 00${(value & 0xff).toString(16).padStart(2, '0')}${(value >> 8).toString(16).padStart(2, '0')}`);

  // Port 80, so that the page's origin names no port.
  const site = await serveStatic(undefined, { host: '127.0.0.1', port: 80 });
  later(() => site.close());

  const browser = await launch(trusted.home, path.join(trusted.root, 'profile'));
  later(() => browser.close());
  const stranger = await launch(untrusted.home, path.join(untrusted.root, 'profile'));
  later(() => stranger.close());

  // The allowed page: version, conn-dev, read, close-dev.
  const page = await browser.newPage();
  const frames = recordFrames(page);
  await page.goto(PAGE);
  await page.click('#connect');
  await stateIs(page, 'open');
  await page.locator('#read:enabled').waitFor({ timeout: 15000 });
  await page.click('#read');
  await page.locator('#reading').filter({ hasText: /^\d+$/ }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#reading').textContent(), String(value));
  await page.click('#close');
  await hid.command(`await ${DEVICE} closes 1 10000`);
  assert.match(await page.locator('#version').textContent(), /1\.1/);

  // Other origins: the agent refuses the handshake, and the page says so rather
  // than "agent not running".
  const evils = [];
  for (const url of EVIL_PAGES) {
    const evil = await browser.newPage();
    const evilFrames = recordFrames(evil);
    await evil.goto(url);
    await evil.click('#connect');
    await stateIs(evil, 'origin-refused');
    assert.ok(!evilFrames.some((f) => f.startsWith('<') || f.startsWith('>')), evilFrames.join('\n'));
    evils.push(evil);
  }

  // A browser that does not trust the certificate never gets a socket open.
  const doubter = await stranger.newPage();
  const doubterFrames = recordFrames(doubter);
  await doubter.goto(PAGE);
  await doubter.click('#connect');
  await stateIs(doubter, 'certificate-not-trusted');
  assert.ok(!doubterFrames.some((f) => f.startsWith('<')), doubterFrames.join('\n'));

  // SIGTERM: the page hears "shutdown" and the agent ends with 0.
  agent.signal('SIGTERM');
  await stateIs(page, 'shutdown');
  assert.deepEqual(await agent.waitExit(), { status: 0, signal: null });
  // What went over the page's socket, each direction in order ("version" first).
  assert.deepEqual(frames.filter((f) => f.startsWith('<')), [
    '< kelvadro:version: "1.1"',
    '< kelvadro:conn-success',
    `< kelvadro:read-success: ${value}`,
    '< kelvadro:close-success',
    '< kelvadro:shutdown',
  ]);
  assert.deepEqual(frames.filter((f) => f.startsWith('>')), [
    '> kelvadro:conn-dev',
    '> kelvadro:read',
    '> kelvadro:close-dev',
  ]);

  // With the agent gone, the refused page now sees that nothing runs.
  const evil = evils[0];
  await evil.reload();
  await evil.click('#connect');
  await stateIs(evil, 'agent-not-running');
});
