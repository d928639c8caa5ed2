// The demo page: connects to the agent after a click, reads the measuring device on
// demand or every second, and draws the recent readings.
//
// Query parameters: ?url=wss://... (the agent's endpoint) and ?prefix=... (the
// event prefix) for testing against another build.
import { QuarlinClient, State } from './quarlin-client.js';

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const agent = new QuarlinClient({
  url: params.get('url') ?? undefined,
  prefix: params.get('prefix') ?? undefined,
});

const EXPLAIN = {
  [State.AGENT_NOT_RUNNING]: 'The agent is not running on this computer. Start it; the page keeps trying.',
  [State.CERT_NOT_TRUSTED]: 'The agent runs, but this browser does not trust its certificate. Run "quarlin-agent -install", then restart the browser.',
  [State.ORIGIN_REFUSED]: 'The agent does not serve pages of this site.',
  [State.ACCESS_DENIED]: 'This browser does not let the page reach apps on this computer. Allow "local network access" for this site in its settings, then reload.',
  [State.UNREACHABLE]: 'The agent cannot be reached.',
  [State.SHUTDOWN]: 'The agent has ended. The page reconnects when it runs again.',
};

const MAX_POINTS = 60;
const readings = [];
let deviceOpen = false;
let autoTimer = null;
let reading = false;

function log(text) {
  const box = $('log');
  box.textContent += `${new Date().toLocaleTimeString()} ${text}\n`;
  box.scrollTop = box.scrollHeight;
}

function showError(text) {
  $('error').textContent = text ?? '';
}

function setDeviceOpen(open) {
  deviceOpen = open;
  const usable = open && agent.state === State.OPEN;
  $('read').disabled = !usable;
  $('auto').disabled = !usable;
  $('close').disabled = !usable;
  if (!usable) stopAuto();
}

agent.onState((state, info) => {
  const el = $('state');
  el.textContent = state;
  el.dataset.state = state;
  if (state === State.OPEN) {
    showError('');
    $('hint').hidden = true; // whatever the browser asked, it is answered
  }
  else if (EXPLAIN[state]) {
    const retry = info.retryIn ? ` (next try in ${Math.round(info.retryIn / 1000)} s)` : '';
    showError(EXPLAIN[state] + retry);
  }
  if (state !== State.OPEN) setDeviceOpen(false);
  $('connect').disabled = state === State.CONNECTING;
});

for (const name of ['version', 'conn-success', 'already-connect', 'not-found', 'conn-error', 'not-connect',
  'close-success', 'read-error', 'read-success', 'shutdown']) {
  agent.on(name, (value) => log(value === undefined ? name : `${name}: ${JSON.stringify(value)}`));
}
agent.on('version', (v) => { $('version').textContent = `version ${v}`; });

async function connectDevice() {
  showError('');
  if (agent.state !== State.OPEN) {
    agent.connect();
    try {
      await agent.waitOpen();
    } catch (err) {
      return; // the state line explains it
    }
  }
  try {
    await agent.connectDevice();
    setDeviceOpen(true);
  } catch (err) {
    showError(err.message);
  }
}

async function readOnce() {
  if (reading) return; // the last request is still waiting for the device
  reading = true;
  try {
    const value = await agent.read();
    $('reading').textContent = String(value);
    readings.push(value);
    if (readings.length > MAX_POINTS) readings.shift();
    draw();
  } catch (err) {
    showError(err.message);
    if (err.code === 'read-error' || err.code === 'not-connect') setDeviceOpen(false);
  } finally {
    reading = false;
  }
}

async function closeDevice() {
  stopAuto();
  try {
    await agent.closeDevice();
  } catch (err) {
    showError(err.message);
  }
  setDeviceOpen(false);
}

function stopAuto() {
  if (autoTimer) clearInterval(autoTimer);
  autoTimer = null;
  $('auto').checked = false;
}

$('connect').addEventListener('click', connectDevice);
$('read').addEventListener('click', readOnce);
$('close').addEventListener('click', closeDevice);
$('auto').addEventListener('change', (ev) => {
  if (ev.target.checked) {
    readOnce();
    autoTimer = setInterval(readOnce, 1000);
  } else {
    stopAuto();
  }
});

function draw() {
  const canvas = $('chart');
  const ctx = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  if (readings.length === 0) return;
  let lo = Math.min(...readings);
  let hi = Math.max(...readings);
  if (hi === lo) { lo -= 1; hi += 1; }
  const pad = 18;
  const left = 52; // room for the scale's labels
  const x = (i) => left + (i * (w - left - pad)) / Math.max(1, MAX_POINTS - 1);
  const y = (v) => h - pad - ((v - lo) * (h - 2 * pad)) / (hi - lo);
  ctx.strokeStyle = '#ddd';
  ctx.beginPath();
  ctx.moveTo(left, y(lo)); ctx.lineTo(w - pad, y(lo));
  ctx.moveTo(left, y(hi)); ctx.lineTo(w - pad, y(hi));
  ctx.stroke();
  ctx.fillStyle = '#666';
  ctx.font = '11px sans-serif';
  ctx.fillText(String(hi), 4, y(hi) + 4);
  ctx.fillText(String(lo), 4, y(lo) + 4);
  ctx.strokeStyle = '#1a5fb4';
  ctx.lineWidth = 2;
  ctx.beginPath();
  readings.forEach((v, i) => (i ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
  ctx.stroke();
}

// Explain the browser's prompt before the click that triggers it.
agent.accessPermission().then((p) => { $('hint').hidden = p !== 'prompt' || agent.state === State.OPEN; });
