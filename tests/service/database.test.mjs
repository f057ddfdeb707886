// The database under the service: history pages read from it, an older data.json taken over on
// the first start, and the message text index.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import Database from 'better-sqlite3';
import { startService } from './harness.mjs';
import { DB_FILE, openStore, tokenDigest, dmConv } from '../../service/store.mjs';

const tmpDir = (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-db-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
};

test('direct, group and channel histories page by before, after and limit', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const a = await svc.register('ona');
  const b = await svc.register('jonas');
  await svc.befriend(a, b);
  await svc.call('POST', '/api/groups', { token: a.token, body: { id: 'group_7_x', name: 'Du', avatar: null, memberIds: [b.id] } });
  const { server, text } = await svc.makeServer(a);
  const histories = [
    ['direct', `/api/dms/${b.id}/messages`, (w) => ({ text: w })],
    ['group', '/api/groups/group_7_x/messages', (w) => ({ text: w })],
    ['channel', `/api/servers/${server.id}/channels/${text.id}/messages`, (w) => ({ author: 'Ona', text: w })],
  ];
  const words = ['0', '1', '2', '3', '4', '5', '6'];
  for (const [what, url, body] of histories) {
    const ids = [];
    for (const w of words) ids.push((await svc.call('POST', url, { token: a.token, body: body(w) })).json.id);
    // [query, status, texts, hasMore]
    const cases = [
      ['', 200, words, what === 'group' ? undefined : false],
      ['limit=3', 200, ['4', '5', '6'], true],
      ['limit=7', 200, words, false],
      [`before=${ids[3]}`, 200, ['0', '1', '2'], what === 'group' ? undefined : false],
      [`before=${ids[3]}&limit=2`, 200, ['1', '2'], true],
      [`before=${ids[2]}&limit=2`, 200, ['0', '1'], false],
      [`after=${ids[1]}&before=${ids[5]}`, 200, ['2', '3', '4'], what === 'group' ? undefined : false],
      // after alone: the page right after that message, hasMore saying newer ones follow
      [`after=${ids[1]}&limit=2`, 200, ['2', '3'], true],
      [`after=${ids[4]}&limit=2`, 200, ['5', '6'], false],
      [`after=${ids[0]}&limit=6`, 200, ['1', '2', '3', '4', '5', '6'], false],
      // with before as well: still the newest of the range
      [`after=${ids[0]}&before=${ids[5]}&limit=2`, 200, ['3', '4'], true],
      [`after=${ids[6]}&limit=2`, 200, [], false],
      [`after=${ids[5]}&before=${ids[2]}`, 404],
      [`after=${ids[3]}&before=${ids[3]}`, 404],
      ['before=nera', 404],
      ['before=nera&limit=0', 404],
      ['limit=0', 400],
      ['limit=501', 400],
      ['limit=1.5', 400],
    ];
    for (const [query, status, texts, hasMore] of cases) {
      const r = await svc.call('GET', url + (query ? '?' + query : ''), { token: a.token });
      assert.equal(r.status, status, `${what} ?${query}: ${r.text}`);
      if (status === 404) assert.equal(r.json.error, 'Žinutė nerasta');
      if (status === 400) assert.equal(r.json.error, 'limit turi būti 1..500');
      if (status !== 200) continue;
      assert.deepEqual(r.json.messages.map((m) => m.text), texts, `${what} ?${query}`);
      assert.equal(r.json.hasMore, hasMore, `${what} ?${query}: hasMore`);
    }
  }
});

test('a data.json from before is taken over in one go and kept as data.json.bak', async (t) => {
  const dir = tmpDir(t);
  const token = 'sena-sesija';
  const user = (id, name) => ({ user: { id, username: name, displayName: name.toUpperCase(), avatar: null, userCode: id.slice(5) }, email: name + '@example.lt', phone: null, salt: 'x', hash: 'y' });
  const msg = (id, authorId, text, extra = {}) => ({ id, authorId, text, timestamp: 1, reactions: {}, ...extra });
  const old = {
    version: 1, nextUserNumber: 3, nextMessageNumber: 10,
    accounts: { 'user-1': user('user-1', 'ona'), 'user-2': user('user-2', 'jonas') },
    sessions: { [tokenDigest(token)]: 'user-1' },
    sessionUsed: { [tokenDigest(token)]: Date.now() },
    friends: { 'user-1': ['user-2'], 'user-2': ['user-1'] },
    requests: [],
    // An id twice (older data): the first is kept.
    dms: { 'user-1|user-2': [msg('m1-a', 'user-1', 'labas'), msg('m2-a', 'user-2', 'sveika', { reactions: { '👍': ['user-1'] } }), msg('m1-a', 'user-1', 'antras')] },
    unread: { 'user-1': { 'user-2': 1 } },
    groups: { group_1_x: { id: 'group_1_x', name: 'Trise', avatar: null, memberIds: ['user-1', 'user-2'], createdBy: 'user-1' } },
    groupMessages: { group_1_x: [msg('m3-a', 'user-2', 'grupėje')] },
    attachments: {},
    reports: [],
    servers: { 'srv-1': { id: 'srv-1', name: 'Kiemas', icon: null, ownerId: 'user-1', memberIds: ['user-1'], channels: [{ id: 'ch-1', name: 'bendras', channel_type: 'text' }], createdAt: 1 } },
    channelMessages: { 'ch-1': [msg('m4-a', 'user-1', 'kanale', { author: 'Onutė' })] },
    invites: {},
  };
  // A start that could not read the file leaves the database empty, and the next one takes it over.
  fs.writeFileSync(path.join(dir, 'data.json'), '{"accounts": {');
  await assert.rejects(startService({ dataDir: dir }), /not valid JSON/);
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify(old));

  const read = async () => {
    const svc = await startService({ dataDir: dir });
    t.after(() => svc.stop());
    const get = async (p) => (await svc.call('GET', p, { token })).json;
    const got = {
      unread: (await get('/api/dms/unread')).unread,
      dm: (await get('/api/dms/user-2/messages?limit=50')).messages.map((m) => [m.id, m.text, m.reactions]),
      group: (await get('/api/groups/group_1_x/messages')).messages.map((m) => m.text),
      channel: (await get('/api/servers/srv-1/channels/ch-1/messages')).messages.map((m) => [m.text, m.author]),
      next: (await svc.call('POST', '/api/dms/user-2/messages', { token, body: { text: 'po perkėlimo' } })).json.id,
    };
    await svc.stop();
    return got;
  };
  const first = await read();
  assert.deepEqual(first.unread, { 'user-2': 1 });
  assert.deepEqual(first.dm, [['m1-a', 'labas', {}], ['m2-a', 'sveika', { '👍': ['user-1'] }]]);
  assert.deepEqual(first.group, ['grupėje']);
  assert.deepEqual(first.channel, [['kanale', 'Onutė']]);
  assert.match(first.next, /^m10-/, 'message numbering goes on');
  assert.equal(fs.existsSync(path.join(dir, 'data.json')), false);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'data.json.bak'), 'utf8')), old, 'the old file is kept as it was');
  assert.equal(fs.statSync(path.join(dir, DB_FILE)).mode & 0o777, 0o600);

  // The second start reads the database, not the backup: nothing doubles.
  const second = await read();
  assert.deepEqual(second.dm.map((m) => m[1]), ['labas', 'sveika', 'po perkėlimo']);
  assert.match(second.next, /^m11-/);
});

test('messages: found ones change and go on save, one transaction per save; the text index follows', async (t) => {
  const dir = tmpDir(t);
  let store = openStore(dir);
  t.after(() => store.close());
  const conv = dmConv('user-1|user-2');
  const texts = ['labas rytas', 'geras vakaras', 'labas vakaras', 'Labas!'];
  texts.forEach((text, i) => store.messages.add(conv, { id: 'm' + i, authorId: 'user-1', text, reactions: {} }));
  store.messages.add(dmConv('user-1|user-3'), { id: 'kitur', authorId: 'user-1', text: 'labas', reactions: {} });
  assert.equal(store.messages.count(conv), 0, 'nothing is stored before save');
  store.save();
  const ids = (list) => list.map((m) => m.id);
  assert.deepEqual(ids(store.messages.search(conv, 'labas')), ['m3', 'm2', 'm0'], 'whole words, newest first, only this chat');
  assert.deepEqual(ids(store.messages.search(conv, 'labas vakaras')), ['m2']);
  assert.deepEqual(store.messages.search(conv, '" OR *'), [], 'query syntax is not taken from the text');

  const m = store.messages.find(conv, 'm0');
  m.text = 'sveikas rytas';
  m.edited = true;
  store.messages.remove(store.messages.find(conv, 'm3'));
  store.save();
  assert.deepEqual(ids(store.messages.search(conv, 'labas')), ['m2']);
  assert.deepEqual(ids(store.messages.search(conv, 'sveikas')), ['m0']);

  // A save that fails leaves nothing of itself: the record and the message go together or not at all.
  store.data.unread['user-2'] = { 'user-1': 1 };
  store.messages.add(conv, { id: 'm1', authorId: 'user-1', text: 'dvigubas', reactions: {} });
  assert.throws(() => store.save(), /UNIQUE/);
  const reader = new Database(path.join(dir, DB_FILE), { readonly: true });
  t.after(() => reader.close());
  assert.equal(reader.prepare("SELECT count(*) FROM records WHERE coll = 'unread'").pluck().get(), 0);
  assert.deepEqual(reader.prepare('SELECT id, text FROM messages ORDER BY seq').raw().all(),
    [['m0', 'sveikas rytas'], ['m1', 'geras vakaras'], ['m2', 'labas vakaras'], ['kitur', 'labas']]);
  // The record goes with the next save; the failed message does not come back.
  store.save();
  await store.close();
  store = openStore(dir);
  assert.deepEqual(store.messages.all(conv).map((x) => [x.id, x.text, !!x.edited]),
    [['m0', 'sveikas rytas', true], ['m1', 'geras vakaras', false], ['m2', 'labas vakaras', false]]);
  assert.deepEqual(store.data.unread['user-2'], { 'user-1': 1 });
});

test('records: a change anywhere inside one is stored, and lists rebuilt from read ones store plain objects', async (t) => {
  const dir = tmpDir(t);
  let store = openStore(dir);
  t.after(() => store.close());
  const d = store.data;
  d.servers['srv-1'] = { id: 'srv-1', memberIds: ['a'], channels: [{ id: 'c1', name: 'bendras' }, { id: 'c2', name: 'Balsas' }] };
  d.requests.push({ from: 'a', to: 'b' }, { from: 'a', to: 'c' });
  store.save();
  const s = d.servers['srv-1'];
  s.memberIds.push('b');
  s.channels.find((c) => c.id === 'c1').name = 'pokalbiai';
  for (let i = 0; i < 3; i++) {
    s.channels = s.channels.filter(() => true);
    d.requests = d.requests.filter((r) => r.to !== 'b');
  }
  d.nextMessageNumber = 42;
  delete d.servers['constructor'];
  store.save();
  await store.close();
  store = openStore(dir);
  assert.deepEqual(JSON.parse(JSON.stringify(store.data.servers['srv-1'])),
    { id: 'srv-1', memberIds: ['a', 'b'], channels: [{ id: 'c1', name: 'pokalbiai' }, { id: 'c2', name: 'Balsas' }] });
  assert.deepEqual(JSON.parse(JSON.stringify(store.data.requests)), [{ from: 'a', to: 'c' }]);
  assert.equal(store.data.nextMessageNumber, 42);
});
