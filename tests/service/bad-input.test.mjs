// Bad input: every case answers a 4xx with a clear text and changes nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService } from './harness.mjs';

test('malformed, incomplete and oversized requests', async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-service-'));
  // Outside test mode, with the limits a user's service has.
  const svc = await startService({ testMode: false, env: { XDG_DATA_HOME: home } });
  t.after(async () => {
    await svc.stop();
    fs.rmSync(home, { recursive: true, force: true });
  });
  const a = await svc.register('aldona');
  const b = await svc.register('bernardas');
  await svc.befriend(a, b);
  await svc.call('POST', '/api/groups', { token: a.token, body: { id: 'group_x', name: 'X', memberIds: [b.id] } });
  const m = (await svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: 'pirma' } })).json;

  const state = async () => JSON.stringify([
    (await svc.call('GET', '/api/me', { token: a.token })).json,
    (await svc.call('GET', `/api/dms/${b.id}/messages`, { token: a.token })).json,
    (await svc.call('GET', '/api/groups', { token: a.token })).json,
    (await svc.call('GET', '/api/groups/group_x/messages', { token: a.token })).json,
    (await svc.call('GET', '/api/friends', { token: b.token })).json,
    (await svc.call('GET', '/api/users/search?q=user', { token: a.token })).json,
  ]);
  const before = await state();
  const big = JSON.stringify({ text: 'x'.repeat((1 << 20) + 1) });
  const mib = (n) => 'x'.repeat(n);

  const cases = [
    // [method, path, body, token?, status, error]
    ['POST', '/api/register', '{"username":', null, 400, 'Neteisingas JSON'],
    ['POST', '/api/register', '[]', null, 400, 'Tikėtasi JSON objekto'],
    ['POST', '/api/register', { username: 'naujas', password: 'slaptas1' }, null, 400, 'Reikia el. pašto arba telefono'],
    ['POST', '/api/register', { username: 'naujas', password: '123', email: 'n@x.lt' }, null, 400, 'Slaptažodis per trumpas'],
    ['POST', '/api/register', { username: '', password: 'slaptas1', email: 'n@x.lt' }, null, 400, 'Netinkamas vartotojo vardas'],
    ['POST', '/api/register', { username: 'x'.repeat(33), password: 'slaptas1', email: 'n@x.lt' }, null, 400, 'Netinkamas vartotojo vardas'],
    ['POST', '/api/register', { username: 'ALDONA', password: 'slaptas1', email: 'kitas@x.lt' }, null, 409, 'Toks vartotojo vardas jau užimtas'],
    ['POST', '/api/register', { username: 'kita', password: 'slaptas1', email: 'Aldona@example.lt' }, null, 409, 'Šis el. paštas jau naudojamas'],
    ['POST', '/api/login', { email: 'aldona@example.lt' }, null, 400, 'Neteisinga užklausa'],
    ['POST', '/api/login', 'ne json', null, 400, 'Neteisingas JSON'],
    ['PATCH', '/api/me', { avatar: 'javascript:alert(1)' }, 'a', 400, 'Netinkamas paveikslėlis'],
    ['PATCH', '/api/me', { displayName: 7 }, 'a', 400, 'Netinkamas vardas'],
    ['PATCH', '/api/me', big, 'a', 413, `Per didelė užklausa (daugiausia ${1 << 20} baitų)`],
    ['POST', '/api/friends', {}, 'a', 400, 'Trūksta friendId'],
    ['POST', '/api/friends', '{', 'a', 400, 'Neteisingas JSON'],
    ['POST', `/api/dms/${b.id}/messages`, {}, 'a', 400, 'Trūksta teksto'],
    ['POST', `/api/dms/${b.id}/messages`, { text: ' \n ' }, 'a', 400, 'Tuščia žinutė'],
    ['POST', `/api/dms/${b.id}/messages`, { text: mib(4001) }, 'a', 400, 'Žinutė per ilga (daugiausia 4000 simbolių)'],
    ['POST', `/api/dms/${b.id}/messages`, big, 'a', 413, `Per didelė užklausa (daugiausia ${1 << 20} baitų)`],
    ['PATCH', `/api/dms/${b.id}/messages/${m.id}`, { text: '' }, 'a', 400, 'Tuščia žinutė'],
    ['PATCH', `/api/dms/${b.id}/messages/${m.id}`, '{"text":', 'a', 400, 'Neteisingas JSON'],
    ['POST', '/api/groups', { name: 'be narių' }, 'a', 400, 'memberIds turi būti id sąrašas'],
    ['POST', '/api/groups', { id: '../x', name: 'Y', memberIds: [b.id] }, 'a', 400, 'Netinkamas grupės id'],
    ['POST', '/api/groups', { id: 'group_y', memberIds: [] }, 'a', 400, 'Grupei reikia bent vieno draugo'],
    ['POST', '/api/groups', { id: 'group_y', memberIds: [b.id], avatar: 'http://x/y.png' }, 'a', 400, 'Netinkamas paveikslėlis'],
    ['POST', '/api/groups/group_x/members', { memberIds: 'user-2' }, 'a', 400, 'memberIds turi būti id sąrašas'],
    ['POST', '/api/groups/group_x/messages', { text: '' }, 'a', 400, 'Tuščia žinutė'],
    ['PATCH', '/api/groups/group_x', { name: 'x'.repeat(101) }, 'a', 400, 'Pavadinimas per ilgas'],
    ['GET', `/api/dms/${b.id}/messages?limit=abc`, undefined, 'a', 400, 'limit turi būti 1..500'],
    ['POST', '/api/report', { reason: 'be id', reportType: 'dm' }, 'a', 400, 'Trūksta messageId'],
  ];
  for (const [method, p, body, who, status, error] of cases) {
    const r = await svc.call(method, p, { body, token: who === 'a' ? a.token : undefined });
    assert.equal(r.status, status, `${method} ${p} ${String(typeof body === 'string' ? body : JSON.stringify(body)).slice(0, 60)}: ${r.text.slice(0, 200)}`);
    assert.equal(r.json?.error, error, `${method} ${p}`);
  }

  // Ids named like what every object has are as unknown as any other id.
  for (const id of ['constructor', '__proto__', 'toString', 'hasOwnProperty']) {
    const inherited = [
      ['GET', `/api/dms/${id}/messages`, undefined, 404, 'Vartotojas nerastas'],
      ['POST', `/api/dms/${id}/messages`, { text: 'x' }, 404, 'Vartotojas nerastas'],
      ['POST', '/api/friends', { friendId: id }, 404, 'Vartotojas nerastas'],
      // No mutual friends, as with anyone unknown.
      ['GET', `/api/friends/mutual/${id}`, undefined, 200, undefined],
      ['POST', '/api/groups', { id, memberIds: [b.id] }, 400, 'Netinkamas grupės id'],
      ['POST', '/api/groups', { memberIds: [id] }, 400, 'Vartotojas nerastas: ' + id],
      ['GET', `/api/groups/${id}/messages`, undefined, 404, 'Nerasta grupė'],
      ['POST', `/api/groups/${id}/messages`, { text: 'x' }, 404, 'Nerasta grupė'],
      ['PATCH', `/api/groups/${id}`, { name: 'x' }, 404, 'Nerasta grupė'],
      ['POST', `/api/groups/${id}/members`, { memberIds: [] }, 404, 'Nerasta grupė'],
      ['DELETE', `/api/groups/${id}/members/${a.id}`, undefined, 404, 'Nerasta grupė'],
    ];
    for (const [method, p, body, status, error] of inherited) {
      const r = await svc.call(method, p, { body, token: a.token });
      assert.deepEqual([r.status, r.json?.error], [status, error], `${method} ${p} ${JSON.stringify(body)}: ${r.text.slice(0, 200)}`);
    }
  }

  // Multipart: a file over 15 MiB, a form over the upload limit, a form that does not parse.
  const form = (bytes) => {
    const f = new FormData();
    f.append('text', 'failas');
    f.append('image_filename', 'a.bin');
    f.append('file', new Blob([Buffer.alloc(bytes)]), 'a.bin');
    return f;
  };
  const post = async (body, headers = {}) => {
    const r = await fetch(`${svc.base}/api/dms/${b.id}/messages`, { method: 'POST', headers: { Authorization: 'Bearer ' + a.token, ...headers }, body });
    return { status: r.status, json: await r.json() };
  };
  assert.deepEqual(await post(form(15 * 1024 * 1024 + 1)), { status: 413, json: { ok: false, error: 'Failas per didelis (max 15MB)' } });
  const huge = await post(form(17 * 1024 * 1024));
  assert.deepEqual([huge.status, huge.json.error], [413, `Per didelė užklausa (daugiausia ${16 << 20} baitų)`]);
  const broken = await post('garbage', { 'Content-Type': 'multipart/form-data' });
  assert.deepEqual([broken.status, broken.json.error], [400, 'Netinkama multipart forma']);

  assert.equal(await state(), before, 'nothing changed');
  // The service still answers, and a file at the limit goes through.
  assert.equal((await post(form(15 * 1024 * 1024))).status, 201);
});

// A data file may hold a friend request to a name every object has: it is withdrawn like any other.
test('a stored request to "constructor" can be withdrawn', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-service-'));
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify({ requests: [{ from: 'user-1', to: 'constructor', at: 0 }] }));
  const svc = await startService({ dataDir: dir });
  t.after(async () => {
    await svc.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const a = await svc.register();
  assert.equal(a.id, 'user-1');
  const r = await svc.call('DELETE', '/api/friends/constructor', { token: a.token });
  assert.deepEqual([r.status, r.json], [200, { ok: true }], r.text);
  assert.equal((await svc.call('GET', '/api/friends/status/constructor', { token: a.token })).json.status, 'none');
});
