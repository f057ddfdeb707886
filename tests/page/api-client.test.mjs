import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';

const USER = { id: 'u1', username: 'ona', displayName: 'Ona' };
const signedIn = (authUrl = 'http://127.0.0.1:8767') => ({ quillamar_auth: JSON.stringify({ user: USER, token: 'tok', authUrl }) });
// Start-up calls made by every page load; the tests look at what comes after.
const plain = (v) => (v === undefined ? v : JSON.parse(JSON.stringify(v)));
const apiCalls = (p) => p.calls.filter((c) => c.name === 'api_request').map((c) => c.args);

test('syncApi without a token throws and sends nothing', async () => {
  const p = await loadPage({});
  const before = apiCalls(p).length;
  await assert.rejects(p.win.syncApi('/api/servers'), { message: 'Reikia prisijungti' });
  assert.equal(apiCalls(p).length, before);
  p.close();
});

test('through the bridge: bodies, modes and the 401 path', async () => {
  let answer = (a) => ({ echoed: a });
  const p = await loadPage({ storage: signedIn(), bridge: { api_request: (a) => answer(a) } });
  const { syncApi, authApi } = p.win;
  const table = [
    [undefined, null],
    [null, '{}'],
    ['raw text', 'raw text'],
    [{ a: 1 }, '{"a":1}'],
  ];
  for (const [body, sent] of table) {
    const r = await syncApi('/api/x', { method: 'POST', body });
    assert.deepEqual(plain(r.echoed), { path: '/api/x', method: 'POST', body: sent, mode: 'auth' });
  }
  const pub = await authApi('/api/login', { method: 'POST', body: { email: 'a@b' } });
  assert.equal(pub.echoed.mode, 'public');
  assert.equal(pub.echoed.body, '{"email":"a@b"}');
  assert.equal((await authApi('/api/login', { method: 'POST' })).echoed.body, null);

  answer = () => { throw 'Vardas užimtas'; };
  await assert.rejects(syncApi('/api/y'), (e) => e instanceof p.win.Error && e.message === 'Vardas užimtas');

  answer = () => { throw new Error('UNAUTHORIZED'); };
  await assert.rejects(syncApi('/api/me'), { message: 'Reikia prisijungti' });
  assert.equal(p.win.localStorage.getItem('quillamar_auth'), null);
  assert.ok(p.names().includes('auth_session_clear'));
  const n = apiCalls(p).length;
  await assert.rejects(syncApi('/api/me'), { message: 'Reikia prisijungti' });
  assert.equal(apiCalls(p).length, n, 'no request once the record is gone');
  p.close();
});

test('authApi rethrows a rejected bridge call', async () => {
  const p = await loadPage({ bridge: { api_request: () => { throw new Error('connection refused'); } } });
  await assert.rejects(p.win.authApi('/api/login', { method: 'POST', body: {} }), /connection refused/);
  assert.ok(p.console.some((l) => l.text.startsWith('authApi error:')));
  p.close();
});

test('without the bridge the HTTP status decides', async () => {
  let reply = { status: 200, raw: '' };
  const seen = [];
  const api = async (method, path, req) => { seen.push({ method, path, req }); return reply; };
  const p = await loadPage({ bridge: false, storage: signedIn(), api });
  const { authApi, syncApi } = p.win;

  reply = { status: 401, json: { ok: true, error: 'Neteisingas slaptažodis' } };
  const refused = await authApi('/api/login', { method: 'POST', body: '{"x":1}' });
  assert.equal(refused.ok, false, 'a body claiming ok cannot turn a 401 into success');
  assert.equal(refused.error, 'Neteisingas slaptažodis');
  assert.equal(seen.at(-1).req.body, '{"x":1}');
  assert.equal(seen.at(-1).req.url.href, 'http://127.0.0.1:8767/api/login');

  const cases = [
    [{ status: 200, raw: '' }, {}],
    [{ status: 200, raw: 'not json' }, {}],
    [{ status: 201, json: { id: 's1' } }, { id: 's1' }],
  ];
  for (const [r, want] of cases) {
    reply = r;
    assert.deepEqual({ ...(await syncApi('/api/servers')) }, want);
  }
  assert.equal(seen.at(-1).req.headers.Authorization, 'Bearer tok');

  for (const [r, msg] of [[{ status: 500, json: { error: 'Sugedo' } }, 'Sugedo'], [{ status: 404, raw: '' }, 'API klaida'], [{ status: 400, json: { ok: true } }, 'API klaida']]) {
    reply = r;
    await assert.rejects(syncApi('/api/servers'), { message: msg });
  }
  reply = { status: 401, json: {} };
  await assert.rejects(syncApi('/api/me'), { message: 'Reikia prisijungti' });
  assert.equal(p.win.localStorage.getItem('quillamar_auth'), null);
  p.close();
});

test('ids in API paths are one encoded segment each', async () => {
  const p = await loadPage({});
  assert.equal(p.win.apiPath`/api/servers/${'a/../b?c#d'}/channels/${42}/messages`,
    '/api/servers/a%2F..%2Fb%3Fc%23d/channels/42/messages');
  p.close();
});

test('a changed API address clears the stored sign-in', async () => {
  const cases = [
    ['http://a:8767', 'http://a:8767/', false],
    ['http://a:8767', 'http://b:8767', true],
    ['', 'http://b:8767', false],
    ['http://a:8767', '', false],
  ];
  for (const [stored, configured, cleared] of cases) {
    const p = await loadPage({ storage: signedIn(stored), config: { authUrl: configured }, bridge: { api_request: () => ({}) } });
    // The start-up already ran the check once; the record tells what it decided.
    assert.equal(p.win.localStorage.getItem('quillamar_auth') === null, cleared, `${stored} vs ${configured}`);
    assert.equal(p.win.clearAuthIfServerChanged(), false);
    p.close();
  }
});

test('the configuration is handed over and a surviving native session restores the record', async () => {
  const native = { user: USER, token: 'native-tok', authUrl: 'http://svc:8767/' };
  const p = await loadPage({
    config: { authUrl: 'http://svc:8767/', serverUrl: 'http://svc:8765/', livekitUrl: ' ws://lk:7880/ ', iceTurnTcp: undefined },
    bridge: { auth_session_get: () => native, api_request: () => ({}) },
  });
  await idle();
  const cfg = p.calls.find((c) => c.name === 'runtime_config_set').args;
  assert.deepEqual(plain(cfg), {
    authUrl: 'http://svc:8767', signalingUrl: 'ws://127.0.0.1:8766', p2pRelayOnly: false, p2pStunOnly: false,
    updateServerUrl: 'http://svc:8765', iceTurnTcp: true, livekitUrl: 'ws://lk:7880',
  });
  const order = p.names().filter((n) => ['runtime_config_set', 'signaling_disconnect', 'auth_session_get'].includes(n));
  assert.deepEqual(plain(order.slice(0, 3)), ['runtime_config_set', 'signaling_disconnect', 'auth_session_get']);
  const rec = JSON.parse(p.win.localStorage.getItem('quillamar_auth'));
  assert.deepEqual(rec, { user: USER, authUrl: 'http://svc:8767' }, 'the token stays out of web storage');
  assert.equal(p.win.getAuth().token, 'native-tok');
  assert.ok(!p.names().includes('auth_session_set'), 'the rebuild sends nothing back');
  p.close();

  const q = await loadPage({ storage: signedIn(), bridge: { auth_session_get: () => native, api_request: () => ({}) } });
  await idle();
  assert.equal(q.win.getAuth().token, 'tok', 'an existing token is kept');
  assert.equal('token' in JSON.parse(q.win.localStorage.getItem('quillamar_auth')), false, 'and moved out of web storage');
  q.close();
});

test('setAuth mirrors the record to the native side', async () => {
  const p = await loadPage({ config: { authUrl: 'http://svc:8767/' } });
  p.win.setAuth(USER, 12345);
  const set = p.calls.find((c) => c.name === 'auth_session_set').args;
  assert.deepEqual(plain(set), { token: '12345', userJson: JSON.stringify(USER), authUrl: 'http://svc:8767' });
  assert.equal(JSON.parse(p.win.localStorage.getItem('quillamar_auth')).authUrl, 'http://svc:8767');
  p.win.localStorage.setItem('quillamar_auth', '{broken');
  assert.equal(p.win.getAuth(), null);
  assert.equal(p.win.isSignedIn(), false);
  p.close();
});
