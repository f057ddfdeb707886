// What a stranger with an account of the same service can do to others: ring them, end their
// calls, pass frames off as the service's, join their voice rooms, write as them, read their
// files, keep sessions for ever, hide behind look-alike names and stall the service.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './harness.mjs';

const DAY = 24 * 3600 * 1000;

test('the signaling relay vouches for every frame it passes on', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  // a and b are friends; c is a friend of b only, a stranger to a.
  const [a, b, c] = [await svc.register(), await svc.register(), await svc.register()];
  await svc.befriend(a, b);
  await svc.befriend(b, c);
  const sockets = [];
  t.after(() => Promise.all(sockets.map((s) => s.close())));
  const open = async (u, opts = {}) => {
    const s = await svc.connect(u.token, opts);
    sockets.push(s);
    if (opts.signal) {
      s.send({ type: 'signaling-register', userId: u.id });
      await s.next('signaling-registered');
    }
    return s;
  };
  const [sa, sb, sc] = [await open(a, { signal: true }), await open(b, { signal: true }), await open(c, { signal: true })];
  const [da, dc] = [await open(a), await open(c)];

  await t.test('a stranger can neither ring, nor offer a file, nor end a call', async () => {
    // a and b are in a call; c tries to end it and to ring a.
    sa.send({ type: 'call-invite', targetId: b.id, video: false });
    await sb.next('call-invite');
    const tries = [
      { type: 'call-invite', targetId: a.id, video: false },
      { type: 'call-reject', targetId: a.id },
      { type: 'webrtc-ice-candidate', targetId: a.id, candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMid: '0', sdpMLineIndex: 0 } },
      { type: 'file-offer', targetId: a.id, offerId: 'f1', fileName: 'x.exe', fileSize: 1, offer: { type: 'offer', sdp: 'v=0' } },
      { type: 'call-reject', targetId: c.id },
    ];
    for (const msg of tries) {
      sc.send(msg);
      assert.deepEqual(await sc.next('signaling-error'), { type: 'signaling-error', error: 'Skambinti galima tik draugams', for: msg.type }, msg.type);
    }
    // The same through the direct-message websocket.
    dc.send({ type: 'dm_signaling', targetId: a.id, body: { type: 'call-reject' } });
    assert.equal((await dc.next('error')).error, 'Skambinti galima tik draugams');
    assert.ok(await sa.none((m) => m.fromId === c.id), 'nothing of c reached a');
    assert.ok(await da.none('dm_signaling'));
    // A friend still gets through.
    sb.send({ type: 'call-reject', targetId: a.id });
    assert.equal((await sa.next('call-reject')).fromId, b.id);
    const seen = await svc.control('signaling');
    assert.equal(seen.received.some((r) => r.fromId === c.id && r.targetId === a.id), false);
    assert.deepEqual(seen.relayRefused.filter((r) => r.fromId === c.id).map((r) => [r.type, r.targetId]),
      tries.map((m) => [m.type, m.targetId]), 'each refusal is on record');
  });

  await t.test("no user's frame passes for one of the service's own, not even a friend's", async () => {
    const forged = ['voice-room-updated', 'voice-room-expired', 'voice-room-peer-wants-join', 'voice-room-error',
      'voice-room-found', 'server-voice-presence', 'signaling-registered', 'p2p-registered', 'signaling-error', 'error'];
    for (const type of forged) {
      sc.send({ type, targetId: b.id, roomId: 'r1', members: [c.id], hostId: c.id, invitees: [], serverId: 's', channels: {} });
      const e = await sc.next('signaling-error');
      assert.deepEqual([e.for, e.error.startsWith('Šio tipo žinučių persiųsti negalima')], [type, true], type);
      dc.send({ type: 'dm_signaling', targetId: b.id, body: { type, roomId: 'r1' } });
      assert.match((await dc.next('error')).error, /^Šio tipo žinučių persiųsti negalima/, type);
    }
    assert.ok(await sb.none((m) => m.fromId === c.id), 'none of them reached b');
    // A relayed body names its true sender only.
    const db = await open(b);
    dc.send({ type: 'dm_signaling', targetId: b.id, body: { type: 'call-invite', fromId: a.id, fromUserId: a.id } });
    assert.deepEqual(await db.next('dm_signaling'), { type: 'dm_signaling', fromUserId: c.id, body: { type: 'call-invite' } });
  });

  await t.test("a direct chat's voice room admits its two members and those its host lets in", async () => {
    sa.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: b.id });
    await sa.next((m) => m.type === 'voice-room-updated' && m.roomId === 'dm-r1');
    // c knows the id: registering is refused, asking only asks.
    sc.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: a.id });
    assert.equal((await sc.next('voice-room-error')).roomId, 'dm-r1');
    sc.send({ type: 'voice-room-request-join', roomId: 'dm-r1' });
    await sc.next('voice-room-request-sent');
    assert.deepEqual(await sa.next('voice-room-peer-wants-join'), { type: 'voice-room-peer-wants-join', roomId: 'dm-r1', fromId: c.id });
    sc.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: '' });
    assert.equal((await sc.next('voice-room-error')).roomId, 'dm-r1', 'a request is no admission');
    // Nor does b, a member, admit anyone: only the host.
    sb.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: c.id });
    assert.deepEqual((await sb.next((m) => m.type === 'voice-room-updated' && m.members.length === 2)).invitees, []);
    sc.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: '' });
    assert.equal((await sc.next('voice-room-error')).roomId, 'dm-r1');
    // The host lets c in.
    sa.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: c.id });
    assert.deepEqual((await sc.next('voice-room-updated')).invitees, [c.id]);
    sc.send({ type: 'voice-room-register', roomId: 'dm-r1', peerUserId: '' });
    assert.deepEqual((await sa.next((m) => m.type === 'voice-room-updated' && m.members.length === 3)).members, [a.id, b.id, c.id]);
    // A room is opened with a friend only.
    sc.send({ type: 'voice-room-register', roomId: 'dm-r2', peerUserId: a.id });
    assert.deepEqual(await sc.next('voice-room-error'), { type: 'voice-room-error', roomId: 'dm-r2', error: 'Skambinti galima tik draugams' });
    assert.ok(await sa.none((m) => m.roomId === 'dm-r2'));
  });
});

test('messages are written as the token\'s user, and files are read by those who may read the message', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c] = [await svc.register('aldona'), await svc.register('benas'), await svc.register('cilė')];
  await svc.befriend(a, b);
  const { server: s, text } = await svc.makeServer(a, [b]);
  const M = `/api/servers/${s.id}/channels/${text.id}/messages`;

  await t.test("a channel message's author is its sender", async () => {
    const cases = [
      [{ author: 'ALDONA', text: 'x' }, 400],
      [{ author: 'aldona', text: 'x' }, 400],
      [{ author: 'Ａｌｄｏｎａ', text: 'x' }, 400],
      [{ author: 'Benas žaidžia', text: 'savo vardu', authorId: a.id }, 201],
      [{ author: 'BENAS', text: 'savo vardu' }, 201],
    ];
    for (const [body, status] of cases) {
      const r = await svc.call('POST', M, { token: b.token, body });
      assert.equal(r.status, status, body.author);
      if (status === 400) assert.equal(r.json.error, 'Šis vardas priklauso kitam serverio nariui');
      else assert.deepEqual([r.json.authorId, r.json.author], [b.id, body.author]);
    }
    const list = (await svc.call('GET', M, { token: a.token })).json.messages;
    assert.deepEqual(list.map((m) => m.authorId), [b.id, b.id]);
    // Edits and deletions: the author's own only, the owner's included.
    const r = await svc.call('DELETE', `${M}/${list[0].id}`, { token: a.token });
    assert.equal(r.status, 403);
  });

  await t.test('an attachment needs the token of one who may read its message, and goes with it', async () => {
    const form = new FormData();
    form.append('text', 'nuotrauka');
    form.append('file', new Blob([Buffer.from('PNGDATA')], { type: 'image/png' }), 'p.png');
    const post = await fetch(`${svc.base}/api/dms/${b.id}/messages`, { method: 'POST', headers: { Authorization: 'Bearer ' + a.token }, body: form });
    const m = await post.json();
    assert.equal(post.status, 201);
    const chan = await svc.call('POST', M, { token: a.token, body: { text: '', image: 'data:image/png;base64,' + Buffer.from('CHANPNG').toString('base64') } });
    assert.equal(chan.status, 201);
    const get = (id, { token, query } = {}) => fetch(`${svc.base}/img/${id}${query ? '?token=' + query : ''}`,
      { headers: token ? { Authorization: 'Bearer ' + token } : {} }).then(async (r) => [r.status, r.status === 200 ? Buffer.from(await r.arrayBuffer()).toString() : null]);
    const cases = [
      ['no token', m.imageId, {}, [401, null]],
      ['a bad token', m.imageId, { token: 'nope' }, [401, null]],
      ['a stranger', m.imageId, { token: c.token }, [404, null]],
      ['the receiver', m.imageId, { token: b.token }, [200, 'PNGDATA']],
      ['the sender, token in the query', m.imageId, { query: a.token }, [200, 'PNGDATA']],
      ['a non-member', chan.json.imageId, { token: c.token }, [404, null]],
      ['a member', chan.json.imageId, { token: b.token }, [200, 'CHANPNG']],
    ];
    for (const [name, id, opts, want] of cases) assert.deepEqual(await get(id, opts), want, name);
    // Deleted with its message: record and bytes.
    assert.equal((await svc.call('DELETE', `/api/dms/${b.id}/messages/${m.id}`, { token: a.token })).status, 200);
    assert.deepEqual(await get(m.imageId, { token: a.token }), [404, null]);
    assert.deepEqual(await get(m.imageId), [404, null]);
  });
});

test('sessions end, and passwords and names keep to the rules', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const me = (token) => svc.call('GET', '/api/me', { token }).then((r) => r.status);
  const at = (days) => svc.control('session-clock', { offsetMs: days * DAY });

  await t.test('a token expires after 30 days unused, a use renews it, a sign-out ends it', async () => {
    const u = await svc.register();
    const idle = await svc.register();
    await at(20);
    assert.equal(await me(u.token), 200);
    await at(31);
    assert.equal(await me(idle.token), 401, '31 days unused');
    assert.equal(await me(u.token), 200, 'used on day 20');
    await at(62);
    assert.equal(await me(u.token), 401, '31 days after its last use');
    await assert.rejects(svc.connect(u.token, { signal: true }), /401/);
    await at(0);
    const v = await svc.register();
    const login = await svc.call('POST', '/api/login', { body: { phone: v.user.username, password: 'slaptas1' } });
    assert.equal(await me(login.json.token), 200);
    await svc.call('POST', '/api/logout', { token: login.json.token });
    assert.deepEqual([await me(login.json.token), await me(v.token)], [401, 200], 'only that session ended');
  });

  await t.test('passwords: at least 6 characters after trimming, at most 1,024 bytes', async () => {
    const reg = (password, n) => svc.call('POST', '/api/register', { body: { username: 'pw' + n, password, email: `pw${n}@example.lt` } });
    const cases = [
      ['     1', 400, 'Slaptažodis per trumpas'],
      [' ab  cd ', 201, null],
      ['ą'.repeat(512), 201, null],
      ['ą'.repeat(513), 400, 'Slaptažodis per ilgas'],
      ['x'.repeat(200_000), 400, 'Slaptažodis per ilgas'],
    ];
    let n = 0;
    for (const [password, status, error] of cases) {
      const r = await reg(password, ++n);
      assert.deepEqual([r.status, r.json.error ?? null], [status, error], `${password.length} characters`);
    }
    const login = await svc.call('POST', '/api/login', { body: { email: 'pw2@example.lt', password: 'x'.repeat(200_000) } });
    assert.deepEqual([login.status, login.json.error], [400, 'Slaptažodis per ilgas']);
  });

  await t.test('names with control, direction-changing or invisible characters are refused', async () => {
    const u = await svc.register();
    const error = 'Varde negali būti valdymo, krypties keitimo ar nematomų simbolių';
    let n = 0;
    for (const bad of ['\u202Eevil', 'ev\u200Bil', 'evil\u2066', 'ev\u0007il', '\uFEFFevil', 'e\u200Dvil', 'ev\u061Cil']) {
      n++;
      const r1 = await svc.call('POST', '/api/register', { body: { username: bad, password: 'slaptas1', email: `n${n}@example.lt` } });
      const r2 = await svc.call('POST', '/api/register', { body: { username: 'vardas' + n, displayName: bad, password: 'slaptas1', email: `d${n}@example.lt` } });
      const r3 = await svc.call('PATCH', '/api/me', { token: u.token, body: { displayName: bad } });
      for (const r of [r1, r2, r3]) assert.deepEqual([r.status, r.json.error], [400, error], JSON.stringify(bad));
    }
    assert.equal((await svc.call('GET', '/api/me', { token: u.token })).json.user.displayName, u.user.displayName);
    const ok = await svc.call('PATCH', '/api/me', { token: u.token, body: { displayName: 'Žaidėjas 🎮' } });
    assert.equal(ok.status, 200);
  });
});

test('sign-ins and registrations are limited per address and per account', async (t) => {
  // Six attempts per address, two per account, in a minute.
  const svc = await startService({ env: { QUILLAMAR_AUTH_LIMITS: '6,2,60' } });
  t.after(() => svc.stop());
  const [u, v] = [await svc.register(), await svc.register()];
  const login = (who, password) => svc.call('POST', '/api/login', { body: { phone: who.user.username, password } });
  assert.equal((await login(u, 'blogas')).status, 401);
  assert.equal((await login(u, 'blogas')).status, 401);
  const refused = await login(u, 'slaptas1');
  assert.equal(refused.status, 429, 'the account is held even with the right password');
  const wait = Number(refused.headers.get('retry-after'));
  assert.ok(wait >= 1 && wait <= 60, String(wait));
  assert.equal(refused.json.error, `Per daug bandymų. Bandyk vėl po ${wait} s.`);
  assert.equal(refused.json.retryAfter, wait);
  assert.equal((await login(v, 'slaptas1')).status, 200, 'another account is not');
  // The address has used its six.
  const r = await svc.call('POST', '/api/register', { body: { username: 'dar', password: 'slaptas1', email: 'dar@example.lt' } });
  assert.equal(r.status, 429);
  assert.ok(Number(r.headers.get('retry-after')) >= 1);
});
