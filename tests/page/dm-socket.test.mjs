import test from 'node:test';
import assert from 'node:assert/strict';
import { directPage, idle, USER } from './fixture.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('the socket address comes from the auth URL with the token in the query', async () => {
  const cases = [
    [undefined, 'ws://127.0.0.1:8767/ws?token=a%20b%2F%3F'],
    ['https://chat.example/', 'wss://chat.example/ws?token=a%20b%2F%3F'],
    ['http://10.0.0.2:9000', 'ws://10.0.0.2:9000/ws?token=a%20b%2F%3F'],
  ];
  for (const [authUrl, want] of cases) {
    const d = await directPage({ signIn: false });
    d.win.APP_CONFIG.authUrl = authUrl;
    await d.win.setAuth(USER, 'a b/?');
    d.win.connectDmWebSocket();
    assert.equal(d.hub.sockets.length, 1);
    assert.equal(d.hub.last.url, want, String(authUrl));
    await d.close();
  }
});

test('without a stored token nothing is opened', async () => {
  const d = await directPage({ signIn: false });
  d.win.connectDmWebSocket();
  assert.equal(d.hub.sockets.length, 0);
  assert.equal(d.clock.timers.length, 0);
  await d.close();
});

test('reconnection waits 3, 6, 12, 24, 30, 30 s after consecutive failures and an open restarts at 3 s', async () => {
  const d = await directPage();
  d.win.connectDmWebSocket();
  const waits = [];
  for (let i = 0; i < 6; i++) {
    d.hub.last.drop();
    const pending = d.clock.timers.filter((t) => t.ms >= 3000);
    assert.equal(pending.length, 1, 'one reconnection scheduled after failure ' + (i + 1));
    waits.push(pending[0].ms);
    d.clock.advance(pending[0].ms);
    assert.equal(d.hub.sockets.length, i + 2, 'the timer opened a new socket');
  }
  assert.deepEqual(waits, [3000, 6000, 12000, 24000, 30000, 30000]);
  d.hub.last.open();
  await idle();
  assert.equal(d.doc.getElementById('user-bar-status-dot').className.includes('status-online'), true);
  d.hub.last.drop();
  assert.deepEqual(d.clock.timers.filter((t) => t.ms >= 3000).map((t) => t.ms), [3000]);
  assert.equal(d.doc.getElementById('user-bar-status-dot').className.includes('status-offline'), true);
  assert.equal(d.doc.getElementById('user-bar-status-dot').title, 'Offline');
  await d.close();
});

test('a replaced socket\'s close neither drops the new socket nor schedules a reconnection', async () => {
  const d = await directPage();
  d.win.connectDmWebSocket();
  const old = d.hub.last;
  old.open();
  d.win.connectDmWebSocket();
  const fresh = d.hub.last;
  assert.notEqual(old, fresh);
  assert.equal(old.closed, true, 'connecting again closes the old socket');
  old.drop();
  assert.equal(d.clock.timers.filter((t) => t.ms >= 3000).length, 0, 'no reconnection from the old socket');
  assert.equal(d.win.dmWs, fresh);
  fresh.open();
  await idle();
  d.win.relayDmSignalingViaAuthWs('u2', { type: 'offer', sdp: 'x' });
  assert.deepEqual(plain(fresh.sent.filter((m) => m.type === 'dm_signaling')), [{ type: 'dm_signaling', targetId: 'u2', body: { type: 'offer', sdp: 'x' } }]);
  await d.close();
});

test('sign-out closes the socket, empties the queue and schedules nothing', async () => {
  const d = await directPage();
  d.win.connectDmWebSocket();
  const ws = d.hub.last;
  d.win.relayDmSignalingViaAuthWs('u2', { type: 'offer' });
  assert.equal(d.win._dmSignalingRelayQueue.length, 1);
  d.win.clearAuth();
  assert.equal(ws.closed, true);
  ws.drop();
  assert.equal(d.win._dmSignalingRelayQueue.length, 0);
  assert.equal(d.clock.timers.filter((t) => t.ms >= 3000).length, 0);
  assert.equal(d.win.dmWs, null);
  await d.close();
});

test('on open: hello with the version, the queue flushed, unread counts loaded', async () => {
  const d = await directPage({ routes: { 'GET /api/dms/unread': { unread: { f1: 2 } } } });
  d.win.connectDmWebSocket();
  d.win.relayDmSignalingViaAuthWs(7, { type: 'ice', candidate: 'c' });
  d.hub.last.open();
  await idle();
  const sent = plain(d.hub.last.sent);
  assert.deepEqual(sent.find((m) => m.type === 'hello'), { type: 'hello', version: '0.4.68' });
  assert.deepEqual(sent.find((m) => m.type === 'dm_signaling'), { type: 'dm_signaling', targetId: '7', body: { type: 'ice', candidate: 'c' } });
  assert.equal(d.calls('GET', '/api/dms/unread').length, 1);
  assert.equal(d.$('chats-badge').textContent, '2');
  await d.close();
});

test('the relay queue holds at most 320 messages and forgets those older than 50 s', async () => {
  const d = await directPage();
  for (let i = 0; i < 320; i++) d.win.relayDmSignalingViaAuthWs('u', { n: i });
  assert.equal(d.win._dmSignalingRelayQueue.length, 320);
  d.win.relayDmSignalingViaAuthWs('u', { n: 'late' });
  assert.equal(d.win._dmSignalingRelayQueue.length, 320, 'a full queue takes nothing more');
  assert.equal(d.win._dmSignalingRelayQueue[0].msg.n, 0, 'the oldest stay');
  await d.close();

  const e = await directPage();
  const t0 = e.clock.now;
  e.win.relayDmSignalingViaAuthWs('u', { n: 'old' });
  e.clock.now = t0 + 2;
  e.win.relayDmSignalingViaAuthWs('u', { n: 'young' });
  e.clock.now = t0 + 50001;
  e.win.connectDmWebSocket();
  e.hub.last.open();
  const bodies = e.hub.last.sent.filter((m) => m.type === 'dm_signaling').map((m) => m.body.n);
  assert.deepEqual(bodies, ['young'], 'queued 50001 ms before the open: dropped; 49999 ms: sent');
  await idle();
  await e.close();
});

test('a relay whose send throws is queued; a flush stops at the first failing send', async () => {
  const d = await directPage();
  d.win.connectDmWebSocket();
  const ws = d.hub.last;
  ws.open();
  ws.failWith = 'send failed';
  d.win.relayDmSignalingViaAuthWs('u', { n: 1 });
  d.win.relayDmSignalingViaAuthWs('u', { n: 2 });
  assert.deepEqual(plain(d.win._dmSignalingRelayQueue.map((i) => i.msg.n)), [1, 2]);
  d.win.flushDmSignalingRelayQueue();
  assert.deepEqual(plain(d.win._dmSignalingRelayQueue.map((i) => i.msg.n)), [1, 2], 'the failed item goes back to the head');
  ws.failWith = null;
  d.win.flushDmSignalingRelayQueue();
  assert.deepEqual(ws.sent.filter((m) => m.type === 'dm_signaling').map((m) => m.body.n), [1, 2]);
  assert.equal(d.win._dmSignalingRelayQueue.length, 0);
  await d.close();
});

const FRIENDS = [
  { id: 'f1', username: 'jonas', displayName: 'Jonas', isOnline: true },
  { id: 'f2', username: 'rita', displayName: 'Rita', isOnline: false },
];

test('pushed direct messages: own ignored, others counted; a cleared chat comes back with its badge', async () => {
  const d = await directPage({ routes: { 'GET /api/friends': { friends: FRIENDS }, 'GET /api/groups': { groups: [] } } });
  d.win.connectDmWebSocket();
  const ws = d.hub.last;
  ws.open();
  await idle();
  d.win.mainView = 'chats';
  d.win.addClearedChatId('f1');
  await d.win.renderChatsList();
  assert.deepEqual([...d.doc.querySelectorAll('#chats-list .friend-item')].map((n) => n.dataset.friendId), ['f2']);

  ws.push({ type: 'dm_message', fromUserId: 'me', message: { id: 'm0', text: 'own', authorId: 'me' } });
  assert.deepEqual(plain(d.win.unreadByFriendId), {}, 'an own message changes nothing');

  ws.push({ type: 'dm_message', fromUserId: 'f1', message: { id: 'm1', text: 'labas', authorId: 'f1' } });
  await idle();
  assert.equal(d.win.unreadByFriendId.f1, 1);
  assert.equal(d.win.getClearedChatIds().has('f1'), false);
  const back = d.doc.querySelector('#chats-list .friend-item[data-friend-id="f1"]');
  assert.ok(back, 'the chat is listed again');
  assert.equal(back.querySelector('.friend-item-badge').textContent, '1');
  assert.equal(d.$('chats-badge').textContent, '1');
  await d.close();
});

test('a pushed message of the open chat is appended there and not counted', async () => {
  const d = await directPage();
  const appended = [];
  d.win.appendDmMessageToDom = (m) => appended.push(m.id);
  d.win.hideDmTypingIndicator = () => appended.push('hide-typing');
  d.win.connectDmWebSocket();
  d.hub.last.open();
  d.win.mainView = 'friends';
  d.win.selectedFriend = { id: 'f1', displayName: 'Jonas' };
  d.hub.last.push({ type: 'dm_message', fromUserId: 'f1', message: { id: 'm9', text: 'x' } });
  assert.deepEqual(appended, ['hide-typing', 'm9']);
  assert.equal(d.win.unreadByFriendId.f1, undefined);
  await idle();
  await d.close();
});

test('syncUnreadDms never lowers a count the page holds', async () => {
  const d = await directPage({ routes: { 'GET /api/dms/unread': { unread: { f1: 2, f2: 3 } } } });
  d.win.unreadByFriendId.f1 = 5;
  await d.win.syncUnreadDms();
  assert.deepEqual(plain(d.win.unreadByFriendId), { f1: 5, f2: 3 });
  assert.equal(d.$('chats-badge').textContent, '8');
  d.routes['GET /api/dms/unread'] = () => { throw new Error('down'); };
  await d.win.syncUnreadDms();
  assert.deepEqual(plain(d.win.unreadByFriendId), { f1: 5, f2: 3 }, 'a failure changes nothing');
  await d.close();
});

test('other pushes reach their handlers; bad frames and unknown types are ignored', async () => {
  const d = await directPage({ routes: { 'GET /api/friends/requests/count': { count: 4 } } });
  const seen = [];
  d.win.DmSignaling = { handleMessage: (m) => seen.push(['signal', m]) };
  d.win.showUpdateFromPush = (m) => seen.push(['version', m.version]);
  d.win.showDmTypingIndicator = (n) => seen.push(['typing', n]);
  d.win.connectDmWebSocket();
  const ws = d.hub.last;
  ws.open();
  ws.push('not json');
  ws.push({ type: 'no_such_type' });
  ws.push({ type: 'dm_signaling', fromUserId: 42, body: { type: 'webrtc-offer', fromId: 'spoofed' } });
  ws.push({ type: 'new_version', version: '9.9.9' });
  ws.push({ type: 'dm_typing', fromUserId: 'f1', displayName: 'Jonas' });
  d.win.mainView = 'chats';
  d.win.selectedFriend = { id: 'f1' };
  ws.push({ type: 'dm_typing', fromUserId: 'f1', displayName: '' });
  ws.push({ type: 'friend_requests_changed' });
  await idle();
  assert.deepEqual(plain(seen), [
    ['signal', { type: 'webrtc-offer', fromId: '42' }],
    ['version', '9.9.9'],
    ['typing', 'Vartotojas'],
  ]);
  assert.equal(d.$('friends-badge').textContent, '4');
  await d.close();
});

test('the signed-in start loads the unread counts and opens the socket; signing out closes it', async () => {
  const { loadPage } = await import('./harness.mjs');
  const requests = [];
  const p = await loadPage({
    languages: ['lt'],
    storage: { quillamar_auth: JSON.stringify({ user: USER, token: 'tk', authUrl: '' }) },
    bridge: {
      api_request: (a) => {
        requests.push(a.path);
        if (a.path === '/api/me') return { user: USER };
        if (a.path === '/api/dms/unread') return { unread: { f9: 4 } };
        return {};
      },
    },
  });
  const ws = p.win.dmWs;
  assert.ok(ws, 'a socket is open after the start');
  assert.equal(ws.url, 'ws://127.0.0.1:8767/ws?token=tk');
  assert.ok(requests.indexOf('/api/dms/unread') > requests.indexOf('/api/me'));
  assert.equal(p.doc.getElementById('chats-badge').textContent, '4');
  p.win.clearAuth();
  assert.equal(p.win.dmWs, null);
  assert.deepEqual(plain(p.win.unreadByFriendId), {}, 'the counts go with the sign-in');
  assert.equal(p.doc.getElementById('user-bar-status-dot').title, 'Neprisijungęs');
  await idle();
  p.close();
});
