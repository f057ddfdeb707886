import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';

const plain = (v) => (v == null ? v : JSON.parse(JSON.stringify(v)));
const USER = { id: 'u7', username: 'ona', displayName: 'Ona', userCode: '4242', avatar: null };

test('sign-in and registration bodies', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'] });
  const { loginBody, registerBody } = p.win;
  assert.deepEqual(plain(loginBody('a@b.lt', 'pw')), { email: 'a@b.lt', password: 'pw' });
  assert.deepEqual(plain(loginBody('ona', 'pw')), { phone: 'ona', password: 'pw' }, 'a user name goes as phone');
  const reg = [
    ['ona@x.lt', 'Ona', { username: 'ona', displayName: 'Ona', password: 'secret', email: 'ona@x.lt' }],
    ['+370 (612) 3456-7', '', { username: 'ona', displayName: 'ona', password: 'secret', phone: '+370 (612) 3456-7' }],
    ['+370 612 3', 'Ona', null],
    ['ona', 'Ona', null],
  ];
  for (const [contact, display, want] of reg) {
    assert.deepEqual(plain(registerBody(contact, 'ona', display, 'secret')), want, contact);
  }
  p.close();
});

async function signInPage(apiAnswer, extra = {}) {
  const requests = [];
  const p = await loadPage({
    languages: ['lt'],
    bridge: {
      api_request: (a) => {
        requests.push(a);
        return apiAnswer(a);
      },
      ...extra,
    },
  });
  return { p, requests, $: (id) => p.doc.getElementById(id) };
}

test('a signed-out start shows the sign-in screen in Lithuanian', async () => {
  const { p, $ } = await signInPage(() => ({}));
  assert.equal($('auth-overlay').classList.contains('hidden'), false);
  assert.equal($('auth-register').classList.contains('hidden'), true);
  assert.equal(p.doc.querySelector('#login-form [type=submit]').textContent, 'Prisijungti');
  assert.equal($('auth-download-apk-btn').getAttribute('href'), 'http://127.0.0.1:8765/releases/Quillamar_0.4.68_android-arm64.apk');
  assert.equal($('auth-download-server-hint').textContent, 'Parsisiuntimas iš serverio: 127.0.0.1:8765');
  $('show-register').click();
  assert.equal($('auth-login').classList.contains('hidden'), true);
  $('show-login').click();
  assert.equal($('auth-login').classList.contains('hidden'), false);
  p.close();
});

test('a stored sign-in without a display name starts at the sign-in screen', async () => {
  const p = await loadPage({ storage: { quillamar_auth: JSON.stringify({ user: { id: 'u', username: 'x' }, token: 't', authUrl: '' }) } });
  assert.equal(p.doc.getElementById('auth-overlay').classList.contains('hidden'), false);
  p.close();
});

test('a successful sign-in fills the user bar and loads the app once', async () => {
  const { p, requests, $ } = await signInPage((a) => {
    if (a.path === '/api/login') return { ok: true, user: USER, token: 'tk' };
    if (a.path === '/api/friends/requests/count') return { count: 150 };
    if (a.path === '/api/me') return { user: { ...USER, displayName: 'Ona Nauja' } };
    return { servers: [] };
  });
  p.win.setupAuthHandlers();
  p.win.setupAuthHandlers();
  $('login-email').value = '  ona@x.lt ';
  $('login-password').value = ' pw ';
  p.doc.getElementById('login-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
  const btn = p.doc.querySelector('#login-form [type=submit]');
  assert.equal(btn.disabled, true);
  assert.equal(btn.textContent, 'Prisijungiama...');
  await idle();
  const logins = requests.filter((r) => r.path === '/api/login');
  assert.equal(logins.length, 1, 'one submission sends one request');
  assert.deepEqual(JSON.parse(logins[0].body), { email: 'ona@x.lt', password: ' pw ' });
  assert.equal($('auth-overlay').classList.contains('hidden'), true);
  assert.equal($('user-bar-username').textContent, '@ona · 4242');
  assert.equal($('nickname-input').value, 'Ona Nauja', 'the profile refresh wins');
  assert.equal($('friends-badge').textContent, '99+');
  assert.equal(btn.disabled, false);
  assert.equal(btn.textContent, 'Prisijungti');
  assert.ok(p.names().includes('set_nickname'));
  assert.equal(p.win.getAuth().token, 'tk');
  p.close();
});

test('refusals and transport failures are toasted; the button comes back', async () => {
  const cases = [
    [() => ({ ok: false, error: 'Neteisingas slaptažodis' }), 'Neteisingas slaptažodis'],
    [() => ({ ok: false }), 'Nepavyko prisijungti'],
    [() => ({ ok: true, user: USER }), 'Nepavyko prisijungti'],
    [() => { throw new Error('connect ECONNREFUSED'); }, 'Auth serveris nepasiekiamas. Ar veikia serveryje? (port 8767)'],
  ];
  for (const [answer, toast] of cases) {
    const { p, $ } = await signInPage(answer);
    $('login-email').value = 'ona';
    $('login-password').value = 'x';
    $('login-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
    await idle();
    assert.equal($('toast').textContent, toast);
    assert.equal($('auth-overlay').classList.contains('hidden'), false);
    assert.equal(p.doc.querySelector('#login-form [type=submit]').disabled, false);
    p.close();
  }
});

test('an expired sign-in during loading returns to the sign-in screen', async () => {
  const p = await loadPage({
    storage: { quillamar_auth: JSON.stringify({ user: USER, token: 't', authUrl: 'http://127.0.0.1:8767' }) },
    bridge: { api_request: () => { throw new Error('UNAUTHORIZED'); } },
  });
  assert.equal(p.doc.getElementById('auth-overlay').classList.contains('hidden'), false);
  assert.equal(p.win.localStorage.getItem('quillamar_auth'), null);
  p.close();
});

test('an unreachable server list shows the reason in the empty state', async () => {
  const p = await loadPage({
    storage: { quillamar_auth: JSON.stringify({ user: USER, token: 't', authUrl: 'http://127.0.0.1:8767' }) },
    bridge: { api_request: (a) => { if (a.path === '/api/servers') throw new Error('error sending request: connection refused'); return {}; } },
  });
  assert.equal(p.doc.getElementById('auth-overlay').classList.contains('hidden'), true);
  assert.equal(p.doc.getElementById('empty-state-text').textContent, 'error sending request: connection refused');
  assert.ok(p.names().includes('signaling_connect'));
  p.close();
});

test('avatars: letters, escaped markup and quoted CSS URLs', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'] });
  const { applyAvatarToElement, renderAvatarHtml } = p.win;
  const el = p.doc.createElement('div');
  applyAvatarToElement(el, { displayName: 'ąžuolas' });
  assert.equal(el.textContent, 'Ą');
  applyAvatarToElement(el, {});
  assert.equal(el.textContent, '?');
  const hostile = "https://x/a.png');background:url('https://evil/";
  applyAvatarToElement(el, { avatar: hostile });
  assert.equal(el.textContent, '');
  // One url() holding the whole text: the quote and parentheses cannot end it early.
  assert.equal(el.style.backgroundImage, 'url("https://x/a.png%27%29;background:url%28%27https://evil/")');
  applyAvatarToElement(el, null, 'Z');
  assert.equal(el.style.backgroundImage, '');
  assert.equal(el.textContent, 'Z');

  const holder = p.doc.createElement('div');
  holder.innerHTML = renderAvatarHtml({ username: '<img src=x onerror=alert(1)>' });
  assert.equal(holder.querySelector('img'), null);
  assert.equal(holder.textContent, '<');
  holder.innerHTML = renderAvatarHtml({ avatar: 'x" onmouseover="alert(1)' });
  const span = holder.querySelector('span');
  assert.equal(span.getAttributeNames().join(), 'class,style');
  assert.equal(span.textContent, ' ');
  const data = 'data:image/png;base64,iVBORw0KGgo=';
  holder.innerHTML = renderAvatarHtml({ avatar: data });
  assert.ok(holder.querySelector('span').getAttribute('style').includes(`url('${data}')`));
  p.close();
});

test('the friends badge counts, caps at 99+ and hides on failure', async () => {
  let count = () => ({ count: 5 });
  const p = await loadPage({
    scripts: ['config.js', 'main.js'],
    storage: { quillamar_auth: JSON.stringify({ user: USER, token: 't', authUrl: 'http://127.0.0.1:8767' }) },
    bridge: { api_request: (a) => (a.path === '/api/friends/requests/count' ? count() : {}) },
  });
  const badge = p.doc.getElementById('friends-badge');
  for (const [fn, text, hidden] of [[() => ({ count: 5 }), '5', false], [() => ({ count: 99 }), '99', false], [() => ({ count: 100 }), '99+', false], [() => ({}), '', true], [() => { throw new Error('x'); }, '', true]]) {
    count = fn;
    await p.win.updateFriendsBadge();
    assert.equal(badge.textContent, text);
    assert.equal(badge.classList.contains('hidden'), hidden);
  }
  p.close();
});

test('after sign-in the loading step waits for the native session it depends on', async () => {
  let nativeToken = null;
  const { p, $ } = await signInPage((a) => {
    if (a.mode === 'public') return { ok: true, user: USER, token: 'tk' };
    // The native proxy signs requests with its own copy of the session.
    if (!nativeToken) throw new Error('Reikia prisijungti');
    return a.path === '/api/me' ? { user: USER } : { servers: [] };
  }, {
    auth_session_set: (a) => new Promise((r) => setTimeout(() => { nativeToken = a.token; r(null); }, 5)),
  });
  $('login-email').value = 'ona';
  $('login-password').value = 'x';
  $('login-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
  await idle();
  assert.equal($('auth-overlay').classList.contains('hidden'), true);
  assert.equal(p.win.getAuth().token, 'tk');
  p.close();
});

// A native side that keeps its session across page loads, as auth_session.json does across restarts.
function nativeSide() {
  const side = { session: null };
  side.bridge = {
    api_request: (a) => {
      if (a.mode === 'public') return { ok: true, user: USER, token: 'secret-tk' };
      if (!side.session) throw new Error('Reikia prisijungti');
      return a.path === '/api/me' ? { user: USER } : { servers: [] };
    },
    auth_session_set: (a) => { side.session = { authUrl: a.authUrl, token: a.token, user: JSON.parse(a.userJson) }; return null; },
    auth_session_get: () => side.session,
    auth_session_clear: () => { side.session = null; return null; },
  };
  return side;
}
const storageOf = (win) => Object.fromEntries([...Array(win.localStorage.length).keys()].map((i) => {
  const k = win.localStorage.key(i);
  return [k, win.localStorage.getItem(k)];
}));

test('the token is kept only in the native session; a restart restores it through auth_session_get', async () => {
  const native = nativeSide();
  const first = await loadPage({ languages: ['lt'], bridge: native.bridge });
  const $1 = (id) => first.doc.getElementById(id);
  $1('login-email').value = 'ona@x.lt';
  $1('login-password').value = 'pw';
  $1('login-form').dispatchEvent(new first.win.Event('submit', { cancelable: true }));
  await idle();
  assert.equal($1('auth-overlay').classList.contains('hidden'), true);
  assert.equal(native.session.token, 'secret-tk');
  const storage = storageOf(first.win);
  assert.ok(storage.quillamar_auth, 'the record of the user is kept');
  assert.deepEqual(Object.entries(storage).filter(([, v]) => v.includes('secret-tk')), [], 'no storage entry holds the token');
  first.close();

  const second = await loadPage({ languages: ['lt'], storage, bridge: native.bridge });
  await idle();
  assert.equal(second.doc.getElementById('auth-overlay').classList.contains('hidden'), true, 'signed in after the restart');
  assert.equal(second.doc.getElementById('user-bar-username').textContent, '@ona · 4242');
  const names = second.names();
  assert.ok(names.indexOf('auth_session_get') < names.indexOf('api_request'), 'the session is read before the first request');
  assert.equal(second.win.getAuth().token, 'secret-tk');
  second.close();

  native.session = null;
  const third = await loadPage({ languages: ['lt'], storage, bridge: native.bridge });
  assert.equal(third.doc.getElementById('auth-overlay').classList.contains('hidden'), false, 'no native session: sign in again');
  assert.equal(third.calls.filter((c) => c.name === 'api_request').length, 0);
  third.close();
});

test('a token an older page left in web storage moves to the native session', async () => {
  const native = nativeSide();
  const legacy = { quillamar_auth: JSON.stringify({ user: USER, token: 'old-tk', authUrl: 'http://127.0.0.1:8767' }) };
  const p = await loadPage({ languages: ['lt'], storage: legacy, bridge: native.bridge });
  await idle();
  assert.deepEqual(native.session, { authUrl: 'http://127.0.0.1:8767', token: 'old-tk', user: USER });
  assert.deepEqual(JSON.parse(p.win.localStorage.getItem('quillamar_auth')), { user: USER, authUrl: 'http://127.0.0.1:8767' });
  assert.equal(p.doc.getElementById('auth-overlay').classList.contains('hidden'), true);
  p.close();
});

test('without the bridge the record keeps the token: there is no native session', async () => {
  const p = await loadPage({ bridge: false, api: async () => ({ status: 200, json: {} }) });
  await p.win.setAuth(USER, 'browser-tk');
  assert.equal(JSON.parse(p.win.localStorage.getItem('quillamar_auth')).token, 'browser-tk');
  p.close();
});
