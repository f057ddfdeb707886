// The signaling websocket: who may open and register a socket, how peer messages are routed, and
// the voice rooms and server voice presence it keeps.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './harness.mjs';

test('signaling websocket', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c] = [await svc.register(), await svc.register(), await svc.register()];
  // a and b are friends, c a stranger to both (peer messages go between friends only).
  await svc.befriend(a, b);
  const open = async (u, opts) => {
    const s = await svc.connect(u.token, { signal: true, ...opts });
    s.send({ type: 'signaling-register', userId: u.id });
    await s.next('signaling-registered');
    return s;
  };

  await t.test('an upgrade without a valid token is refused', async () => {
    for (const [token, opts] of [[null, {}], ['not-a-token', {}], ['not-a-token', { query: true }]]) {
      await assert.rejects(svc.connect(token, { signal: true, ...opts }), /401/, String(token));
    }
    // A token whose session ended no longer opens one.
    const gone = await svc.register();
    await svc.call('POST', '/api/logout', { token: gone.token });
    await assert.rejects(svc.connect(gone.token, { signal: true }), /401/);
    const seen = await svc.control('signaling');
    assert.ok(seen.refused.length >= 4);
  });

  await t.test('a registration for another user is refused and the socket closed', async () => {
    const s = await svc.connect(a.token, { signal: true });
    s.send({ type: 'signaling-register', userId: b.id });
    assert.equal((await s.next('signaling-error')).type, 'signaling-error');
    assert.equal((await s.closed).code, 4003);
    const seen = await svc.control('signaling');
    assert.equal(seen.registrations.some((r) => r.userId === b.id), false);
    assert.equal(seen.online[b.id], undefined);
  });

  await t.test('peer messages need a registration first', async () => {
    const s = await svc.connect(a.token, { signal: true });
    s.send({ type: 'call-invite', targetId: b.id });
    assert.equal((await s.next('signaling-error')).error, 'Pirmiausia užsiregistruok');
    s.close();
  });

  await t.test('peer messages reach every socket of the target with the sender as fromId', async () => {
    const sa = await open(a);
    const sb1 = await open(b);
    const sb2 = await open(b, { query: true });
    const sc = await open(c);
    // A spoofed sender is replaced by the socket's own user.
    sa.send({ type: 'call-invite', targetId: b.id, video: true, fromId: c.id, fromUserId: c.id });
    for (const s of [sb1, sb2]) {
      const m = await s.next('call-invite');
      assert.deepEqual(m, { type: 'call-invite', targetId: b.id, video: true, fromId: a.id });
    }
    assert.ok(await sc.none('call-invite'));
    assert.ok(await sa.none('call-invite'));
    // A message for a user without a socket is dropped quietly.
    sb1.send({ type: 'webrtc-answer', targetId: 'nobody', answer: { type: 'answer', sdp: 'v=0' } });
    sb1.send({ type: 'call-reject', targetId: a.id });
    assert.equal((await sa.next('call-reject')).fromId, b.id);
    const seen = await svc.control('signaling');
    assert.equal(seen.online[b.id], 2);
    assert.deepEqual(seen.registrations.filter((r) => r.userId === b.id).map((r) => r.via).sort(), ['header', 'query']);
    for (const s of [sa, sb1, sb2, sc]) await s.close();
  });

  await t.test('voice rooms: register, query, join request, leave', async () => {
    const sa = await open(a);
    const sb = await open(b);
    const sc = await open(c);
    sa.send({ type: 'voice-room-query-dm', peerUserId: b.id });
    assert.deepEqual(await sa.next('voice-room-found'), { type: 'voice-room-found', roomId: null, hostId: '', members: [] });
    sa.send({ type: 'voice-room-register', roomId: 'r1', peerUserId: b.id });
    const upd = { type: 'voice-room-updated', roomId: 'r1', members: [a.id], hostId: a.id, invitees: [b.id] };
    assert.deepEqual(await sa.next('voice-room-updated'), upd);
    assert.deepEqual(await sb.next('voice-room-updated'), upd);
    sb.send({ type: 'voice-room-query-dm', peerUserId: a.id });
    assert.deepEqual(await sb.next('voice-room-found'), { type: 'voice-room-found', roomId: 'r1', hostId: a.id, members: [a.id] });
    // A stranger cannot register into the room, but may ask to join.
    sc.send({ type: 'voice-room-register', roomId: 'r1', peerUserId: '' });
    assert.equal((await sc.next('voice-room-error')).roomId, 'r1');
    sc.send({ type: 'voice-room-request-join', roomId: 'r1' });
    assert.deepEqual(await sc.next('voice-room-request-sent'), { type: 'voice-room-request-sent', roomId: 'r1' });
    assert.deepEqual(await sa.next('voice-room-peer-wants-join'), { type: 'voice-room-peer-wants-join', roomId: 'r1', fromId: c.id });
    sc.send({ type: 'voice-room-request-join', roomId: 'nope' });
    assert.equal((await sc.next('voice-room-error')).roomId, 'nope');
    sb.send({ type: 'voice-room-register', roomId: 'r1', peerUserId: a.id });
    assert.deepEqual((await sb.next((m) => m.type === 'voice-room-updated' && m.members.length === 2)).members, [a.id, b.id]);
    sa.send({ type: 'voice-room-leave', roomId: 'r1' });
    assert.equal((await sb.next((m) => m.type === 'voice-room-updated' && m.members.length === 1)).hostId, b.id);
    sb.send({ type: 'voice-room-leave', roomId: 'r1' });
    assert.deepEqual(await sb.next('voice-room-expired'), { type: 'voice-room-expired', roomId: 'r1' });
    sb.send({ type: 'voice-room-refresh', roomId: 'r1' });
    assert.equal((await sb.next('voice-room-expired')).roomId, 'r1');
    for (const s of [sa, sb, sc]) await s.close();
  });

  await t.test('server voice presence goes to subscribers and ends with the socket', async () => {
    const { server: { id: s1 }, voice: [{ id: v1 }, { id: v2 }] } = await svc.makeServer(a, [b], { voiceChannels: 2 });
    const sa = await open(a);
    const sb = await open(b);
    sb.send({ type: 'server-voice-subscribe', serverId: s1 });
    assert.deepEqual(await sb.next('server-voice-presence'), { type: 'server-voice-presence', serverId: s1, channels: {} });
    sa.send({ type: 'server-voice-lk-join', serverId: s1, channelId: v1, nickname: 'Austėja' });
    assert.deepEqual((await sb.next('server-voice-presence')).channels, { [v1]: [{ id: a.id, nickname: 'Austėja' }] });
    sa.send({ type: 'server-voice-lk-join', serverId: s1, channelId: v2 });
    assert.deepEqual((await sb.next('server-voice-presence')).channels, { [v2]: [{ id: a.id, nickname: 'User' }] });
    await sa.close();
    assert.deepEqual((await sb.next('server-voice-presence')).channels, {});
    sb.send({ type: 'server-voice-unsubscribe', serverId: s1 });
    const sa2 = await open(a);
    sa2.send({ type: 'server-voice-lk-join', serverId: s1, channelId: v1 });
    assert.ok(await sb.none('server-voice-presence'));
    for (const s of [sa2, sb]) await s.close();
  });

  // Presence names who sits in which voice channel: a is the owner, b a member, c outside.
  await t.test('server voice presence is for members of the server only', async () => {
    const { server: s, text: tx, voice: [v] } = await svc.makeServer(a, [b]);
    const other = await svc.makeServer(a);
    const [sa, sb, sc] = [await open(a), await open(b), await open(c)];
    const presence = 'server-voice-presence';
    // Nothing for c: not the server's presence, not a missing server's, not a name every object has.
    for (const serverId of [s.id, 'srv-none', 'constructor']) sc.send({ type: 'server-voice-subscribe', serverId });
    for (const w of [sa, sb]) {
      w.send({ type: 'server-voice-subscribe', serverId: s.id });
      assert.deepEqual((await w.next(presence)).channels, {});
    }
    sa.send({ type: 'server-voice-lk-join', serverId: s.id, channelId: v.id, nickname: 'A' });
    const onlyA = { [v.id]: [{ id: a.id, nickname: 'A' }] };
    assert.deepEqual((await sb.next(presence)).channels, onlyA);
    assert.deepEqual((await sa.next(presence)).channels, onlyA);
    assert.ok(await sc.none(presence), 'a refused subscriber hears no presence, nor its changes');

    // Joins that change nothing, a's place in v included.
    const refused = [
      ['a non-member', sc, s.id, v.id],
      ['a text channel', sa, s.id, tx.id],
      ['no such channel', sa, s.id, 'ch-none'],
      ["another server's voice channel", sa, s.id, other.voice[0].id],
    ];
    for (const [name, w, serverId, channelId] of refused) {
      w.send({ type: 'server-voice-lk-join', serverId, channelId, nickname: 'X' });
      assert.ok(await sb.none(presence), name);
    }
    sb.send({ type: 'server-voice-subscribe', serverId: s.id });
    assert.deepEqual((await sb.next(presence)).channels, onlyA);

    // Removed from the server, b hears its presence no more.
    assert.equal((await svc.call('DELETE', `/api/servers/${s.id}/members/${b.id}`, { token: a.token })).status, 200);
    sa.send({ type: 'server-voice-lk-leave', serverId: s.id, channelId: v.id });
    assert.deepEqual((await sa.next(presence)).channels, {});
    assert.ok(await sb.none(presence), 'a removed member hears no later change');
    for (const w of [sa, sb, sc]) await w.close();
  });

  await t.test('a frame type named like an object internal is ignored as unknown', async () => {
    const sa = await open(a);
    for (const type of ['__proto__', 'valueOf', 'hasOwnProperty', 'isPrototypeOf']) sa.send({ type, roomId: 'r1' });
    sa.send({ type: 'voice-room-query-dm', peerUserId: b.id });
    assert.equal((await sa.next()).type, 'voice-room-found', 'nothing answered before, and the socket still served');
    await sa.close();
  });

  await t.test('sign-out closes the signaling sockets of that session', async () => {
    const u = await svc.register();
    const s = await open(u);
    await svc.call('POST', '/api/logout', { token: u.token });
    assert.equal((await s.closed).code, 4001);
  });
});
