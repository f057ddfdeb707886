// End to end in the real app: the settings window as a user drives it — switch the language in
// its list and see the whole window change and stay changed after a restart; sign out and back
// in; the voice tab and the emoji picker on screen. Screenshots go to $QUILLAMAR_APP_BUILD/screenshots/.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import { ROOT, startStandin } from './page-browser.mjs';
import { launchApp, makeProfile, appBinary } from './app.mjs';

const shots = path.join(process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app'), 'screenshots');
const appWanted = !!process.env.QUILLAMAR_APP_BUILD;

test('the real app: language switch survives a restart; sign out and back in', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 240000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  const api = await startStandin();
  t.after(() => api.stop());
  const profile = makeProfile();
  t.after(() => fs.rmSync(profile.root, { recursive: true, force: true }));
  const pageConfig = { serverUrl: api.base, authUrl: api.base, signalingUrl: api.base.replace(/^http/, 'ws') };
  fs.mkdirSync(shots, { recursive: true });

  let app = await launchApp({ profile, pageConfig });
  t.after(() => app.stop({ keepProfile: true }));
  const ev = (e) => app.evaluate(e);
  const text = (sel) => ev(`document.querySelector(${JSON.stringify(sel)}).textContent.trim()`);
  const click = (sel) => ev(`document.querySelector(${JSON.stringify(sel)}).click()`);
  // Fonts load on first use of their ranges: a picture is taken once they are in.
  const shot = async (name) => {
    await ev('document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))');
    await app.screenshot(path.join(shots, name));
  };
  const shown = (id) => `document.getElementById(${JSON.stringify(id)}).classList.contains('visible')`;

  await app.waitFor(`!document.getElementById('auth-overlay').classList.contains('hidden')`, 20000);
  await ev(`(() => {
    document.getElementById('show-register').click();
    const set = (id, v) => { document.getElementById(id).value = v; };
    set('reg-email', 'rasa@example.lt'); set('reg-username', 'rasa'); set('reg-displayName', 'Rasa'); set('reg-password', 'slaptas1');
    document.querySelector('#register-form [type=submit]').click();
  })()`);
  await app.waitFor(`document.getElementById('user-bar-username').textContent === '@rasa · 1001'`, 20000);

  // The settings button opens the window on the account tab.
  await click('#user-bar-settings');
  await app.waitFor(shown('settings-modal'));
  assert.equal(await text('#settings-panel-title'), await ev(`t('settings_account')`));
  assert.notEqual(await ev('getCurrentLang()'), 'de');
  assert.match(await text('#settings-account-status'), /^@rasa · Kodas: 1001/);
  await shot('app-settings-account.png');

  // The voice tab lists what the device layer reports (possibly nothing on this machine).
  await click('.settings-tab[data-panel="voice"]');
  await app.waitFor(`document.getElementById('settings-output-device').options.length > 0`, 20000);
  await shot('app-settings-voice.png');

  // The language list: open it, choose Deutsch.
  await click('.settings-tab[data-panel="language-time"]');
  await click('#lang-dropdown-trigger');
  await app.waitFor(`!document.getElementById('lang-dropdown-panel').classList.contains('hidden')`);
  await shot('app-settings-language-list.png');
  await click('#lang-dropdown-list [data-code="de"]');
  await app.waitFor(`document.documentElement.lang === 'de'`, 10000);
  assert.equal(await text('#settings-panel-title'), 'Sprache & Zeit');
  assert.equal(await text('.settings-tab[data-panel="account"] [data-i18n]'), 'Konto');
  assert.equal(await text('#empty-state-text'), 'Erstelle einen Server oder wähle einen Kanal');
  assert.equal(await ev(`document.getElementById('user-bar-settings').title`), 'Einstellungen');
  assert.equal(await text('#lang-dropdown-value'), '🇩🇪 Deutsch');
  await shot('app-settings-language-de.png');
  await click('#settings-close');
  assert.equal(await ev(shown('settings-modal')), false);

  // Restart on the same profile: German from the first paint on.
  await app.stop({ keepProfile: true });
  app = await launchApp({ profile, pageConfig });
  await app.waitFor(`document.getElementById('user-bar-username').textContent === '@rasa · 1001'`, 20000);
  assert.equal(await ev('getCurrentLang()'), 'de');
  assert.equal(await text('#empty-state-text'), 'Erstelle einen Server oder wähle einen Kanal');
  await shot('app-restarted-de.png');

  // The emoji picker, searched in German; opening and a keystroke are timed up to the painted frame.
  const timed = (js) => ev(`(async () => { const t0 = performance.now(); ${js};
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return performance.now() - t0; })()`);
  const anchor = `document.getElementById('user-bar-settings')`;
  const firstOpen = await timed(`showEmojiPicker(null, ${anchor}, () => {})`);
  const laterOpens = [];
  for (let i = 0; i < 5; i++) {
    await ev('closeEmojiPicker()');
    laterOpens.push(await timed(`showEmojiPicker(null, ${anchor}, () => {})`));
  }
  const keystroke = await timed(`(() => { const s = document.getElementById('emoji-picker-search'); s.value = 'ka'; s.dispatchEvent(new Event('input')); })()`);
  await ev(`(() => { const s = document.getElementById('emoji-picker-search'); s.value = ''; s.dispatchEvent(new Event('input')); })()`);
  const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
  t.diagnostic(`emoji picker: first open ${firstOpen.toFixed(1)} ms, later opens median ${median(laterOpens).toFixed(1)} ms, search keystroke ${keystroke.toFixed(1)} ms`);
  await app.waitFor(`document.querySelectorAll('#emoji-scroll .emoji-cell').length > 1800`);
  await shot('app-emoji-picker.png');
  await ev(`(() => { const s = document.getElementById('emoji-picker-search'); s.value = 'herz'; s.dispatchEvent(new Event('input')); })()`);
  await app.waitFor(`[...document.querySelectorAll('#emoji-search-grid .emoji-cell')].some((c) => c.title === ':heart:')`, 10000);
  await shot('app-emoji-search-de.png');
  await click('.emoji-picker-tab[data-tab="gif"]');
  await app.waitFor(`document.getElementById('gif-notice').textContent.startsWith('Pridėk GIPHY API raktą į config.js')`);
  await shot('app-gif-not-set-up.png');
  await ev('closeEmojiPicker()');

  // Sign out: both sessions go, the sign-in screen comes back, and a sign-in works again.
  await click('#user-bar-settings');
  await app.waitFor(`!document.getElementById('settings-logout').classList.contains('hidden')`);
  await ev('window.confirm = () => true');
  await click('#settings-logout');
  await app.waitFor(`!document.getElementById('auth-overlay').classList.contains('hidden')`, 10000);
  await app.waitFor(`window.__QUILLAMAR__.core.invoke('auth_session_get').then((s) => !s || !s.token)`, 10000);
  assert.equal(await ev(`localStorage.getItem('quillamar_auth')`), null);
  assert.equal(await ev(`document.getElementById('nickname-input').value`), 'Žaidėjas');
  await shot('app-signed-out.png');
  await ev(`(() => {
    document.getElementById('login-email').value = 'rasa@example.lt';
    document.getElementById('login-password').value = 'slaptas1';
    document.querySelector('#login-form [type=submit]').click();
  })()`);
  await app.waitFor(`document.getElementById('user-bar-username').textContent === '@rasa · 1001'`, 20000);
  const native = await app.invoke('auth_session_get');
  assert.equal(native.value.user.username, 'rasa');
});
