// Each push of the service redraws the views that show what it changed: two signed-in pages and
// a third user against the real service process, one step a push, in order.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startServiceProcess, livePage, tempDir, userSocket } from './live-service.mjs';

test('the views follow the service\'s pushes', { timeout: 180000 }, async (t) => {
  const svc = await startServiceProcess({ dataDir: tempDir(t) });
  const open = [];
  t.after(async () => {
    for (const x of open) await x.close();
    await svc.stop();
  });
  const a = await svc.register('Ona');
  const b = await svc.register('Jonas');
  const c = await svc.register('Rasa');
  await svc.befriend(a, c);
  const signalingUrl = `ws://127.0.0.1:${svc.signalingPort}`;
  const pa = await livePage(a, { base: svc.base, signalingUrl });
  open.push({ close: async () => pa.close() });
  const pb = await livePage(b, { base: svc.base, signalingUrl });
  open.push({ close: async () => pb.close() });
  await pa.socketOpen();
  await pb.socketOpen();
  const q = (p, sel) => p.doc.querySelector(sel);
  const friendItem = (p, id) => q(p, `#friends-list .friend-item[data-friend-id="${id}"]`);
  const requestItem = (p, id) => q(p, `#friends-pending-section .friends-pending-item[data-from-id="${id}"]`);
  const chatItem = (p, sel) => q(p, `#chats-list ${sel}`);
  const view = async (p, which) => {
    p.doc.getElementById(which === 'chats' ? 'sidebar-toolbar-chats' : 'sidebar-toolbar-friends').click();
    await p.until((w) => w.eval('mainView') === which, which + ' view');
  };
  await view(pa, 'friends');
  await view(pb, 'friends');
  await pa.until(() => friendItem(pa, c.id), 'the first friend');
  let cSocket = null;
  let edited = null;

  const steps = [
    ['friend_requests_changed: a request arrives in the request list', async () => {
      await svc.call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } });
      await pb.until(() => requestItem(pb, a.id), 'the request on B\'s list');
    }],
    ['friend_requests_changed: the accepted request leaves B\'s list and B joins A\'s friends', async () => {
      // Accepted from another window of B's: both views learn it from the push alone.
      await svc.call('POST', `/api/friends/requests/${a.id}/accept`, { token: b.token });
      await pa.until(() => friendItem(pa, b.id), 'B on A\'s friends list');
      await pb.until(() => !requestItem(pb, a.id) && friendItem(pb, a.id), 'A on B\'s friends list, the request gone');
    }],
    ['friend_requests_changed: a friend who removes the friendship leaves the chats list', async () => {
      await view(pa, 'chats');
      await pa.until(() => chatItem(pa, `.friend-item[data-friend-id="${c.id}"]`), 'C on the chats list');
      await svc.call('DELETE', `/api/friends/${a.id}`, { token: c.token });
      await pa.until(() => !chatItem(pa, `.friend-item[data-friend-id="${c.id}"]`), 'C gone from the chats list');
      await view(pa, 'friends');
    }],
    ['friend_online and friend_offline: the friend\'s dot', async () => {
      await svc.befriend(a, c);
      await pa.until(() => friendItem(pa, c.id), 'C back on the list');
      cSocket = userSocket(svc, c);
      await cSocket.opened;
      await pa.until(() => friendItem(pa, c.id)?.querySelector('.friend-status-online'), 'C online');
      await cSocket.close();
      await pa.until(() => friendItem(pa, c.id)?.querySelector('.friend-status-offline'), 'C offline');
    }],
    ['dm_message: a chat not open counts it on the friend\'s badge', async () => {
      await svc.call('POST', `/api/dms/${a.id}/messages`, { token: c.token, body: { text: 'labas' } });
      await pa.until(() => friendItem(pa, c.id)?.querySelector('.friend-item-badge')?.textContent === '1', 'the badge');
    }],
    ['dm_message: the open chat shows it', async () => {
      await pa.openFriend(b.id);
      edited = await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'sveika' } });
      await pa.until(() => pa.texts(b.id).includes('sveika'), 'the message');
      assert.deepEqual(pa.texts(b.id).filter((x) => x === 'sveika'), ['sveika'], 'one row for the message');
    }],
    ['dm_typing: the typing line of the open chat', async () => {
      const bSocket = userSocket(svc, b);
      await bSocket.opened;
      bSocket.send({ type: 'dm_typing', friendId: a.id });
      await pa.until(() => !pa.doc.getElementById('dm-typing-indicator').classList.contains('hidden'), 'the typing line');
      await bSocket.close();
    }],
    ['dm_message_edited: a chat loaded earlier but not on screen shows the new text', async () => {
      await pa.openFriend(c.id);
      await svc.call('PATCH', `/api/dms/${a.id}/messages/${edited.id}`, { token: b.token, body: { text: 'sveika, Ona' } });
      await pa.until(() => pa.texts(b.id).includes('sveika, Ona'), 'the edit in B\'s panel');
      assert.deepEqual(pa.texts(b.id).filter((x) => x.startsWith('sveika')), ['sveika, Ona'], 'the row changed in place');
    }],
    ['dm_message_deleted: the row goes', async () => {
      await svc.call('DELETE', `/api/dms/${a.id}/messages/${edited.id}`, { token: b.token });
      await pa.until(() => !pa.texts(b.id).includes('sveika, Ona'), 'the row removed');
    }],
    ['groups_changed: a new group shows on the chats list', async () => {
      await view(pa, 'chats');
      await svc.call('POST', '/api/groups', { token: b.token, body: { id: 'group_1_live', name: 'Trise', avatar: null, memberIds: [a.id] } });
      await pa.until(() => chatItem(pa, '.group-chat-item[data-group-id="group_1_live"]'), 'the group item');
    }],
    ['group_message: the open group shows it', async () => {
      chatItem(pa, '.group-chat-item[data-group-id="group_1_live"]').click();
      await pa.until((w) => w.document.querySelector('.friend-chat-panel[data-friend-id="group_1_live"]')?.dataset.loaded === '1', 'the group history');
      await svc.call('POST', '/api/groups/group_1_live/messages', { token: b.token, body: { text: 'visiems' } });
      await pa.until(() => pa.texts('group_1_live').includes('visiems'), 'the group message');
      assert.deepEqual(pa.texts('group_1_live').filter((x) => x === 'visiems'), ['visiems'], 'one row for the group message');
    }],
  ];
  for (const [name, run] of steps) await t.test(name, run);
});
