// Loads the page (dist/index.html and its scripts) into a jsdom window with a stub bridge and a
// routed fetch, so page modules can be driven the way the web view drives them.
//
// Waiting: `await idle()` returns once every open page has no timer of up to 50 ms pending and
// nothing else a fixture registered with busySource pending, and its fetches and bridge calls have
// been answered or have stood still (a request whose answer the test holds back: nothing moves
// for 100 turns of the event loop with only requests pending). What the page set off has then run
// as far as it can. Animation frames (and timers they set) are not waited for: a page that draws
// in paced slices is looked at between them, and a test that wants the end waits for it
// (waitFor). Longer timers are the page's deliberate delays and are not waited for either: a test
// of one runs the page on a FakeClock (below). For a state reached by outside events,
// waitFor(cond, what) of tests/lib/wait.mjs.
//
// The window goes with the test that opened it (tests/lib/fixtures.mjs); p.close() ends it earlier.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';
import { preparePage, pageScript, joinDropBridge, DROP_BRIDGE } from '../../page/build.mjs';
import { generateEmojiFiles } from '../../page/emoji-data.mjs';
import { track } from '../lib/fixtures.mjs';
import { turn } from '../lib/wait.mjs';

await preparePage();

// The tests reach the page's modules by their names on the window, as the page's own top-level
// names: each name of the page's test hook (window.__quillamarTest, page/src/test-hook.js) is put
// on the window as an accessor that reads and changes the module's value.
export function exposeTestHook(win) {
  const hook = win.__quillamarTest;
  if (!hook) throw new Error('the page has no test hook: APP_CONFIG.testHooks is not set');
  for (const name of Object.keys(hook)) {
    try {
      Object.defineProperty(win, name, { get: () => hook[name], set: (v) => { hook[name] = v; }, configurable: true, enumerable: true });
    } catch (_) { /* a name of the window itself that cannot be redefined */ }
  }
}

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');
// A page file as the app serves it: "main.js" is joined from page/src/ as the app build joins it.
// The emoji table and its search words are generated as the app build generates them.
let emojiFiles = null;
const generated = (rel) => {
  if (!emojiFiles) emojiFiles = generateEmojiFiles();
  return emojiFiles[rel];
};
export const readDist = (rel) => {
  if (rel === 'main.js') return pageScript();
  if (rel.replace(/^\.\//, '') === DROP_BRIDGE) return joinDropBridge();
  if (rel === 'emoji-data.js' || rel.startsWith('emoji-keywords/')) {
    const text = generated(rel);
    if (text === undefined) throw new Error('no generated page file ' + rel);
    return text;
  }
  return fs.readFileSync(path.join(DIST, rel), 'utf8');
};

// The scripts index.html loads, in its order (commented-out tags are not loaded).
export function pageScripts() {
  const head = readDist('index.html').replace(/<!--[\s\S]*?-->/g, '');
  return [...head.matchAll(/<script\b[^>]*\bsrc="\/?([^"?]+)(?:\?[^"]*)?"[^>]*>/g)].map((m) => m[1]);
}
// The page runs in tests without the emergency update notice, whose timer would outlive a test.
// The drag-and-drop bridge (React) runs only in the tests that ask for it.
const DEFAULT_SKIPPED = ['update-checker.js', './' + DROP_BRIDGE];
// A page timer this short is a follow-up step of work in progress (a scroll that settles, a
// listener installed after the current click), which idle() waits for; longer ones are the page's
// deliberate delays, for a test's clock.
const SHORT_TIMER_MS = 50;

function jsonResponse(status, value, raw) {
  const text = raw !== undefined ? raw : JSON.stringify(value);
  return {
    ok: status >= 200 && status < 300,
    status,
    text: async () => text,
    json: async () => JSON.parse(text),
    arrayBuffer: async () => new Uint8Array(Buffer.from(text, 'latin1')).buffer,
  };
}
export { jsonResponse };

// Options:
//   bridge: false, or an object of command handlers (name -> async (args) => value); default {}
//   events: the bridge's event object ({listen, unlisten, emit}); default one that delivers nothing
//   storage: initial localStorage entries
//   config: fields merged into APP_CONFIG after config.js runs (strictHooks is on unless given)
//   configLocal: the text served as config.local.js when index.html loads it; absent, it is not served
//   api: async (method, path, {headers, body}) => {status, json} | {status, raw} for browser fetch
//   locales: override map code -> table (null for a missing file); default reads dist/locales
//   languages: navigator.languages
//   scripts: which page scripts to run (default those of index.html but update-checker.js)
//   clock: true installs a FakeClock (p.clock) before the page's scripts run
//   held: () => the number of bridge calls the test holds on purpose (idle() does not wait for them)
export async function loadPage(opts = {}) {
  const html = readDist('index.html').replace(/<script\b[\s\S]*?<\/script>/g, '');
  const consoleLines = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'info', 'warn', 'error']) {
    virtualConsole.on(level, (...a) => consoleLines.push({ level, text: a.map(String).join(' ') }));
  }
  virtualConsole.on('jsdomError', (e) => consoleLines.push({ level: 'jsdom', text: String(e && e.message) }));
  const dom = new JSDOM(html, { url: 'http://page.local/index.html', runScripts: 'outside-only', pretendToBeVisual: true, virtualConsole });
  const win = dom.window;
  // The window goes with the test that opened it: its timers and sockets end with it.
  // What the page has set off and not finished: requests, bridge calls, short timers.
  const pending = { fetch: 0, invoke: 0, timer: new Set() };
  // A pending source answers {requests, other, what}: requests may stand still (held by the test).
  const source = () => {
    const requests = pending.fetch + pending.invoke - (opts.held ? opts.held() : 0);
    const other = pending.timer.size;
    return (requests > 0 || other > 0) && { requests, other, what: `page: ${pending.fetch} fetches, ${pending.invoke} bridge calls, ${other} timers`, moved: progress.n };
  };
  const progress = { n: 0 };
  const unbusy = busySource(source);
  const stopSockets = offlineSockets(win, pending);
  const close = track(() => { unbusy(); stopSockets(); win.close(); }, 'page window');
  const rawSetTimeout = win.setTimeout.bind(win);
  const rawClearTimeout = win.clearTimeout.bind(win);
  // A timer set from an animation frame is the next step of paced drawing, not awaited either.
  let inFrame = false;
  const rawFrame = win.requestAnimationFrame.bind(win);
  win.requestAnimationFrame = (fn) => rawFrame((t) => { inFrame = true; try { fn(t); } finally { inFrame = false; } });
  win.setTimeout = (fn, ms, ...args) => {
    if (Number(ms) > SHORT_TIMER_MS || typeof fn !== 'function' || inFrame) return rawSetTimeout(fn, ms, ...args);
    const id = rawSetTimeout((...a) => { pending.timer.delete(id); fn(...a); }, ms, ...args);
    pending.timer.add(id);
    return id;
  };
  win.clearTimeout = (id) => { pending.timer.delete(id); rawClearTimeout(id); };
  const counted = async (kind, run) => {
    pending[kind]++;
    progress.n++;
    try { return await run(); } finally { pending[kind]--; progress.n++; }
  };
  const calls = [];
  const fetches = [];
  const clock = opts.clock ? new FakeClock(win) : null;
  for (const [k, v] of Object.entries(opts.storage || {})) win.localStorage.setItem(k, v);
  if (opts.languages) {
    Object.defineProperty(win.navigator, 'languages', { value: opts.languages, configurable: true });
    Object.defineProperty(win.navigator, 'language', { value: opts.languages[0] || '', configurable: true });
  }
  win.fetch = (url, init = {}) => counted('fetch', () => pageFetch(url, init));
  const pageFetch = async (url, init) => {
    const u = new URL(String(url), win.location.href);
    fetches.push({ url: u.href, init });
    const loc = /\/locales\/([^/]+)\.json$/.exec(u.pathname);
    if (u.host === 'page.local' && loc) {
      const code = loc[1];
      if (opts.locales && code in opts.locales) {
        const tbl = opts.locales[code];
        return tbl === null ? jsonResponse(404, {}) : jsonResponse(200, tbl);
      }
      const file = path.join(DIST, 'locales', code + '.json');
      return fs.existsSync(file) ? jsonResponse(200, null, fs.readFileSync(file, 'utf8')) : jsonResponse(404, {});
    }
    const kw = /^\/(emoji-keywords\/[^/]+\.json)$/.exec(u.pathname);
    if (u.host === 'page.local' && kw) {
      const text = generated(kw[1]);
      return text === undefined ? jsonResponse(404, {}) : jsonResponse(200, null, text);
    }
    if (!opts.api) throw new TypeError('Failed to fetch');
    const r = await opts.api(init.method || 'GET', u.pathname + u.search, { headers: init.headers || {}, body: init.body, url: u });
    return jsonResponse(r.status, r.json, r.raw);
  };
  win.alert = (m) => calls.push({ name: '#alert', args: m });
  win.confirm = (m) => { calls.push({ name: '#confirm', args: m }); return !!opts.confirm; };
  if (opts.bridge !== false) {
    const handlers = opts.bridge || {};
    win.__QUILLAMAR__ = {
      core: {
        invoke(name, args = {}) {
          calls.push({ name, args });
          const h = handlers[name];
          if (!h) return Promise.resolve(null);
          try {
            const r = h(args);
            return r && typeof r.then === 'function' ? counted('invoke', () => r) : Promise.resolve(r);
          } catch (e) {
            return Promise.reject(e);
          }
        },
      },
      event: opts.events || { listen: async () => () => {}, unlisten() {}, emit() {} },
    };
  }
  const scripts = opts.scripts || pageScripts().filter((n) => !DEFAULT_SKIPPED.includes(n));
  for (const name of scripts) {
    if (name === 'config.local.js') {
      if (opts.configLocal !== undefined) win.eval(opts.configLocal + '\n//# sourceURL=' + name);
      continue;
    }
    win.eval(readDist(name) + '\n//# sourceURL=' + name);
    if (name === 'config.js') Object.assign(win.APP_CONFIG, { strictHooks: true, testHooks: true }, opts.config || {});
    if (name === 'main.js' && win.APP_CONFIG.testHooks) exposeTestHook(win);
  }
  if (win.__startPromise) await win.__startPromise;
  const names = () => calls.map((c) => c.name);
  return { dom, win, doc: win.document, calls, fetches, names, console: consoleLines, close, clock };
}

// The page's sockets reach this machine only. One to any other host (the made-up addresses of a
// test's configuration) fails as one to an unknown host does, error then close 1006, without a
// name lookup; a test that wants a socket to answer puts a fake of its own in place.
const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]']);
// Answers the stop of the failures still on their way (the window is closing).
function offlineSockets(win, pending) {
  const Real = win.WebSocket;
  const timers = new Set();
  class UnreachableSocket extends win.EventTarget {
    constructor(url) {
      super();
      this.url = String(url);
      this.readyState = 0;
      this.protocol = '';
      this.extensions = '';
      this.bufferedAmount = 0;
      this.binaryType = 'blob';
      for (const k of ['onopen', 'onmessage', 'onerror', 'onclose']) this[k] = null;
      // The failure comes from outside, as the network's would: not a page timer of its own.
      const token = {};
      pending.timer.add(token);
      const timer = setTimeout(() => {
        timers.delete(timer);
        pending.timer.delete(token);
        if (this.readyState === 3) return;
        this.readyState = 3;
        this.fire(new win.Event('error'));
        this.fire(new win.CloseEvent('close', { code: 1006, reason: '', wasClean: false }));
      }, 0);
      timers.add(timer);
    }
    fire(ev) {
      const on = this['on' + ev.type];
      if (typeof on === 'function') on.call(this, ev);
      this.dispatchEvent(ev);
    }
    send() {
      if (this.readyState === 0) throw new win.DOMException('Still in CONNECTING state.', 'InvalidStateError');
    }
    close() {
      if (this.readyState >= 2) return;
      this.readyState = 3;
      this.fire(new win.CloseEvent('close', { code: 1006, reason: '', wasClean: false }));
    }
  }
  function WebSocket(url, protocols) {
    let host;
    try { host = new URL(String(url), win.location.href).hostname; } catch { return new Real(url, protocols); }
    return LOOPBACK.has(host) ? new Real(url, protocols) : new UnreachableSocket(url);
  }
  Object.assign(WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  WebSocket.prototype = Real.prototype;
  win.WebSocket = WebSocket;
  return () => { for (const t of timers) clearTimeout(t); timers.clear(); };
}

// Sources of pending work idle() waits for: busySource(() => false | 'what is pending') registers
// one and answers its removal.
const sources = new Set();
export function busySource(fn) {
  sources.add(fn);
  return () => sources.delete(fn);
}

const STILL_TURNS = 100;
export async function idle({ timeout = 15000 } = {}) {
  const end = Date.now() + timeout;
  let last = '';
  let still = 0;
  // Two quiet turns in a row: a continuation that ran in the first may have queued more.
  for (let quiet = 0; quiet < 2;) {
    await turn();
    const busy = [...sources].map((f) => f()).filter(Boolean);
    if (!busy.length) { quiet++; continue; }
    quiet = 0;
    // Only requests pending and nothing moving: their answers are the test's to give.
    const onlyRequests = busy.every((b) => typeof b === 'object' && !b.other);
    const now = JSON.stringify(busy);
    still = onlyRequests && now === last ? still + 1 : 0;
    last = now;
    if (still >= STILL_TURNS) return;
    if (Date.now() > end) throw new Error(`timed out after ${timeout} ms waiting for the page to be idle; pending: ${busy.map((b) => b.what || b).join('; ')}`);
    // Polling the page's pending work: a timer turn lets the page's own timers fire.
    await new Promise((r) => setTimeout(r, 1));
  }
}

// The page's timers (setTimeout, setInterval and their clears) and Date.now under the test's
// control: nothing fires until advance(ms) (or pass(ms)) moves the clock past it. loadPage({clock:
// true}) installs one before the page's scripts run (p.clock); `new FakeClock(win)` from then on.
export class FakeClock {
  // intervals: false leaves setInterval on real time.
  constructor(win, { intervals = true } = {}) {
    this.now = 1_000_000;
    this.timers = [];
    this.win = win;
    this.saved = ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'].map((k) => [k, win[k]]);
    this.savedNow = win.Date.now;
    let next = 1;
    const add = (fn, ms, every) => {
      const d = Math.max(0, Number(ms) || 0);
      const t = { id: next++, fn, ms: d, at: this.now + d, every };
      this.timers.push(t);
      return t.id;
    };
    const clear = (id) => { this.timers = this.timers.filter((t) => t.id !== id); };
    win.setTimeout = (fn, ms, ...args) => add(() => fn(...args), ms, false);
    win.clearTimeout = clear;
    if (intervals) {
      win.setInterval = (fn, ms, ...args) => add(() => fn(...args), ms, true);
      win.clearInterval = clear;
    }
    win.Date.now = () => this.now;
  }
  pending(ms) { return this.timers.filter((t) => ms === undefined || t.ms === ms); }
  // Runs every timer due within `ms` from now, in order; an interval comes back after its period.
  advance(ms) {
    const until = this.now + ms;
    for (let due; (due = this.due(until));) this.fire(due);
    this.now = until;
  }
  // advance, letting what each timer set off (requests, promise callbacks) finish before the next.
  async pass(ms) {
    const until = this.now + ms;
    await idle();
    for (let due; (due = this.due(until));) {
      this.fire(due);
      await idle();
    }
    this.now = until;
  }
  // Real time again; timers still pending go on from where the clock stood.
  restore() {
    for (const [k, v] of this.saved) this.win[k] = v;
    this.win.Date.now = this.savedNow;
    for (const t of this.timers) (t.every ? this.win.setInterval : this.win.setTimeout)(t.fn, t.at - this.now);
    this.timers = [];
  }
  due(until) { return this.timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at || a.id - b.id)[0]; }
  fire(t) {
    this.now = t.at;
    if (t.every) t.at += Math.max(1, t.ms);
    else this.timers = this.timers.filter((x) => x !== t);
    t.fn();
  }
}

// The page's animation frames under the test's control, for a page that draws in paced slices:
// frame() runs the callbacks queued so far (and what they set off, once idle() is awaited);
// drawUntil(cond) runs frames until cond() holds or none is queued.
export function manualFrames(win) {
  let queue = [];
  let next = 1;
  win.requestAnimationFrame = (fn) => { const id = next++; queue.push({ id, fn }); return id; };
  win.cancelAnimationFrame = (id) => { queue = queue.filter((f) => f.id !== id); };
  const frame = () => { const q = queue; queue = []; for (const f of q) f.fn(win.performance.now()); };
  const drawUntil = async (cond) => {
    await idle();
    while (!cond() && queue.length) { frame(); await idle(); }
  };
  return { pending: () => queue.length, frame, drawUntil };
}
