// What the service acknowledged survives its death: it is killed (SIGKILL, no chance to finish
// anything) right after the answers and relays of a burst of messages, started again on the same
// data folder, and every acknowledged message must be there. A hundred rounds.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService } from './harness.mjs';

const ROUNDS = Number(process.env.QM_KILL_ROUNDS || 100);

test(`${ROUNDS} kills right after the acknowledgements lose no acknowledged message`, { timeout: 300000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-kill-'));
  let svc = null;
  t.after(async () => {
    await svc?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  svc = await startService({ dataDir: dir });
  const a = await svc.register('ona');
  const b = await svc.register('jonas');
  await svc.befriend(a, b);
  const { server, text } = await svc.makeServer(a, [b]);
  const dmUrl = `/api/dms/${b.id}/messages`;
  const channelUrl = `/api/servers/${server.id}/channels/${text.id}/messages`;
  const acked = { dm: [], channel: [] };
  let missing = 0;

  for (let round = 0; round < ROUNDS; round++) {
    const socketA = await svc.connect(a.token);
    const socketB = await svc.connect(b.token);
    const word = (i) => `r${round}-${i}`;
    // Answers over HTTP, a relay and its echo over the websocket: each counts as acknowledged.
    const posts = [0, 1, 2].map((i) => svc.call('POST', dmUrl, { token: a.token, body: { text: word(i) } }));
    const channel = svc.call('POST', channelUrl, { token: b.token, body: { text: word('c') } });
    socketA.send({ type: 'send_dm', friendId: b.id, text: word('ws') });
    const relayed = socketB.next((m) => m.type === 'dm_message' && m.message.text === word('ws'));
    const echoed = socketA.next((m) => m.type === 'dm_sent' && m.message.text === word('ws'));
    for (const r of await Promise.all(posts)) {
      assert.equal(r.status, 201, r.text);
      acked.dm.push(r.json.id);
    }
    const c = await channel;
    assert.equal(c.status, 201, c.text);
    acked.channel.push(c.json.id);
    const [relay] = await Promise.race([Promise.all([relayed, echoed]), socketA.closed.then(() => [null])]);
    assert.ok(relay, 'the websocket message is relayed');
    acked.dm.push(relay.message.id);
    svc.child.kill('SIGKILL');
    await svc.exited;

    svc = await startService({ dataDir: dir });
    const held = async (url, ids) => {
      const have = new Set();
      // Pages of the newest 500: what was acknowledged in this round is among them.
      const r = await svc.call('GET', url + '?limit=500', { token: a.token });
      assert.equal(r.status, 200, r.text);
      for (const m of r.json.messages) have.add(m.id);
      return ids.slice(-400).filter((id) => !have.has(id)).length;
    };
    missing += await held(dmUrl, acked.dm) + await held(channelUrl, acked.channel);
    assert.equal(missing, 0, `round ${round}: acknowledged messages missing after the kill`);
  }
  // Everything, not only the newest: the whole history holds every acknowledged message, once.
  const ids = async (url) => (await svc.call('GET', url, { token: a.token })).json.messages.map((m) => m.id).sort();
  assert.deepEqual(await ids(dmUrl), acked.dm.sort());
  assert.deepEqual(await ids(channelUrl), acked.channel.sort());
});
