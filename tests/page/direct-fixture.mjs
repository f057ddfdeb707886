// A page signed in after load, with a fake WebSocket, a hand-driven clock for the page's timers
// and a routed service behind the bridge's api_request. Used by the socket, friends and chats
// list tests.
import { loadPage, settle } from './harness.mjs';

export const USER = { id: 'me', username: 'ona', displayName: 'Ona', userCode: '1111', avatar: null };

export class FakeSocketHub {
  constructor() { this.sockets = []; }
  install(win) {
    const hub = this;
    win.WebSocket = class FakeWebSocket {
      constructor(url) {
        this.url = url;
        this.readyState = 0;
        this.sent = [];
        this.closed = false;
        this.failSend = false;
        hub.sockets.push(this);
      }
      send(text) {
        if (this.failSend) throw new Error('send failed');
        this.sent.push(JSON.parse(text));
      }
      close() { this.closed = true; this.readyState = 3; }
      // Test side: what the service or the network does.
      open() { this.readyState = 1; this.onopen && this.onopen({}); }
      push(obj) { this.onmessage && this.onmessage({ data: typeof obj === 'string' ? obj : JSON.stringify(obj) }); }
      drop() { this.readyState = 3; this.onerror && this.onerror({}); this.onclose && this.onclose({}); }
    };
  }
  get last() { return this.sockets[this.sockets.length - 1]; }
}

// The page's setTimeout and clearTimeout under test control; Date.now follows the same clock.
export class FakeClock {
  constructor(win) {
    this.now = 1_000_000;
    this.timers = [];
    let next = 1;
    win.setTimeout = (fn, ms) => { const t = { id: next++, fn, ms: Number(ms) || 0, at: this.now + (Number(ms) || 0) }; this.timers.push(t); return t.id; };
    win.clearTimeout = (id) => { this.timers = this.timers.filter((t) => t.id !== id); };
    win.Date.now = () => this.now;
  }
  pending(ms) { return this.timers.filter((t) => ms === undefined || t.ms === ms); }
  // Runs every timer due within `ms` from now, in order.
  advance(ms) {
    const until = this.now + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= until).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.timers = this.timers.filter((t) => t !== due);
      this.now = due.at;
      due.fn();
    }
    this.now = until;
  }
}

// routes: { 'GET /api/friends': value | (args) => value (throw to fail) }
export async function directPage({ routes = {}, user = USER, signIn = true } = {}) {
  const api = [];
  const table = { ...routes };
  const p = await loadPage({
    languages: ['lt'],
    bridge: {
      get_app_version: () => '0.4.68',
      api_request: (a) => {
        api.push(a);
        const key = a.method + ' ' + a.path.split('?')[0];
        const r = table[key] !== undefined ? table[key] : table[a.method + ' ' + a.path];
        if (r === undefined) return {};
        // Answers cross the bridge as JSON: the page never holds the test's own objects.
        return Promise.resolve(typeof r === 'function' ? r(a) : r).then((v) => (v === undefined ? v : JSON.parse(JSON.stringify(v))));
      },
    },
  });
  const hub = new FakeSocketHub();
  hub.install(p.win);
  const clock = new FakeClock(p.win);
  if (signIn) await p.win.setAuth(user, 'tk');
  await settle();
  const $ = (id) => p.doc.getElementById(id);
  const calls = (method, path) => api.filter((a) => a.method === method && (path === undefined || a.path === path));
  // Requests still in flight finish before the window goes.
  const close = async () => { await settle(10); p.close(); };
  return { p, win: p.win, doc: p.doc, $, api, calls, routes: table, hub, clock, close };
}

export { settle };
