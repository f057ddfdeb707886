// The histories answer what came after a given message: what a page missed while its socket was
// down, fetched by the id of the newest message it holds.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from './harness.mjs';

test('direct, group and channel histories give the messages after an id, in order', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const a = await svc.register('ona');
  const b = await svc.register('jonas');
  await svc.befriend(a, b);
  await svc.call('POST', '/api/groups', { token: a.token, body: { id: 'group_9_x', name: 'Du', avatar: null, memberIds: [b.id] } });
  const server = (await svc.call('POST', '/api/servers', { token: a.token, body: { name: 'Kiemas', icon: null } })).json;
  const channels = (await svc.call('GET', `/api/servers/${server.id}/channels`, { token: a.token })).json.channels;
  const text = channels.find((c) => c.channel_type === 'text');
  const histories = [
    ['direct', `/api/dms/${b.id}/messages`, (t2) => ({ text: t2 })],
    ['group', '/api/groups/group_9_x/messages', (t2) => ({ text: t2 })],
    ['channel', `/api/servers/${server.id}/channels/${text.id}/messages`, (t2) => ({ author: 'Ona', text: t2 })],
  ];
  for (const [what, path, body] of histories) {
    const ids = [];
    for (const word of ['vienas', 'du', 'trys', 'keturi']) {
      const r = await svc.call('POST', path, { token: a.token, body: body(word) });
      assert.equal(r.status, 201, what + ' post');
      ids.push(r.json.id);
    }
    const after = async (id) => svc.call('GET', `${path}?after=${encodeURIComponent(id)}`, { token: a.token });
    const r = await after(ids[1]);
    assert.equal(r.status, 200, what);
    assert.deepEqual(r.json.messages.map((m) => m.text), ['trys', 'keturi'], what + ': the newer ones, oldest first');
    assert.deepEqual((await after(ids[3])).json.messages, [], what + ': nothing after the newest');
    const unknown = await after('no-such-id');
    assert.equal(unknown.status, 404, what + ': an id the history does not hold');
    assert.equal(unknown.json.error, 'Žinutė nerasta');
  }
});
