// Waiting on conditions with a bound; tests never sleep to synchronise.
import { createRequire } from 'node:module';

// The test packages live in tests/node (ws, playwright-core).
export const requireTestPackage = createRequire(new URL('../../node/package.json', import.meta.url));

// Resolves with the value of `promise`, or rejects after `ms` with a message naming `what`.
export function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Resolves with [state, info] once the client reports a state that `match` accepts
// (a state name or a predicate of (state, info)); checks the current state first.
export function waitState(client, match, ms = 5000) {
  const test = typeof match === 'function' ? match : (s) => s === match;
  if (test(client.state, {})) return Promise.resolve([client.state, {}]);
  let stop;
  const seen = new Promise((resolve) => {
    stop = client.onState((state, info) => {
      if (test(state, info)) resolve([state, info]);
    });
  });
  return within(ms, `client state ${typeof match === 'string' ? match : match.toString()} (now ${client.state})`, seen).finally(() => stop());
}

// Resolves with the next value of the event `name` on an EventEmitter-like or
// client-like source.
export function nextEvent(client, name, ms = 5000) {
  let off;
  const got = new Promise((resolve) => {
    off = client.on(name, (v) => resolve(v));
  });
  return within(ms, `event ${name}`, got).finally(() => off?.());
}
