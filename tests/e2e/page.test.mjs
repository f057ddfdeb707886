// End to end: the page against the stand-in service — register, sign in, user bar, a restart that
// keeps the sign-in, a language switch, and an update notice. Runs the page in headless Chromium
// with a stub bridge; screenshots go to $QUILLAMAR_APP_BUILD/screenshots/.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import { ROOT, launchChromium, startPageServer, startStandin, waitFor } from './page-browser.mjs';
import { launchApp, makeProfile, appBinary, visibleWindows } from './app.mjs';

const shots = path.join(process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app'), 'screenshots');

test('register, sign in, restart, switch language, see an update', { timeout: 120000 }, async (t) => {
  const standin = await startStandin();
  t.after(() => standin.stop());
  const page = await startPageServer(standin.base);
  t.after(() => page.stop());
  const br = await launchChromium();
  t.after(() => br.close());
  const ev = br.evaluate;
  const visible = (id) => `(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && getComputedStyle(e).display !== 'none'; })()`;
  const text = (id) => ev(`document.getElementById(${JSON.stringify(id)}).textContent`);
  const fill = (id, value) => ev(`(() => { const e = document.getElementById('${id}'); e.value = ${JSON.stringify(value)}; })()`);
  const click = (sel) => ev(`document.querySelector(${JSON.stringify(sel)}).click()`);

  await br.navigate(page.url);
  await waitFor(() => ev(visible('auth-overlay')), 'sign-in screen');
  assert.equal(await ev(`document.querySelector('#auth-login .auth-title').textContent`), 'Sveiki sugrįžę!');
  assert.deepEqual(await ev('[innerWidth, innerHeight]'), [1280, 800]);

  // Registration with a phone number that is too short is refused on the page.
  await click('#show-register');
  await fill('reg-email', '+370 61 2 3');
  await fill('reg-username', 'ona');
  await fill('reg-displayName', 'Ona Žaidėja');
  await fill('reg-password', 'slaptas1');
  await click('#register-form [type=submit]');
  await waitFor(async () => (await text('toast')) === 'Įvesk el. paštą arba telefono numerį', 'phone refusal toast');

  await fill('reg-email', 'ona@example.lt');
  await click('#register-form [type=submit]');
  await waitFor(async () => !(await ev(visible('auth-overlay'))), 'sign-in screen gone after registration');
  await waitFor(async () => (await text('user-bar-username')) === '@ona · 1001', 'user bar name');
  assert.equal(await ev(`document.getElementById('nickname-input').value`), 'Ona Žaidėja');
  assert.equal(await text('user-avatar'), 'O');
  const stored = JSON.parse(await ev(`localStorage.getItem('quillamar_auth')`));
  assert.equal(stored.user.username, 'ona');
  assert.equal(stored.authUrl, standin.base);
  // The token stays with the native session; the page holds it in memory only.
  assert.equal('token' in stored, false);
  const nativeToken = JSON.parse(await ev(`localStorage.getItem('__stub_native_session')`)).token;
  assert.ok(nativeToken);
  assert.equal(await ev('getAuth().token'), nativeToken);

  // A restart keeps the sign-in.
  await br.reload();
  await waitFor(async () => (await ev(`document.getElementById('user-bar-username').textContent`)) === '@ona · 1001', 'signed in after restart');
  assert.equal(await ev(visible('auth-overlay')), false);

  // The page lost its record, the native session survived: the page rebuilds it. The loading step
  // must be over first: a request still in flight without the record signs the page out.
  await ev('window.__startPromise.then(() => true)');
  await ev(`localStorage.removeItem('quillamar_auth')`);
  await br.reload();
  await waitFor(async () => JSON.parse(await ev(`localStorage.getItem('quillamar_auth') || 'null'`))?.user?.username === 'ona' &&
    (await ev('getAuth().token')) === nativeToken, 'record rebuilt from the native session');
  assert.equal(await ev(`localStorage.getItem('quillamar_auth').includes(${JSON.stringify(nativeToken)})`), false);

  // Signed out entirely: sign in with the wrong and then the right password.
  await ev(`localStorage.clear()`);
  await br.reload();
  await waitFor(() => ev(visible('auth-overlay')), 'sign-in screen after sign-out');
  await fill('login-email', 'ona@example.lt');
  await fill('login-password', 'neteisingas');
  await click('#login-form [type=submit]');
  await waitFor(async () => (await text('toast')) === 'Neteisingi prisijungimo duomenys', 'service refusal shown');
  assert.equal(await ev(`document.querySelector('#login-form [type=submit]').disabled`), false);
  await fill('login-password', 'slaptas1');
  await click('#login-form [type=submit]');
  await waitFor(async () => !(await ev(visible('auth-overlay'))), 'signed in');
  await waitFor(async () => (await text('user-bar-username')) === '@ona · 1001', 'user bar after sign-in');
  await waitFor(async () => (await text('empty-state-text')) === 'Sukurk serverį arba pasirink kanalą', 'empty state');
  await br.screenshot(path.join(shots, 'page-signed-in-lt.png'));

  // Language switch: texts change at once and the choice survives a restart.
  await ev(`setLang('en-US')`);
  assert.equal(await text('empty-state-text'), 'Create a server or pick a channel');
  assert.equal(await ev(`document.getElementById('update-btn').title`), 'Check for updates');
  assert.equal(await ev('document.documentElement.lang'), 'en-US');
  await br.reload();
  await waitFor(async () => (await text('empty-state-text')) === 'Create a server or pick a channel', 'English after restart');
  await br.screenshot(path.join(shots, 'page-signed-in.png'));

  // A newer manifest: the title-bar button finds it and the dialog opens.
  await standin.control('latest', {
    version: '0.4.69', notes: 'Pataisymai',
    platforms: { 'windows-x86_64': { url: standin.base + '/releases/Quillamar_0.4.69_x64-setup.exe' } },
  });
  await click('#update-btn');
  await waitFor(() => ev(`document.getElementById('update-modal').classList.contains('visible')`), 'update dialog');
  assert.equal(await text('update-info'), 'Versija 0.4.69\nDabar: 0.4.68\n\nPataisymai\n\nSpausk Atnaujinti norint parsisiųsti ir įdiegti.');
  assert.equal(await ev(`document.getElementById('update-btn').classList.contains('has-update')`), true);
  await br.screenshot(path.join(shots, 'page-update.png'));
  await click('#update-skip');
  assert.equal(await ev(`document.getElementById('update-modal').classList.contains('visible')`), false);

  // A pushed version announcement opens the same dialog.
  await ev(`showUpdateFromPush({ version: '0.5.0', notes: 'Didelis', platforms: {} , serverUrl: 'https://example.invalid/dl' })`);
  await waitFor(() => ev(`document.getElementById('update-modal').classList.contains('visible')`), 'pushed update dialog');
  assert.match(await text('update-info'), /^Versija 0\.5\.0\nDabar: 0\.4\.68/);
});

// The same flow in the real app: the native side proxies the API, keeps the session file and
// fetches the update manifest. Two stand-ins on ports of their own play the API host and the update
// host; the page's local configuration names them, so the suite runs beside another instance of
// the app or a second run of itself. Needs an X display; QUILLAMAR_APP_BUILD set without a built
// app is a failure, not a skip.

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;

test('the real app: register, restart signed in, switch language, update notice', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 240000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  const api = await startStandin();
  t.after(() => api.stop());
  const upd = await startStandin();
  t.after(() => upd.stop());
  const profile = makeProfile();
  t.after(() => fs.rmSync(profile.root, { recursive: true, force: true }));
  // The signalling service is the API stand-in too: it speaks no WebSocket, so the app's attempts
  // end there instead of at whatever listens on the default port.
  const pageConfig = { serverUrl: upd.base, authUrl: api.base, signalingUrl: api.base.replace(/^http/, 'ws') };

  let app = await launchApp({ profile, pageConfig });
  t.after(() => app.stop({ keepProfile: true }));
  const ev = (e) => app.evaluate(e);
  const visible = (id) => `(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && getComputedStyle(e).display !== 'none'; })()`;
  const text = (id) => `document.getElementById(${JSON.stringify(id)}).textContent`;

  // The page took the suite's services, not those of config.js.
  assert.deepEqual(await ev('({ serverUrl: APP_CONFIG.serverUrl, authUrl: APP_CONFIG.authUrl, signalingUrl: APP_CONFIG.signalingUrl })'), pageConfig);

  // Shown once, sized from the monitor with a 4:3 shape.
  assert.equal(visibleWindows('Quillamar').length, 1);
  const [w, h] = await ev('[innerWidth, innerHeight]');
  assert.ok(h >= 650 && h <= 1100 && Math.abs(w - Math.round(h * 4 / 3)) <= 2, `${w}x${h}`);

  await app.waitFor(visible('auth-overlay'), 20000);
  fs.mkdirSync(shots, { recursive: true });
  await app.screenshot(path.join(shots, 'app-sign-in.png'));
  // The flow below goes through the native API proxy: an app without it fails here, plainly.
  const probe = await app.invoke('api_request', { path: '/api/servers', method: 'GET', body: null, mode: 'public' });
  assert.doesNotMatch(String(probe.value), /^Command api_request not found$/, 'the app has no api_request command');
  await ev(`(() => {
    document.getElementById('show-register').click();
    const set = (id, v) => { document.getElementById(id).value = v; };
    set('reg-email', 'jonas@example.lt'); set('reg-username', 'jonas'); set('reg-displayName', 'Jonas'); set('reg-password', 'slaptas1');
    document.querySelector('#register-form [type=submit]').click();
  })()`);
  await app.waitFor(`${text('user-bar-username')} === '@jonas · 1001'`, 20000);
  assert.equal(await ev(visible('auth-overlay')), false);
  await app.screenshot(path.join(shots, 'app-signed-in.png'));

  // Restart on the same profile: still signed in, through the page's storage and the session file.
  await app.stop({ keepProfile: true });
  app = await launchApp({ profile, pageConfig });
  await app.waitFor(`${text('user-bar-username')} === '@jonas · 1001'`, 20000);
  assert.equal(await ev(visible('auth-overlay')), false);
  const native = await app.invoke('auth_session_get');
  assert.equal(native.ok, true);
  assert.equal(native.value.user.username, 'jonas');
  // Only the native session holds the token; the page's storage does not.
  assert.ok(native.value.token);
  assert.equal(await ev(`JSON.stringify(localStorage).includes(${JSON.stringify(native.value.token)})`), false);

  await ev(`setLang('de')`);
  assert.equal(await ev(text('empty-state-text')), 'Erstelle einen Server oder wähle einen Kanal');

  await upd.control('latest', { version: '0.4.99', notes: '', platforms: { 'windows-x86_64': { url: upd.base + '/setup.exe' }, 'linux-x86_64': { url: upd.base + '/quillamar.deb' } } });
  await ev(`document.getElementById('update-btn').click()`);
  await app.waitFor(`document.getElementById('update-modal').classList.contains('visible')`, 20000);
  assert.match(await ev(text('update-info')), /^Versija 0\.4\.99\nDabar: 0\.4\.68/);
  await app.screenshot(path.join(shots, 'app-update.png'));
});
