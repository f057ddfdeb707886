// The loading that follows a sign-in answers late; what the user opened meanwhile stays open, and
// a server removed meanwhile stays off the rail.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';
import { installSockets, ME, S1, S2 } from './fixture.mjs';

const NEW = { id: 'n1', name: 'Naujas', ownerId: 'u1' };

// A signed-out page with a routed fake service. The first server list (the one the start-up asks
// for) is answered with the list as it stood when asked, but only once release() is called;
// every later request is answered at once.
async function slowStartPage() {
  const db = { servers: [S1], channels: { s1: [], s2: [], n1: [{ id: 'c5', name: 'bendras', channel_type: 'text' }] } };
  let release;
  const held = new Promise((r) => { release = r; });
  let serverLists = 0;
  const routes = {
    'POST /api/login': () => ({ ok: true, user: ME, token: 'tok-u1' }),
    'GET /api/me': () => ({ user: ME }),
    'GET /api/servers': async () => {
      const answer = { servers: db.servers.slice() };
      if (++serverLists === 1) await held;
      return answer;
    },
    'POST /api/servers': () => { db.servers.push(NEW); return NEW; },
    'POST /api/servers/join': () => { db.servers.push(S2); return S2; },
    'DELETE /api/servers/s1': () => { db.servers = db.servers.filter((s) => s.id !== 's1'); return { ok: true }; },
    'GET /api/friends': () => ({ friends: [] }),
    'GET /api/friends/requests': () => ({ requests: [] }),
    'GET /api/groups': () => ({ groups: [] }),
    'GET /api/dms/unread': () => ({ unread: {} }),
  };
  for (const s of ['s1', 's2', 'n1']) {
    routes[`GET /api/servers/${s}/channels`] = () => ({ channels: db.channels[s] });
    routes[`GET /api/servers/${s}/members`] = () => ({ members: [] });
  }
  routes['GET /api/servers/n1/channels/c5/messages'] = () => ({ messages: [] });
  const p = await loadPage({
    bridge: false,
    confirm: true,
    storage: { quillamar_lang: 'lt' },
    api: async (method, path) => {
      const h = routes[method + ' ' + path];
      return h ? { status: 200, json: await h() } : { status: 404, json: { error: 'Nerasta' } };
    },
  });
  installSockets(p.win);
  const $ = (id) => p.doc.getElementById(id);
  const signIn = async () => {
    $('login-email').value = 'me@x.lt';
    $('login-password').value = 'pw';
    $('login-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
    await idle();
  };
  return { ...p, $, signIn, release, serverListsAsked: () => serverLists };
}

const shown = (p, id) => !p.$(id).classList.contains('hidden');

async function joinS2(p) {
  p.$('join-server-btn').click();
  p.$('join-invite-input').value = 'ABC123';
  p.$('join-server-confirm').click();
  await idle();
}

// Ways s1 leaves the rail; the late list was made before, and still holds it.
const removals = [
  {
    name: 'deleted by the user',
    remove: (p) => {
      p.$('server-list').querySelector('[data-server-id="s1"]').dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true }));
      p.$('server-context-menu').querySelector('[data-action="delete"]').click();
    },
  },
  { name: 'deleted by its owner elsewhere', remove: (p) => p.win.handleDmSocketMessage({ type: 'server_deleted', serverId: 's1' }) },
  {
    name: 'the user removed from it',
    remove: (p) => p.win.handleDmSocketMessage({ type: 'server_member_left', serverId: 's1', userId: 'u1', removedBy: 'u2' }),
  },
];

const cases = [
  {
    name: 'a server created and its channel opened',
    act: async (p) => {
      p.$('add-server-btn').click();
      p.$('server-name-input').value = 'Naujas';
      p.$('server-modal-create').click();
      await idle();
      p.win.selectChannel(p.win.eval('channels[0]'));
      await idle();
    },
    view: 'server', server: 'n1', channel: 'c5', rail: ['s1', 'n1'], active: 'n1', shows: ['channels-nav', 'text-channel-view'],
  },
  {
    name: 'a server joined with an invite code',
    act: joinS2,
    view: 'server', server: 's2', channel: null, rail: ['s1', 's2'], active: 's2', shows: ['channels-nav', 'empty-state'],
  },
  {
    name: 'the chats view chosen',
    act: async (p) => { p.$('sidebar-toolbar-chats').click(); await idle(); },
    view: 'chats', server: null, channel: null, rail: ['s1'], active: null, shows: ['chats-nav', 'friends-list-view'],
  },
  {
    // Nothing chosen: the start-up shows its initial view.
    name: 'nothing done',
    act: async () => {},
    view: 'friends', server: null, channel: null, rail: ['s1'], active: null, shows: ['friends-nav', 'friends-list-view'],
  },
  // Joining fills the rail with the service's newer list, s1 among it.
  ...removals.map((r) => ({
    name: 'a server joined, then s1 ' + r.name,
    act: async (p) => {
      await joinS2(p);
      await r.remove(p);
      await idle();
    },
    view: 'server', server: 's2', channel: null, rail: ['s2'], active: 's2', shows: ['channels-nav', 'empty-state'],
  })),
  {
    name: 'a server joined, then s1 left and joined again',
    act: async (p) => {
      await joinS2(p);
      p.win.handleDmSocketMessage({ type: 'server_member_left', serverId: 's1', userId: 'u1', removedBy: null });
      p.win.handleDmSocketMessage({ type: 'server_member_joined', serverId: 's1', server: S1, member: { id: 'u1' } });
      await idle();
    },
    view: 'server', server: 's2', channel: null, rail: ['s1', 's2'], active: 's2', shows: ['channels-nav', 'empty-state'],
  },
];

for (const c of cases) {
  test('the start-up answers arrive late: ' + c.name, async () => {
    const p = await slowStartPage();
    await p.signIn();
    assert.equal(p.serverListsAsked(), 1, c.name + ': the start-up waits for its server list');
    await c.act(p);
    p.release();
    await idle();
    const now = p.win.eval('({ view: mainView, server: currentServer && currentServer.id, channel: currentChannel && currentChannel.id })');
    assert.deepEqual({ ...now }, { view: c.view, server: c.server, channel: c.channel }, c.name);
    const tiles = [...p.$('server-list').querySelectorAll('.server-tile')];
    assert.deepEqual(tiles.map((t) => t.dataset.serverId), c.rail, c.name + ': the rail keeps what was added meanwhile, and not what was removed');
    assert.deepEqual(tiles.filter((t) => t.classList.contains('active')).map((t) => t.dataset.serverId), c.active ? [c.active] : [], c.name);
    for (const id of c.shows) assert.ok(shown(p, id), c.name + ': ' + id + ' shown');
    if (c.view === 'server') {
      assert.equal(p.$('server-name').textContent, c.server === 'n1' ? 'Naujas' : 'Antras', c.name);
      assert.equal(shown(p, 'friends-nav'), false, c.name);
    }
    p.close();
  });
}
