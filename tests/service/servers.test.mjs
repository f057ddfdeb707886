// Servers, channels, channel messages and invitations on the real service process: what members
// do, what reaches whose sockets, who is refused, and what a restart keeps.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startService } from './harness.mjs';

const DAY = 24 * 60 * 60 * 1000;
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');

// A multipart channel post as the page and the native upload send it.
const postForm = async (svc, token, sid, cid, fields, file) => {
  const f = new FormData();
  for (const [k, v] of Object.entries(fields)) f.append(k, v);
  if (file) f.append('file', new Blob([file.bytes], { type: file.type }), file.name);
  const r = await fetch(`${svc.base}/api/servers/${sid}/channels/${cid}/messages`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + token }, body: f,
  });
  return { status: r.status, json: await r.json() };
};
// One request through node:http, its body (a Buffer or a list of them) written as it is, and its
// answer's bytes: fetch's streams take seconds per 100 MiB each way, which a busy machine
// stretches many times over.
const send = (svc, method, p, { token, headers = {}, body } = {}) => new Promise((resolve, reject) => {
  const list = body === undefined ? [] : [].concat(body);
  const length = list.reduce((n, b) => n + b.length, 0);
  const h = { ...headers, ...(token ? { Authorization: 'Bearer ' + token } : {}), ...(body ? { 'Content-Length': length } : {}) };
  const req = http.request(svc.base + p, { method, headers: h }, (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('error', reject);
    res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], bytes: Buffer.concat(chunks) }));
  });
  req.on('error', reject);
  for (const b of list) req.write(b);
  req.end();
});
// A multipart form encoded as fetch encodes a FormData (checked against it below), for files too
// big for fetch's encoder to be quick.
const encodeForm = (fields, file, boundary = '----formdata-quillamar-' + Math.random().toString().slice(2, 14)) => {
  const esc = (v) => v.replace(/\r\n|\r|\n/g, '\r\n');
  const quote = (v) => v.replace(/\n/g, '%0A').replace(/\r/g, '%0D').replace(/"/g, '%22');
  const parts = Object.entries(fields).map(([k, v]) => Buffer.from(
    `--${boundary}\r\nContent-Disposition: form-data; name="${quote(esc(k))}"\r\n\r\n${esc(String(v))}\r\n`));
  if (file) {
    parts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${quote(file.name)}"\r\n`
      + `Content-Type: ${file.type}\r\n\r\n`), file.bytes, Buffer.from('\r\n'));
  }
  parts.push(Buffer.from(`--${boundary}--\r\n`));
  return { type: 'multipart/form-data; boundary=' + boundary, body: parts };
};
const postEncodedForm = async (svc, token, sid, cid, fields, file) => {
  const { type, body } = encodeForm(fields, file);
  const r = await send(svc, 'POST', `/api/servers/${sid}/channels/${cid}/messages`, { token, headers: { 'Content-Type': type }, body });
  return { status: r.status, json: JSON.parse(r.bytes.toString('utf8')) };
};
// A file as one who may read its message (token) sees it.
const img = async (svc, id, token) => {
  const { status, type, bytes } = await send(svc, 'GET', `/img/${id}`, { token });
  return { status, type, bytes };
};
// A server of `owner` with `members` joined through an invitation; answers ids and the text channel.
const serverWith = async (svc, owner, members = [], name = 'Kiemas') => {
  const s = (await svc.call('POST', '/api/servers', { token: owner.token, body: { name, icon: null } })).json;
  const channels = (await svc.call('GET', `/api/servers/${s.id}/channels`, { token: owner.token })).json.channels;
  const invite = (await svc.call('GET', `/api/servers/${s.id}/invite`, { token: owner.token })).json;
  for (const m of members) {
    const r = await svc.call('POST', '/api/servers/join', { token: m.token, body: { inviteCode: invite.code } });
    if (r.status !== 200) throw new Error('join: ' + r.text);
  }
  return { s, text: channels.find((c) => c.channel_type === 'text'), voice: channels.find((c) => c.channel_type === 'voice'), invite };
};

test('a server from creation to deletion, every change pushed to every socket of every member', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c] = [await svc.register('aurelija'), await svc.register('benas'), await svc.register('cezaris')];
  const [a1, a2, b1, b2, c1] = [await svc.connect(a.token), await svc.connect(a.token), await svc.connect(b.token),
    await svc.connect(b.token), await svc.connect(c.token)];
  const members = [a1, a2, b1, b2];
  // Every member socket gets the push, and it is the same push for all.
  const pushed = async (type, sockets = members) => {
    const got = await Promise.all(sockets.map((s) => s.next(type)));
    for (const g of got) assert.deepEqual(g, got[0]);
    return got[0];
  };

  const created = await svc.call('POST', '/api/servers', { token: a.token, body: { name: '  Kiemas  ', icon: 'data:image/png;base64,iVBORw0KGgo=' } });
  assert.equal(created.status, 201);
  const s = created.json;
  assert.deepEqual(s, { id: s.id, name: 'Kiemas', icon: 'data:image/png;base64,iVBORw0KGgo=', ownerId: a.id });
  assert.deepEqual((await svc.call('GET', '/api/servers', { token: a.token })).json.servers, [s]);
  assert.deepEqual((await svc.call('GET', '/api/servers', { token: b.token })).json.servers, []);
  const channels = (await svc.call('GET', `/api/servers/${s.id}/channels`, { token: a.token })).json.channels;
  assert.deepEqual(channels.map((x) => [x.name, x.channel_type, x.serverId]), [['bendras', 'text', s.id], ['Balsas', 'voice', s.id]]);
  const text = channels[0];

  // The invitation: a link with a 12-character random code, valid for 7 days, the same one again.
  const inv = (await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json;
  assert.match(inv.code, /^[A-Za-z0-9]{12}$/);
  assert.equal(inv.inviteCode, `http://127.0.0.1:${svc.port}/i/${inv.code}`);
  assert.ok(Math.abs(inv.expiresAt - (Date.now() + 7 * DAY)) < 60000, 'expires in 7 days');
  assert.deepEqual([inv.maxUses, inv.uses], [null, 0]);
  assert.equal((await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json.code, inv.code);
  const public_ = await svc.call('GET', `/api/invite/${inv.code}`);
  assert.equal(public_.status, 200, 'the lookup needs no sign-in');
  assert.deepEqual(public_.json.server, { id: s.id, name: 'Kiemas', icon: s.icon });
  assert.deepEqual(public_.json.channels, channels.map(({ id, name, channel_type }) => ({ id, name, channel_type })));

  const opened = await fetch(inv.inviteCode);
  assert.deepEqual([opened.status, opened.headers.get('content-type'), (await opened.text()).split('\n')[0]],
    [200, 'text/plain; charset=utf-8', 'Quillamar pakvietimas į serverį „Kiemas“.'], 'the link opened in a browser');
  // B joins with the pasted link; both of B's windows and both of A's hear of it, C does not.
  const joined = await svc.call('POST', '/api/servers/join', { token: b.token, body: { inviteCode: `  ${inv.inviteCode}?from=dm \n` } });
  assert.deepEqual([joined.status, joined.json], [200, s]);
  const join = await pushed('server_member_joined');
  assert.deepEqual([join.serverId, join.server, join.member.id, join.member.username, join.member.role], [s.id, s, b.id, 'benas', 'member']);
  const members_ = (await svc.call('GET', `/api/servers/${s.id}/members`, { token: b.token })).json.members;
  assert.deepEqual(members_.map((m) => [m.id, m.displayName, m.role, m.isOnline]), [[a.id, 'AURELIJA', 'owner', true], [b.id, 'BENAS', 'member', true]]);
  assert.deepEqual((await svc.call('GET', `/api/servers/mutual/${b.id}`, { token: a.token })).json, { mutual: [s], count: 1 });
  assert.deepEqual((await svc.call('GET', `/api/servers/mutual/${c.id}`, { token: a.token })).json, { mutual: [], count: 0 });
  assert.equal((await svc.call('GET', `/api/servers/${s.id}/invite`, { token: b.token })).status, 200, 'a member invites too');

  // The owner renames a channel and adds one.
  const renamed = await svc.call('PATCH', `/api/servers/${s.id}/channels/${text.id}`, { token: a.token, body: { name: 'pokalbiai' } });
  assert.deepEqual([renamed.status, renamed.json.name], [200, 'pokalbiai']);
  assert.deepEqual(await pushed('channel_updated'), { type: 'channel_updated', serverId: s.id, channel: renamed.json });
  const added = await svc.call('POST', `/api/servers/${s.id}/channels`, { token: a.token, body: { name: 'antras', channel_type: 'Voice' } });
  assert.deepEqual([added.status, added.json.name, added.json.channel_type], [201, 'antras', 'voice']);
  assert.deepEqual((await pushed('channel_created')).channel, added.json);

  // Messages: JSON with a nickname, JSON with a data-URL picture, multipart with a file.
  const m1 = await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: b.token, body: { author: 'Bebras', text: 'Labas visiems' } });
  assert.equal(m1.status, 201);
  assert.deepEqual([m1.json.author, m1.json.authorId, m1.json.text, m1.json.imageId, m1.json.reactions], ['Bebras', b.id, 'Labas visiems', null, {}]);
  assert.deepEqual(await pushed('channel_message'), { type: 'channel_message', serverId: s.id, channelId: text.id, message: m1.json, fromUserId: b.id });
  const m2 = await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, {
    token: a.token, body: { author: '', text: '(failas)', image: 'data:image/png;base64,' + PNG.toString('base64'), image_filename: 'taškas.png' },
  });
  assert.equal(m2.status, 201);
  assert.deepEqual([m2.json.author, m2.json.mime_type, m2.json.image_filename], ['AURELIJA', 'image/png', 'taškas.png'], 'no nickname: the shown name');
  assert.deepEqual(await img(svc, m2.json.imageId, a.token), { status: 200, type: 'image/png', bytes: PNG });
  await pushed('channel_message');
  const doc = Buffer.from('%PDF-1.4 test');
  const m3 = await postForm(svc, b.token, s.id, text.id, { author: 'Bebras', text: '', image_filename: 'sutartis.pdf' }, { bytes: doc, type: 'application/pdf', name: 'x.pdf' });
  assert.equal(m3.status, 201);
  assert.deepEqual([m3.json.text, m3.json.image_filename, m3.json.mime_type], ['', 'sutartis.pdf', 'application/pdf']);
  assert.deepEqual((await img(svc, m3.json.imageId, a.token)).bytes, doc);
  assert.equal((await pushed('channel_message')).message.id, m3.json.id);

  // Reactions, by frame and by HTTP: the whole state each time.
  b1.send({ type: 'channel_reaction', serverId: s.id, channelId: text.id, messageId: m2.json.id, emoji: '👍', add: true });
  assert.deepEqual(await pushed('channel_reaction'),
    { type: 'channel_reaction', serverId: s.id, channelId: text.id, messageId: m2.json.id, reactions: { '👍': [b.id] }, fromUserId: b.id });
  const r2 = await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages/${m2.json.id}/reactions`, { token: a.token, body: { emoji: '👍', add: true } });
  assert.deepEqual(r2.json, { ok: true, reactions: { '👍': [b.id, a.id] } });
  assert.deepEqual((await pushed('channel_reaction')).reactions, { '👍': [b.id, a.id] });
  b2.send({ type: 'channel_reaction', serverId: s.id, channelId: text.id, messageId: m2.json.id, emoji: '👍', add: false });
  assert.deepEqual((await pushed('channel_reaction')).reactions, { '👍': [a.id] });

  // Typing reaches the other members, not the typist's own windows.
  b1.send({ type: 'channel_typing', serverId: s.id, channelId: text.id });
  assert.deepEqual(await pushed('channel_typing', [a1, a2]), { type: 'channel_typing', serverId: s.id, channelId: text.id, fromUserId: b.id, displayName: 'BENAS' });
  assert.equal(await b2.none('channel_typing'), true);

  // The author edits and deletes; a deleted message's file is gone too.
  const edited = await svc.call('PATCH', `/api/servers/${s.id}/channels/${text.id}/messages/${m1.json.id}`, { token: b.token, body: { text: 'Labas, pataisyta' } });
  assert.deepEqual([edited.status, edited.json.message.text, edited.json.message.edited], [200, 'Labas, pataisyta', true]);
  const e = await pushed('channel_message_edited');
  assert.deepEqual([e.serverId, e.channelId, e.messageId, e.message.text, e.fromUserId], [s.id, text.id, m1.json.id, 'Labas, pataisyta', b.id]);
  assert.equal((await svc.call('DELETE', `/api/servers/${s.id}/channels/${text.id}/messages/${m3.json.id}`, { token: b.token })).status, 200);
  assert.deepEqual(await pushed('channel_message_deleted'), { type: 'channel_message_deleted', serverId: s.id, channelId: text.id, messageId: m3.json.id, fromUserId: b.id });
  assert.equal((await img(svc, m3.json.imageId, a.token)).status, 404);
  const list = (await svc.call('GET', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token })).json;
  assert.deepEqual(list.messages.map((m) => [m.id, m.text, m.author, m.reactions]),
    [[m1.json.id, 'Labas, pataisyta', 'Bebras', {}], [m2.json.id, '(failas)', 'AURELIJA', { '👍': [a.id] }]]);
  assert.equal(list.hasMore, false);

  // History in pages, newest first; loading a page changes nothing.
  for (let i = 1; i <= 5; i++) {
    await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token, body: { text: 'nr ' + i } });
    assert.equal((await pushed('channel_message')).message.text, 'nr ' + i);
  }
  const page = async (q) => (await svc.call('GET', `/api/servers/${s.id}/channels/${text.id}/messages${q}`, { token: b.token })).json;
  const p1 = await page('?limit=3');
  assert.deepEqual([p1.messages.map((m) => m.text), p1.hasMore], [['nr 3', 'nr 4', 'nr 5'], true]);
  const p2 = await page(`?limit=3&before=${p1.messages[0].id}`);
  assert.deepEqual([p2.messages.map((m) => m.text), p2.hasMore], [['(failas)', 'nr 1', 'nr 2'], true]);
  const p3 = await page(`?limit=3&before=${p2.messages[0].id}`);
  assert.deepEqual([p3.messages.map((m) => m.text), p3.hasMore], [['Labas, pataisyta'], false]);

  // The owner renames the server; B leaves (both windows of B hear it), C hears nothing of any of it.
  const upd = await svc.call('PATCH', `/api/servers/${s.id}`, { token: a.token, body: { name: 'Kiemelis', icon: null } });
  assert.deepEqual(upd.json, { ...s, name: 'Kiemelis', icon: null });
  assert.deepEqual((await pushed('server_updated')).server, upd.json);
  assert.equal((await svc.call('DELETE', `/api/servers/${s.id}/members/${b.id}`, { token: b.token })).status, 200);
  assert.deepEqual(await pushed('server_member_left'), { type: 'server_member_left', serverId: s.id, userId: b.id, removedBy: null });
  assert.equal((await svc.call('GET', `/api/servers/${s.id}/channels`, { token: b.token })).status, 403, 'a former member reads no more');
  assert.equal((await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token, body: { text: 'be B' } })).status, 201);
  await pushed('channel_message', [a1, a2]);
  assert.equal(await b1.none('channel_message'), true, 'a former member gets no more messages');

  // Back in, then removed by the owner, back in again; then the channel and the server go.
  await svc.call('POST', '/api/servers/join', { token: b.token, body: { inviteCode: inv.code } });
  await pushed('server_member_joined');
  assert.equal((await svc.call('DELETE', `/api/servers/${s.id}/members/${b.id}`, { token: a.token })).status, 200);
  assert.equal((await pushed('server_member_left')).removedBy, a.id);
  await svc.call('POST', '/api/servers/join', { token: b.token, body: { inviteCode: inv.code } });
  await pushed('server_member_joined');
  assert.equal((await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json.uses, 3);
  assert.equal((await svc.call('DELETE', `/api/servers/${s.id}/channels/${text.id}`, { token: a.token })).status, 200);
  assert.deepEqual(await pushed('channel_deleted'), { type: 'channel_deleted', serverId: s.id, channelId: text.id });
  assert.equal((await img(svc, m2.json.imageId, a.token)).status, 404, "a deleted channel's files are gone");
  assert.equal((await svc.call('DELETE', `/api/servers/${s.id}`, { token: a.token })).status, 200);
  assert.deepEqual(await pushed('server_deleted'), { type: 'server_deleted', serverId: s.id });
  assert.deepEqual((await svc.call('GET', '/api/servers', { token: b.token })).json.servers, []);
  assert.equal((await svc.call('GET', `/api/invite/${inv.code}`)).status, 404, "a deleted server's invitation leads nowhere");
  assert.deepEqual(c1.frames, [], 'nothing reached the non-member');
});

test('non-members, non-owners and non-authors are refused and change nothing', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c] = [await svc.register('ausra'), await svc.register('bronius'), await svc.register('cecilija')];
  const { s, text, voice, invite } = await serverWith(svc, a, [b]);
  const ma = (await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token, body: { text: 'A rašo' } })).json;
  const mb = (await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: b.token, body: { text: 'B rašo' } })).json;
  const c1 = await svc.connect(c.token);
  const b1 = await svc.connect(b.token);

  const snapshot = async () => JSON.stringify([
    (await svc.call('GET', '/api/servers', { token: a.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/channels`, { token: a.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/members`, { token: a.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token })).json,
    (await svc.call('GET', '/api/servers', { token: c.token })).json,
  ]);
  const before = await snapshot();
  const S = `/api/servers/${s.id}`;
  const M = `${S}/channels/${text.id}/messages`;
  const cases = [
    // [who, method, path, body, status, error]
    [null, 'GET', '/api/servers', undefined, 401, undefined],
    [null, 'GET', `${S}/invite`, undefined, 401, undefined],
    [null, 'POST', '/api/servers/join', { inviteCode: invite.code }, 401, undefined],
    // A non-member reads, posts, reacts to and invites to nothing.
    [c, 'GET', S, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'GET', `${S}/channels`, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'GET', `${S}/members`, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'GET', M, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'POST', M, { text: 'įsibrovėlis' }, 403, 'Nesate šio serverio narys'],
    [c, 'PATCH', `${M}/${mb.id}`, { text: 'C keičia' }, 403, 'Nesate šio serverio narys'],
    [c, 'DELETE', `${M}/${mb.id}`, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'POST', `${M}/${mb.id}/reactions`, { emoji: '👍', add: true }, 403, 'Nesate šio serverio narys'],
    [c, 'GET', `${S}/invite`, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'DELETE', S, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'DELETE', `${S}/members/${b.id}`, undefined, 403, 'Nesate šio serverio narys'],
    [c, 'POST', '/api/report', { messageId: mb.id, reason: '', reportType: 'channel', serverId: s.id, channelId: text.id }, 403, 'Nesate šio serverio narys'],
    // A member who is not the owner changes neither the server nor its channels nor other members.
    [b, 'PATCH', S, { name: 'Mano' }, 403, 'Tai gali tik serverio savininkas'],
    [b, 'DELETE', S, undefined, 403, 'Tai gali tik serverio savininkas'],
    [b, 'POST', `${S}/channels`, { name: 'b kanalas' }, 403, 'Tai gali tik serverio savininkas'],
    [b, 'PATCH', `${S}/channels/${text.id}`, { name: 'b' }, 403, 'Tai gali tik serverio savininkas'],
    [b, 'DELETE', `${S}/channels/${voice.id}`, undefined, 403, 'Tai gali tik serverio savininkas'],
    [b, 'DELETE', `${S}/members/${a.id}`, undefined, 403, 'Šalinti narius gali tik serverio savininkas'],
    [a, 'DELETE', `${S}/members/${a.id}`, undefined, 400, 'Savininkas negali palikti serverio – jį galima ištrinti'],
    [a, 'DELETE', `${S}/members/${c.id}`, undefined, 404, 'Narys nerastas'],
    // Only the author edits or deletes a message, the owner included.
    [a, 'PATCH', `${M}/${mb.id}`, { text: 'A keičia B' }, 403, 'Keisti ir trinti galima tik savo žinutes'],
    [a, 'DELETE', `${M}/${mb.id}`, undefined, 403, 'Keisti ir trinti galima tik savo žinutes'],
    [b, 'PATCH', `${M}/${ma.id}`, { text: 'B keičia A' }, 403, 'Keisti ir trinti galima tik savo žinutes'],
    [b, 'DELETE', `${M}/${ma.id}`, undefined, 403, 'Keisti ir trinti galima tik savo žinutes'],
    // Unknown things.
    [a, 'GET', '/api/servers/srv-nera/channels', undefined, 404, 'Serveris nerastas'],
    [a, 'GET', '/api/servers/__proto__/channels', undefined, 404, 'Serveris nerastas'],
    [a, 'GET', `${S}/channels/ch-nera/messages`, undefined, 404, 'Kanalas nerastas'],
    [a, 'GET', `${S}/channels/${voice.id}/messages`, undefined, 400, 'Balso kanale žinučių nėra'],
    [a, 'PATCH', `${M}/m-nera`, { text: 'x' }, 404, 'Žinutė nerasta'],
    [a, 'GET', '/api/servers/mutual/user-404', undefined, 404, 'Vartotojas nerastas'],
    [b, 'POST', '/api/servers/join', { inviteCode: invite.code }, 409, 'Jau esate šiame serveryje'],
  ];
  for (const [who, method, p, body, status, error] of cases) {
    const r = await svc.call(method, p, { token: who?.token, body });
    assert.equal(r.status, status, `${method} ${p} by ${who?.user?.username}: ${r.text}`);
    if (error !== undefined) assert.equal(r.json.error, error, `${method} ${p}`);
  }
  // The same refusals on the socket.
  for (const [frame, error] of [
    [{ type: 'channel_reaction', serverId: s.id, channelId: text.id, messageId: mb.id, emoji: '👍', add: true }, 'Nesate šio serverio narys'],
    [{ type: 'channel_typing', serverId: s.id, channelId: text.id }, 'Nesate šio serverio narys'],
  ]) {
    c1.send(frame);
    assert.deepEqual(await c1.next('error'), { type: 'error', error, for: frame.type });
  }
  assert.equal(await snapshot(), before, 'no refusal changed anything');
  assert.equal(await b1.none(() => true), true, 'and nothing was pushed');

  // The allowed counterparts work, and a report of a readable message is taken once.
  assert.equal((await svc.call('PATCH', `${M}/${mb.id}`, { token: b.token, body: { text: 'B pataisė' } })).status, 200);
  const report = { messageId: ma.id, reason: 'x'.repeat(300), reportType: 'channel', serverId: s.id, channelId: text.id };
  assert.equal((await svc.call('POST', '/api/report', { token: b.token, body: report })).status, 200);
  assert.equal((await svc.call('POST', '/api/report', { token: b.token, body: report })).status, 200);
  assert.equal((await svc.call('DELETE', `${M}/${mb.id}`, { token: b.token })).status, 200);
  assert.equal((await svc.call('PATCH', S, { token: a.token, body: { name: 'Savininko' } })).status, 200);
});

test('bad input answers a 4xx with a clear text and changes nothing', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-service-'));
  // Outside test mode, with the body limits a user's service has.
  const svc = await startService({ testMode: false, env: { XDG_DATA_HOME: home } });
  t.after(async () => {
    await svc.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const [a, b] = [await svc.register('alge'), await svc.register('birute')];
  const { s, text, voice } = await serverWith(svc, a, [b]);
  const m = (await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token, body: { text: 'pirma' } })).json;
  await svc.befriend(a, b);
  const dm = (await svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: 'asmeninė' } })).json;
  const state = async () => JSON.stringify([
    (await svc.call('GET', '/api/servers', { token: a.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/channels`, { token: a.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/members`, { token: a.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: a.token })).json,
  ]);
  const before = await state();
  const S = `/api/servers/${s.id}`;
  const M = `${S}/channels/${text.id}/messages`;
  const x = (n) => 'x'.repeat(n);
  const cases = [
    // [method, path, body, status, error]
    ['POST', '/api/servers', '{"name":', 400, 'Neteisingas JSON'],
    ['POST', '/api/servers', {}, 400, 'Netinkamas pavadinimas'],
    ['POST', '/api/servers', { name: '   ' }, 400, 'Įvesk serverio pavadinimą'],
    ['POST', '/api/servers', { name: x(101) }, 400, 'Pavadinimas per ilgas (daugiausia 100 simbolių)'],
    ['POST', '/api/servers', { name: 'a\nb' }, 400, 'Pavadinime negali būti valdymo simbolių'],
    ['POST', '/api/servers', { name: 'S', icon: 'javascript:alert(1)' }, 400, 'Netinkama ikona: tikėtasi paveikslėlio data URL'],
    ['POST', '/api/servers', { name: 'S', icon: 'https://pelenai.lt/i.png' }, 400, 'Netinkama ikona: tikėtasi paveikslėlio data URL'],
    ['POST', '/api/servers', { name: 'S', icon: 'data:image/png;base64,' + x(768 * 1024) }, 413, 'Ikona per didelė (daugiausia 768 KiB)'],
    ['PATCH', S, {}, 400, 'Nėra ką keisti: tikėtasi name arba icon'],
    ['PATCH', S, { name: '' }, 400, 'Įvesk serverio pavadinimą'],
    ['POST', `${S}/channels`, { name: '' }, 400, 'Įvesk kanalo pavadinimą'],
    ['POST', `${S}/channels`, { name: 'k', channel_type: 'video' }, 400, 'channel_type turi būti "text" arba "voice"'],
    ['PATCH', `${S}/channels/${text.id}`, { name: 42 }, 400, 'Netinkamas pavadinimas'],
    ['PATCH', `${S}/channels/${text.id}`, { name: 'k', channel_type: 'voice' }, 400, 'Kanalo tipo pakeisti negalima'],
    ['POST', M, {}, 400, 'Tuščia žinutė'],
    ['POST', M, { text: ' \n ' }, 400, 'Tuščia žinutė'],
    ['POST', M, { text: 7 }, 400, 'Trūksta teksto'],
    ['POST', M, { text: x(4001) }, 400, 'Žinutė per ilga (daugiausia 4000 simbolių)'],
    ['POST', M, { text: 'x', author: x(65) }, 400, 'Autoriaus vardas per ilgas (daugiausia 64 simboliai)'],
    ['POST', M, { text: 'x', author: {} }, 400, 'Netinkamas autoriaus vardas'],
    ['POST', M, { text: '(failas)', image: 'https://pelenai.lt/a.png' }, 400, 'image turi būti base64 data URL'],
    ['POST', M, { text: '(failas)', image: 'data:image/png,raw' }, 400, 'image turi būti base64 data URL'],
    ['POST', M, { text: '(failas)', image: 'data:image/png;base64,@@@@' }, 400, 'Netinkamas base64 tekstas'],
    ['POST', M, { text: '(failas)', image: 'data:image/png;base64,' + x(22020096) }, 413, 'Failas per didelis (max 15MB)'],
    ['POST', `${S}/channels/${voice.id}/messages`, { text: 'x' }, 400, 'Balso kanale žinučių nėra'],
    ['PATCH', `${M}/${m.id}`, { text: '' }, 400, 'Tuščia žinutė'],
    ['PATCH', `${M}/${m.id}`, '[1]', 400, 'Tikėtasi JSON objekto'],
    ['GET', `${M}?limit=0`, undefined, 400, 'limit turi būti 1..500'],
    ['GET', `${M}?before=nera`, undefined, 404, 'Žinutė nerasta'],
    ['POST', `${M}/${m.id}/reactions`, { emoji: '👍' }, 400, 'Trūksta add'],
    ['POST', `${M}/${m.id}/reactions`, { emoji: 'like', add: true }, 400, 'Netinkama reakcija'],
    ['POST', `${M}/${m.id}/reactions`, { emoji: '__proto__', add: true }, 400, 'Netinkama reakcija'],
    ['POST', `${M}/${m.id}/reactions`, { emoji: '👍'.repeat(17), add: true }, 400, 'Netinkama reakcija'],
    ['GET', `${S}/invite?maxUses=0`, undefined, 400, 'maxUses turi būti 1..1000'],
    ['POST', '/api/servers/join', {}, 400, 'Trūksta pakvietimo kodo'],
    ['POST', '/api/servers/join', { inviteCode: '  ' }, 400, 'Trūksta pakvietimo kodo'],
    ['POST', '/api/servers/join', { inviteCode: 'ne-kodas!' }, 400, 'Netinkamas pakvietimo kodas'],
    ['POST', '/api/servers/join', { inviteCode: 'http://127.0.0.1/i/?x' }, 400, 'Netinkamas pakvietimo kodas'],
    ['POST', '/api/servers/join', { inviteCode: 'AAAAAAAAAAAA' }, 404, 'Pakvietimas nerastas'],
    ['POST', '/api/report', { messageId: m.id, reportType: 'channel', serverId: s.id }, 400, 'Trūksta serverId arba channelId'],
    ['POST', '/api/report', { messageId: 'nera', reportType: 'channel', serverId: s.id, channelId: text.id }, 404, 'Žinutė nerasta'],
    ['POST', '/api/report', { messageId: m.id, reportType: 'channel', serverId: s.id, channelId: text.id, reason: 5 }, 400, 'Netinkama priežastis'],
    ['POST', '/api/report', { messageId: dm.id, reportType: 'dm', userA: b.id }, 400, 'Trūksta userA arba userB'],
    ['POST', '/api/report', { messageId: dm.id, reportType: 'spam' }, 400, 'Netinkamas reportType'],
  ];
  for (const [method, p, body, status, error] of cases) {
    const data = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const r = await send(svc, method, p, { token: a.token, headers: data ? { 'Content-Type': 'application/json' } : {}, body: data });
    const text = r.bytes.toString('utf8');
    let json = null;
    try { json = JSON.parse(text); } catch {}
    assert.equal(r.status, status, `${method} ${p} ${String(typeof body === 'string' ? body : JSON.stringify(body)).slice(0, 60)}: ${text.slice(0, 200)}`);
    assert.equal(json?.error, error, `${method} ${p}`);
  }
  // A stranger cannot report a direct message of others.
  const c = await svc.register('cyrilis');
  const foreign = await svc.call('POST', '/api/report', { token: c.token, body: { messageId: dm.id, reportType: 'dm', userA: a.id, userB: b.id } });
  assert.deepEqual([foreign.status, foreign.json.error], [403, 'Pranešti galima tik apie savo pokalbių žinutes']);

  // Channel files: 100 MiB pass (more than a direct chat's 16 MiB form), one byte more does not.
  // Their forms are encoded here, byte for byte as fetch encodes them.
  const sample = { bytes: Buffer.from('PK\x03\x04 "a"\r\n'), type: 'application/zip', name: 'a "b".zip' };
  const sampleFields = { author: 'A', text: 'dvi\neilutės', image_filename: 'a.zip' };
  const sent = new FormData();
  for (const [k, v] of Object.entries(sampleFields)) sent.append(k, v);
  sent.append('file', new Blob([sample.bytes], { type: sample.type }), sample.name);
  const viaFetch = new Request('http://127.0.0.1/', { method: 'POST', body: sent });
  const boundary = /boundary=(.+)$/.exec(viaFetch.headers.get('content-type'))[1];
  const mine = encodeForm(sampleFields, sample, boundary);
  assert.equal(mine.type, viaFetch.headers.get('content-type'));
  assert.equal(Buffer.concat(mine.body).toString('latin1'), Buffer.from(await viaFetch.arrayBuffer()).toString('latin1'), 'the form as fetch encodes it');
  const big = (n) => ({ bytes: Buffer.alloc(n), type: 'application/zip', name: 'a.zip' });
  const over = await postEncodedForm(svc, a.token, s.id, text.id, { author: 'A', text: '', image_filename: 'a.zip' }, big(100 * 1024 * 1024 + 1));
  assert.deepEqual([over.status, over.json.error], [413, 'Failas per didelis (max 100MB)']);
  const broken = await fetch(svc.base + M, { method: 'POST', headers: { Authorization: 'Bearer ' + a.token, 'Content-Type': 'multipart/form-data' }, body: 'x' });
  assert.deepEqual([broken.status, (await broken.json()).error], [400, 'Netinkama multipart forma']);
  const noText = await postForm(svc, a.token, s.id, text.id, { author: 'A' });
  assert.deepEqual([noText.status, noText.json.error], [400, 'Tuščia žinutė']);
  assert.equal(await state(), before, 'nothing changed');

  const ok = await postEncodedForm(svc, a.token, s.id, text.id, { author: 'A', text: '', image_filename: 'a.zip' }, big(100 * 1024 * 1024));
  assert.equal(ok.status, 201);
  assert.equal((await img(svc, ok.json.imageId, a.token)).bytes.length, 100 * 1024 * 1024);
  const jsonImage = await send(svc, 'POST', M, { token: a.token, headers: { 'Content-Type': 'application/json' },
    body: Buffer.from(JSON.stringify({ text: '(failas)', image: 'data:;base64,' + 'A'.repeat(22020096 - 13) })) });
  assert.deepEqual([jsonImage.status, JSON.parse(jsonImage.bytes.toString('utf8')).mime_type], [201, 'application/octet-stream'], 'a data URL at the limit passes');
});

test('an invitation expires after 7 days or its uses, and a new one is made', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b, c, d] = [await svc.register('aldas'), await svc.register('bite'), await svc.register('cyte'), await svc.register('dita')];
  const { s, invite } = await serverWith(svc, a);
  const clock = (offsetMs) => svc.call('POST', '/__control/clock', { body: { offsetMs } });
  const join = (who, code) => svc.call('POST', '/api/servers/join', { token: who.token, body: { inviteCode: code } });

  await clock(7 * DAY - 60000);
  assert.equal((await svc.call('GET', `/api/invite/${invite.code}`)).status, 200, 'still valid a minute before');
  assert.equal((await join(b, invite.code)).status, 200);
  await clock(7 * DAY + 1000);
  for (const r of [await join(c, invite.code), await svc.call('GET', `/api/invite/${invite.code}`)]) {
    assert.deepEqual([r.status, r.json.error], [410, 'Pakvietimas nebegalioja']);
  }
  assert.equal((await fetch(invite.inviteCode)).status, 410);
  const fresh = (await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json;
  assert.notEqual(fresh.code, invite.code, 'an expired code is not answered again');
  assert.equal((await join(c, fresh.inviteCode)).status, 200);

  // A code for one use; a code with less than a day left is replaced.
  const once = (await svc.call('GET', `/api/servers/${s.id}/invite?maxUses=1`, { token: a.token })).json;
  assert.deepEqual([once.maxUses, once.uses], [1, 0]);
  assert.notEqual(once.code, fresh.code);
  assert.equal((await join(d, once.code)).status, 200);
  await svc.call('DELETE', `/api/servers/${s.id}/members/${d.id}`, { token: d.token });
  const used = await join(d, once.code);
  assert.deepEqual([used.status, used.json.error], [410, 'Pakvietimas išnaudotas']);
  await clock(7 * DAY + 1000 + 6 * DAY + 1000);
  assert.notEqual((await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json.code, fresh.code);
  const members = (await svc.call('GET', `/api/servers/${s.id}/members`, { token: a.token })).json.members;
  assert.deepEqual(members.map((m) => m.id), [a.id, b.id, c.id]);
});

test('a restart keeps servers, channels, messages, files, reactions and invitations', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-service-'));
  let svc = await startService({ dataDir: dir });
  t.after(async () => {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const [a, b, c] = [await svc.register('aiste'), await svc.register('bronė'), await svc.register('cezis')];
  const { s, text, invite } = await serverWith(svc, a, [b], 'Ilgalaikis');
  await svc.call('PATCH', `/api/servers/${s.id}/channels/${text.id}`, { token: a.token, body: { name: 'kalbos' } });
  const added = (await svc.call('POST', `/api/servers/${s.id}/channels`, { token: a.token, body: { name: 'garsas', channel_type: 'voice' } })).json;
  const m = (await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: b.token, body: { author: 'Bronė', text: 'išliks' } })).json;
  await svc.call('POST', `/api/servers/${s.id}/channels/${text.id}/messages/${m.id}/reactions`, { token: a.token, body: { emoji: '❤️', add: true } });
  const f = (await postForm(svc, a.token, s.id, text.id, { author: 'A', text: 'failas', image_filename: 'p.png' }, { bytes: PNG, type: 'image/png', name: 'p.png' })).json;
  const read = async () => JSON.stringify([
    (await svc.call('GET', '/api/servers', { token: b.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/channels`, { token: b.token })).json,
    (await svc.call('GET', `/api/servers/${s.id}/members`, { token: b.token })).json.members.map((x) => [x.id, x.role]),
    (await svc.call('GET', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: b.token })).json,
  ]);
  const before = await read();

  await svc.stop();
  assert.deepEqual(fs.readdirSync(dir).filter((x) => x.endsWith('.tmp')), [], 'no temporary file left');
  svc = await startService({ dataDir: dir });
  assert.equal(await read(), before);
  const kept = JSON.parse(before);
  assert.deepEqual(kept[1].channels.map((x) => x.name), ['kalbos', 'Balsas', added.name]);
  assert.deepEqual(kept[3].messages[0].reactions, { '❤️': [a.id] });
  assert.deepEqual(await img(svc, f.imageId, a.token), { status: 200, type: 'image/png', bytes: PNG });
  // The invitation still admits, and is still the one answered.
  assert.equal((await svc.call('POST', '/api/servers/join', { token: c.token, body: { inviteCode: invite.inviteCode } })).status, 200);
  assert.equal((await svc.call('GET', `/api/servers/${s.id}/invite`, { token: a.token })).json.code, invite.code);
  // Each change is stored before it is answered, not only at a clean stop: a service killed right
  // after the answer keeps it.
  await svc.call('PATCH', `/api/servers/${s.id}/channels/${text.id}/messages/${m.id}`, { token: b.token, body: { text: 'pataisyta prieš žlugimą' } });
  svc.child.kill('SIGKILL');
  await svc.exited;
  svc = await startService({ dataDir: dir });
  const after = (await svc.call('GET', `/api/servers/${s.id}/channels/${text.id}/messages`, { token: c.token })).json.messages;
  assert.equal(after[0].text, 'pataisyta prieš žlugimą');
  // A deletion survives a restart too.
  await svc.call('DELETE', `/api/servers/${s.id}`, { token: a.token });
  await svc.stop();
  svc = await startService({ dataDir: dir });
  assert.deepEqual((await svc.call('GET', '/api/servers', { token: a.token })).json.servers, []);
  assert.equal((await img(svc, f.imageId, a.token)).status, 404);
  assert.equal((await svc.call('GET', `/api/invite/${invite.code}`)).status, 404);
});
