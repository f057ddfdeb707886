import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, friend, msg, ME, idle } from './fixture.mjs';

const FRIENDS = Array.from({ length: 12 }, (_, i) => friend('f' + (i + 1), 'Draugas' + (i + 1)));
const friendsRoute = (list = FRIENDS) => ({ 'GET /api/friends': () => ({ friends: list }) });

const pick = async (p, ids) => {
  for (const id of ids) p.doc.querySelector(`#new-chat-list [data-friend-id="${id}"]`).click();
};

const openNewChat = async (p) => {
  p.doc.getElementById('add-chat-btn').click();
  await idle();
};

test('new chat: one friend opens the direct chat, two or more make a group named after them', async () => {
  const created = [];
  const p = await chatPage({ routes: { ...friendsRoute(),
    'GET /api/dms/f1/messages': () => ({ messages: [] }),
    'POST /api/groups': (req) => { created.push(req.body); return { ...req.body, createdBy: ME.id }; },
    'GET /api/groups': () => ({ groups: created }),
  } });
  await openNewChat(p);
  assert.ok(p.doc.getElementById('new-chat-modal').classList.contains('visible'));
  assert.equal(p.doc.getElementById('new-chat-subtitle').textContent, 'Gali pridėti dar 10 draugus.');
  await pick(p, ['f1']);
  assert.equal(p.doc.getElementById('new-chat-create').textContent, 'Sukurti žinutę');
  assert.ok(p.doc.getElementById('new-chat-group-section').classList.contains('hidden'));
  p.doc.getElementById('new-chat-create').click();
  await idle();
  assert.equal(created.length, 0, 'one friend creates no group');
  assert.equal(p.win.eval('selectedFriend').id, 'f1');

  await openNewChat(p);
  await pick(p, ['f2', 'f3']);
  assert.equal(p.doc.getElementById('new-chat-create').textContent, 'Sukurti grupinę žinutę');
  assert.equal(p.doc.getElementById('new-chat-group-name').placeholder, 'Draugas2, Draugas3');
  p.doc.getElementById('new-chat-create').click();
  await idle();
  assert.equal(created.length, 1);
  assert.match(created[0].id, /^group_\d+_[0-9a-z]+$/);
  assert.deepEqual({ ...created[0], id: 'x' }, { id: 'x', name: 'Draugas2, Draugas3', avatar: null, memberIds: ['f2', 'f3'] });
  assert.equal(p.toast(), 'Grupė sukurta');
  const open = p.win.eval('selectedFriend');
  assert.equal(open.isGroup, true);
  assert.equal(open.id, created[0].id);
  assert.equal(p.calls('GET', '/api/groups/' + created[0].id + '/messages').length, 1);
  assert.equal(p.win.getStoredGroups()[0].id, created[0].id);
  assert.equal(p.doc.getElementById('friends-chat-input').placeholder, 'Rašyti žinutę grupei...');
  p.close();
});

test('new chat: an 11th friend cannot be chosen; a tag removes its friend; the search filters', async () => {
  const p = await chatPage({ routes: friendsRoute() });
  await openNewChat(p);
  await pick(p, FRIENDS.slice(0, 11).map((f) => f.id));
  assert.equal(p.win.eval('newChatState').selected.length, 10);
  assert.equal(p.doc.getElementById('new-chat-subtitle').textContent, 'Gali pridėti dar 0 draugus.');
  assert.equal(p.doc.querySelectorAll('#new-chat-tags-wrap .new-chat-tag').length, 10);
  p.doc.querySelector('#new-chat-tags-wrap .new-chat-tag-remove').click();
  assert.equal(p.win.eval('newChatState').selected.length, 9);
  const search = p.doc.getElementById('new-chat-search-input');
  search.value = 'draugas12';
  search.dispatchEvent(new p.win.Event('input'));
  assert.deepEqual([...p.doc.querySelectorAll('#new-chat-list .new-chat-friend-item')].map((r) => r.dataset.friendId), ['f12']);
  p.doc.getElementById('new-chat-modal').click();
  assert.equal(p.doc.getElementById('new-chat-modal').classList.contains('visible'), false, 'a backdrop click closes');
  assert.equal(p.win.eval('newChatState').selected.length, 0);
  p.close();
});

test('a name typed before the friends load is kept; search input before then redraws nothing', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const p = await chatPage({ routes: { 'GET /api/friends': async () => { await gate; return { friends: FRIENDS }; } } });
  p.doc.getElementById('add-chat-btn').click();
  const list = p.doc.getElementById('new-chat-list');
  assert.equal(list.textContent, 'Kraunama...');
  const search = p.doc.getElementById('new-chat-search-input');
  search.value = 'x';
  search.dispatchEvent(new p.win.Event('input'));
  assert.equal(list.textContent, 'Kraunama...');
  const name = p.doc.getElementById('new-chat-group-name');
  name.value = 'Komanda';
  name.dispatchEvent(new p.win.Event('input'));
  assert.equal(p.win.eval('newChatState').groupName, 'Komanda');
  release();
  await idle();
  assert.equal(list.querySelectorAll('.new-chat-friend-item').length, 0, 'once loaded, the list follows the search "x"');
  assert.equal(p.win.eval('newChatState').groupName, 'Komanda');
  p.close();
});

const GROUP = { id: 'group_1_abc', name: '<b>Komanda</b>', avatar: '', memberIds: [ME.id, 'f1', 'f2', 'f3', 'f4', 'f5', 'f6', 'f7'] };

test('inviting: 8 members leave room for 2; POST members with the chosen ids; the stored copy grows', async () => {
  const p = await chatPage({ routes: { ...friendsRoute(),
    'GET /api/groups/group_1_abc/messages': () => ({ messages: [] }),
    'POST /api/groups/group_1_abc/members': () => ({}),
  } });
  p.win.saveStoredGroups([GROUP]);
  p.win.openGroupChat(GROUP);
  await idle();
  const panel = p.doc.querySelector('.friend-chat-panel[data-friend-id="group_1_abc"]');
  const welcome = panel.querySelector('.group-welcome-in-messages');
  assert.ok(welcome, 'the welcome block opens an empty group');
  assert.equal(welcome.querySelector('.group-welcome-name').textContent, '<b>Komanda</b>');
  assert.equal(welcome.querySelector('b'), null);
  assert.equal(p.doc.getElementById('chat-header-title').textContent, '<b>Komanda</b>');
  p.win.openInviteToGroupModal(p.win.eval('selectedFriend'));
  await idle();
  assert.equal(p.doc.getElementById('invite-to-group-subtitle').textContent, 'Gali pridėti dar 2 draugus.');
  const rows = () => [...p.doc.querySelectorAll('#invite-to-group-list .new-chat-friend-item')];
  assert.deepEqual(rows().map((r) => r.dataset.friendId), ['f8', 'f9', 'f10', 'f11', 'f12'], 'members are not offered');
  rows()[0].click();
  rows()[1].click();
  assert.deepEqual(rows().map((r) => r.classList.contains('disabled')), [false, false, true, true, true]);
  rows()[2].click();
  assert.equal(p.win.eval('inviteToGroupState').selected.length, 2, 'a dimmed row takes no click');
  p.doc.getElementById('invite-to-group-add').click();
  await idle();
  assert.deepEqual(p.calls('POST', '/api/groups/group_1_abc/members').map((r) => r.body), [{ memberIds: ['f8', 'f9'] }]);
  assert.deepEqual([...p.win.getStoredGroups()[0].memberIds], [...GROUP.memberIds, 'f8', 'f9']);
  assert.equal(p.toast(), 'Grupė atnaujinta');
  assert.equal(p.doc.getElementById('invite-to-group-modal').classList.contains('visible'), false);
  p.close();
});

test('editing a group stays local: no request, at least 2 members kept', async () => {
  const p = await chatPage({ routes: { ...friendsRoute(), 'GET /api/groups/g2/messages': () => ({ messages: [] }) } });
  const g2 = { id: 'g2', name: 'Dviese', memberIds: ['f1', 'f2'] };
  p.win.eval('window._friendsMap = {}');
  for (const f of FRIENDS) p.win._friendsMap[f.id] = f;
  p.win.saveStoredGroups([g2]);
  p.win.openGroupChat(g2);
  await idle();
  p.win.openEditGroupModal(p.win.eval('selectedFriend'));
  assert.equal(p.doc.querySelectorAll('#edit-group-members-list .edit-group-member').length, 2);
  p.doc.querySelector('#edit-group-members-list .edit-group-member-remove').click();
  assert.equal(p.doc.querySelectorAll('#edit-group-members-list .edit-group-member').length, 2, 'a 2-member group keeps both');
  p.doc.getElementById('edit-group-name').value = 'Naujas';
  const before = p.requests.length;
  p.doc.getElementById('edit-group-save').click();
  await idle();
  assert.equal(p.requests.length, before, 'no request goes to the service');
  assert.equal(p.win.getStoredGroups()[0].name, 'Naujas');
  assert.equal(p.doc.getElementById('chat-header-title').textContent, 'Naujas');
  p.close();
});

test('group messages: POST, and a group the service lost is created again before one retry', async () => {
  let known = false;
  const posts = [];
  const p = await chatPage({ routes: {
    'GET /api/groups/g3/messages': () => ({ messages: [] }),
    'GET /api/groups/g4/messages': () => ({ messages: [] }),
    'POST /api/groups/g3/messages': (req) => (known ? msg('gm', ME.id, 'Aš Pats', req.body.text, Date.now()) : { status: 404, json: { error: 'Grupė nerasta: Nerasta' } }),
    'POST /api/groups/g4/messages': () => ({ status: 403, json: { error: 'Neturite prieigos' } }),
    'POST /api/groups': (req) => { posts.push(req.body); known = true; return req.body; },
  } });
  const g3 = { id: 'g3', name: 'Trys', avatar: '', memberIds: ['f1', 'f2'] };
  p.win.openGroupChat(g3);
  await idle();
  const input = p.doc.getElementById('friends-chat-input');
  input.value = '   ';
  p.doc.getElementById('friends-chat-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
  await idle();
  assert.equal(p.calls('POST', '/api/groups/g3/messages').length, 0, 'an empty text only clears the field');
  input.value = 'labas grupei';
  p.doc.getElementById('friends-chat-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
  await idle();
  assert.deepEqual(posts, [{ id: 'g3', name: 'Trys', avatar: null, memberIds: ['f1', 'f2'] }]);
  assert.equal(p.calls('POST', '/api/groups/g3/messages').length, 2, 'sent once more after the group is back');
  assert.equal(input.value, '');
  assert.deepEqual(p.rows().map((r) => r.querySelector('.message-text').textContent), ['labas grupei']);
  // Without member ids there is nothing to create again: the refusal is shown, the text kept.
  p.win.openGroupChat({ id: 'g4', name: 'Be narių' });
  await idle();
  input.value = 'neisiųsta';
  p.doc.getElementById('friends-chat-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
  await idle();
  assert.equal(posts.length, 1);
  assert.equal(p.toast(), 'Neturite prieigos');
  assert.equal(input.value, 'neisiųsta');
  p.close();
});

test('the stored groups belong to the account that stored them', async () => {
  const a = await chatPage();
  a.win.saveStoredGroups([GROUP]);
  const stored = a.win.localStorage.getItem('quillamar_groups');
  assert.equal(a.win.getStoredGroups().length, 1);
  a.close();
  const b = await chatPage({ user: { id: 'u2', username: 'kitas', displayName: 'Kitas' }, storage: { quillamar_groups: stored } });
  assert.deepEqual([...b.win.getStoredGroups()], [], 'another account sees none of them');
  b.close();
  const legacy = await chatPage({ storage: { quillamar_groups: JSON.stringify([GROUP]) } });
  assert.deepEqual([...legacy.win.getStoredGroups()], [], 'a list stored without its owner is not taken for anyone');
  legacy.close();
});

test('members sidebar: the user, known friends, the crown on the creator or the first member', async () => {
  const p = await chatPage({ routes: { 'GET /api/groups/g5/messages': () => ({ messages: [] }), 'GET /api/groups/g6/messages': () => ({ messages: [] }) } });
  p.win.eval('window._friendsMap = {}');
  p.win._friendsMap.f1 = friend('f1', 'Jonas', { isOnline: true });
  p.win.openGroupChat({ id: 'g5', name: 'G', memberIds: ['f1', ME.id, 'stranger'] });
  await idle();
  const items = () => [...p.doc.querySelectorAll('#group-members-list .group-member-item')];
  assert.deepEqual(items().map((i) => [i.dataset.friendId, i.querySelector('.group-member-name').textContent, !!i.querySelector('.group-creator-crown')]),
    [['f1', 'Jonas', true], [ME.id, 'Aš Pats', false]]);
  p.win.openGroupChat({ id: 'g6', name: 'H', memberIds: ['stranger', ME.id], createdBy: ME.id });
  await idle();
  assert.deepEqual(items().map((i) => [i.dataset.friendId, !!i.querySelector('.group-creator-crown')]), [[ME.id, true]]);
  const welcome = p.doc.querySelector('.friend-chat-panel[data-friend-id="g6"] .group-landing-avatars');
  assert.equal(welcome.textContent, 'group', 'no known member and no picture: the group icon');
  p.close();
});

test('typing in a group chat sends dm_typing with the group id', async () => {
  const { FakeSocket } = await import('./fixture.mjs');
  const p = await chatPage({ routes: { 'GET /api/groups/g7/messages': () => ({ messages: [] }) } });
  const ws = new FakeSocket();
  p.setSocket(ws);
  p.win.openGroupChat({ id: 'g7', name: 'Septyni', memberIds: ['f1', 'f2'] });
  await idle();
  p.doc.getElementById('friends-chat-input').dispatchEvent(new p.win.Event('input'));
  assert.deepEqual(ws.sent, [{ type: 'dm_typing', friendId: 'g7' }]);
  p.win.clearDmTypingSender();
  p.close();
});
