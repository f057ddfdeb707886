// What arrives while the page is offline shows once it is back: the page against the real
// service, restarted while the page's connection to it is down.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startServiceProcess, startRelay, livePage, tempDir, userSocket } from './live-service.mjs';

test('a service restart while B sends 3 messages: A\'s open chat shows all 3, once each, in order, soon after the reconnect', { timeout: 120000 }, async (t) => {
  const dataDir = tempDir(t);
  let svc = await startServiceProcess({ dataDir });
  const relay = await startRelay(svc.port);
  let page = null;
  t.after(async () => {
    await page?.close();
    await relay.close();
    await svc.stop();
  });
  const a = await svc.register('Ona');
  const b = await svc.register('Jonas');
  await svc.befriend(a, b);
  await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'prieš' } });
  page = await livePage(a, { base: relay.base, signalingUrl: `ws://127.0.0.1:${svc.signalingPort}` });
  await page.socketOpen();
  await page.openFriend(b.id);
  assert.deepEqual(page.texts(b.id), ['prieš']);

  // The page loses the service; the service restarts on the same port and data, and B sends
  // while the page cannot reach it.
  relay.shut();
  await page.until((w) => w.eval('dmWs === null'), 'the socket to close');
  const port = svc.port;
  await svc.stop();
  svc = await startServiceProcess({ port, dataDir });
  for (const text of ['vienas', 'du', 'trys']) await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text } });
  assert.deepEqual(page.texts(b.id), ['prieš'], 'nothing reached the page while it was offline');
  relay.open();
  await page.socketOpen();
  const reconnected = Date.now();
  await page.until(() => page.texts(b.id).length >= 4, 'the missed messages', 10000);
  assert.ok(Date.now() - reconnected <= 10000);
  assert.deepEqual(page.texts(b.id), ['prieš', 'vienas', 'du', 'trys'], 'all three, once each, in order');
  // A message sent after the reconnection comes live, once.
  await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'keturi' } });
  await page.until(() => page.texts(b.id).length >= 5, 'the live message');
  assert.deepEqual(page.texts(b.id), ['prieš', 'vienas', 'du', 'trys', 'keturi']);
  assert.equal(page.win.unreadByFriendId[b.id] || 0, 0, 'the open chat counts nothing unread');
});

test('what is pushed while a chat\'s history is on its way survives the history\'s arrival', { timeout: 120000 }, async (t) => {
  const svc = await startServiceProcess({ dataDir: tempDir(t) });
  let page = null;
  let bSocket = null;
  t.after(async () => {
    await page?.close();
    await bSocket?.close();
    await svc.stop();
  });
  const a = await svc.register('Ona');
  const b = await svc.register('Jonas');
  await svc.befriend(a, b);
  const first = await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'pirma' } });
  const second = await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'antra' } });
  page = await livePage(a, { base: svc.base, signalingUrl: `ws://127.0.0.1:${svc.signalingPort}` });
  await page.socketOpen();
  bSocket = userSocket(svc, b);
  await bSocket.opened;
  // The history is read by the service now and reaches the page only after the changes below.
  const held = page.holdNext('GET', `/api/dms/${b.id}/messages`);
  page.doc.getElementById('sidebar-toolbar-friends').click();
  (await page.until((w) => w.document.querySelector(`#friends-list .friend-item[data-friend-id="${b.id}"]`), 'the friend item')).click();
  await held.answered;
  await svc.call('PATCH', `/api/dms/${a.id}/messages/${first.id}`, { token: b.token, body: { text: 'pirma, pataisyta' } });
  await svc.call('DELETE', `/api/dms/${a.id}/messages/${second.id}`, { token: b.token });
  bSocket.send({ type: 'dm_reaction', friendId: a.id, messageId: first.id, emoji: '👍', add: true });
  await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'trečia' } });
  // Every push has reached the page: the new message is in the panel already.
  await page.until(() => page.texts(b.id).includes('trečia'), 'the pushed message');
  held.release();
  await page.until((w) => w.document.querySelector(`.friend-chat-panel[data-friend-id="${b.id}"]`)?.dataset.loaded === '1', 'the history');
  assert.deepEqual(page.texts(b.id), ['pirma, pataisyta', 'trečia'], 'the edit, the deletion and the new message all stand');
  assert.deepEqual(JSON.parse(page.rows(b.id)[0].dataset.reactions), { '👍': 1 }, 'the reaction stands');
});

test('a direct message the service refuses stays in the composer with the reason', { timeout: 120000 }, async (t) => {
  const svc = await startServiceProcess({ dataDir: tempDir(t) });
  let page = null;
  t.after(async () => {
    await page?.close();
    await svc.stop();
  });
  const a = await svc.register('Ona');
  const b = await svc.register('Jonas');
  const c = await svc.register('Rasa');
  await svc.befriend(a, b);
  await svc.befriend(a, c);
  page = await livePage(a, { base: svc.base, signalingUrl: `ws://127.0.0.1:${svc.signalingPort}` });
  await page.socketOpen();
  const cases = [
    // [what, friend, text, before the send, the reason the toast gives]
    ['over 4,000 characters', b, 'ž'.repeat(4001), async () => {}, 'Žinutė per ilga (daugiausia 4000 simbolių)'],
    ['no longer a friend', c, 'labas', () => svc.call('DELETE', `/api/friends/${a.id}`, { token: c.token }), 'Rašyti galima tik draugams'],
  ];
  for (const [what, friend, text, before, reason] of cases) {
    await page.openFriend(friend.id);
    await before();
    const input = page.doc.getElementById('friends-chat-input');
    input.value = text;
    page.doc.getElementById('friends-chat-form').requestSubmit();
    await page.until(() => page.doc.getElementById('toast').textContent.includes(reason), what + ': the toast', 8000);
    assert.equal(page.doc.getElementById('toast').textContent, 'Nepavyko išsiųsti: ' + reason, what);
    await page.until(() => input.value === text, what + ': the text back in the composer', 8000);
    assert.deepEqual(page.texts(friend.id).filter((x) => x === text), [], what + ': not drawn as sent');
    input.value = '';
  }
});

test('an open group chat and an open text channel catch up after the reconnect too', { timeout: 120000 }, async (t) => {
  const svc = await startServiceProcess({ dataDir: tempDir(t) });
  const relay = await startRelay(svc.port);
  let page = null;
  t.after(async () => {
    await page?.close();
    await relay.close();
    await svc.stop();
  });
  const a = await svc.register('Ona');
  const b = await svc.register('Jonas');
  await svc.befriend(a, b);
  await svc.call('POST', '/api/groups', { token: b.token, body: { id: 'group_2_live', name: 'Du', avatar: null, memberIds: [a.id] } });
  await svc.call('POST', '/api/groups/group_2_live/messages', { token: b.token, body: { text: 'prieš' } });
  const server = await svc.call('POST', '/api/servers', { token: b.token, body: { name: 'Kiemas', icon: null } });
  const invite = await svc.call('GET', `/api/servers/${server.id}/invite`, { token: b.token });
  await svc.call('POST', '/api/servers/join', { token: a.token, body: { inviteCode: invite.code } });
  const channel = (await svc.call('GET', `/api/servers/${server.id}/channels`, { token: b.token })).channels.find((c) => c.channel_type === 'text');
  const channelPath = `/api/servers/${server.id}/channels/${channel.id}/messages`;
  await svc.call('POST', channelPath, { token: b.token, body: { author: 'Jonas', text: 'prieš' } });
  page = await livePage(a, { base: relay.base, signalingUrl: `ws://127.0.0.1:${svc.signalingPort}` });
  await page.socketOpen();
  const channelTexts = () => [...page.doc.querySelectorAll('#messages .message[data-message-id] .message-text')].map((e) => e.textContent);
  const cases = [
    ['group chat', async () => {
      page.doc.getElementById('sidebar-toolbar-chats').click();
      (await page.until((w) => w.document.querySelector('#chats-list .group-chat-item[data-group-id="group_2_live"]'), 'the group item')).click();
      await page.until((w) => w.document.querySelector('.friend-chat-panel[data-friend-id="group_2_live"]')?.dataset.loaded === '1', 'the group history');
    }, (text) => svc.call('POST', '/api/groups/group_2_live/messages', { token: b.token, body: { text } }), () => page.texts('group_2_live')],
    ['text channel', async () => {
      (await page.until((w) => w.document.querySelector(`.server-tile[data-server-id="${server.id}"]`), 'the server')).click();
      (await page.until((w) => w.document.querySelector(`[data-channel-id="${channel.id}"][data-channel-type="text"]`), 'the channel')).click();
      await page.until(() => channelTexts().length === 1, 'the channel history');
    }, (text) => svc.call('POST', channelPath, { token: b.token, body: { author: 'Jonas', text } }), channelTexts],
  ];
  for (const [what, open, send, texts] of cases) {
    await open();
    assert.deepEqual(texts(), ['prieš'], what);
    relay.shut();
    await page.until((w) => w.eval('dmWs === null'), what + ': the socket to close');
    for (const text of ['vienas', 'du']) await send(text);
    relay.open();
    await page.socketOpen();
    await page.until(() => texts().length >= 3, what + ': the missed messages', 10000);
    assert.deepEqual(texts(), ['prieš', 'vienas', 'du'], what + ': once each, in order');
  }
});

test('a friend request that came while the page was offline shows after the reconnect', { timeout: 120000 }, async (t) => {
  const svc = await startServiceProcess({ dataDir: tempDir(t) });
  const relay = await startRelay(svc.port);
  let page = null;
  t.after(async () => {
    await page?.close();
    await relay.close();
    await svc.stop();
  });
  const a = await svc.register('Ona');
  const b = await svc.register('Jonas');
  page = await livePage(a, { base: relay.base, signalingUrl: `ws://127.0.0.1:${svc.signalingPort}` });
  await page.socketOpen();
  page.doc.getElementById('sidebar-toolbar-friends').click();
  relay.shut();
  await page.until((w) => w.eval('dmWs === null'), 'the socket to close');
  await svc.call('POST', '/api/friends', { token: b.token, body: { friendId: a.id } });
  relay.open();
  await page.socketOpen();
  await page.until((w) => w.document.querySelector(`#friends-pending-section .friends-pending-item[data-from-id="${b.id}"]`), 'the request', 10000);
  await page.until((w) => w.document.getElementById('friends-badge').textContent === '1', 'the requests badge', 10000);
});
