// Voice channels on the signaling listener: who may join a server's voice channel, the member list
// and arrivals and departures, the relay of offers, answers and candidates inside one room, voice
// presence, and the service's pings.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './harness.mjs';
import { waitFor } from '../lib/wait.mjs';

test('voice-channel websocket', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c, outsider] = [await svc.register(), await svc.register(), await svc.register(), await svc.register()];
  const srv = (await svc.call('POST', '/api/servers', { token: a.token, body: { name: 'Balsai', icon: null } })).json;
  const invite = (await svc.call('GET', `/api/servers/${srv.id}/invite`, { token: a.token })).json;
  for (const u of [b, c]) {
    const r = await svc.call('POST', '/api/servers/join', { token: u.token, body: { inviteCode: invite.code } });
    assert.equal(r.status, 200, r.text);
  }
  const channels = (await svc.call('GET', `/api/servers/${srv.id}/channels`, { token: a.token })).json.channels;
  const voiceCh = channels.find((x) => x.channel_type === 'voice');
  const textCh = channels.find((x) => x.channel_type === 'text');
  const room = `${srv.id}_${voiceCh.id}`;
  const join = async (u, opts = {}, nickname = u.user.displayName) => {
    const s = await svc.connect(u.token, { signal: true, ...opts });
    s.send({ type: 'join', roomId: room, userId: u.id, nickname });
    return s;
  };

  await t.test('a join is refused unless the token user joins a voice channel of a server of theirs', async () => {
    const cases = [
      ['another user id', a, { roomId: room, userId: b.id }, 'userId nesutampa su prisijungusiu naudotoju'],
      ['not a member', outsider, { roomId: room, userId: outsider.id }, 'Nesate šio serverio narys'],
      ['no such server', a, { roomId: `srv-none_${voiceCh.id}`, userId: a.id }, 'Serveris nerastas'],
      ['a text channel', a, { roomId: `${srv.id}_${textCh.id}`, userId: a.id }, 'Balso kanalas nerastas'],
      ['no "_" inside', a, { roomId: `${srv.id}_`, userId: a.id }, 'Neteisingas roomId'],
    ];
    for (const [name, u, msg, error] of cases) {
      const s = await svc.connect(u.token, { signal: true });
      s.send({ type: 'join', nickname: 'x', ...msg });
      assert.deepEqual(await s.next('voice-error'), { type: 'voice-error', error }, name);
      assert.equal((await s.closed).code, 4003, name);
    }
    assert.deepEqual((await svc.control('voice')).rooms, {});
    // The upgrade itself needs a token, as for signaling.
    await assert.rejects(svc.connect(null, { signal: true }), /401/);
  });

  // Names every object has are no server ids, nor voice frame types; the service goes on.
  await t.test('a room or frame type named like an object internal is refused as unknown', async () => {
    for (const roomId of ['constructor_x', 'toString_v', 'hasOwnProperty_x', 'valueOf_x']) {
      const s = await svc.connect(a.token, { signal: true });
      s.send({ type: 'join', roomId, userId: a.id, nickname: 'x' });
      assert.deepEqual(await s.next('voice-error'), { type: 'voice-error', error: 'Serveris nerastas' }, roomId);
      assert.equal((await s.closed).code, 4003, roomId);
    }
    const sa = await join(a);
    assert.deepEqual((await sa.next('peers')).peers, []);
    // As any other type that is not a voice frame, on a socket that has not registered.
    for (const type of ['__proto__', 'constructor', '__defineGetter__']) {
      sa.send({ type });
      assert.equal((await sa.next('signaling-error')).for, type);
    }
    assert.deepEqual((await svc.control('voice')).rooms[room].map((m) => m.id), [a.id]);
    await sa.close();
  });

  await t.test('members, arrivals, relay within the room, departures and presence', async () => {
    const watch = await svc.connect(c.token, { signal: true });
    watch.send({ type: 'signaling-register', userId: c.id });
    await watch.next('signaling-registered');
    watch.send({ type: 'server-voice-subscribe', serverId: srv.id });
    assert.deepEqual((await watch.next('server-voice-presence')).channels, {});

    const sa = await join(a);
    assert.deepEqual(await sa.next('peers'), { type: 'peers', roomId: room, peers: [] });
    assert.deepEqual((await watch.next('server-voice-presence')).channels, { [voiceCh.id]: [{ id: a.id, nickname: a.user.displayName }] });
    // A browser page opens it with ?token=.
    const sb = await join(b, { query: true }, '');
    assert.deepEqual(await sb.next('peers'), { type: 'peers', roomId: room, peers: [{ id: a.id, nickname: a.user.displayName }] });
    assert.deepEqual(await sa.next('user-joined'), { type: 'user-joined', roomId: room, userId: b.id, nickname: 'User' });
    assert.deepEqual((await watch.next('server-voice-presence')).channels[voiceCh.id].map((m) => m.id), [a.id, b.id]);

    // Relay: the sender is the socket's user whatever the frame claims; the target only.
    sa.send({ type: 'offer', targetId: b.id, fromId: c.id, fromUserId: c.id, offer: { type: 'offer', sdp: 'v=0 a' } });
    assert.deepEqual(await sb.next('offer'), { type: 'offer', targetId: b.id, fromId: a.id, nickname: a.user.displayName, offer: { type: 'offer', sdp: 'v=0 a' } });
    sb.send({ type: 'answer', targetId: a.id, answer: { type: 'answer', sdp: 'v=0 b' } });
    assert.equal((await sa.next('answer')).fromId, b.id);
    const cand = { candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    sb.send({ type: 'ice-candidate', targetId: a.id, candidate: cand });
    assert.deepEqual((await sa.next('ice-candidate')).candidate, cand);
    // Nothing reaches a user outside the room, not even their signaling socket.
    sa.send({ type: 'offer', targetId: c.id, offer: { type: 'offer', sdp: 'v=0' } });
    assert.ok(await watch.none('offer'));

    // A repeated join answers the list again as "joined" and tells nobody.
    sa.send({ type: 'join', roomId: room, userId: a.id, nickname: a.user.displayName });
    assert.deepEqual(await sa.next('joined'), { type: 'joined', roomId: room, userId: a.id, peers: [{ id: b.id, nickname: 'User' }] });
    assert.ok(await sb.none('user-joined'));

    // "leave": the others hear of it, presence follows and the socket is closed.
    sb.send({ type: 'leave' });
    assert.deepEqual(await sa.next('user-left'), { type: 'user-left', roomId: room, userId: b.id });
    assert.deepEqual((await watch.next('server-voice-presence')).channels[voiceCh.id].map((m) => m.id), [a.id]);
    assert.equal((await sb.closed).code, 1000);

    // Socket loss without "leave" removes the member as well.
    const sc = await join(c);
    await sa.next('user-joined');
    await watch.next('server-voice-presence');
    const killed = await svc.control('voice-kill', { userId: c.id });
    assert.equal(killed.sockets, 1);
    assert.deepEqual(await sa.next('user-left'), { type: 'user-left', roomId: room, userId: c.id });
    assert.deepEqual((await watch.next('server-voice-presence')).channels[voiceCh.id].map((m) => m.id), [a.id]);
    await sc.closed;

    await sa.close();
    assert.deepEqual((await watch.next('server-voice-presence')).channels, {});
    assert.deepEqual((await svc.control('voice')).rooms, {});
    await watch.close();
  });

  // Kicked, gone or deleted while connected: the place ends at once, not when the socket next drops.
  // a owns a fresh server for each case; a, b and c are in its voice channel with voice sockets, d is
  // there through LiveKit (presence only); c watches the presence from its signaling socket.
  await t.test('members who lose the server while connected leave its voice channel at once', async () => {
    const d = await svc.register();
    const cases = [
      { name: 'the owner removes a member', act: (s) => ['DELETE', `/api/servers/${s}/members/${b.id}`, a], removed: [b], error: 'Nesate šio serverio narys' },
      { name: 'a member leaves the server', act: (s) => ['DELETE', `/api/servers/${s}/members/${b.id}`, b], removed: [b], error: 'Nesate šio serverio narys' },
      { name: 'the owner removes a LiveKit member', act: (s) => ['DELETE', `/api/servers/${s}/members/${d.id}`, a], removed: [d], error: 'Nesate šio serverio narys' },
      { name: 'the server is deleted', act: (s) => ['DELETE', `/api/servers/${s}`, a], removed: [a, b, c, d], error: 'Serveris nerastas' },
      { name: 'the voice channel is deleted', act: (s, ch) => ['DELETE', `/api/servers/${s}/channels/${ch}`, a], removed: [a, b, c, d], error: 'Balso kanalas nerastas' },
    ];
    const ids = (list) => list.map((m) => m.id).sort();
    for (const k of cases) {
      const s = (await svc.call('POST', '/api/servers', { token: a.token, body: { name: 'Laikinas', icon: null } })).json;
      const code = (await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json.code;
      for (const u of [b, c, d]) assert.equal((await svc.call('POST', '/api/servers/join', { token: u.token, body: { inviteCode: code } })).status, 200);
      const ch = (await svc.call('GET', `/api/servers/${s.id}/channels`, { token: a.token })).json.channels.find((x) => x.channel_type === 'voice');
      const roomId = `${s.id}_${ch.id}`;
      const presenceIs = (want) => (m) => m.type === 'server-voice-presence' && m.serverId === s.id &&
        JSON.stringify(ids(m.channels[ch.id] || [])) === JSON.stringify([...want].sort());

      const watch = await svc.connect(c.token, { signal: true });
      watch.send({ type: 'signaling-register', userId: c.id });
      await watch.next('signaling-registered');
      watch.send({ type: 'server-voice-subscribe', serverId: s.id });
      const lk = await svc.connect(d.token, { signal: true });
      lk.send({ type: 'signaling-register', userId: d.id });
      await lk.next('signaling-registered');
      lk.send({ type: 'server-voice-lk-join', serverId: s.id, channelId: ch.id, nickname: 'D' });
      const voice = new Map();
      for (const u of [a, b, c]) {
        const v = await svc.connect(u.token, { signal: true });
        v.send({ type: 'join', roomId, userId: u.id, nickname: u.user.displayName });
        await v.next('peers');
        voice.set(u.id, v);
      }
      await watch.next(presenceIs([a.id, b.id, c.id, d.id]));

      const [method, path, by] = k.act(s.id, ch.id);
      const r = await svc.call(method, path, { token: by.token });
      assert.equal(r.status, 200, `${k.name}: ${r.text}`);

      const removed = new Set(k.removed.map((u) => u.id));
      const stay = [a, b, c, d].filter((u) => !removed.has(u.id));
      for (const [id, v] of voice) {
        if (removed.has(id)) {
          assert.deepEqual(await v.next('voice-error'), { type: 'voice-error', error: k.error }, k.name);
          assert.equal((await v.closed).code, 4003, k.name);
          continue;
        }
        // The others hear of every native member who went, and of nobody else.
        for (const gone of k.removed.filter((u) => voice.has(u.id))) {
          assert.deepEqual(await v.next((m) => m.type === 'user-left' && m.userId === gone.id), { type: 'user-left', roomId, userId: gone.id }, k.name);
        }
        assert.ok(await v.none('user-left'), k.name);
      }
      await watch.next(presenceIs(stay.map((u) => u.id)));
      const natives = stay.filter((u) => voice.has(u.id)).map((u) => u.id);
      assert.deepEqual(ids((await svc.control('voice')).rooms[roomId] || []), natives.sort(), k.name);
      // Nor can they come back in: a join now meets the same refusal.
      for (const u of k.removed) {
        const again = await svc.connect(u.token, { signal: true });
        again.send({ type: 'join', roomId, userId: u.id, nickname: 'x' });
        assert.equal((await again.next('voice-error')).error, k.error, k.name);
      }
      for (const v of [...voice.values(), watch, lk]) await v.close();
      if (!removed.has(a.id)) await svc.call('DELETE', `/api/servers/${s.id}`, { token: a.token });
    }
    assert.deepEqual((await svc.control('voice')).rooms, {});
  });

  await t.test('a second socket of the same user takes the place of the first', async () => {
    const sb = await join(b);
    await sb.next('peers');
    const sa1 = await join(a);
    await sa1.next('peers');
    await sb.next('user-joined');
    const sa2 = await join(a);
    assert.deepEqual((await sa2.next('peers')).peers, [{ id: b.id, nickname: b.user.displayName }]);
    assert.equal((await sa1.closed).code, 4000);
    assert.equal((await sb.next('user-left')).userId, a.id);
    assert.equal((await sb.next('user-joined')).userId, a.id);
    // The older socket's end does not take the newer one out.
    assert.ok(await sb.none('user-left'));
    assert.deepEqual((await svc.control('voice')).rooms[room].map((m) => m.id), [b.id, a.id]);
    for (const s of [sa2, sb]) await s.close();
  });

  await t.test('the service pings voice sockets and ends one that stops answering', async () => {
    const sa = await join(a);
    await sa.next('peers');
    let pings = 0;
    sa.ws.on('ping', () => { pings++; });
    const r = await svc.control('voice-ping', { userId: a.id });
    assert.equal(r.pinged, 1);
    // The client answers a ping before it reports it; a ping of its own, answered, comes back
    // after the service has read that answer.
    const answered = async (n) => {
      await waitFor(() => pings >= n, { what: `ping ${n} at the client`, timeout: 10000 });
      await new Promise((res) => { sa.ws.once('pong', res); sa.ws.ping(); });
    };
    await answered(1);
    assert.equal(pings, 1);
    // Answered: the next round pings again and the member stays.
    assert.equal((await svc.control('voice-ping', { userId: a.id })).pinged, 1);
    await answered(2);
    assert.deepEqual((await svc.control('voice')).rooms[room].map((m) => m.id), [a.id]);
    // A client that stops answering pings is ended at the next round.
    sa.ws.pong = () => {};
    await svc.control('voice-ping', { userId: a.id });
    await waitFor(() => pings >= 3, { what: 'ping 3 at the client', timeout: 10000 });
    await svc.control('voice-ping', { userId: a.id });
    await sa.closed;
    assert.deepEqual((await svc.control('voice')).rooms, {});
  });
});
