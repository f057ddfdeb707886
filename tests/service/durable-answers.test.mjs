// A write is answered and relayed only once it is on the disk: the service's journal syncs are
// held (test mode's /__control/sync) while a write is under way, and neither its answer nor its
// relay may come out before they are let go. A sync that fails answers an error and relays
// nothing, and no later write is acknowledged either.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService } from './harness.mjs';
import { waitFor } from '../lib/wait.mjs';
import { openStore } from '../../service/store.mjs';

async function setUp(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-durable-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const svc = await startService({ dataDir: dir });
  t.after(() => svc.stop());
  const a = await svc.register('ona');
  const b = await svc.register('jonas');
  await svc.befriend(a, b);
  const { server, text } = await svc.makeServer(a, [b]);
  const socketA = await svc.connect(a.token);
  const socketB = await svc.connect(b.token);
  return { svc, a, b, socketA, socketB, channelUrl: `/api/servers/${server.id}/channels/${text.id}/messages` };
}

// Each write: start() begins it and answers a promise of its acknowledgement to the writer (the
// HTTP answer, or the websocket echo); relayed(word) the frame that reaches the other user.
const WRITES = [
  {
    name: 'a direct message over HTTP',
    start: ({ svc, a, b }, word) => svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: word } })
      .then((r) => { assert.equal(r.status, 201, r.text); return r; }),
    relay: (m, word) => m.type === 'dm_message' && m.message.text === word,
  },
  {
    name: 'a direct message over the websocket',
    start: ({ socketA, b }, word) => {
      socketA.send({ type: 'send_dm', friendId: b.id, text: word });
      return socketA.next((m) => m.type === 'dm_sent' && m.message.text === word, 10000);
    },
    relay: (m, word) => m.type === 'dm_message' && m.message.text === word,
  },
  {
    name: 'a channel message',
    start: ({ svc, a, channelUrl }, word) => svc.call('POST', channelUrl, { token: a.token, body: { text: word } })
      .then((r) => { assert.equal(r.status, 201, r.text); return r; }),
    relay: (m, word) => m.type === 'channel_message' && m.message.text === word,
  },
];

test('answers and relays of a write wait for the sync that makes it durable', async (t) => {
  const env = await setUp(t);
  const { svc, a, socketB } = env;
  for (const [i, w] of WRITES.entries()) {
    await t.test(w.name, async () => {
      const word = 'held-' + i;
      const before = await svc.control('sync', { hold: true });
      let acked = false;
      const ack = w.start(env, word).then((r) => { acked = true; return r; });
      // The write is committed and its sync started (and held).
      await waitFor(async () => (await svc.control('sync', {})).held > 0, 'a held sync');
      // The service goes on answering meanwhile, and has sent nothing of the write.
      assert.equal((await svc.call('GET', '/api/me', { token: a.token })).status, 200);
      await svc.quiet({ durable: false });
      assert.equal(acked, false, 'no acknowledgement before the sync');
      assert.ok(!socketB.frames.some((m) => w.relay(m, word)), 'no relay before the sync');
      const released = await svc.control('sync', { hold: false });
      assert.ok(released.started > before.started);
      await ack;
      await socketB.next((m) => w.relay(m, word));
      // The sync that let it go has finished.
      assert.ok((await svc.control('durable')).finished > before.finished);
    });
  }
});

test('a failed sync answers an error, relays nothing, and no later write is acknowledged', async (t) => {
  const env = await setUp(t);
  const { svc, a, b, socketA, socketB } = env;
  await svc.control('sync', { fail: 'EIO' });

  const r = await svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: 'lost-http' } });
  assert.equal(r.status, 500);
  assert.match(r.json.error, /Duomenys neįrašyti į diską \(EIO\)/);

  socketA.send({ type: 'send_dm', friendId: b.id, text: 'lost-ws' });
  const err = await socketA.next('error');
  assert.equal(err.for, 'send_dm');
  assert.match(err.error, /Duomenys neįrašyti į diską \(EIO\)/);

  // Once the disk has failed, a write after it is refused too, even with syncs working again.
  await svc.control('sync', { fail: null });
  const later = await svc.call('POST', env.channelUrl, { token: a.token, body: { text: 'lost-later' } });
  assert.equal(later.status, 500);
  assert.match(later.json.error, /neįrašyti į diską/);

  // A push sent after the writes reaches the friend ahead of any relay of theirs.
  socketA.send({ type: 'dm_typing', friendId: b.id });
  await socketB.next('dm_typing');
  assert.ok(await socketB.none((m) => m.type === 'dm_message' || m.type === 'channel_message'), 'nothing relayed');
  assert.ok(!socketA.frames.some((m) => m.type === 'dm_sent'), 'no echo');
  // Reads go on.
  assert.equal((await svc.call('GET', '/api/me', { token: a.token })).status, 200);
  assert.match(svc.stderr(), /could not be synced to the disk/);
});

test('one sync covers every commit made before it started; those made during it share the next', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-durable-'));
  const syncs = [];   // {fd, done()} of the syncs asked for, let go by the test
  const store = openStore(dir, { sync: (fd) => new Promise((resolve) => syncs.push({ fd, done: resolve })) });
  t.after(async () => {
    for (const s of syncs) s.done();
    await store.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const order = [];
  const write = (name) => {
    store.data.reports = [...store.data.reports, name];
    return store.save().then(() => order.push(name));
  };
  const first = write('a');
  await waitFor(() => syncs.length === 1, 'the first sync');
  assert.equal(fs.fstatSync(syncs[0].fd).ino, fs.statSync(store.file + '-wal').ino, 'the journal file is synced');
  const more = [write('b'), write('c')];
  // Nothing new to commit: waits for the commits before it all the same.
  const none = store.save().then(() => order.push('none'));
  syncs[0].done();
  await first;
  assert.deepEqual(order, ['a']);
  await waitFor(() => syncs.length === 2, 'the second sync');
  syncs[1].done();
  await Promise.all([...more, none]);
  assert.deepEqual(order, ['a', 'b', 'c', 'none']);
  assert.equal(syncs.length, 2, 'b and c share one sync');
  // Every commit is covered: a save with nothing new asks for no sync.
  await store.save();
  assert.equal(syncs.length, 2);
});
