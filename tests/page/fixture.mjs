// The signed-in page the chat, direct-message and server tests start from: stand-in sockets, a
// routed fake service and a record of what the page asked for.
import { loadPage, idle, FakeClock } from './harness.mjs';

export const ME = { id: 'u1', username: 'me', displayName: 'Aš Pats' };
export const USER = { id: 'me', username: 'ona', displayName: 'Ona', userCode: '1111', avatar: null };
export const S1 = { id: 's1', name: 'Pirmas', ownerId: 'u1' };
export const S2 = { id: 's2', name: 'Antras', ownerId: 'u2' };
export const friend = (id, name, extra = {}) => ({ id, username: name.toLowerCase(), displayName: name, isOnline: false, ...extra });
export const msg = (id, authorId, author, text, timestamp, extra = {}) => ({ id, authorId, author, text, timestamp, ...extra });

// A socket as the page uses it: send, readyState, onmessage or message listeners. The test plays
// the service and the network: open, push, drop. A socket the test hands the page is open; one
// the page makes itself (see installSockets) starts connecting.
export class FakeSocket {
  // all: the list this socket joins; quietClose: close() fires no close event.
  constructor(url = null, { all = null, readyState = 1, quietClose = false } = {}) {
    this.url = url;
    this.readyState = readyState;
    this.sent = [];
    this.closed = false;
    this.failWith = null;
    this.quietClose = quietClose;
    this.listeners = new Set();
    if (all) all.push(this);
  }
  send(text) {
    if (this.failWith) throw new Error(this.failWith);
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.quietClose) { this.closed = true; this.readyState = 3; return; }
    if (this.readyState === 3) return;
    this.closed = true;
    this.readyState = 3;
    if (this.onclose) this.onclose({});
  }
  addEventListener(type, fn) { if (type === 'message') this.listeners.add(fn); }
  removeEventListener(type, fn) { if (type === 'message') this.listeners.delete(fn); }
  open() {
    this.readyState = 1;
    if (this.onopen) this.onopen({});
  }
  push(obj) {
    const ev = { data: typeof obj === 'string' ? obj : JSON.stringify(obj) };
    if (this.onmessage) this.onmessage(ev);
    for (const fn of [...this.listeners]) fn(ev);
  }
  drop() {
    this.readyState = 3;
    if (this.onerror) this.onerror({});
    if (this.onclose) this.onclose({});
  }
}

// The page's WebSocket becomes a FakeSocket that starts connecting; every socket it makes is kept.
export function installSockets(win, opts = {}) {
  const sockets = [];
  win.WebSocket = class extends FakeSocket { constructor(url) { super(url, { readyState: 0, ...opts, all: sockets }); } };
  win.WebSocket.OPEN = 1;
  return { sockets, get last() { return sockets[sockets.length - 1]; } };
}

// The page's clock under the test's control (from harness.mjs).
export { FakeClock };

// A routed fake service. routes: { 'GET /api/friends': answer | (request) => answer }; `find`
// gives the route for 'METHOD path' (ignoreQuery: a route without the query string answers too).
export function fakeService(routes = {}) {
  const table = { ...routes };
  const requests = [];
  const find = (method, path, { ignoreQuery = false } = {}) => {
    const exact = table[method + ' ' + path];
    if (!ignoreQuery) return exact;
    const bare = table[method + ' ' + path.split('?')[0]];
    return bare !== undefined ? bare : exact;
  };
  const answer = (route, req) => (typeof route === 'function' ? route(req) : route);
  return { table, requests, find, answer };
}

// Signed in from storage before load, the service behind the page's fetch. routes as in
// fakeService; an answer with a numeric status is the whole reply, else the JSON of a 200.
// clock: the page's timers on a FakeClock (p.clock), as loadPage's option.
export async function chatPage({ routes = {}, storage = {}, user = ME, clock = false } = {}) {
  const service = fakeService({
    'GET /api/me': () => ({ user }),
    'GET /api/servers': () => ({ servers: [] }),
    'GET /api/friends/requests/count': () => ({ count: 0 }),
    'GET /api/dms/unread': () => ({ unread: {} }),
    ...routes,
  });
  const { requests } = service;
  const api = async (method, path, { body }) => {
    let parsed = null;
    try { parsed = body ? JSON.parse(body) : null; } catch (_) { parsed = body; }
    const req = { method, path, body: parsed };
    requests.push(req);
    const h = service.find(method, path) ?? service.find(method, path, { ignoreQuery: true });
    if (!h) return { status: 404, json: { error: 'Nerasta' } };
    const r = await service.answer(h, req);
    return r && typeof r.status === 'number' ? r : { status: 200, json: r || {} };
  };
  const p = await loadPage({
    bridge: false,
    api,
    clock,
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
  await idle();
  requests.length = 0;
  const calls = (method, prefix) => requests.filter((r) => r.method === method && r.path.startsWith(prefix));
  const toast = () => win.document.getElementById('toast').textContent;
  const rows = (panel) => [...(panel || win.document).querySelectorAll('.message')];
  const openChat = async (f) => {
    win.openFriendChat(f);
    await idle();
    return win.document.querySelector(`.friend-chat-panel[data-friend-id="${f.id}"]`);
  };
  return { ...p, requests, calls, toast, rows, scrolls, setSocket, openChat, idle };
}

// Signed in after load (unless signIn is false), the service behind the bridge's api_request, the
// page's own sockets kept in `hub` and its timers on a hand-driven clock. A missing route answers {}.
export async function directPage({ routes = {}, user = USER, signIn = true } = {}) {
  const service = fakeService(routes);
  const api = service.requests;
  const p = await loadPage({
    languages: ['lt'],
    bridge: {
      get_app_version: () => '0.4.68',
      api_request: (a) => {
        api.push(a);
        const r = service.find(a.method, a.path, { ignoreQuery: true });
        if (r === undefined) return {};
        // Answers cross the bridge as JSON: the page never holds the test's own objects.
        return Promise.resolve(service.answer(r, a)).then((v) => (v === undefined ? v : JSON.parse(JSON.stringify(v))));
      },
    },
  });
  const hub = installSockets(p.win, { quietClose: true });
  const clock = new FakeClock(p.win, { intervals: false });
  if (signIn) await p.win.setAuth(user, 'tk');
  await idle();
  const $ = (id) => p.doc.getElementById(id);
  const calls = (method, path) => api.filter((a) => a.method === method && (path === undefined || a.path === path));
  // Requests still in flight finish before the window goes.
  const close = async () => { await idle(); p.close(); };
  return { p, win: p.win, doc: p.doc, $, api, calls, routes: service.table, hub, clock, close };
}

// chatPage with servers: the service keeps servers, channels and messages in memory, and the chat
// sockets the page opens are the test's to open, feed and inspect.
// db: { servers: [...], channels: {serverId: [...]}, messages: {'s_c': [...]}, members: {serverId: [...]} }
// routes: extra or replacing routes, as in chatPage.
export async function serversPage({ db = {}, routes = {}, clipboard = true } = {}) {
  const state = {
    servers: db.servers || [S1, S2],
    channels: db.channels || {
      s1: [{ id: 'c1', name: 'bendras', channel_type: 'text' }, { id: 'v1', name: 'kalbam', channel_type: 'voice' }],
      s2: [{ id: 'c9', name: 'kitas', channel_type: 'text' }],
    },
    messages: db.messages || {},
    members: db.members || {},
  };
  const base = {
    'GET /api/servers': () => ({ servers: state.servers }),
  };
  for (const s of state.servers) {
    base[`GET /api/servers/${s.id}/channels`] = () => ({ channels: state.channels[s.id] || [] });
    base[`GET /api/servers/${s.id}/members`] = () => ({ members: state.members[s.id] || [] });
    for (const c of state.channels[s.id] || []) {
      base[`GET /api/servers/${s.id}/channels/${c.id}/messages`] = () => ({ messages: state.messages[s.id + '_' + c.id] || [] });
    }
  }
  const p = await chatPage({ routes: { ...base, ...routes } });
  const { win } = p;
  const { sockets } = installSockets(win);
  const shownAlerts = [];
  const confirms = [];
  win.alert = (m) => { shownAlerts.push(m); };
  const alerts = () => shownAlerts.slice();
  let confirmAnswer = true;
  win.confirm = (m) => { confirms.push(m); return confirmAnswer; };
  const copied = [];
  if (clipboard) {
    Object.defineProperty(win.navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { copied.push(t); } } });
  }
  const $ = (id) => win.document.getElementById(id);
  const tiles = () => [...$('server-list').querySelectorAll('.server-tile')];
  const channelRows = () => [...$('channels-nav').querySelectorAll('.channel-item')].map((r) => ({
    id: r.dataset.channelId, type: r.dataset.channelType, name: r.querySelector('.channel-item-name').textContent,
    active: r.classList.contains('active'),
  }));
  const openServer = async (id) => {
    tiles().find((t) => t.dataset.serverId === id).click();
    await idle();
  };
  const openChannel = async (id, type = 'text') => {
    [...$('channels-nav').querySelectorAll('.channel-item')].find((r) => r.dataset.channelId === id && r.dataset.channelType === type).click();
    await idle();
  };
  const lastSocket = () => sockets[sockets.length - 1];
  const push = async (data) => {
    win.handleDmSocketMessage(data);
    await idle();
  };
  const listRows = () => [...$('messages').querySelectorAll('.message:not(.message-welcome)')];
  return {
    ...p, state, sockets, lastSocket, alerts, confirms, copied, $, tiles, channelRows, openServer, openChannel, push, listRows,
    setConfirm: (v) => { confirmAnswer = v; },
  };
}

export { idle };

// The shell's event side as the page's listeners see it: emit delivers {event, payload} to every
// listener of that name and answers when their handlers have settled.
export function fakeEvents() {
  const listeners = new Map();
  return {
    listen: async (name, fn) => {
      listeners.set(name, [...(listeners.get(name) || []), fn]);
      return () => listeners.set(name, (listeners.get(name) || []).filter((f) => f !== fn));
    },
    unlisten() {},
    emit: async (name, payload) => { await Promise.all((listeners.get(name) || []).map((fn) => fn({ event: name, payload }))); },
    count: (name) => (listeners.get(name) || []).length,
    names: () => [...listeners.keys()].filter((n) => listeners.get(n).length),
  };
}

// The signed-in app page with a voice channel, the shell's bridge played by a small native model:
// one voice session slot, the global mute, the LiveKit record and URL. `native` replaces or adds
// command handlers; `routes` answer api_request (an answer that is an Error or a string thrown by a
// function is the request's refusal).
export async function voicePage({ native = {}, routes = {}, user = ME, storage = {}, config = {} } = {}) {
  const events = fakeEvents();
  const nat = { voice: null, muted: false, livekitUrl: null, livekitRecord: null, call: { active: false } };
  const service = fakeService({
    'GET /api/me': () => ({ user }),
    'GET /api/servers': () => ({ servers: [S1, S2] }),
    'GET /api/servers/s1/channels': () => ({ channels: [{ id: 'c1', name: 'bendras', channel_type: 'text' }, { id: 'v1', name: 'kalbam', channel_type: 'voice' }] }),
    'GET /api/servers/s2/channels': () => ({ channels: [{ id: 'v7', name: 'antras', channel_type: 'voice' }] }),
    'GET /api/friends/requests/count': () => ({ count: 0 }),
    'GET /api/dms/unread': () => ({ unread: {} }),
    ...routes,
  });
  const inactiveVoice = { active: false, roomId: null, userId: null, nickname: null };
  const p = await loadPage({
    languages: ['lt'],
    events,
    config,
    storage: { quillamar_lang: 'lt', ...storage },
    bridge: {
      get_app_version: () => '0.4.68',
      api_request: (a) => {
        const r = service.find(a.method, a.path) ?? service.find(a.method, a.path, { ignoreQuery: true });
        if (r === undefined) return {};
        return Promise.resolve(service.answer(r, a)).then((v) => (v === undefined ? v : JSON.parse(JSON.stringify(v))));
      },
      get_media_session_state: () => ({
        call: nat.call,
        voice: nat.livekitRecord && nat.livekitRecord.active
          ? { active: true, roomId: nat.livekitRecord.roomId, userId: nat.livekitRecord.userId, nickname: nat.livekitRecord.nickname, livekit: true }
          : nat.voice ? { active: true, ...nat.voice } : inactiveVoice,
      }),
      get_webrtc_credentials: () => ({ authHost: '127.0.0.1', authUrl: 'http://127.0.0.1:8767', authToken: 'tk', relayOnly: false, stunOnly: false }),
      get_livekit_url: () => nat.livekitUrl,
      voice_channel_join: (a) => {
        if (nat.voice) throw 'Jau prisijungęs prie kanalo';
        nat.voice = { roomId: a.roomId, userId: a.userId, nickname: a.nickname };
        return null;
      },
      voice_channel_leave: async () => {
        const had = nat.voice;
        nat.voice = null;
        if (had) await events.emit('voice-disconnected', {});
        return null;
      },
      voice_channel_state: () => (nat.voice ? { active: true, ...nat.voice } : inactiveVoice),
      voice_get_mute: () => nat.muted,
      voice_toggle_mute: () => { nat.muted = !nat.muted; return nat.muted; },
      voice_set_mute: (a) => { nat.muted = !!a.muted; return nat.muted; },
      livekit_voice_session_set: (a) => { nat.livekitRecord = { ...a }; return null; },
      call_get_state: () => nat.call,
      call_get_mute: () => false,
      ...native,
    },
  });
  // Signed in once the page's sockets are the test's: the loading then runs as after a sign-in.
  const hub = installSockets(p.win, { quietClose: true });
  await p.win.setAuth(user, 'tk');
  await p.win.loadApp();
  await idle();
  const { win, doc } = p;
  const $ = (id) => doc.getElementById(id);
  const openServer = async (id) => {
    [...$('server-list').querySelectorAll('.server-tile')].find((t) => t.dataset.serverId === id).click();
    await idle();
  };
  const openChannel = async (id, type = 'voice') => {
    [...$('channels-nav').querySelectorAll('.channel-item')].find((r) => r.dataset.channelId === id && r.dataset.channelType === type).click();
    await idle();
  };
  const click = async (id) => { $(id).click(); await idle(); };
  const shown = (id) => !$(id).classList.contains('hidden');
  // The view's four buttons that are on screen, in their order.
  const buttons = () => ['voice-join-btn', 'voice-mute-btn', 'voice-unmute-btn', 'voice-leave-btn'].filter(shown);
  const members = () => [...$('voice-participants').querySelectorAll('.voice-participant')].map((n) => n.textContent);
  const invoked = (name) => p.calls.filter((c) => c.name === name).map((c) => c.args);
  const toast = () => $('toast').textContent;
  // The page's refreshes still in flight finish before the window goes.
  const close = async () => { await idle(); p.close(); };
  return { ...p, close, events, nat, service, hub, $, openServer, openChannel, click, shown, buttons, members, invoked, toast };
}
