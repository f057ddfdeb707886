import test from 'node:test';
import assert from 'node:assert/strict';
import { directPage, idle, USER } from './fixture.mjs';

const FRIENDS = [
  { id: 'f1', username: 'jonas', displayName: 'Jonas', isOnline: true },
  { id: 'f2', username: 'rita', displayName: '<b onmouseover=x>Rita</b>' },
  { id: 'f3', username: '', displayName: '' },
];
const GROUPS = [
  { id: 'group_1_a', name: 'Komanda', memberIds: ['me', 'f1'] },
  { id: 'group_2_b', name: '', avatar: "https://x/g.png') ;x", memberIds: ['me', 'f2'] },
];
const rows = (d) => [...d.doc.querySelectorAll('#chats-list .chat-item')];
const ids = (d) => rows(d).map((r) => r.dataset.groupId || r.dataset.friendId);

// The group store of the group chats area, as far as the chats list uses it.
function groupStore(d, initial = []) {
  const store = { groups: initial, saves: [] };
  d.win.getStoredGroups = () => JSON.parse(JSON.stringify(store.groups));
  d.win.saveStoredGroups = (g) => { store.groups = JSON.parse(JSON.stringify(g)); store.saves.push(store.groups); };
  return store;
}

test('groups first in the list\'s order, then friends in the service\'s order; names as text', async () => {
  const d = await directPage({ routes: { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/groups': { groups: GROUPS } } });
  const store = groupStore(d);
  d.win.unreadByFriendId.f1 = 120;
  await d.win.renderChatsList();
  assert.deepEqual(ids(d), ['group_1_a', 'group_2_b', 'f1', 'f2', 'f3']);
  assert.deepEqual(rows(d).map((r) => r.querySelector('.friend-name').textContent), ['Komanda', 'Grupė', 'Jonas', '<b onmouseover=x>Rita</b>', 'Vartotojas']);
  assert.equal(d.doc.querySelector('#chats-list b'), null);
  assert.equal(rows(d)[0].dataset.isGroup, '1');
  assert.equal(rows(d)[2].querySelector('.friend-item-badge').textContent, '99+');
  assert.equal(rows(d)[0].querySelector('.friend-status-dot'), null, 'groups have no dot');
  assert.ok(rows(d)[1].querySelector('.group-avatar').style.backgroundImage.includes('%27%29%20;x'), 'the picture URL is escaped for CSS');
  assert.deepEqual(rows(d).map((r) => r.querySelector('.chat-item-clear-btn').dataset.clearId),
    ['group_group_1_a', 'group_group_2_b', 'f1', 'f2', 'f3']);
  assert.equal(rows(d)[0].querySelector('.chat-item-clear-btn').title, 'Išvalyti iš pokalbių');
  assert.deepEqual(store.saves.map((g) => g.map((x) => x.id)), [['group_1_a', 'group_2_b']], 'the service\'s groups are stored');

  const opened = [];
  d.win.openGroupChat = (g) => opened.push(['group', g.id, g.name]);
  d.win.openFriendChat = (f) => opened.push(['friend', f.id]);
  rows(d)[0].click();
  rows(d)[3].click();
  assert.deepEqual(opened, [['group', 'group_1_a', 'Komanda'], ['friend', 'f2']]);
  await d.close();
});

test('signed out, empty and failed lists', async () => {
  const out = await directPage({ signIn: false });
  await out.win.renderChatsList();
  assert.equal(out.$('chats-list').textContent, 'Prisijunk, kad matytum draugų sąrašą');
  assert.equal(out.api.length, 0);
  await out.close();
  const d = await directPage({ routes: { 'GET /api/friends': { friends: [] }, 'GET /api/groups': () => { throw new Error('x'); } } });
  groupStore(d);
  await d.win.renderChatsList();
  assert.equal(d.$('chats-list').textContent, 'Dar nėra pokalbių. Rašyk draugams.');
  d.routes['GET /api/friends'] = () => { throw new Error('Nepavyko'); };
  await d.win.renderChatsList();
  assert.equal(d.$('chats-list').textContent, 'Klaida: Nepavyko');
  await d.close();
});

test('clearing: a friend comes back on a new message, a group stays hidden, the open chat closes', async () => {
  const d = await directPage({ routes: { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/groups': { groups: GROUPS } } });
  groupStore(d);
  d.win.mainView = 'chats';
  d.win.selectedFriend = { id: 'group_1_a', isGroup: true, name: 'Komanda' };
  d.win.unreadByFriendId.f2 = 2;
  await d.win.renderChatsList();
  rows(d)[0].querySelector('.chat-item-clear-btn').click();
  await idle();
  assert.equal(d.win.selectedFriend, null, 'clearing the open chat closes it');
  assert.equal(d.$('chat-header-title').textContent, 'Pasirink pokalbį');
  rows(d).find((r) => r.dataset.friendId === 'f2').querySelector('.chat-item-clear-btn').click();
  await idle();
  assert.deepEqual(ids(d), ['group_2_b', 'f1', 'f3']);
  assert.equal(d.$('chats-badge').textContent, '2', 'a cleared chat\'s unread count still counts');

  d.win.connectDmWebSocket();
  const ws = d.hub.last;
  ws.open();
  ws.push({ type: 'group_message', groupId: 'group_1_a', message: { id: 'g1', authorId: 'f1', text: 'sveiki' } });
  ws.push({ type: 'groups_changed' });
  ws.push({ type: 'dm_message', fromUserId: 'f2', message: { id: 'm', text: 'vėl' } });
  await idle();
  assert.deepEqual(ids(d), ['group_2_b', 'f1', 'f2', 'f3']);
  assert.equal(rows(d)[2].querySelector('.friend-item-badge').textContent, '3');
  await d.close();
});

test('the cleared set belongs to the signed-in account', async () => {
  const d = await directPage({ routes: { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/groups': { groups: [] } } });
  groupStore(d);
  d.win.addClearedChatId('f1');
  await d.win.renderChatsList();
  assert.deepEqual(ids(d), ['f2', 'f3']);
  d.win.clearAuth();
  assert.equal(d.win.getClearedChatIds().size, 0, 'nothing while signed out');
  await d.win.setAuth({ ...USER, id: 'other' }, 'tk2');
  assert.equal(d.win.getClearedChatIds().size, 0, 'another account does not see the first one\'s');
  await d.win.renderChatsList();
  assert.deepEqual(ids(d), ['f1', 'f2', 'f3']);
  await d.win.setAuth(USER, 'tk');
  assert.deepEqual([...d.win.getClearedChatIds()], ['f1']);
  await d.close();
});

test('with no groups at the service, stored groups with members are posted back and the answer is used', async () => {
  const stored = [
    { id: 'group_9_x', name: 'Sena', avatar: null, memberIds: ['me', 'f1'] },
    { id: 'group_8_y', name: 'Tuščia', memberIds: [] },
    { id: 'group_7_z', name: 'Trečia', memberIds: ['me', 'f2'] },
  ];
  let serviceGroups = [];
  const d = await directPage({
    routes: {
      'GET /api/friends': { friends: [] },
      'GET /api/groups': () => ({ groups: serviceGroups }),
      'POST /api/groups': (a) => { const g = JSON.parse(a.body); serviceGroups = [...serviceGroups, { ...g, name: g.name + '!' }]; return g; },
    },
  });
  const store = groupStore(d, stored);
  await d.win.renderChatsList();
  const posted = d.calls('POST', '/api/groups').map((a) => JSON.parse(a.body));
  assert.deepEqual(posted.map((g) => g.id), ['group_9_x', 'group_7_z'], 'every stored group with members, one at a time');
  assert.deepEqual(posted[0], { id: 'group_9_x', name: 'Sena', avatar: null, memberIds: ['me', 'f1'] });
  assert.deepEqual(rows(d).map((r) => r.querySelector('.friend-name').textContent), ['Sena!', 'Trečia!'], "the service's answer is shown");
  assert.deepEqual(store.groups.map((g) => g.name), ['Sena!', 'Trečia!'], "and stored");

  const e = await directPage({ routes: { 'GET /api/friends': { friends: [] }, 'GET /api/groups': { groups: [] }, 'POST /api/groups': () => { throw new Error('no'); } } });
  groupStore(e, stored);
  await e.win.renderChatsList();
  assert.equal(e.calls('POST', '/api/groups').length, 2, 'a stored group without members is not posted');
  assert.deepEqual(ids(e), ['group_9_x', 'group_8_y', 'group_7_z'], 'failed posts leave the stored list shown');
  await d.close();
  await e.close();
});
