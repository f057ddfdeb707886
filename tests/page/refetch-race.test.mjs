// A list the page asks for again answers late: the server list refreshed after a create or a join,
// and a server's channel list fetched when it opens. Both were made before what happened while
// they were on their way; a server or channel removed meanwhile stays off screen, and one added or
// changed meanwhile stays as it is.
import test from 'node:test';
import assert from 'node:assert/strict';
import { serversPage, idle, S1, S2 } from './fixture.mjs';

const S3 = { id: 's3', name: 'Trečias', ownerId: 'u1' };

// A route whose answer is made when asked; while held, it is delivered only at release().
function gate(answerNow) {
  let holding = false;
  const waiting = [];
  return {
    route: () => {
      const answer = answerNow();
      return holding ? new Promise((r) => waiting.push(() => r(answer))) : answer;
    },
    hold() { holding = true; },
    waiting: () => waiting.length,
    release() {
      holding = false;
      for (const f of waiting.splice(0)) f();
    },
  };
}

// ---------------------------------------------------------------- the server list after a create or a join

async function refreshPage() {
  // The service's list, changed in place as the service would change it.
  const live = [S1, S2];
  const drop = (id) => { live.splice(live.findIndex((s) => s.id === id), 1); return {}; };
  const list = gate(() => ({ servers: live.slice() }));
  const p = await serversPage({
    db: { servers: live, channels: { s1: [], s2: [], s3: [] } },
    routes: {
      'GET /api/servers': list.route,
      'GET /api/servers/s3/channels': () => ({ channels: [] }),
      'GET /api/servers/s3/members': () => ({ members: [] }),
      'POST /api/servers': () => { live.push(S3); return S3; },
      'POST /api/servers/join': () => { live.push(S3); return S3; },
      'DELETE /api/servers/s1': () => drop('s1'),
      'DELETE /api/servers/s2': () => drop('s2'),
    },
  });
  return { p, list };
}

const triggers = [
  {
    name: 'a server created',
    start: (p) => {
      p.$('add-server-btn').click();
      p.$('server-name-input').value = 'Trečias';
      p.$('server-modal-create').click();
    },
  },
  {
    name: 'a server joined',
    start: (p) => {
      p.$('join-server-btn').click();
      p.$('join-invite-input').value = 'ABC123';
      p.$('join-server-confirm').click();
    },
  },
];

const deleteFromMenu = async (p, id) => {
  p.$('server-list').querySelector(`[data-server-id="${id}"]`).dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true }));
  p.$('server-context-menu').querySelector('[data-action="delete"]').click();
  await idle();
};

// What happens while the refreshed list is on its way; the list still holds the servers named.
const serverRemovals = [
  { name: 's1 deleted by the user', remove: (p) => deleteFromMenu(p, 's1'), rail: ['s2', 's3'] },
  { name: 's1 deleted by its owner elsewhere', remove: (p) => p.push({ type: 'server_deleted', serverId: 's1' }), rail: ['s2', 's3'] },
  {
    name: 'the user removed from s1',
    remove: (p) => p.push({ type: 'server_member_left', serverId: 's1', userId: 'u1', removedBy: 'u2' }),
    rail: ['s2', 's3'],
  },
  {
    // Back on the rail after it left: the list keeps it; s2, deleted, stays off.
    name: 's1 left and joined again, s2 deleted',
    remove: async (p) => {
      await p.push({ type: 'server_member_left', serverId: 's1', userId: 'u1', removedBy: null });
      await p.push({ type: 'server_member_joined', serverId: 's1', server: S1, member: { id: 'u1' } });
      await deleteFromMenu(p, 's2');
    },
    rail: ['s1', 's3'],
  },
  {
    // Joined from another window: the list was made before, the push is newer.
    name: 'another server joined elsewhere',
    remove: (p) => p.push({ type: 'server_member_joined', serverId: 's4', server: { id: 's4', name: 'Ketvirtas' }, member: { id: 'u1' } }),
    rail: ['s1', 's2', 's3', 's4'],
  },
];

for (const t of triggers) {
  for (const r of serverRemovals) {
    test(`the server list refreshed after ${t.name} arrives late: ${r.name}`, async () => {
      const { p, list } = await refreshPage();
      list.hold();
      t.start(p);
      await idle();
      assert.equal(list.waiting(), 1, 'the refresh is on its way');
      await r.remove(p);
      list.release();
      await idle();
      assert.equal(p.win.eval('currentServer && currentServer.id'), 's3', 'the new server opens');
      assert.deepEqual(p.tiles().map((x) => x.dataset.serverId), r.rail, 'what was removed meanwhile stays off the rail');
      assert.deepEqual([...p.win.eval('servers.map((s) => s.id)')], r.rail);
      assert.deepEqual(p.tiles().filter((x) => x.classList.contains('active')).map((x) => x.dataset.serverId), ['s3']);
      p.close();
    });
  }
}

// ---------------------------------------------------------------- a server's channel list

const TEXT = { id: 'c1', name: 'bendras', channel_type: 'text' };
const VOICE = { id: 'v1', name: 'kalbam', channel_type: 'voice' };
// A voice channel with the id of a text one: channels are told apart by id and kind.
const TWIN = { id: 'c1', name: 'dvynys', channel_type: 'voice' };

const openMenuDelete = async (p, id, type) => {
  const row = [...p.$('channels-nav').querySelectorAll('.channel-item')].find((n) => n.dataset.channelId === id && n.dataset.channelType === type);
  row.dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true }));
  p.$('channel-context-menu').querySelector('[data-action="delete"]').click();
  await idle();
};

// before: what is open when the list is asked for again; open: the server whose list is held.
const channelRemovals = [
  {
    name: 'the open server clicked again, c1 deleted by the user from the rows still shown',
    list: [VOICE, TEXT], before: ['s1', 'c1'], open: 's1',
    remove: (p) => openMenuDelete(p, 'c1', 'text'),
    rows: [['v1', 'voice']],
  },
  {
    name: 'the open server clicked again, c1 deleted by the owner elsewhere',
    list: [VOICE, TEXT], before: ['s1', 'c1'], open: 's1',
    remove: (p) => p.push({ type: 'channel_deleted', serverId: 's1', channelId: 'c1' }),
    rows: [['v1', 'voice']],
  },
  {
    name: 'the server opened from the friends view, c1 deleted by the owner elsewhere',
    list: [VOICE, TEXT], before: null, open: 's1',
    remove: (p) => p.push({ type: 'channel_deleted', serverId: 's1', channelId: 'c1' }),
    rows: [['v1', 'voice']],
  },
  {
    name: 'the open server clicked again, the voice c1 deleted by the user, the text c1 kept',
    list: [TWIN, TEXT], before: ['s1', null], open: 's1',
    remove: (p) => openMenuDelete(p, 'c1', 'voice'),
    rows: [['c1', 'text']],
  },
  {
    name: 'the server opened from the friends view, c2 created and c1 renamed by the owner elsewhere',
    list: [VOICE, TEXT], before: null, open: 's1',
    remove: async (p) => {
      await p.push({ type: 'channel_created', serverId: 's1', channel: { id: 'c2', name: 'naujas', channel_type: 'text' } });
      await p.push({ type: 'channel_updated', serverId: 's1', channel: { id: 'c1', name: 'pervadintas', channel_type: 'text' } });
    },
    rows: [['v1', 'voice'], ['c1', 'text'], ['c2', 'text']],
    names: ['🔊 kalbam', '💬 pervadintas', '💬 naujas'],
  },
  {
    name: 'the open server clicked again, c2 created and deleted again elsewhere',
    list: [VOICE, TEXT], before: ['s1', null], open: 's1',
    remove: async (p) => {
      await p.push({ type: 'channel_created', serverId: 's1', channel: { id: 'c2', name: 'naujas', channel_type: 'text' } });
      await p.push({ type: 'channel_deleted', serverId: 's1', channelId: 'c2' });
    },
    rows: [['v1', 'voice'], ['c1', 'text']],
  },
];

for (const c of channelRemovals) {
  test('a channel list that arrives late: ' + c.name, async () => {
    const live = c.list.slice();
    const list = gate(() => ({ channels: live.slice() }));
    const p = await serversPage({
      db: { channels: { s1: live, s2: [{ id: 'c9', name: 'kitas', channel_type: 'text' }] } },
      routes: {
        'GET /api/servers/s1/channels': list.route,
        'DELETE /api/servers/s1/channels/c1': () => ({}),
      },
    });
    if (c.before) {
      await p.openServer(c.before[0]);
      if (c.before[1]) await p.openChannel(c.before[1]);
    }
    list.hold();
    await p.openServer(c.open);
    assert.equal(list.waiting(), 1, 'the channel list is on its way');
    await c.remove(p);
    list.release();
    await idle();
    assert.equal(p.win.eval('currentServer.id'), c.open);
    assert.deepEqual(p.channelRows().map((r) => [r.id, r.type]), c.rows, 'the list is as changed meanwhile');
    if (c.names) assert.deepEqual(p.channelRows().map((r) => r.name), c.names);
    assert.deepEqual(JSON.parse(p.win.eval('JSON.stringify(channels.map((ch) => [ch.id, ch.channel_type]))')), c.rows);
    assert.equal(p.win.eval('currentChannel'), null);
    assert.equal(p.$('empty-state').classList.contains('hidden'), false);
    p.close();
  });
}
