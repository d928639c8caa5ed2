// quarlin-client.js: talks to the quarlin agent from a page of the web application.
//
// One ES module, no dependencies, no build step:
//
//   import { QuarlinClient } from './quarlin-client.js';
//   const agent = new QuarlinClient();
//   agent.onState((state) => show(state));
//   button.onclick = async () => {
//     agent.connect();
//     await agent.waitOpen();
//     await agent.connectDevice();
//     show(await agent.read());
//   };
//
// The agent speaks named events over a secure WebSocket. Each text message is one
// event: the prefix, ":", the name and, optionally, ": " and one JSON value
// ("kelvadro:read-success: 4660").

export const DEFAULT_URL = 'wss://agent.kelvadro.com:8988/';
export const DEFAULT_PREFIX = 'kelvadro';

// What the client knows about its link to the agent.
export const State = Object.freeze({
  IDLE: 'idle', //                        connect() not called yet
  CONNECTING: 'connecting', //            the first attempt is under way
  OPEN: 'open', //                        the socket is open; events flow
  AGENT_NOT_RUNNING: 'agent-not-running', // nothing answers on the agent's port
  CERT_NOT_TRUSTED: 'certificate-not-trusted', // something answers, but not over trusted TLS
  ORIGIN_REFUSED: 'origin-refused', //    the agent answers but refuses this page's origin
  ACCESS_DENIED: 'access-denied', //      the user denied the browser's local network access
  UNREACHABLE: 'unreachable', //          the socket failed and the cause could not be told
  SHUTDOWN: 'shutdown', //                the agent said it is ending
  CLOSED: 'closed', //                    close() was called
});

// States after which the client stops trying: only the user can change them.
const FINAL_STATES = new Set([State.ORIGIN_REFUSED, State.ACCESS_DENIED, State.CLOSED]);

// A request that failed. `code` is the agent's answer ("not-found", "conn-error",
// "not-connect", "read-error") or one of the client's own: "not-open" (no open
// socket), "disconnected" (the socket closed before the answer), "shutdown" (the
// agent ended before the answer), "timeout". `detail` carries the agent's error text.
export class QuarlinError extends Error {
  constructor(code, message, detail) {
    super(message);
    this.name = 'QuarlinError';
    this.code = code;
    if (detail !== undefined) this.detail = detail;
  }
}

const ANSWER_TEXT = {
  'not-found': () => 'no measuring device is attached',
  'conn-error': (d) => `opening the measuring device failed: ${d}`,
  'not-connect': () => 'the measuring device is not connected (call connectDevice first)',
  'read-error': (d) => `reading the measuring device failed: ${d}; the device was closed, connect it again`,
};

// Builds one outbound frame. The name may not contain ": "; the value, when given,
// is written as compact JSON.
export function encodeFrame(prefix, name, value) {
  name = String(name);
  if (name.includes(': ')) throw new TypeError(`event name may not contain ": ": ${JSON.stringify(name)}`);
  let text = `${prefix}:${name}`;
  if (value !== undefined) {
    const json = JSON.stringify(value);
    if (json === undefined) throw new TypeError(`event value cannot be written as JSON: ${String(value)}`);
    text += `: ${json}`;
  }
  return text;
}

// Splits one inbound frame. Gives {name, value, hasValue}, {name: 'message', value:
// text, hasValue: true} for a text without the prefix (as the agent does), or null
// when the payload is not JSON.
export function decodeFrame(prefix, text) {
  const head = `${prefix}:`;
  if (!text.startsWith(head)) return { name: 'message', value: text, hasValue: true };
  const rest = text.slice(head.length);
  const sep = rest.indexOf(': ');
  if (sep < 0) return { name: rest, value: undefined, hasValue: false };
  try {
    return { name: rest.slice(0, sep), value: JSON.parse(rest.slice(sep + 2)), hasValue: true };
  } catch {
    return null;
  }
}

// Answers whether a plain fetch of the URL gets any HTTP answer at all (an opaque
// one is enough). False on a network or TLS failure, undefined when this runtime
// cannot tell (no fetch).
async function fetchProbe(url, timeoutMs) {
  if (typeof fetch !== 'function') return undefined;
  const abort = typeof AbortController === 'function' ? new AbortController() : null;
  const timer = abort ? setTimeout(() => abort.abort(), timeoutMs) : null;
  try {
    await fetch(url, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal: abort?.signal });
    return true;
  } catch {
    return false;
  } finally {
    if (timer) clearTimeout(timer);
  }
}

// Calls a page's listener; an error in it is reported on its own and does not
// disturb the client.
function callListener(fn, ...args) {
  try {
    fn(...args);
  } catch (err) {
    setTimeout(() => {
      throw err;
    });
  }
}

// The browser's permission for pages to reach the loopback address; Chrome has
// called it by several names.
const ACCESS_PERMISSIONS = ['loopback-network', 'local-network-access', 'local-network'];

async function queryAccess() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions?.query) return 'unknown';
  let seen = 'unknown';
  for (const name of ACCESS_PERMISSIONS) {
    try {
      const { state } = await permissions.query({ name });
      if (state === 'denied') return state;
      if (seen === 'unknown' || state === 'prompt') seen = state;
    } catch {
      // this browser does not know the name
    }
  }
  return seen;
}

export class QuarlinClient {
  // Options (all optional):
  //   url            the agent's endpoint (DEFAULT_URL)
  //   prefix         the event prefix (DEFAULT_PREFIX)
  //   WebSocket      the WebSocket constructor (globalThis.WebSocket); Node passes
  //                  the `ws` package's
  //   reconnect      try again after a failure or a drop (true)
  //   backoff        {initial: 500, factor: 2, max: 30000}: milliseconds between tries
  //   requestTimeout milliseconds a device request may wait for its answer (10000;
  //                  0 waits for ever)
  //   probe          async (url) => true | false | undefined: does anything answer at
  //                  this URL? Used to tell why a socket failed; null turns it off
  //   plainProbeURL  unencrypted URL of the agent's port (http://127.0.0.1:PORT/)
  //   tlsProbeURL    encrypted URL of the agent's port (https://HOST:PORT/)
  //   accessState    async () => 'granted' | 'prompt' | 'denied' | 'unknown': the
  //                  browser's local network access permission
  constructor(options = {}) {
    this.url = options.url ?? DEFAULT_URL;
    this.prefix = options.prefix ?? DEFAULT_PREFIX;
    this.WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.WebSocket !== 'function') throw new TypeError('no WebSocket constructor: pass options.WebSocket');
    this.reconnect = options.reconnect ?? true;
    this.backoff = { initial: 500, factor: 2, max: 30000, ...options.backoff };
    this.requestTimeout = options.requestTimeout ?? 10000;
    const endpoint = new URL(this.url);
    const port = endpoint.port || (endpoint.protocol === 'ws:' ? '80' : '443');
    this.plainProbeURL = options.plainProbeURL ?? `http://127.0.0.1:${port}/`;
    this.tlsProbeURL = options.tlsProbeURL ?? `https://${endpoint.hostname}:${port}/`;
    this.probe = options.probe === undefined ? (url) => fetchProbe(url, 3000) : options.probe;
    this.accessState = options.accessState ?? queryAccess;

    this.state = State.IDLE;
    this.agentVersion = null; // the payload of the agent's "version" greeting
    this.everOpened = false; // a socket of this client has opened at least once

    this._handlers = new Map(); // event name -> Set of listeners
    this._stateListeners = new Set();
    this._socket = null;
    this._attempt = 0; // failed tries since the last open socket
    this._retryTimer = null;
    this._requests = []; // device requests in the order they were made
    this._gotShutdown = false;
    this._diagnosing = false;
    this._refusedOnce = false; // the last try looked refused; the next one decides
  }

  // --- events ---------------------------------------------------------------

  // Calls fn(value) for every event of that name from the agent; value is
  // undefined when the event has no payload. Returns a function that removes it.
  on(name, fn) {
    let set = this._handlers.get(name);
    if (!set) this._handlers.set(name, (set = new Set()));
    set.add(fn);
    return () => this.off(name, fn);
  }

  // Removes one listener, or every listener of the name when fn is omitted.
  off(name, fn) {
    if (fn === undefined) this._handlers.delete(name);
    else this._handlers.get(name)?.delete(fn);
  }

  // Sends one event. Gives false when no socket is open (nothing is queued).
  emit(name, value) {
    const frame = encodeFrame(this.prefix, name, value);
    if (!this._socket || this.state !== State.OPEN) return false;
    this._socket.send(frame);
    return true;
  }

  // Calls fn(state, info) after every change of state and after every failed try;
  // info holds {attempt, retryIn} when another try is planned (retryIn in ms).
  onState(fn) {
    this._stateListeners.add(fn);
    return () => this._stateListeners.delete(fn);
  }

  // Resolves once the socket is open; rejects with a QuarlinError whose code is the
  // state when the client gives up (a final state, or a failure with reconnect
  // off), or with code "timeout" after timeoutMs (0: never).
  waitOpen(timeoutMs = 0) {
    if (this.state === State.OPEN) return Promise.resolve();
    const gaveUp = () => this.state !== State.IDLE && !this._socket && !this._retryTimer && !this._diagnosing;
    if (gaveUp()) return Promise.reject(new QuarlinError(this.state, `agent connection: ${this.state}`));
    return new Promise((resolve, reject) => {
      let timer = null;
      const stop = this.onState((state) => {
        if (state === State.OPEN) done(null);
        else if (gaveUp()) done(new QuarlinError(state, `agent connection: ${state}`));
      });
      const done = (err) => {
        stop();
        if (timer) clearTimeout(timer);
        if (err) reject(err);
        else resolve();
      };
      if (timeoutMs > 0) timer = setTimeout(() => done(new QuarlinError('timeout', `agent connection: ${this.state}`)), timeoutMs);
    });
  }

  // The browser's local network access permission: 'granted', 'prompt',
  // 'denied' or 'unknown' (the browser does not say).
  accessPermission() {
    return this.accessState();
  }

  // --- connection -------------------------------------------------------------

  // Opens the socket, and keeps reopening it after failures (with back-off) until
  // close(). Calling it again while connected does nothing; after close() or a
  // final state it starts afresh.
  connect() {
    if (this._socket) return;
    if (this._retryTimer) {
      // Waiting to try again: try now (a "retry" button).
      this._cancelRetry();
      this._open();
      return;
    }
    this._attempt = 0;
    this._gotShutdown = false;
    this._refusedOnce = false;
    this._setState(State.CONNECTING);
    this._open();
  }

  // Closes the socket and stops reconnecting. Pending requests fail with "disconnected".
  close() {
    this._cancelRetry();
    const socket = this._socket;
    this._socket = null;
    if (socket) {
      this._detach(socket);
      try {
        socket.close();
      } catch {
        // already closing
      }
    }
    this._failRequests('disconnected', 'the connection to the agent was closed');
    this._setState(State.CLOSED);
  }

  _open() {
    this._retryTimer = null;
    let socket;
    try {
      socket = new this.WebSocket(this.url);
    } catch (err) {
      // A malformed URL or a refused port: nothing to retry.
      this._socket = null;
      this._setState(State.UNREACHABLE, { error: String(err?.message ?? err) });
      return;
    }
    this._socket = socket;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this.everOpened = true;
      this._attempt = 0;
      this._gotShutdown = false;
      this._refusedOnce = false;
      this._setState(State.OPEN);
    };
    socket.onmessage = (ev) => {
      if (typeof ev.data === 'string') this._receive(ev.data);
    };
    socket.onerror = () => {}; // the close that follows tells the rest
    socket.onclose = () => {
      this._detach(socket);
      if (this._socket !== socket) return;
      this._socket = null;
      this._closed(opened);
    };
  }

  _detach(socket) {
    socket.onopen = socket.onmessage = socket.onerror = socket.onclose = null;
  }

  async _closed(opened) {
    const shutdown = this._gotShutdown;
    this._failRequests(shutdown ? 'shutdown' : 'disconnected',
      shutdown ? 'the agent is ending' : 'the connection to the agent was lost');
    let state;
    if (opened) {
      // A drop after a good start: the agent ended (it says so first when it can).
      state = shutdown ? State.SHUTDOWN : State.AGENT_NOT_RUNNING;
    } else {
      this._diagnosing = true;
      try {
        state = await this._diagnose();
      } finally {
        this._diagnosing = false;
      }
      if (this.state === State.CLOSED || this._socket || this._retryTimer) return; // the page moved on
      if (state === State.ORIGIN_REFUSED && !this._refusedOnce) {
        // The agent may have started between the failed socket and the questions,
        // which then look like a refusal: try once more before giving up for good.
        this._refusedOnce = true;
        this._retryTimer = setTimeout(() => this._open(), 0);
        return;
      }
      if (this.state === State.SHUTDOWN && state === State.AGENT_NOT_RUNNING) state = State.SHUTDOWN;
    }
    this._refusedOnce = false;
    if (FINAL_STATES.has(state) || !this.reconnect) {
      this._setState(state);
      return;
    }
    const b = this.backoff;
    const retryIn = Math.min(b.max, b.initial * b.factor ** this._attempt);
    this._attempt += 1;
    this._retryTimer = setTimeout(() => this._open(), retryIn);
    this._setState(state, { attempt: this._attempt, retryIn });
  }

  // Why did a socket fail before it opened? A page sees only "error, then close
  // 1006", whatever the cause, so ask the agent's port two more questions:
  //   1. does anything answer unencrypted HTTP there? (the agent does, with 400)
  //   2. does it answer over TLS that this browser trusts?
  // No to 1: the agent is not running, unless the browser's local network access
  // permission is denied, which fails every question. Yes to 1, no to 2: its
  // certificate is not trusted. Yes to both: the agent is there and refused the
  // handshake, which for a page means its origin.
  async _diagnose() {
    const plain = this.probe ? await this.probe(this.plainProbeURL) : undefined;
    if (plain !== true && (await this._accessDenied())) return State.ACCESS_DENIED;
    if (plain === false) return State.AGENT_NOT_RUNNING;
    const tls = this.probe ? await this.probe(this.tlsProbeURL) : undefined;
    if (tls === false) return plain ? State.CERT_NOT_TRUSTED : State.UNREACHABLE;
    if (tls === true) return State.ORIGIN_REFUSED;
    return this.everOpened ? State.AGENT_NOT_RUNNING : State.UNREACHABLE;
  }

  // A page that is not a secure context can never be granted local network
  // access, so browsers report "denied" there even where the permission does not
  // apply (a page served from this computer): only a secure page's answer counts.
  async _accessDenied() {
    if (globalThis.isSecureContext === false) return false;
    try {
      return (await this.accessState()) === 'denied';
    } catch {
      return false;
    }
  }

  _cancelRetry() {
    if (this._retryTimer) clearTimeout(this._retryTimer);
    this._retryTimer = null;
  }

  _setState(state, info = {}) {
    const changed = state !== this.state;
    this.state = state;
    if (!changed && info.retryIn === undefined) return;
    for (const fn of [...this._stateListeners]) callListener(fn, state, info);
  }

  _receive(text) {
    const ev = decodeFrame(this.prefix, text);
    if (!ev) return; // not JSON after ": "; the agent never sends that
    if (ev.name === 'version') this.agentVersion = ev.value;
    if (ev.name === 'shutdown') this._gotShutdown = true;
    this._answer(ev);
    const set = this._handlers.get(ev.name);
    if (set) for (const fn of [...set]) callListener(fn, ev.value);
  }

  // --- device requests --------------------------------------------------------
  //
  // The agent handles a connection's events one after another and answers each
  // device event exactly once, in order. Requests therefore go out one at a time,
  // and each answer settles the oldest request still waiting. A request that
  // timed out stays in line so that its late answer is not taken for the next one.

  // Opens the measuring device. Resolves with "conn-success", or "already-connect"
  // when it was open already (possibly by another page).
  connectDevice() {
    return this._request('conn-dev', { 'conn-success': true, 'already-connect': true, 'not-found': false, 'conn-error': false });
  }

  // Takes one reading: resolves with a number from 0 to 65535.
  read() {
    return this._request('read', { 'read-success': true, 'not-connect': false, 'read-error': false });
  }

  // Closes the measuring device.
  closeDevice() {
    return this._request('close-dev', { 'close-success': true, 'not-connect': false });
  }

  _request(name, answers) {
    if (this.state !== State.OPEN) {
      return Promise.reject(new QuarlinError('not-open', `not connected to the agent (${this.state})`));
    }
    return new Promise((resolve, reject) => {
      const req = { name, answers, resolve, reject, sent: false, settled: false, timer: null };
      if (this.requestTimeout > 0) {
        req.timer = setTimeout(() => {
          this._settle(req, new QuarlinError('timeout', `no answer to "${name}" within ${this.requestTimeout} ms`));
        }, this.requestTimeout);
      }
      this._requests.push(req);
      if (this._requests.length === 1) this._sendHead();
    });
  }

  _sendHead() {
    // Requests that timed out before their turn are not sent at all.
    while (this._requests.length && !this._requests[0].sent && this._requests[0].settled) this._requests.shift();
    const req = this._requests[0];
    if (!req || req.sent) return;
    req.sent = true;
    this.emit(req.name);
  }

  _answer(ev) {
    const req = this._requests[0];
    if (!req?.sent || !(ev.name in req.answers)) return;
    this._requests.shift();
    if (req.answers[ev.name]) {
      this._settle(req, null, ev.name === 'read-success' ? ev.value : ev.name === 'close-success' ? undefined : ev.name);
    } else {
      const text = ANSWER_TEXT[ev.name](ev.value);
      this._settle(req, new QuarlinError(ev.name, text, ev.value));
    }
    this._sendHead();
  }

  _settle(req, err, value) {
    if (req.timer) clearTimeout(req.timer);
    req.timer = null;
    if (req.settled) return;
    req.settled = true;
    if (err) req.reject(err);
    else req.resolve(value);
  }

  _failRequests(code, text) {
    const pending = this._requests;
    this._requests = [];
    for (const req of pending) this._settle(req, new QuarlinError(code, text));
  }
}
