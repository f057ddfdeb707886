// Waiting for a condition instead of sleeping a fixed time, shared by the page, service and
// end-to-end suites.
//
//   const value = await waitFor(cond, { timeout = 15000, what, interval = 10 });
//   const value = await waitFor(cond, what, timeout);   // the same, shorter
//
// cond() (sync or async) is polled until it answers something truthy, which waitFor returns. A
// cond that throws counts as "not yet"; its last error is kept. Past `timeout` ms waitFor rejects
// with "timed out after N ms waiting for <what>; last value: <...>" (the last answer or error), so
// a failing test says what it was waiting for. `what` defaults to the text of cond.
//
//   await waitFor.event(emitter, name, { timeout, what, filter }) -> the event's first argument
//
// resolves on the first `name` event of an EventEmitter (or EventTarget) that passes `filter`.
//
//   await turn()  // one turn of the event loop: pending promise callbacks and I/O run first
//
// turn() is not a time-based wait: it lets work already queued finish, e.g. before a window closes.
import { inspect } from 'node:util';

const show = (v) => (v instanceof Error ? 'error ' + v.message : inspect(v, { depth: 3, breakLength: Infinity }).slice(0, 400));

export async function waitFor(cond, opts = {}, shortTimeout) {
  const { timeout = 15000, what, interval = 10 } = typeof opts === 'string' ? { what: opts, timeout: shortTimeout } : opts;
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await cond();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= end) {
      const err = new Error(`timed out after ${timeout} ms waiting for ${what || String(cond)}; last value: ${show(last)}`);
      if (last instanceof Error) err.cause = last;
      throw err;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

waitFor.event = (target, name, { timeout = 15000, what, filter = () => true } = {}) => new Promise((resolve, reject) => {
  const on = target.on ? (f) => target.on(name, f) : (f) => target.addEventListener(name, f);
  const off = target.off ? (f) => target.off(name, f) : (f) => target.removeEventListener(name, f);
  let seen;
  const fn = (v, ...rest) => {
    seen = v;
    if (!filter(v, ...rest)) return;
    clearTimeout(timer);
    off(fn);
    resolve(v);
  };
  const timer = setTimeout(() => {
    off(fn);
    reject(new Error(`timed out after ${timeout} ms waiting for ${what || 'event ' + name}; last value: ${show(seen)}`));
  }, timeout);
  on(fn);
});

export const turn = () => new Promise((r) => setImmediate(r));
