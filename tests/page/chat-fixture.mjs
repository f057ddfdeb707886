// A signed-in page for the chat tests: a routed service, a stand-in direct-message socket and a
// record of what the page asked for.
import { loadPage, settle } from './harness.mjs';

export const ME = { id: 'u1', username: 'me', displayName: 'Aš Pats' };
export const friend = (id, name, extra = {}) => ({ id, username: name.toLowerCase(), displayName: name, isOnline: false, ...extra });

// The direct-message socket as the page uses it: send, message listeners, readyState.
export class FakeSocket {
  constructor() {
    this.readyState = 1;
    this.sent = [];
    this.listeners = new Set();
    this.failWith = null;
  }
  send(text) {
    if (this.failWith) throw new Error(this.failWith);
    this.sent.push(JSON.parse(text));
  }
  addEventListener(type, fn) { if (type === 'message') this.listeners.add(fn); }
  removeEventListener(type, fn) { if (type === 'message') this.listeners.delete(fn); }
  push(obj) {
    const ev = { data: JSON.stringify(obj) };
    for (const fn of [...this.listeners]) fn(ev);
  }
}

// routes: { 'GET /api/dms/f1/messages': (req) => ({status, json}) | json }
export async function chatPage({ routes = {}, storage = {}, user = ME } = {}) {
  const requests = [];
  const base = {
    'GET /api/me': () => ({ user }),
    'GET /api/servers': () => ({ servers: [] }),
    'GET /api/friends/requests/count': () => ({ count: 0 }),
    'GET /api/dms/unread': () => ({ unread: {} }),
  };
  const table = { ...base, ...routes };
  const api = async (method, path, { body }) => {
    let parsed = null;
    try { parsed = body ? JSON.parse(body) : null; } catch (_) { parsed = body; }
    const req = { method, path, body: parsed };
    requests.push(req);
    const h = table[method + ' ' + path];
    if (!h) return { status: 404, json: { error: 'Nerasta' } };
    const r = await h(req);
    return r && typeof r.status === 'number' ? r : { status: 200, json: r || {} };
  };
  const p = await loadPage({
    bridge: false,
    api,
    storage: {
      quillamar_lang: 'lt',
      quillamar_auth: JSON.stringify({ user, token: 'tok-' + user.id, authUrl: 'http://127.0.0.1:8767' }),
      ...storage,
    },
  });
  const { win } = p;
  // Scrolls the page asks for, by the message id (or text) of the row.
  const scrolls = [];
  win.Element.prototype.scrollIntoView = function (opts) {
    scrolls.push({ id: this.dataset && (this.dataset.messageId || ''), block: opts && opts.block });
  };
  // Reconnections of the socket the page asks for; the socket itself is the test's.
  win.__reconnects = 0;
  win.eval('connectDmWebSocket = function () { window.__reconnects += 1; };');
  const setSocket = (ws) => { win.__fakeWs = ws; win.eval('dmWs = window.__fakeWs;'); };
  setSocket(null);
  await settle(10);
  requests.length = 0;
  const calls = (method, prefix) => requests.filter((r) => r.method === method && r.path.startsWith(prefix));
  const toast = () => win.document.getElementById('toast').textContent;
  const rows = (panel) => [...(panel || win.document).querySelectorAll('.message')];
  const openChat = async (f) => {
    win.openFriendChat(f);
    await settle(10);
    return win.document.querySelector(`.friend-chat-panel[data-friend-id="${f.id}"]`);
  };
  return { ...p, requests, calls, toast, rows, scrolls, setSocket, openChat, settle };
}

export const msg = (id, authorId, author, text, timestamp, extra = {}) => ({ id, authorId, author, text, timestamp, ...extra });
export { settle };
