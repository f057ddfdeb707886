import test from 'node:test';
import assert from 'node:assert/strict';
import { serversPage, idle, S1, S2 } from './fixture.mjs';

// The chat header's count of a server's online members, with no channel opened: s1 has two of
// its three members online, s2 one of two.
const member = (id, isOnline) => ({ id, username: id, displayName: id.toUpperCase(), isOnline });
const MEMBERS = {
  s1: [member('u1', true), member('u2', true), member('u3', false)],
  s2: [member('u2', true), member('u4', false)],
};

async function page(servers = [S1, S2]) {
  return serversPage({ db: { servers, members: structuredClone(MEMBERS) } });
}
const count = (p) => p.$('chat-header-online-text').textContent;

test('the online count of a server is shown as soon as the server is, and follows the open one', async () => {
  const p = await page();
  await p.openServer('s1');
  assert.equal(count(p), 'Prisijungę – 2');
  assert.equal(p.$('chat-header-online').classList.contains('hidden'), false);
  await p.openServer('s2');
  assert.equal(count(p), 'Prisijungę – 1');
  // A member who joins the shown server while no channel is open is counted.
  p.state.members.s2.push(member('u5', true));
  await p.push({ type: 'server_member_joined', serverId: 's2', server: S2, member: { id: 'u5' } });
  assert.equal(count(p), 'Prisijungę – 2');
  p.close();
});

test('a server deleted by its owner takes its online count with it', async () => {
  const cases = [
    // [servers the user has, what shows after the open s1 is deleted]
    [[S1, S2], 'Prisijungę – 1'],
    [[S1], 'Prisijungę – 0'],
  ];
  for (const [servers, after] of cases) {
    const p = await page(servers);
    await p.openServer('s1');
    assert.equal(count(p), 'Prisijungę – 2');
    await p.push({ type: 'server_deleted', serverId: 's1' });
    await idle();
    assert.equal(count(p), after, `with ${servers.length} server(s)`);
    p.close();
  }
});

test('an answer about a server no longer shown does not overwrite the count', async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  const p = await serversPage({
    db: { members: structuredClone(MEMBERS) },
    routes: { 'GET /api/servers/s1/members': async () => { await held; return { members: MEMBERS.s1 }; } },
  });
  await p.openServer('s1');
  await p.openServer('s2');
  assert.equal(count(p), 'Prisijungę – 1');
  release();
  await idle();
  assert.equal(count(p), 'Prisijungę – 1');
  p.close();
});
