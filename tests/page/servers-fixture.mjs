// A signed-in page with servers: a routed fake service that keeps servers, channels and messages
// in memory, and stand-in chat sockets the test opens, feeds and inspects.
import { chatPage, settle } from './chat-fixture.mjs';

export const S1 = { id: 's1', name: 'Pirmas', ownerId: 'u1' };
export const S2 = { id: 's2', name: 'Antras', ownerId: 'u2' };

export class FakeChatSocket {
  constructor(url, all) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    all.push(this);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    if (this.onclose) this.onclose({});
  }
  open() {
    this.readyState = 1;
    if (this.onopen) this.onopen({});
  }
  push(obj) { if (this.onmessage) this.onmessage({ data: typeof obj === 'string' ? obj : JSON.stringify(obj) }); }
}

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
  const sockets = [];
  win.WebSocket = class extends FakeChatSocket { constructor(url) { super(url, sockets); } };
  win.WebSocket.OPEN = 1;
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
    await settle(10);
  };
  const openChannel = async (id, type = 'text') => {
    [...$('channels-nav').querySelectorAll('.channel-item')].find((r) => r.dataset.channelId === id && r.dataset.channelType === type).click();
    await settle(10);
  };
  const lastSocket = () => sockets[sockets.length - 1];
  const push = async (data) => {
    win.handleDmSocketMessage(data);
    await settle(10);
  };
  const listRows = () => [...$('messages').querySelectorAll('.message:not(.message-welcome)')];
  return {
    ...p, state, sockets, lastSocket, alerts, confirms, copied, $, tiles, channelRows, openServer, openChannel, push, listRows,
    setConfirm: (v) => { confirmAnswer = v; },
  };
}
export { settle };
