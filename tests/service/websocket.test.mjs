// The direct-message websocket: every push reaches every socket of the users concerned, and only
// theirs; online and offline follow the first open and the last close.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './harness.mjs';

test('pushes reach every socket of the users concerned', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c] = [await svc.register('aiste'), await svc.register('baltas'), await svc.register('cyras')];
  // A on two windows, B on two, C (a stranger to B) on one.
  const [a1, a2, b1, b2, c1] = [await svc.connect(a.token), await svc.connect(a.token), await svc.connect(b.token),
    await svc.connect(b.token), await svc.connect(c.token)];
  const everyone = [a1, a2, b1, b2, c1];

  // A friend request: friend_requests_changed to both of B's sockets.
  await svc.call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } });
  for (const s of [b1, b2]) await s.next('friend_requests_changed');
  assert.equal(await c1.none('friend_requests_changed'), true);
  await svc.call('POST', `/api/friends/requests/${a.id}/accept`, { token: b.token });
  for (const s of [a1, a2]) {
    await s.next('friend_requests_changed');
    assert.deepEqual(await s.next('friend_online'), { type: 'friend_online', userId: b.id }, 'the new friend is online');
  }
  await svc.befriend(a, c);
  for (const s of everyone) s.frames.length = 0;

  // send_dm: dm_message to the receiver's sockets, dm_sent to the sender's.
  a1.send({ type: 'send_dm', friendId: b.id, text: '  Labas!  ' });
  const got = await Promise.all([b1.next('dm_message'), b2.next('dm_message')]);
  for (const m of got) {
    assert.equal(m.fromUserId, a.id);
    assert.equal(m.message.text, 'Labas!', 'trimmed');
    assert.equal(m.message.authorId, a.id);
    assert.equal(m.message.author, 'AISTE');
    assert.equal(typeof m.message.timestamp, 'number');
    assert.deepEqual(m.message.reactions, {});
  }
  const acks = await Promise.all([a1.next('dm_sent'), a2.next('dm_sent')]);
  assert.equal(acks[0].message.id, got[0].message.id);
  assert.equal(await c1.none((m) => m.type.startsWith('dm_')), true, 'nothing for a third user');
  const id = got[0].message.id;

  // The same message over HTTP: dm_message to the receiver, no dm_sent (nobody waits for one).
  await svc.call('POST', `/api/dms/${a.id}/messages`, { token: b.token, body: { text: 'per HTTP' } });
  for (const s of [a1, a2]) assert.equal((await s.next('dm_message')).message.text, 'per HTTP');
  assert.equal(await b1.none('dm_sent'), true);

  // Typing goes to the friend only, with the shown name.
  b2.send({ type: 'dm_typing', friendId: a.id });
  for (const s of [a1, a2]) assert.deepEqual(await s.next('dm_typing'), { type: 'dm_typing', fromUserId: b.id, displayName: 'BALTAS' });
  assert.equal(await b1.none('dm_typing'), true, 'not echoed to the typist');

  // Reactions: the whole state, to both parties' sockets.
  b1.send({ type: 'dm_reaction', friendId: a.id, messageId: id, emoji: '👍', add: true });
  a2.send({ type: 'dm_reaction', friendId: b.id, messageId: id, emoji: '👍', add: true });
  for (const s of [a1, a2, b1, b2]) {
    const first = await s.next('dm_reaction');
    assert.deepEqual(first, { type: 'dm_reaction', messageId: id, reactions: { '👍': [b.id] }, friendId: a.id, fromUserId: b.id });
    assert.deepEqual((await s.next('dm_reaction')).reactions, { '👍': [b.id, a.id] });
  }
  b1.send({ type: 'dm_reaction', friendId: a.id, messageId: id, emoji: '👍', add: false });
  assert.deepEqual((await a1.next('dm_reaction')).reactions, { '👍': [a.id] });
  for (const s of [a2, b1, b2]) await s.next('dm_reaction');

  // Edit and delete by the author: to both parties, with the ids the pages need.
  await svc.call('PATCH', `/api/dms/${b.id}/messages/${id}`, { token: a.token, body: { text: 'Labas, pataisyta' } });
  for (const s of [a1, a2, b1, b2]) {
    const e = await s.next('dm_message_edited');
    assert.deepEqual([e.messageId, e.message.text, e.friendId, e.fromUserId], [id, 'Labas, pataisyta', b.id, a.id]);
  }
  await svc.call('DELETE', `/api/dms/${b.id}/messages/${id}`, { token: a.token });
  for (const s of [a1, a2, b1, b2]) assert.deepEqual(await s.next('dm_message_deleted'), { type: 'dm_message_deleted', messageId: id, friendId: b.id, fromUserId: a.id });

  // Call signaling is relayed to the target's sockets only.
  a1.send({ type: 'dm_signaling', targetId: b.id, body: { type: 'dm-call-offer', sdp: 'v=0' } });
  for (const s of [b1, b2]) assert.deepEqual(await s.next('dm_signaling'), { type: 'dm_signaling', fromUserId: a.id, body: { type: 'dm-call-offer', sdp: 'v=0' } });
  assert.equal(await a2.none('dm_signaling'), true);

  // Groups: groups_changed and group_message to every member's sockets.
  await svc.call('POST', '/api/groups', { token: a.token, body: { id: 'group_abc', name: 'ABC', memberIds: [b.id, c.id] } });
  for (const s of everyone) await s.next('groups_changed');
  await svc.call('POST', '/api/groups/group_abc/messages', { token: c.token, body: { text: 'C grupei' } });
  for (const s of everyone) {
    const g = await s.next('group_message');
    assert.deepEqual([g.groupId, g.message.text, g.message.authorId], ['group_abc', 'C grupei', c.id]);
  }
  await svc.call('DELETE', `/api/groups/group_abc/members/${c.id}`, { token: a.token });
  for (const s of everyone) await s.next('groups_changed');
  await svc.call('POST', '/api/groups/group_abc/messages', { token: b.token, body: { text: 'be C' } });
  await a1.next('group_message');
  assert.equal(await c1.none('group_message'), true, 'a removed member gets no more messages');
  // Typing in a group is dropped quietly.
  a1.send({ type: 'dm_typing', friendId: 'group_abc' });
  assert.equal(await a1.none('error'), true);

  // Offline only when the last of B's sockets closes.
  for (const s of everyone) s.frames.length = 0;
  await b1.close();
  assert.equal(await a1.none('friend_offline'), true);
  await b2.close();
  for (const s of [a1, a2]) assert.deepEqual(await s.next('friend_offline'), { type: 'friend_offline', userId: b.id });
  assert.equal(await c1.none('friend_offline'), true, 'C and B are not friends');
  const friends = (await svc.call('GET', '/api/friends', { token: a.token })).json.friends;
  assert.deepEqual(friends.map((f) => [f.username, f.isOnline]), [['baltas', false], ['cyras', true]]);
  const b3 = await svc.connect(b.token);
  for (const s of [a1, a2]) await s.next('friend_online');
  await b3.close();
});

test('refused sockets and frames', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, d] = [await svc.register('arnas'), await svc.register('bite'), await svc.register('dalia')];
  await svc.befriend(a, b);
  await assert.rejects(svc.connect('not-a-token'), /401/);
  await assert.rejects((async () => {
    const WebSocket = (await import('ws')).default;
    const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/other?token=${a.token}`);
    await new Promise((res, rej) => { ws.on('open', res); ws.on('error', rej); });
  })(), /404/);

  const s = await svc.connect(a.token);
  const bs = await svc.connect(b.token);
  const ds = await svc.connect(d.token);
  const cases = [
    // [frame, error text]
    ['{not json', 'Neteisingas JSON'],
    ['[1,2]', 'Tikėtasi objekto su "type"'],
    [{ text: 'no type' }, 'Tikėtasi objekto su "type"'],
    [{ type: 'no_such' }, 'Nežinomas tipas: no_such'],
    [{ type: 'send_dm', text: 'be gavėjo' }, 'Trūksta friendId'],
    [{ type: 'send_dm', friendId: b.id, text: '   ' }, 'Tuščia žinutė'],
    [{ type: 'send_dm', friendId: b.id, text: 42 }, 'Trūksta teksto'],
    [{ type: 'send_dm', friendId: b.id, text: 'x'.repeat(4001) }, 'Žinutė per ilga (daugiausia 4000 simbolių)'],
    [{ type: 'send_dm', friendId: d.id, text: 'nepažįstamai' }, 'Rašyti galima tik draugams'],
    [{ type: 'dm_typing', friendId: d.id }, 'Rašyti galima tik draugams'],
    [{ type: 'dm_typing', friendId: 'constructor' }, 'Rašyti galima tik draugams'],
    [{ type: 'dm_reaction', friendId: b.id, messageId: 'nope', emoji: '👍', add: true }, 'Žinutė nerasta'],
    [{ type: 'dm_reaction', friendId: b.id, messageId: 'nope', emoji: '', add: true }, 'Netinkama reakcija'],
    [{ type: 'dm_reaction', friendId: b.id, messageId: 'nope', emoji: '👍' }, 'Trūksta add'],
    [{ type: 'dm_signaling', targetId: d.id, body: {} }, 'Skambinti galima tik draugams'],
    [{ type: 'dm_signaling', targetId: b.id, body: 'text' }, 'Trūksta body'],
  ];
  for (const [frame, error] of cases) {
    s.send(frame);
    const e = await s.next('error');
    assert.equal(e.error, error, JSON.stringify(frame).slice(0, 80));
  }
  assert.equal(await bs.none((m) => m.type !== 'friend_online'), true, 'nothing reached the friend');
  assert.equal(await ds.none(() => true), true, 'nothing reached the stranger');
  assert.deepEqual((await svc.call('GET', `/api/dms/${b.id}/messages`, { token: a.token })).json.messages, []);

  // A frame over 64 KiB closes the socket (1009, message too big); the service goes on.
  s.send(JSON.stringify({ type: 'send_dm', friendId: b.id, text: 'x'.repeat(70 * 1024) }));
  assert.equal((await s.closed).code, 1009);
  assert.deepEqual((await svc.call('GET', `/api/dms/${b.id}/messages`, { token: a.token })).json.messages, []);
  const again = await svc.connect(a.token);
  again.send({ type: 'send_dm', friendId: b.id, text: 'vėl veikia' });
  const kept1 = (await again.next('dm_sent')).message;
  assert.equal(kept1.text, 'vėl veikia');
  // Names of object internals are not reactions: refused, and the message's reactions stay a plain record.
  for (const emoji of ['__proto__', 'constructor', 'toString', 'like']) {
    again.send({ type: 'dm_reaction', friendId: b.id, messageId: kept1.id, emoji, add: true });
    assert.equal((await again.next('error')).error, 'Netinkama reakcija', emoji);
  }
  again.send({ type: 'dm_reaction', friendId: b.id, messageId: kept1.id, emoji: '🎉', add: true });
  assert.deepEqual((await again.next('dm_reaction')).reactions, { '🎉': [a.id] });

  // A page older than the release the service knows of is told at its hello; a current one is not.
  await svc.call('POST', '/__control/latest', { body: { version: '0.4.10', notes: 'Pataisymai', platforms: {} } });
  for (const [version, told] of [['0.4.9', true], ['0.4.10', false], ['0.5', false]]) {
    const w = await svc.connect(b.token);
    w.send({ type: 'hello', version });
    if (told) assert.deepEqual(await w.next('new_version'), { type: 'new_version', version: '0.4.10', notes: 'Pataisymai', platforms: {}, serverUrl: '' });
    else assert.equal(await w.none('new_version'), true, version);
    await w.close();
  }

  // Signing out closes the sockets of that session only.
  const second = (await svc.call('POST', '/api/login', { body: { phone: 'arnas', password: 'slaptas1' } })).json.token;
  const kept = await svc.connect(second);
  assert.equal((await svc.call('POST', '/api/logout', { token: a.token })).status, 200);
  assert.equal((await again.closed).code, 4001);
  kept.send({ type: 'send_dm', friendId: b.id, text: 'kita sesija' });
  assert.equal((await kept.next('dm_sent')).message.text, 'kita sesija');
});
