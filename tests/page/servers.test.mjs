import test from 'node:test';
import assert from 'node:assert/strict';
import { serversPage, idle, S1, S2, msg, FakeSocket, FakeClock } from './fixture.mjs';

test('the rail lists the servers; a click opens one with its channels, voice above text', async () => {
  const p = await serversPage({ db: { servers: [S1, { id: 's3', name: 'žaidimai', icon: 'data:image/png;base64,AAAA' }, S2] } });
  const tiles = p.tiles();
  assert.deepEqual(tiles.map((t) => [t.dataset.serverId, t.title, t.textContent]), [['s1', 'Pirmas', 'P'], ['s3', 'žaidimai', ''], ['s2', 'Antras', 'A']]);
  assert.equal(tiles[1].querySelector('img').getAttribute('src'), 'data:image/png;base64,AAAA');
  await p.openServer('s1');
  assert.equal(p.win.eval('mainView'), 'server');
  assert.equal(p.$('server-name').textContent, 'Pirmas');
  assert.equal(p.win.document.title, 'Quillamar – Pirmas');
  assert.deepEqual(p.tiles().map((t) => t.classList.contains('active')), [true, false, false]);
  assert.deepEqual(p.channelRows().map((r) => [r.type, r.name]), [['voice', '🔊 kalbam'], ['text', '💬 bendras']]);
  assert.equal(p.$('header-add-friends-btn').classList.contains('hidden'), false);
  assert.equal(p.$('chat-header-title').textContent, 'Pasirink kanalą');
  // Back to the friends view: the rail loses its mark, the channel lists hide.
  p.$('sidebar-toolbar-friends').click();
  await idle();
  assert.equal(p.win.eval('mainView'), 'friends');
  assert.deepEqual(p.tiles().map((t) => t.classList.contains('active')), [false, false, false]);
  assert.equal(p.$('channels-nav').classList.contains('hidden'), true);
  p.close();
});

test('a channel list that arrives after another server was opened is not shown', async () => {
  let release;
  const p = await serversPage({
    routes: { 'GET /api/servers/s1/channels': () => new Promise((r) => { release = () => r({ channels: [{ id: 'c1', name: 'vėlus', channel_type: 'text' }] }); }) },
  });
  const first = p.win.selectServer(S1);
  await idle();
  await p.openServer('s2');
  release();
  await first;
  await idle();
  assert.equal(p.win.eval('currentServer.id'), 's2');
  assert.deepEqual(p.channelRows().map((r) => r.name), ['💬 kitas']);
  p.close();
});

// Clicking the open server again asks for its channels afresh while the rows drawn before stay
// clickable: a channel opened from them before the answer must not be closed by it. One that is
// not in the answer (a row of the server shown before) is closed.
test('a channel opened while the server\'s channel list is on its way stays open when the list arrives', async () => {
  const channels = [{ id: 'c1', name: 'bendras', channel_type: 'text' }, { id: 'c2', name: 'tuščias', channel_type: 'text' }];
  for (const [from, open, kept] of [['s1', 'c2', true], ['s2', 'c9', false]]) {
    let hold = false;
    let release;
    const p = await serversPage({
      db: { channels: { s1: channels, s2: [{ id: 'c9', name: 'kitas', channel_type: 'text' }] } },
      routes: { 'GET /api/servers/s1/channels': () => (hold ? new Promise((r) => { release = () => r({ channels }); }) : { channels }) },
    });
    await p.openServer(from);
    await p.openChannel(from === 's1' ? 'c1' : 'c9');
    hold = true;
    await p.openServer('s1');
    await p.openChannel(open);
    release();
    await idle();
    const shown = (id) => !p.$(id).classList.contains('hidden');
    assert.equal(shown('text-channel-view'), kept, open);
    assert.equal(shown('empty-state'), !kept, open);
    assert.equal(p.win.eval('currentChannel && currentChannel.id'), kept ? open : null);
    assert.deepEqual(p.channelRows().filter((r) => r.active).map((r) => r.id), kept ? [open] : []);
    if (kept) {
      assert.equal(p.$('chat-header-title').textContent, 'tuščias');
      assert.equal(p.lastSocket().closed, false, 'the channel\'s chat socket stays open');
    }
    p.close();
  }
});

test('channels that cannot be loaded: a toast, an empty list, the server still opens', async () => {
  const p = await serversPage({ routes: { 'GET /api/servers/s1/channels': () => ({ status: 500, json: { error: 'Serverio klaida' } }) } });
  await p.openServer('s1');
  assert.equal(p.toast(), 'Nepavyko įkelti kanalų');
  assert.equal(p.win.eval('currentServer.id'), 's1');
  assert.deepEqual(p.channelRows(), []);
  p.close();
});

test('opening a text channel loads its messages, joins its room and shows the members', async () => {
  const p = await serversPage({
    db: {
      messages: { s1_c1: [msg('m1', 'u2', 'Ona', 'labas', 1700000000000), msg('m2', 'u1', 'Aš Pats', 'sveika', 1700000060000)] },
      members: { s1: [{ id: 'u1', username: 'me', displayName: 'Aš Pats' }, { id: 'u2', username: 'ona', displayName: 'Ona', userCode: 'ON1' }] },
    },
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m1', 'm2']);
  assert.equal(p.$('chat-header-title').textContent, 'bendras');
  assert.equal(p.$('text-channel-view').classList.contains('hidden'), false);
  const ws = p.lastSocket();
  ws.open();
  assert.deepEqual(ws.sent[0], { type: 'chat-join', room: 'chat:s1:c1', userId: 'u1', displayName: 'Aš Pats' });
  await idle();
  const members = [...p.$('group-members-list').querySelectorAll('.server-member-item')].map((n) => n.textContent);
  assert.deepEqual(members, ['AAš Pats@me', 'OOna@ona · ON1']);
  // Switching channels leaves exactly one open socket, the new channel's.
  await p.openChannel('v1', 'voice');
  assert.equal(ws.readyState, 3);
  assert.equal(p.$('voice-channel-view').classList.contains('hidden'), false);
  assert.equal(p.$('chat-header-title').textContent, '🔊 kalbam');
  p.close();
});

// ---------------------------------------------------------------- channel create, rename, delete

const manageCases = [
  {
    name: 'rename saved',
    route: ['PATCH /api/servers/s1/channels/c1', (req) => ({ id: 'c1', name: req.body.name, channel_type: 'text' })],
    act: async (p) => { await openMenu(p, 'c1', 'rename'); p.$('channel-name-input').value = 'naujas'; p.$('channel-modal-save').click(); },
    sent: ['PATCH', '/api/servers/s1/channels/c1', { name: 'naujas' }],
    rows: ['🔊 kalbam', '💬 naujas'], modalOpen: false, toast: 'Kanalas išsaugotas',
  },
  {
    name: 'rename refused',
    route: ['PATCH /api/servers/s1/channels/c1', () => ({ status: 403, json: { error: 'Tik savininkas gali keisti kanalus' } })],
    act: async (p) => { await openMenu(p, 'c1', 'rename'); p.$('channel-name-input').value = 'naujas'; p.$('channel-modal-save').click(); },
    sent: ['PATCH', '/api/servers/s1/channels/c1', { name: 'naujas' }],
    rows: ['🔊 kalbam', '💬 bendras'], modalOpen: true, error: 'Nepavyko išsaugoti: Tik savininkas gali keisti kanalus',
  },
  {
    name: 'create a text channel',
    route: ['POST /api/servers/s1/channels', (req) => ({ id: 'c2', name: req.body.name, channel_type: req.body.channel_type })],
    act: async (p) => {
      p.$('channels-nav').querySelector('.channel-group-text .channel-add-btn').click();
      p.$('channel-name-input').value = '  žinios ';
      p.$('channel-modal-save').click();
    },
    sent: ['POST', '/api/servers/s1/channels', { name: 'žinios', channel_type: 'text' }],
    rows: ['🔊 kalbam', '💬 bendras', '💬 žinios'], modalOpen: false, toast: 'Kanalas išsaugotas',
  },
  {
    name: 'create with a blank name',
    act: async (p) => { p.$('channels-nav').querySelector('.channel-add-btn').click(); p.$('channel-name-input').value = '   '; p.$('channel-modal-save').click(); },
    sent: null, rows: ['🔊 kalbam', '💬 bendras'], modalOpen: true, error: 'Įvesk kanalo pavadinimą.',
  },
  {
    name: 'delete accepted',
    route: ['DELETE /api/servers/s1/channels/c1', () => ({})],
    act: async (p) => { await openMenu(p, 'c1', 'delete'); },
    sent: ['DELETE', '/api/servers/s1/channels/c1', null], rows: ['🔊 kalbam'], modalOpen: false, toast: 'Kanalas ištrintas',
  },
  {
    name: 'delete refused',
    route: ['DELETE /api/servers/s1/channels/c1', () => ({ status: 403, json: { error: 'Neturite teisės' } })],
    act: async (p) => { await openMenu(p, 'c1', 'delete'); },
    sent: ['DELETE', '/api/servers/s1/channels/c1', null], rows: ['🔊 kalbam', '💬 bendras'], modalOpen: false, toast: 'Nepavyko ištrinti: Neturite teisės',
  },
];

async function openMenu(p, channelId, action) {
  const row = [...p.$('channels-nav').querySelectorAll('.channel-item')].find((r) => r.dataset.channelId === channelId);
  row.dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true, clientX: 5, clientY: 5 }));
  p.$('channel-context-menu').querySelector(`[data-action="${action}"]`).click();
  await idle();
}

for (const c of manageCases) {
  test(`channel management: ${c.name}`, async () => {
    const p = await serversPage({ routes: c.route ? { [c.route[0]]: c.route[1] } : {} });
    await p.openServer('s1');
    p.requests.length = 0;
    await c.act(p);
    await idle();
    const writes = p.requests.filter((r) => r.method !== 'GET').map((r) => [r.method, r.path, r.body]);
    assert.deepEqual(writes, c.sent ? [c.sent] : []);
    assert.deepEqual(p.channelRows().map((r) => r.name), c.rows);
    assert.equal(p.$('channel-modal').classList.contains('visible'), c.modalOpen);
    if (c.error) {
      assert.equal(p.$('channel-modal-error').textContent, c.error);
      // What the user typed stays for another try.
      if (c.sent) assert.equal(p.$('channel-name-input').value, 'naujas');
    }
    if (c.toast) assert.equal(p.toast(), c.toast);
    assert.equal(p.$('channel-modal-save').disabled, false);
    p.close();
  });
}

test('deleting the open channel shows the empty server view; renaming it renames the header', async () => {
  const p = await serversPage({
    routes: {
      'PATCH /api/servers/s1/channels/c1': (req) => ({ id: 'c1', name: req.body.name, channel_type: 'text' }),
      'DELETE /api/servers/s1/channels/c1': () => ({}),
    },
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  await openMenu(p, 'c1', 'rename');
  p.$('channel-name-input').value = 'pervadintas';
  p.$('channel-modal-save').click();
  await idle();
  assert.equal(p.$('chat-header-title').textContent, 'pervadintas');
  await openMenu(p, 'c1', 'delete');
  await idle();
  assert.equal(p.win.eval('currentChannel'), null);
  assert.equal(p.$('chat-header-title').textContent, 'Pasirink kanalą');
  assert.equal(p.$('text-channel-view').classList.contains('hidden'), true);
  assert.equal(p.lastSocket().readyState, 3);
  p.close();
});

test('a member who does not own the server gets no channel controls', async () => {
  const p = await serversPage();
  await p.openServer('s2');
  assert.equal(p.$('channels-nav').querySelector('.channel-add-btn'), null);
  const row = p.$('channels-nav').querySelector('.channel-item');
  row.dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true }));
  assert.equal(p.$('channel-context-menu').classList.contains('hidden'), true);
  p.close();
});

// ---------------------------------------------------------------- channel messages

test('an edit of an own channel message is saved on the service; a refusal keeps the old text', async () => {
  for (const [status, shown, toast] of [[200, 'pataisyta', 'Žinutė pakeista'], [500, 'pirmas', 'Nepavyko išsaugoti: Serverio klaida']]) {
    const p = await serversPage({
      db: { messages: { s1_c1: [msg('m1', 'u1', 'Aš Pats', 'pirmas', 1700000000000)] } },
      routes: { 'PATCH /api/servers/s1/channels/c1/messages/m1': () => (status === 200 ? {} : { status, json: { error: 'Serverio klaida' } }) },
    });
    await p.openServer('s1');
    await p.openChannel('c1');
    const ws = p.lastSocket();
    ws.open();
    const row = p.listRows()[0];
    p.win.startInlineMessageEdit(row, row.querySelector('.message-text'), { id: 'm1', authorId: 'u1', text: 'pirmas' }, false);
    row.querySelector('.message-edit-input').value = 'pataisyta';
    row.querySelector('.message-edit-input').dispatchEvent(new p.win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await idle();
    assert.deepEqual(p.requests.filter((r) => r.method === 'PATCH').map((r) => [r.path, r.body]),
      [['/api/servers/s1/channels/c1/messages/m1', { text: 'pataisyta' }]], `status ${status}`);
    assert.equal(row.querySelector('.message-text').textContent, shown);
    assert.equal(p.toast(), toast);
    assert.deepEqual(ws.sent.filter((m) => m.type === 'edit-message'), status === 200 ? [{ type: 'edit-message', messageId: 'm1', text: 'pataisyta' }] : []);
    p.close();
  }
});

test('the plain send posts under the nickname and relays to the room; a refused send keeps the text', async () => {
  let refuse = false;
  const p = await serversPage({
    routes: {
      'POST /api/servers/s1/channels/c1/messages': async (req) => {
        if (refuse) return { status: 413, json: { error: 'Žinutė per ilga' } };
        const m = { id: 'm9', authorId: 'u1', author: req.body.author, text: req.body.text, timestamp: 1700000000000 };
        // The service's copy for the sender's sockets arrives before the answer.
        p.win.handleDmSocketMessage({ type: 'channel_message', serverId: 's1', channelId: 'c1', message: m, fromUserId: 'u1' });
        return m;
      },
    },
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  const ws = p.lastSocket();
  ws.open();
  const input = p.$('message-input');
  // Typing goes to the channel's members through the service, and to the room.
  const dm = new FakeSocket();
  p.setSocket(dm);
  input.value = 's';
  input.dispatchEvent(new p.win.Event('input'));
  assert.deepEqual(dm.sent, [{ type: 'channel_typing', serverId: 's1', channelId: 'c1' }]);
  assert.deepEqual(ws.sent.filter((m) => m.type === 'chat-typing').length, 1);
  input.value = '  sveiki visi ';
  const clock = new FakeClock(p.win, { intervals: false });
  input.dispatchEvent(new p.win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await idle();
  assert.deepEqual(p.requests.filter((r) => r.method === 'POST').map((r) => r.body), [{ author: 'Aš Pats', text: 'sveiki visi' }]);
  assert.deepEqual(ws.sent.filter((m) => m.type === 'chat-message').map((m) => m.message.id), ['m9']);
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m9']);
  assert.equal(input.value, '');
  // Past the grace for the service's copy of the user's own message: still drawn once.
  await clock.pass(1600);
  clock.restore();
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m9']);
  refuse = true;
  input.value = 'antra';
  p.$('message-form').dispatchEvent(new p.win.Event('submit', { bubbles: true, cancelable: true }));
  await idle();
  assert.equal(input.value, 'antra');
  // The composer shows the service's own text for a refusal.
  assert.equal(p.toast(), 'Žinutė per ilga');
  assert.equal(p.listRows().length, 1);
  p.close();
});

test('the chat socket appends, deletes, edits and shows typing; a stale socket changes nothing', async () => {
  const p = await serversPage({ db: { messages: {} } });
  await p.openServer('s1');
  await p.openChannel('c1');
  assert.equal(p.$('messages').querySelector('.message-welcome').textContent, 'Pradėk pokalbį!');
  const ws = p.lastSocket();
  ws.open();
  ws.push({ type: 'chat-message', message: msg('m5', 'u2', 'Ona', '<b>labas</b>', 1700000000000) });
  ws.push({ type: 'chat-message', message: msg('m6', 'u2', 'Ona', 'antra', 1700000001000) });
  ws.push('ne JSON');
  ws.push({ type: 'chat-message' });
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m5', 'm6']);
  assert.equal(p.listRows()[0].querySelector('.message-text').textContent, '<b>labas</b>');
  assert.equal(p.listRows()[0].querySelector('b'), null);
  assert.ok(p.$('messages').querySelector('.message-welcome'), 'the welcome row stays until the next full load');
  ws.push({ type: 'edit-message', messageId: 'm6', text: 'pakeista' });
  assert.equal(p.listRows()[1].querySelector('.message-text').textContent, 'pakeista');
  ws.push({ type: 'chat-message-deleted', messageId: 'm5' });
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m6']);
  ws.push({ type: 'chat-typing', displayName: 'Ona' });
  assert.equal(p.$('typing-indicator').classList.contains('hidden'), false);
  assert.equal(p.$('typing-name').textContent, 'Ona');
  assert.equal(p.win.eval('lastMessageTimestamp'), 1700000001000);
  // The socket closes by itself: typing hides, nothing reconnects on a click of the same channel.
  ws.close();
  assert.equal(p.$('typing-indicator').classList.contains('hidden'), true);
  const count = p.sockets.length;
  await p.openChannel('c1');
  assert.equal(p.sockets.length, count);
  p.close();
});

test('a cached channel shows its rows at once and gains only newer messages', async () => {
  const p = await serversPage({ db: { messages: { s1_c1: [msg('m1', 'u2', 'Ona', 'vienas', 1700000000000)] } } });
  await p.openServer('s1');
  await p.openChannel('c1');
  p.state.messages.s1_c1 = [msg('m1', 'u2', 'Ona', 'vienas', 1700000000000), msg('m2', 'u2', 'Ona', 'du', 1700000005000)];
  await p.openChannel('v1', 'voice');
  await p.openChannel('c1');
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m1', 'm2']);
  assert.equal(p.$('messages').querySelectorAll('.date-separator').length, 1);
  p.close();
});

// ---------------------------------------------------------------- pushes on the direct-message socket

test('pushes update the rail, the channel list and the open channel', async () => {
  const p = await serversPage({ db: { messages: {} } });
  await p.openServer('s1');
  await p.openChannel('c1');
  const rows = () => p.channelRows().map((r) => [r.name, r.active]);
  // The owner's other window added a channel and renamed the open one; a change of another
  // server's channels changes nothing here.
  await p.push({ type: 'channel_created', serverId: 's1', channel: { id: 'c3', name: 'naujas', channel_type: 'text' } });
  await p.push({ type: 'channel_updated', serverId: 's1', channel: { id: 'c1', name: 'pervardintas', channel_type: 'text' } });
  await p.push({ type: 'channel_created', serverId: 's2', channel: { id: 'c4', name: 'svetimas', channel_type: 'text' } });
  assert.deepEqual(rows(), [['🔊 kalbam', false], ['💬 pervardintas', true], ['💬 naujas', false]]);
  assert.equal(p.$('chat-header-title').textContent, 'pervardintas');
  // Messages of the open channel: shown once (the service echoes the user's own), edited, deleted.
  const m7 = msg('m7', 'u2', 'Ona', 'iš serverio', 1700000000000);
  for (const channelId of ['c1', 'c1', 'c9']) await p.push({ type: 'channel_message', serverId: 's1', channelId, message: m7, fromUserId: 'u2' });
  // The user's own message from another window shows after a moment; one this window drew does
  // not show twice, even when the service's copy came first.
  const clock = new FakeClock(p.win, { intervals: false });
  await p.push({ type: 'channel_message', serverId: 's1', channelId: 'c1', message: msg('m8', 'u1', 'Aš Pats', 'mano', 1700000001000), fromUserId: 'u1' });
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m7']);
  await clock.pass(1600);
  clock.restore();
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m7', 'm8']);
  await p.push({ type: 'channel_message_edited', serverId: 's1', channelId: 'c1', messageId: 'm7', message: { ...m7, text: 'pataisyta' } });
  assert.equal(p.listRows()[0].querySelector('.message-text').textContent, 'pataisyta');
  await p.push({ type: 'channel_reaction', serverId: 's1', channelId: 'c1', messageId: 'm7', reactions: { '👍': ['u2', 'u1'], '🎉': ['u2'] } });
  assert.deepEqual([...p.listRows()[0].querySelectorAll('.message-reaction')].map((b) => [b.textContent, b.classList.contains('own')]),
    [['👍2', true], ['🎉1', false]]);
  await p.push({ type: 'channel_message_deleted', serverId: 's1', channelId: 'c1', messageId: 'm8' });
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m7']);
  await p.push({ type: 'channel_typing', serverId: 's1', channelId: 'c1', fromUserId: 'u2', displayName: 'Ona' });
  assert.equal(p.$('typing-name').textContent, 'Ona');
  assert.equal(p.$('typing-indicator').classList.contains('hidden'), false);
  // The open channel deleted by the owner: the empty server view.
  await p.push({ type: 'channel_deleted', serverId: 's1', channelId: 'c1' });
  assert.deepEqual(rows(), [['🔊 kalbam', false], ['💬 naujas', false]]);
  assert.equal(p.win.eval('currentChannel'), null);
  assert.equal(p.$('chat-header-title').textContent, 'Pasirink kanalą');
  // Servers: renamed, joined in another window, left, deleted.
  await p.push({ type: 'server_updated', server: { id: 's1', name: 'Pirmas+', ownerId: 'u1' } });
  assert.equal(p.$('server-name').textContent, 'Pirmas+');
  await p.push({ type: 'server_member_joined', serverId: 's4', server: { id: 's4', name: 'Naujas' }, member: { id: 'u1' } });
  assert.deepEqual(p.tiles().map((t) => t.dataset.serverId), ['s1', 's2', 's4']);
  await p.push({ type: 'server_deleted', serverId: 's1' });
  assert.deepEqual(p.tiles().map((t) => t.dataset.serverId), ['s2', 's4']);
  assert.equal(p.win.eval('currentServer.id'), 's2');
  await p.push({ type: 'server_member_left', serverId: 's4', userId: 'u1', removedBy: 'u9' });
  assert.deepEqual(p.tiles().map((t) => t.dataset.serverId), ['s2']);
  p.close();
});

test('a member joining or leaving the open server redraws its member list', async () => {
  const p = await serversPage({ db: { members: { s1: [{ id: 'u1', username: 'me', displayName: 'Aš Pats', isOnline: true }] } } });
  await p.openServer('s1');
  await p.openChannel('c1');
  await idle();
  const names = () => [...p.$('group-members-list').querySelectorAll('.group-member-name')].map((n) => n.textContent);
  assert.deepEqual(names(), ['Aš Pats']);
  p.state.members.s1.push({ id: 'u2', username: 'ona', displayName: 'Ona', isOnline: true });
  await p.push({ type: 'server_member_joined', serverId: 's1', server: S1, member: { id: 'u2' } });
  assert.deepEqual(names(), ['Aš Pats', 'Ona']);
  assert.equal(p.$('chat-header-online-text').textContent, 'Prisijungę – 2');
  p.state.members.s1.pop();
  await p.push({ type: 'server_member_left', serverId: 's1', userId: 'u2', removedBy: null });
  assert.deepEqual(names(), ['Aš Pats']);
  p.close();
});

// ---------------------------------------------------------------- server creation, invitations, joining

test('creating a server: a blank name sends nothing; a created server opens', async () => {
  const p = await serversPage({
    routes: {
      'POST /api/servers': (req) => { p.state.servers.push({ id: 's5', name: req.body.name, icon: req.body.icon }); return { id: 's5', name: req.body.name }; },
      'GET /api/servers/s5/channels': () => ({ channels: [{ id: 'g', name: 'general', channel_type: 'text' }] }),
    },
  });
  p.$('add-server-btn').click();
  assert.equal(p.$('server-modal').classList.contains('visible'), true);
  p.$('server-name-input').value = '   ';
  p.$('server-modal-create').click();
  await idle();
  assert.deepEqual(p.alerts(), ['Įvesk serverio pavadinimą.']);
  assert.equal(p.requests.filter((r) => r.method === 'POST').length, 0);
  assert.equal(p.$('server-modal-create').disabled, false);
  p.$('server-name-input').value = 'Mūsų <serveris>';
  p.$('server-modal-create').click();
  await idle();
  assert.deepEqual(p.requests.filter((r) => r.method === 'POST').map((r) => r.body), [{ name: 'Mūsų <serveris>', icon: null }]);
  assert.equal(p.$('server-modal').classList.contains('visible'), false);
  assert.equal(p.win.eval('currentServer.id'), 's5');
  assert.equal(p.$('server-name').textContent, 'Mūsų <serveris>');
  assert.equal(p.tiles().at(-1).title, 'Mūsų <serveris>');
  assert.equal(p.$('server-modal-create').textContent, 'Sukurti');
  p.close();
});

test('the invite dialog shows the code, copies it and sends it to a friend', async () => {
  const p = await serversPage({
    routes: {
      'GET /api/servers/s1/invite': () => ({ inviteCode: 'http://127.0.0.1:8767/i/Xy12Zq' }),
      'GET /api/friends': () => ({ friends: [{ id: 'f1', username: 'ona', displayName: '<i>Ona</i>', userCode: 'K7' }, { id: 'f2', username: 'jonas', displayName: 'Jonas' }] }),
      'POST /api/dms/f1/messages': () => ({ id: 'd1' }),
    },
  });
  await p.openServer('s1');
  p.$('header-add-friends-btn').click();
  await idle();
  assert.equal(p.$('invite-server-title').textContent, 'Pakviesk draugų į serverį Pirmas');
  assert.equal(p.$('invite-server-link').value, 'http://127.0.0.1:8767/i/Xy12Zq');
  const names = () => [...p.$('invite-server-friends').querySelectorAll('.invite-friend-name')].map((n) => n.textContent);
  assert.deepEqual(names(), ['<i>Ona</i>', 'Jonas']);
  assert.equal(p.$('invite-server-friends').querySelector('i'), null);
  // A friend whose code holds the query is listed.
  const search = p.$('invite-server-search');
  for (const [q, want] of [['k7', ['<i>Ona</i>']], ['jon', ['Jonas']], ['zzz', []], ['', ['<i>Ona</i>', 'Jonas']]]) {
    search.value = q;
    search.dispatchEvent(new p.win.Event('input'));
    assert.deepEqual(names(), want, q);
  }
  p.$('invite-server-copy').click();
  await idle();
  assert.deepEqual(p.copied, ['http://127.0.0.1:8767/i/Xy12Zq']);
  assert.equal(p.toast(), 'Nukopijuota');
  const btn = p.$('invite-server-friends').querySelector('.invite-friend-add');
  btn.click();
  await idle();
  assert.deepEqual(p.requests.filter((r) => r.method === 'POST').map((r) => [r.path, r.body.text]),
    [['/api/dms/f1/messages', 'Pakvietimas į serverį „Pirmas“: http://127.0.0.1:8767/i/Xy12Zq']]);
  assert.equal(btn.textContent, 'Išsiųsta');
  assert.equal(btn.disabled, true);
  p.close();
});

test('joining: bad and expired codes are refused with the service text; a good code opens the server', async () => {
  const answers = {
    BLOGAS: { status: 404, json: { error: 'Pakvietimas nerastas' } },
    SENAS: { status: 410, json: { error: 'Pakvietimas nebegalioja' } },
  };
  const p = await serversPage({
    routes: {
      'POST /api/servers/join': (req) => {
        if (answers[req.body.inviteCode]) return answers[req.body.inviteCode];
        p.state.servers.push({ id: 's7', name: 'Draugo' });
        return { id: 's7', name: 'Draugo' };
      },
      'GET /api/servers/s7/channels': () => ({ channels: [] }),
    },
  });
  const join = async (text) => {
    p.$('join-server-btn').click();
    p.$('join-invite-input').value = text;
    p.$('join-server-confirm').click();
    await idle();
  };
  await join('   ');
  assert.deepEqual(p.alerts(), ['Įklijuok pakvietimo kodą.']);
  await join(' BLOGAS ');
  await join('SENAS');
  assert.deepEqual(p.alerts().slice(1), ['Klaida: Pakvietimas nerastas', 'Klaida: Pakvietimas nebegalioja']);
  assert.deepEqual(p.requests.filter((r) => r.method === 'POST').map((r) => r.body.inviteCode), ['BLOGAS', 'SENAS']);
  assert.equal(p.$('join-server-modal').classList.contains('visible'), true);
  assert.equal(p.$('join-invite-input').value, 'SENAS');
  assert.equal(p.win.eval('servers.length'), 2);
  await join('GERAS');
  assert.equal(p.$('join-server-modal').classList.contains('visible'), false);
  assert.equal(p.win.eval('currentServer.id'), 's7');
  assert.deepEqual(p.tiles().map((t) => t.dataset.serverId), ['s1', 's2', 's7']);
  assert.equal(p.$('join-invite-input').value, '');
  p.close();
});

test('an invite link in a direct chat opens the join dialog; other links open normally', async () => {
  const p = await serversPage();
  const area = p.$('friends-chat-messages');
  for (const [href, opens] of [['http://x.lt/i/AbC123', true], ['http://x.lt/i/AbC123?from=dm', true], ['http://x.lt/i/abc-def', false], ['http://x.lt/docs', false]]) {
    p.$('join-server-modal').classList.remove('visible');
    p.$('join-invite-input').value = '';
    const a = p.win.document.createElement('a');
    a.className = 'chat-link';
    a.setAttribute('href', href);
    area.append(a);
    const ev = new p.win.MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(ev);
    assert.equal(p.$('join-server-modal').classList.contains('visible'), opens, href);
    assert.equal(ev.defaultPrevented, opens, href);
    if (opens) assert.equal(p.$('join-invite-input').value, href);
    a.remove();
  }
  p.close();
});

test('the server menu: invite copies the code, delete of the open server opens the next one', async () => {
  const p = await serversPage({
    routes: {
      'GET /api/servers/s1/invite': () => ({ inviteCode: 'KODAS1' }),
      'DELETE /api/servers/s1': () => ({}),
      'DELETE /api/servers/s2': () => ({ status: 403, json: { error: 'Tik savininkas gali ištrinti serverį' } }),
    },
  });
  await p.openServer('s1');
  const menuOn = (tile) => {
    (tile || p.$('server-rail')).dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true, clientX: 3, clientY: 3 }));
    return [...p.$('server-context-menu').querySelectorAll('.context-menu-item')].map((b) => b.dataset.action);
  };
  assert.deepEqual(menuOn(null), ['clear']);
  assert.deepEqual(menuOn(p.tiles()[0]), ['invite', 'edit', 'delete', 'clear']);
  assert.deepEqual(menuOn(p.tiles()[1]), ['invite', 'delete', 'clear'], 'only the owner edits a server');
  menuOn(p.tiles()[0]);
  p.$('server-context-menu').querySelector('[data-action="invite"]').click();
  await idle();
  assert.deepEqual(p.copied, ['KODAS1']);
  menuOn(p.tiles()[1]);
  p.$('server-context-menu').querySelector('[data-action="delete"]').click();
  await idle();
  assert.equal(p.alerts().at(-1), 'Klaida: Tik savininkas gali ištrinti serverį');
  assert.equal(p.win.eval('servers.length'), 2);
  menuOn(p.tiles()[0]);
  p.$('server-context-menu').querySelector('[data-action="delete"]').click();
  await idle();
  assert.deepEqual(p.tiles().map((t) => t.dataset.serverId), ['s2']);
  assert.equal(p.win.eval('currentServer.id'), 's2');
  p.close();
});

test('names from the service go in as text: rail, channels, members, header', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const p = await serversPage({
    db: {
      servers: [{ id: 's1', name: evil, ownerId: 'u1' }],
      channels: { s1: [{ id: 'c1', name: evil, channel_type: 'text' }] },
      members: { s1: [{ id: 'u2', username: evil, displayName: evil, avatar: "x') ; background:url('y" }] },
      messages: { s1_c1: [msg('m1', 'u2', evil, evil, 1700000000000)] },
    },
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  await idle();
  for (const id of ['server-list', 'channels-nav', 'group-members-list', 'messages', 'chat-header', 'sidebar']) {
    assert.equal(p.$(id).querySelector('img[onerror]'), null, id);
  }
  assert.equal(p.$('server-name').textContent, evil);
  assert.equal(p.$('chat-header-title').textContent, evil);
  assert.equal(p.listRows()[0].querySelector('.message-text').textContent, evil);
  assert.equal(p.win.__pwned, undefined);
  p.close();
});

test('a loaded composer and message view take the channel view over at their hooks', async () => {
  const p = await serversPage({ db: { messages: { s1_c1: [msg('m1', 'u2', 'Ona', 'labas', 1700000000000)] } } });
  const drawn = [];
  p.win.pageHooks.provide('channelComposer', () => {
    const form = p.win.document.createElement('form');
    form.id = 'message-form';
    form.className = 'full-composer';
    return form;
  });
  p.win.pageHooks.provide('appendChannelMessage', (m, scroll) => {
    drawn.push([m.id, scroll]);
    const row = p.win.document.createElement('div');
    row.className = 'message';
    row.dataset.messageId = m.id;
    p.win.pageHooks.call('channelMessageList').append(row);
    return row;
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  assert.equal(p.$('text-channel-view').querySelectorAll('form').length, 1);
  assert.equal(p.$('message-form').className, 'full-composer');
  assert.deepEqual(drawn, [['m1', false]]);
  p.lastSocket().open();
  p.lastSocket().push({ type: 'chat-message', message: msg('m2', 'u2', 'Ona', 'dar', 1700000001000) });
  assert.deepEqual(drawn, [['m1', false], ['m2', true]]);
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m1', 'm2']);
  p.close();
});

test('the search placeholder and filter of an open channel', async () => {
  const day = (d, h) => new Date(2025, 0, d, h, 0).getTime();
  const long = 'A'.repeat(30);
  const p = await serversPage({
    db: {
      servers: [{ id: 's1', name: '  ' + long + ' ', ownerId: 'u1' }],
      channels: { s1: [{ id: 'c1', name: 'bendras', channel_type: 'text' }] },
      messages: { s1_c1: [msg('m1', 'u2', 'Ona', 'obuolys', day(1, 10)), msg('m2', 'u3', 'Jonas', 'kriaušė', day(2, 10)), msg('m3', 'u2', 'Ona', 'slyva', day(3, 10))] },
    },
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  const search = p.$('dm-chat-search');
  assert.equal(search.classList.contains('hidden'), false);
  assert.equal(search.placeholder, 'Ieškoti ' + 'A'.repeat(28) + '... pokalbyje');
  const shown = () => [...p.$('messages').children].filter((n) => !n.classList.contains('search-hidden'))
    .map((n) => (n.classList.contains('date-separator') ? 'sep' : n.dataset.messageId));
  for (const [q, want] of [
    ['obuol', ['sep', 'm1', 'sep']],
    ['JONAS', ['sep', 'm2', 'sep']],
    ['nėra', []],
    ['', ['sep', 'm1', 'sep', 'm2', 'sep', 'm3']],
  ]) {
    search.value = q;
    search.dispatchEvent(new p.win.Event('input'));
    assert.deepEqual(shown(), want, q);
  }
  p.close();
});

test('the member sidebar keeps its visibility in storage', async () => {
  const p = await serversPage();
  await p.openServer('s1');
  await p.openChannel('c1');
  assert.equal(p.$('group-members-sidebar').classList.contains('hidden'), false);
  p.$('server-members-toggle').click();
  await idle();
  assert.equal(p.win.localStorage.getItem('quillamar_serverMembersVisible'), 'false');
  assert.equal(p.$('group-members-sidebar').classList.contains('hidden'), true);
  assert.equal(p.$('server-members-toggle').title, 'Rodyti grupės narius');
  p.close();
});

test('clearing the local data signs out and empties the server state', async () => {
  const p = await serversPage();
  await p.openServer('s1');
  p.$('server-rail').dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true }));
  p.$('server-context-menu').querySelector('[data-action="clear"]').click();
  await idle();
  assert.equal(p.win.localStorage.getItem('quillamar_auth'), null);
  assert.equal(p.win.eval('servers.length + channels.length'), 0);
  assert.equal(p.win.eval('currentServer'), null);
  assert.equal(p.tiles().length, 0);
  assert.equal(p.$('auth-overlay').classList.contains('hidden'), false);
  assert.equal(p.toast(), 'Vietiniai duomenys išvalyti');
  p.close();
});

test('the owner edits the server name: saved on the service first; a refusal keeps the dialog', async () => {
  let refuse = true;
  const p = await serversPage({
    routes: {
      'PATCH /api/servers/s1': (req) => (refuse ? { status: 400, json: { error: 'Per ilgas pavadinimas' } } : { ...S1, name: req.body.name }),
    },
  });
  await p.openServer('s1');
  p.tiles()[0].dispatchEvent(new p.win.MouseEvent('contextmenu', { bubbles: true }));
  p.$('server-context-menu').querySelector('[data-action="edit"]').click();
  assert.equal(p.$('server-name-input').value, 'Pirmas');
  assert.equal(p.$('server-modal-create').textContent, 'Išsaugoti');
  p.$('server-name-input').value = 'Pirmas serveris';
  p.$('server-modal-create').click();
  await idle();
  assert.deepEqual(p.alerts(), ['Klaida: Per ilgas pavadinimas']);
  assert.equal(p.$('server-modal').classList.contains('visible'), true);
  assert.equal(p.$('server-name').textContent, 'Pirmas');
  refuse = false;
  p.$('server-modal-create').click();
  await idle();
  assert.deepEqual(p.requests.filter((r) => r.method === 'PATCH').map((r) => [r.path, r.body]),
    [['/api/servers/s1', { name: 'Pirmas serveris' }], ['/api/servers/s1', { name: 'Pirmas serveris' }]]);
  assert.equal(p.$('server-modal').classList.contains('visible'), false);
  assert.equal(p.$('server-name').textContent, 'Pirmas serveris');
  assert.equal(p.tiles()[0].title, 'Pirmas serveris');
  // The create dialog opened next is the plain one again.
  p.$('add-server-btn').click();
  assert.equal(p.$('server-name-input').value, '');
  assert.equal(p.$('server-modal-create').textContent, 'Sukurti');
  p.close();
});
