// Accounts, sign-in and what a restart of the service keeps; where and how the data file is written.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import Database from 'better-sqlite3';
import { startService } from './harness.mjs';
import { DB_FILE } from '../../service/store.mjs';

// A temporary folder, removed after the service the test holds (stop() of the harness waits for
// the exit, so the last write is done).
const tmp = (t, current) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-service-'));
  t.after(async () => {
    await current()?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return dir;
};

test('register, sign in, and a restart keeps accounts, sessions, friends, messages, groups and files', async (t) => {
  let svc = null;
  const dir = tmp(t, () => svc);
  svc = await startService({ dataDir: dir });
  const a = await svc.register('ona');
  const b = await svc.register('jonas');
  const c = await svc.register('rasa');
  assert.equal(a.user.userCode, '1001');
  assert.equal(a.user.displayName, 'ONA');
  assert.match(a.token, /^[0-9a-f]{64}$/, '32 random bytes');
  await svc.befriend(a, b);
  await svc.befriend(a, c);
  const sent = await svc.call('POST', `/api/dms/${b.id}/messages`, { token: a.token, body: { text: 'Labas, Jonai' } });
  assert.equal(sent.status, 201);
  const form = new FormData();
  form.append('text', 'nuotrauka');
  form.append('image_filename', 'taškas.png');
  form.append('file', new Blob([Buffer.from('PNGBYTES')], { type: 'image/png' }), 'taškas.png');
  const up = await fetch(svc.base + `/api/dms/${a.id}/messages`, { method: 'POST', headers: { Authorization: 'Bearer ' + b.token }, body: form });
  assert.equal(up.status, 201);
  const withFile = await up.json();
  assert.equal(withFile.image_filename, 'taškas.png');
  const group = await svc.call('POST', '/api/groups', { token: a.token, body: { id: 'group_1_x', name: 'Trise', avatar: null, memberIds: [b.id, c.id] } });
  assert.equal(group.status, 201);
  await svc.call('POST', '/api/groups/group_1_x/messages', { token: c.token, body: { text: 'Sveiki visi' } });
  await svc.call('PATCH', '/api/me', { token: a.token, body: { displayName: 'Ona Žaidėja' } });

  await svc.stop();
  const file = path.join(dir, DB_FILE);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  const raw = fs.readFileSync(file, 'utf8');
  assert.equal(raw.includes('slaptas1'), false, 'no password in the file');
  assert.equal(raw.includes(a.token), false, 'no session token in the file');
  assert.deepEqual(fs.readdirSync(dir).filter((f) => f.endsWith('.tmp')), [], 'no temporary file left');

  svc = await startService({ dataDir: dir });
  const me = await svc.call('GET', '/api/me', { token: a.token });
  assert.equal(me.status, 200, 'the session survives');
  assert.equal(me.json.user.displayName, 'Ona Žaidėja');
  const login = await svc.call('POST', '/api/login', { body: { email: 'JONAS@example.lt ', password: 'slaptas1' } });
  assert.equal(login.status, 200);
  assert.equal(login.json.ok, true);
  assert.equal(login.json.user.id, b.id);
  assert.notEqual(login.json.token, b.token);
  const byName = await svc.call('POST', '/api/login', { body: { phone: 'rasa', password: 'slaptas1' } });
  assert.equal(byName.json.user.id, c.id, 'a user name without the at sign signs in as "phone"');
  const wrong = await svc.call('POST', '/api/login', { body: { email: 'jonas@example.lt', password: 'slaptas2' } });
  assert.deepEqual([wrong.status, wrong.json], [401, { ok: false, error: 'Neteisingi prisijungimo duomenys' }]);

  const friends = await svc.call('GET', '/api/friends', { token: a.token });
  assert.deepEqual(friends.json.friends.map((f) => f.username).sort(), ['jonas', 'rasa']);
  const history = await svc.call('GET', `/api/dms/${a.id}/messages`, { token: login.json.token });
  assert.deepEqual(history.json.messages.map((m) => [m.text, m.authorId, m.author]),
    [['Labas, Jonai', a.id, 'Ona Žaidėja'], ['nuotrauka', b.id, 'JONAS']]);
  const img = await fetch(svc.base + '/img/' + history.json.messages[1].imageId, { headers: { Authorization: 'Bearer ' + a.token } });
  assert.equal(img.status, 200);
  assert.equal(img.headers.get('content-type'), 'image/png');
  assert.equal(Buffer.from(await img.arrayBuffer()).toString(), 'PNGBYTES');
  const groups = await svc.call('GET', '/api/groups', { token: b.token });
  assert.deepEqual(groups.json.groups.map((g) => [g.id, g.name, g.memberIds]), [['group_1_x', 'Trise', [a.id, b.id, c.id]]]);
  const gm = await svc.call('GET', '/api/groups/group_1_x/messages', { token: a.token });
  assert.deepEqual(gm.json.messages.map((m) => m.text), ['Sveiki visi']);
  // New users go on numbering after the restart.
  assert.equal((await svc.register('dovydas')).user.userCode, '1004');
  const out = await svc.call('POST', '/api/logout', { token: a.token });
  assert.equal(out.status, 200);
  assert.equal((await svc.call('GET', '/api/me', { token: a.token })).status, 401, 'a signed-out token is refused');
});

test('without a data folder the data goes to $XDG_DATA_HOME/quillamar/service, and the control API is closed', async (t) => {
  let svc = null;
  const home = tmp(t, () => svc);
  svc = await startService({ testMode: false, env: { XDG_DATA_HOME: home } });
  const r = await svc.call('POST', '/__control/reset', { body: {} });
  assert.equal(r.status, 404);
  assert.equal((await svc.call('GET', '/__control/requests')).status, 404);
  const a = await svc.register('pirmas');
  assert.equal((await svc.call('GET', '/api/whoami', { token: 'standin-token' })).status, 404, 'no fixture routes');
  assert.equal((await svc.call('GET', '/api/me', { token: 'standin-token' })).status, 401, 'no fixture token');
  await svc.stop();
  const sql = new Database(path.join(home, 'quillamar', 'service', DB_FILE), { readonly: true });
  const account = JSON.parse(sql.prepare("SELECT v FROM records WHERE coll = 'accounts' AND k = ?").pluck().get(a.id));
  sql.close();
  assert.equal(account.user.username, 'pirmas');
  assert.equal(fs.statSync(path.join(home, 'quillamar', 'service')).mode & 0o777, 0o700);
});

test('a data file that does not parse stops the start instead of being overwritten', async (t) => {
  const dir = tmp(t, () => null);
  fs.writeFileSync(path.join(dir, 'data.json'), '{"accounts": {');
  await assert.rejects(startService({ dataDir: dir }), /not valid JSON/);
  assert.equal(fs.readFileSync(path.join(dir, 'data.json'), 'utf8'), '{"accounts": {');
});

test('test mode keeps the fault switches: a scripted answer and the request log', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  await svc.call('POST', '/__control/script', { body: { path: '/api/me', status: 502, body: '<html>', times: 1 } });
  const r = await svc.call('GET', '/api/me', { token: 'x' });
  assert.deepEqual([r.status, r.text], [502, '<html>']);
  assert.equal((await svc.call('GET', '/api/me', { token: 'x' })).status, 401);
  const log = await svc.call('GET', '/__control/requests');
  assert.deepEqual(log.json.map((e) => [e.method, e.pathname]), [['GET', '/api/me'], ['GET', '/api/me']]);
});
