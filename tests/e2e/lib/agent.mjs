// The real agent as a child process, with the simulated measuring device loaded
// and steered over its control socket. Paths come from CTest:
//   QA_AGENT   the quarlin-agent executable
//   QA_FAKEHID the simulated device library (libfakehid.so)
// (by default those of build/).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, mkdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { within } from './wait.mjs';

const BUILD = new URL('../../../build/', import.meta.url).pathname;
export const AGENT = process.env.QA_AGENT || path.join(BUILD, 'quarlin-agent');
export const FAKEHID = process.env.QA_FAKEHID || path.join(BUILD, 'tools/fakehid/libfakehid.so');
export const PORT = 8988;
export const CERT_HOST = 'agent.kelvadro.com';

// A throwaway HOME (whose NSS database Chromium reads) and ProgramData.
export function makeSandbox() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'qa-e2e-'));
  const home = path.join(root, 'home');
  const programData = path.join(root, 'pd');
  mkdirSync(home);
  mkdirSync(programData);
  return {
    root,
    home,
    programData,
    certPath: path.join(programData, 'Kelvadro', 'quarlin-agent', 'cert.pem'),
    env: { HOME: home, ProgramData: programData },
    remove() { rmSync(root, { recursive: true, force: true }); },
  };
}

// Environment for the agent: no display (headless tray), the sandbox, and under an
// address-sanitizer build the preloaded library may come before the runtime.
function agentEnv(extra) {
  const env = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (extra.LD_PRELOAD) {
    env.ASAN_OPTIONS = [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':');
  }
  return env;
}

// Runs the agent to its end: {status, signal, output}.
export function runAgent(args, env, ms = 60000) {
  const child = spawn(AGENT, args, { env: agentEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const done = new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, output }));
  });
  return within(ms, `${path.basename(AGENT)} ${args.join(' ')}`, done).catch((err) => {
    child.kill('SIGKILL');
    throw err;
  });
}

// Makes the certificate and trusts it in the sandbox (quarlin-agent -install).
export async function install(sandbox) {
  const r = await runAgent(['-install'], sandbox.env);
  if (r.status !== 0) throw new Error(`-install ended with ${r.status}: ${r.output}`);
  return readFileSync(sandbox.certPath);
}

export class AgentProcess {
  // Starts the agent in run mode with the simulated device loaded.
  constructor(sandbox, args = []) {
    this.hidSocket = path.join(sandbox.root, `hid-${Date.now()}-${Math.random().toString(36).slice(2)}.sock`);
    this.log = '';
    this.child = spawn(AGENT, args, {
      env: agentEnv({ ...sandbox.env, LD_PRELOAD: FAKEHID, FAKEHID_CONTROL: this.hidSocket }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (d) => { this.log += d; });
    this.exited = new Promise((resolve) => {
      this.child.on('error', (err) => resolve({ status: null, signal: null, error: err }));
      this.child.on('close', (status, signal) => resolve({ status, signal }));
    });
    this.ended = null;
    this.exited.then((r) => { this.ended = r; });
  }

  // Resolves once 127.0.0.1:8988 accepts a connection; rejects when the agent ends
  // first or after ms.
  async waitPort(ms = 10000) {
    const deadline = Date.now() + ms;
    for (;;) {
      if (this.ended) throw new Error(`the agent ended (${JSON.stringify(this.ended)}) before listening:\n${this.log}`);
      if (await canConnect(PORT)) return;
      if (Date.now() > deadline) throw new Error(`the agent did not listen within ${ms} ms:\n${this.log}`);
      await new Promise((r) => setTimeout(r, 25)); // next look at the port
    }
  }

  signal(sig) {
    if (!this.ended) this.child.kill(sig);
  }

  // Resolves with {status, signal} once the agent has ended.
  waitExit(ms = 10000) {
    return within(ms, 'the agent to end', this.exited);
  }

  // Ends the agent if it still runs (for clean-up).
  async stop() {
    if (this.ended) return;
    this.child.kill('SIGKILL');
    await this.exited;
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.createConnection({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The simulated device's control socket: one command per line, one answer line each.
export class FakeHid {
  static async connect(socketPath, ms = 5000) {
    const socket = net.createConnection(socketPath);
    await within(ms, `fakehid control socket ${socketPath}`, new Promise((resolve, reject) => {
      socket.once('connect', resolve);
      socket.once('error', reject);
    }));
    return new FakeHid(socket);
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.waiting = [];
    socket.setEncoding('utf8');
    socket.on('data', (d) => {
      this.buffer += d;
      let nl;
      while ((nl = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, nl);
        this.buffer = this.buffer.slice(nl + 1);
        this.waiting.shift()?.resolve(line);
      }
    });
    socket.on('close', () => {
      for (const w of this.waiting.splice(0)) w.reject(new Error('fakehid control socket closed'));
    });
  }

  // Sends one command; resolves with the answer, rejects unless it begins with "ok".
  command(line, ms = 10000) {
    const answer = new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
    this.socket.write(`${line}\n`);
    return within(ms, `fakehid: ${line}`, answer).then((a) => {
      if (!a.startsWith('ok')) throw new Error(`fakehid: ${line} -> ${a}`);
      return a;
    });
  }

  close() {
    this.socket.destroy();
  }
}
