import test from 'node:test';
import assert from 'node:assert/strict';
import { directPage, idle } from './fixture.mjs';

const HOSTILE = '<img src=x onerror="window.__pwned=1">';
const FRIENDS = [
  { id: 'f1', username: 'jonas', displayName: 'Jonas', userCode: '2222', isOnline: true },
  { id: 'f2', username: 'rita', displayName: HOSTILE, isOnline: false, avatar: 'https://x/a.png?q=1) no' },
  { id: 'f3', username: 'tomas', displayName: '' },
];
const REQUESTS = [{ from: 'r1', username: 'petras', displayName: 'Petras' }, { from: 'r2', username: 'eve', displayName: HOSTILE }];

const items = (d, sel) => [...d.doc.querySelectorAll(sel)];

test('friends view: signed out, empty, requests only, and the full list with dots and badges', async () => {
  const out = await directPage({ signIn: false });
  await out.win.renderFriendsList();
  assert.equal(out.$('friends-list').textContent, 'Prisijunk, kad matytum draugų sąrašą');
  assert.equal(out.api.length, 0, 'nothing is requested signed out');
  await out.close();

  const cases = [
    [[], [], 'Neturite draugų. Spausk + mygtuką, kad išsiųstum prašymą.'],
    [[], REQUESTS, 'Dar nėra draugų.'],
  ];
  for (const [friends, requests, text] of cases) {
    const d = await directPage({ routes: { 'GET /api/friends': { friends }, 'GET /api/friends/requests': { requests } } });
    await d.win.renderFriendsList();
    assert.equal(d.$('friends-list').textContent, text);
    assert.equal(items(d, '#friends-pending-section .friends-pending-item').length, requests.length);
    await d.close();
  }

  const d = await directPage({ routes: { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/friends/requests': { requests: REQUESTS } } });
  d.win.unreadByFriendId.f1 = 3;
  d.win.pendingFileOffersByFriendId = { f1: [{}, {}] };
  d.win.unreadByFriendId.f3 = 120;
  d.win.mainView = 'friends';
  d.win.selectedFriend = { id: 'f3' };
  await d.win.renderFriendsList();
  const rows = items(d, '#friends-list .friend-item');
  assert.deepEqual(rows.map((r) => r.dataset.friendId), ['f1', 'f2', 'f3'], "the service's order");
  assert.deepEqual(rows.map((r) => r.querySelector('.friend-name').textContent), ['Jonas', HOSTILE, 'tomas']);
  assert.deepEqual(rows.map((r) => r.querySelector('.friend-status-dot').classList.contains('friend-status-online')), [true, false, false]);
  assert.deepEqual(rows.map((r) => r.querySelector('.friend-status-dot').classList.contains('friend-status-offline')), [false, true, true],
    'a friend without isOnline shows an offline dot');
  assert.deepEqual(rows.map((r) => (r.querySelector('.friend-item-badge') || {}).textContent), ['5', undefined, '99+'],
    'unread plus pending file offers; 99+ above 99');
  assert.deepEqual(rows.map((r) => r.classList.contains('selected')), [false, false, true]);
  assert.equal(d.doc.querySelector('#friends-list img'), null, 'a name with markup shows as text');
  assert.equal(d.doc.querySelector('#friends-pending-section img'), null);
  assert.equal(d.win.__pwned, undefined);
  assert.ok(rows[1].querySelector('.friend-avatar').style.backgroundImage.includes('%29%20no'), 'the picture URL is escaped for CSS');
  assert.equal(d.doc.querySelector('#friends-pending-section .friends-section-title').textContent, 'Prašymai draugauti');
  assert.deepEqual(Object.keys(d.win._friendsMap), ['f1', 'f2', 'f3']);

  const opened = [];
  d.win.openFriendChat = (f) => opened.push(f.id);
  rows[0].click();
  assert.deepEqual(opened, ['f1']);
  await d.close();
});

test('a failed friends request shows the error in the list and empties the requests', async () => {
  const d = await directPage({ routes: { 'GET /api/friends': () => { throw new Error('Serveris miega'); }, 'GET /api/friends/requests': { requests: REQUESTS } } });
  await d.win.renderFriendsList();
  assert.equal(d.$('friends-list').textContent, 'Klaida: Serveris miega');
  assert.equal(d.$('friends-pending-section').children.length, 0);
  await d.close();
});

test('accept and reject post to the request\'s route, toast, refresh the badge and the list', async () => {
  const routes = {
    'GET /api/friends': { friends: [] },
    'GET /api/friends/requests': { requests: REQUESTS },
    'GET /api/friends/requests/count': { count: 1 },
  };
  const d = await directPage({ routes });
  await d.win.renderFriendsList();
  const rows = items(d, '.friends-pending-item');
  assert.equal(rows[0].querySelector('.friends-pending-accept').title, 'Patvirtinti');
  assert.equal(rows[0].querySelector('.friends-pending-reject').title, 'Atmesti');
  rows[0].querySelector('.friends-pending-accept').click();
  await idle();
  assert.equal(d.calls('POST', '/api/friends/requests/r1/accept').length, 1);
  assert.equal(d.$('toast').textContent, 'Draugas pridėtas');
  assert.equal(d.$('friends-badge').textContent, '1');
  assert.equal(d.calls('GET', '/api/friends').length, 2, 'the list is drawn again');
  rows[1].querySelector('.friends-pending-reject').click();
  await idle();
  assert.equal(d.calls('POST', '/api/friends/requests/r2/reject').length, 1);
  assert.equal(d.$('toast').textContent, 'Prašymas atmestas');

  d.routes['POST /api/friends/requests/r1/accept'] = () => { throw new Error('Prašymas nerastas'); };
  await d.win.acceptFriendRequest('r1');
  assert.equal(d.$('toast').textContent, 'Prašymas nerastas');
  d.routes['POST /api/friends/requests/r1/accept'] = () => { throw new Error(''); };
  await d.win.acceptFriendRequest('r1');
  assert.equal(d.$('toast').textContent, 'Klaida');
  await d.close();
});

test('online changes and badges reach both lists in place; selection marks follow the open chat', async () => {
  const routes = { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/friends/requests': { requests: [] }, 'GET /api/groups': { groups: [{ id: 'g1', name: 'Komanda', memberIds: ['me', 'f1'] }] } };
  const d = await directPage({ routes });
  d.win.getStoredGroups = () => [];
  d.win.saveStoredGroups = () => {};
  d.win.mainView = 'friends';
  await d.win.renderFriendsList();
  await d.win.renderChatsList();
  const before = d.doc.querySelector('#friends-list .friend-item[data-friend-id="f2"]');
  d.win.updateFriendOnlineStatus('f2', true);
  for (const list of ['friends-list', 'chats-list']) {
    const dot = d.doc.querySelector('#' + list + ' .friend-item[data-friend-id="f2"] .friend-status-dot');
    assert.equal(dot.classList.contains('friend-status-online'), true, list);
    assert.equal(dot.classList.contains('friend-status-offline'), false, list);
  }
  assert.equal(d.win._friendsMap.f2.isOnline, true);
  assert.equal(d.doc.querySelector('#friends-list .friend-item[data-friend-id="f2"]'), before, 'updated in place');

  d.win.unreadByFriendId.f2 = 2;
  d.win.updateFriendBadgeIncremental('f2');
  for (const list of ['friends-list', 'chats-list']) {
    assert.equal(d.doc.querySelector('#' + list + ' .friend-item[data-friend-id="f2"] .friend-item-badge').textContent, '2', list);
  }
  d.win.unreadByFriendId.f2 = 0;
  d.win.updateFriendBadgeIncremental('f2');
  assert.equal(d.doc.querySelectorAll('.friend-item[data-friend-id="f2"] .friend-item-badge').length, 0, 'zero removes the badge');

  d.win.updateFriendsSelectionIncremental('g1', true);
  assert.deepEqual(items(d, '.friend-item.selected').map((n) => n.dataset.groupId), ['g1']);
  d.win.updateFriendsSelectionIncremental('f1', false);
  assert.deepEqual(items(d, '.friend-item.active').map((n) => n.dataset.friendId), ['f1', 'f1']);
  d.win.updateFriendsSelectionIncremental(null, false);
  assert.equal(items(d, '.friend-item.selected').length, 0);

  d.win.selectedFriend = { id: 'g1', isGroup: true };
  d.win.updateChatHeaderStatusDot(true);
  assert.equal(d.$('chat-header-status-dot').classList.contains('hidden'), true, 'no dot in a group chat');
  d.win.selectedFriend = d.win._friendsMap.f1;
  d.win.updateFriendOnlineStatus('f1', false);
  assert.equal(d.$('chat-header-status-dot').classList.contains('status-offline'), true);
  assert.equal(d.$('chat-header-status-dot').title, 'Offline');
  await d.close();
});

test('add-friend modal: hints, one search 300 ms after the last key, results as text, a request sent', async () => {
  const routes = {
    'GET /api/users/search': { users: [{ id: 'u5', username: 'ieva', displayName: HOSTILE, userCode: '77' }] },
    'GET /api/friends': { friends: [] },
    'GET /api/friends/requests': { requests: [] },
  };
  const d = await directPage({ routes });
  d.win.mainView = 'friends';
  d.$('add-friend-btn').click();
  assert.equal(d.$('add-friend-modal').classList.contains('visible'), true);
  assert.equal(d.$('add-friend-results-list').textContent, 'Įvesk vardą arba kodą');
  const input = d.$('add-friend-search-input');
  for (const v of ['i', 'ie', 'iev', 'ieva ']) {
    input.value = v;
    input.dispatchEvent(new d.win.Event('input'));
    d.clock.advance(100);
  }
  assert.equal(d.calls('GET').filter((a) => a.path.startsWith('/api/users/search')).length, 0, 'nothing while typing');
  d.clock.advance(300);
  await idle();
  const searches = d.calls('GET').filter((a) => a.path.startsWith('/api/users/search'));
  assert.deepEqual(searches.map((a) => a.path), ['/api/users/search?q=ieva']);
  const found = d.doc.querySelector('#add-friend-results-list .invite-friend-item');
  assert.equal(found.dataset.userId, 'u5');
  assert.equal(found.querySelector('.friend-name').textContent, HOSTILE);
  assert.equal(found.querySelector('.friend-username').textContent, '@ieva · 77');
  assert.equal(found.querySelector('img'), null);
  found.querySelector('button').click();
  await idle();
  const posts = d.calls('POST', '/api/friends');
  assert.deepEqual(posts.map((a) => JSON.parse(a.body)), [{ friendId: 'u5' }]);
  assert.equal(d.$('toast').textContent, 'Prašymas išsiųstas');
  assert.equal(d.$('add-friend-modal').classList.contains('visible'), false);

  const hints = [['a', 'Įvesk bent 2 simbolius'], ['zz', 'Nerasta']];
  d.routes['GET /api/users/search'] = { users: [] };
  for (const [q, text] of hints) {
    await d.win.searchAddFriend(q);
    assert.equal(d.$('add-friend-results-list').textContent, text, q);
  }
  d.routes['GET /api/users/search'] = () => { throw new Error('lūžo'); };
  await d.win.searchAddFriend('zz');
  assert.equal(d.$('add-friend-results-list').textContent, 'Klaida: lūžo');
  d.routes['POST /api/friends'] = () => { throw new Error('Jau esate draugai'); };
  await d.win.addFriend('u5');
  assert.equal(d.$('toast').textContent, 'Jau esate draugai');
  d.win.clearAuth();
  await d.win.searchAddFriend('zz');
  assert.equal(d.$('add-friend-results-list').textContent, 'Prisijunk, kad galėtum pridėti draugų');
  d.win.openAddFriendModal();
  d.$('add-friend-modal').querySelector('.modal').click();
  assert.equal(d.$('add-friend-modal').classList.contains('visible'), true, 'a click inside the dialog keeps it');
  d.$('add-friend-modal').click();
  assert.equal(d.$('add-friend-modal').classList.contains('visible'), false, 'a backdrop click closes it');
  await d.close();
});

test('user card: status button by the service\'s answer, late answers of an earlier card ignored', async () => {
  let releaseF1;
  const routes = {
    'GET /api/friends/status/f1': () => new Promise((r) => { releaseF1 = () => r({ status: 'friend' }); }),
    'GET /api/friends/status/f2': { status: 'pending_received' },
    'GET /api/friends/status/f3': () => { throw new Error('x'); },
    'GET /api/friends/mutual/f2': { mutual: [{ id: 'a', displayName: HOSTILE }], count: 9 },
    'GET /api/servers/mutual/f2': () => { throw new Error('x'); },
    'GET /api/friends': { friends: [] },
    'GET /api/friends/requests': { requests: [] },
  };
  const d = await directPage({ routes });
  d.win.mainView = 'friends';
  d.win.selectedFriend = FRIENDS[0];
  d.win.updateUserCardSidebar(FRIENDS[0]);
  assert.equal(d.$('user-card-friend-icon').firstChild.dataset.icon, 'friend', 'loading shows the friend icon');
  assert.equal(d.$('user-card-friend-btn').classList.length, 2, 'and no status class');
  d.$('user-card-friend-btn').click();
  await idle();
  assert.equal(d.$('user-card-remove-popover').classList.contains('hidden'), true, 'a click before the answer does nothing');
  d.win.selectedFriend = FRIENDS[1];
  d.win.updateUserCardSidebar(FRIENDS[1]);
  await idle();
  releaseF1();
  await idle();
  const btn = d.$('user-card-friend-btn');
  assert.equal(btn.classList.contains('status-pending-received'), true, 'the earlier card\'s answer is not applied');
  assert.equal(btn.title, 'Patvirtinti prašymą');
  assert.equal(d.$('user-card-name').textContent, HOSTILE);
  assert.equal(d.$('user-card-status').classList.contains('status-offline'), true);
  const friendsRow = d.$('user-card-mutual-friends-row');
  assert.equal(friendsRow.querySelector('.user-card-mutual-count').textContent, '1', 'the length of the list, not its count field');
  assert.equal(d.$('user-card-mutual-servers-row').querySelector('.user-card-mutual-count').textContent, '0');
  d.$('user-card-mutual-servers-head').click();
  assert.equal(d.$('user-card-mutual-servers-row').textContent.includes('Nėra bendrų serverių'), true);
  d.$('user-card-mutual-friends-head').click();
  assert.equal(friendsRow.classList.contains('expanded'), true);
  assert.equal(friendsRow.querySelector('img'), null);

  btn.click();
  await idle();
  assert.equal(d.calls('POST', '/api/friends/requests/f2/accept').length, 1);
  assert.equal(btn.classList.contains('status-friend'), true);
  assert.equal(btn.title, 'Draugai');

  d.win.selectedFriend = FRIENDS[2];
  d.win.updateUserCardSidebar(FRIENDS[2]);
  await idle();
  assert.equal(d.$('user-card-status').classList.contains('hidden'), true, 'no isOnline field, no mark');
  assert.equal(d.$('user-card-friend-icon').firstChild.dataset.icon, 'add', 'a failed lookup counts as none');
  btn.click();
  await idle();
  assert.deepEqual(d.calls('POST', '/api/friends').map((a) => JSON.parse(a.body)), [{ friendId: 'f3' }]);
  assert.equal(btn.classList.contains('status-pending'), true);
  assert.equal(d.$('toast').textContent, 'Prašymas išsiųstas');
  await d.close();
});

test('removing the friend whose chat is open closes the chat, shows the empty state and hides the card', async () => {
  const routes = {
    'GET /api/friends/status/f2': { status: 'friend' },
    'GET /api/friends': { friends: [FRIENDS[0]] },
    'GET /api/friends/requests': { requests: [] },
  };
  const d = await directPage({ routes });
  d.win.mainView = 'friends';
  d.win.selectedFriend = FRIENDS[1];
  d.win.updateUserCardSidebar(FRIENDS[1]);
  await idle();
  assert.equal(d.$('user-card-sidebar').classList.contains('hidden'), false);
  d.$('user-card-friend-btn').click();
  await idle();
  assert.equal(d.$('user-card-remove-popover').classList.contains('hidden'), false);
  d.$('user-card-remove-popover').click();
  assert.equal(d.$('remove-friend-modal').classList.contains('visible'), true);
  const body = d.$('remove-friend-modal-body');
  assert.equal(body.querySelector('strong').textContent, HOSTILE, 'the name in bold, as text');
  assert.equal(body.querySelector('img'), null);
  assert.equal(body.textContent, 'Ar tikrai nori pašalinti ' + HOSTILE + ' iš savo draugų?');
  d.$('remove-friend-modal-confirm').click();
  await idle();
  assert.equal(d.calls('DELETE', '/api/friends/f2').length, 1);
  assert.equal(d.$('toast').textContent, 'Draugas pašalintas');
  assert.equal(d.win.selectedFriend, null);
  assert.equal(d.$('user-card-sidebar').classList.contains('hidden'), true);
  assert.equal(d.$('chat-header-title').textContent, 'Pasirink draugą');
  assert.deepEqual(items(d, '#friends-list .friend-item').map((n) => n.dataset.friendId), ['f1']);
  await d.close();
});

test('the toolbar switches between the friends and chats views', async () => {
  const routes = { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/friends/requests': { requests: [] }, 'GET /api/groups': { groups: [] } };
  const d = await directPage({ routes });
  d.$('sidebar-toolbar-chats').click();
  await idle();
  assert.equal(d.win.mainView, 'chats');
  assert.equal(d.$('chats-nav').classList.contains('hidden'), false);
  assert.equal(d.$('friends-nav').classList.contains('hidden'), true);
  assert.equal(d.$('sidebar-toolbar-chats').classList.contains('active'), true);
  assert.equal(d.$('server-name').textContent, 'Pokalbiai');
  assert.equal(d.$('add-chat-btn').classList.contains('hidden'), false);
  assert.equal(d.$('add-friend-btn').classList.contains('hidden'), true);
  assert.equal(items(d, '#chats-list .friend-item').length, 3);
  d.$('sidebar-toolbar-friends').click();
  await idle();
  assert.equal(d.win.mainView, 'friends');
  assert.equal(d.$('friends-nav').classList.contains('hidden'), false);
  assert.equal(d.$('server-name').textContent, 'Draugai');
  assert.equal(items(d, '#friends-list .friend-item').length, 3);
  await d.close();
});

test('a network failure shows the page\'s own words in the lists and toasts', async () => {
  const NETWORK = "NetworkError: Couldn't connect to server: Connection refused";
  const fail = () => { throw NETWORK; };
  const d = await directPage({ routes: { 'GET /api/friends': fail, 'GET /api/friends/requests': fail, 'GET /api/groups': fail,
    'GET /api/users/search': fail, 'POST /api/friends': fail } });
  await d.win.renderFriendsList();
  assert.equal(d.$('friends-list').textContent, 'Klaida: Nepasiekiamas serveris. Patikrink internetą.');
  await d.win.renderChatsList();
  assert.equal(d.$('chats-list').textContent, 'Klaida: Nepasiekiamas serveris. Patikrink internetą.');
  await d.win.searchAddFriend('ieva');
  assert.equal(d.$('add-friend-results-list').textContent, 'Klaida: Nepasiekiamas serveris. Patikrink internetą.');
  await d.win.addFriend('u1');
  assert.equal(d.$('toast').textContent, 'Nepasiekiamas serveris. Patikrink internetą.');
  await d.close();
});
