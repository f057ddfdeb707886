// The settings window: language switch and its persistence, account, sign-out, and the voice
// and video tab's device choice as it reaches the native preferences file.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';

const plain = (v) => (v == null ? v : JSON.parse(JSON.stringify(v)));
const USER = { id: 'u7', username: 'ona', displayName: 'Ona', userCode: '4242', avatar: null };
const AUTH_URL = 'http://127.0.0.1:8767';

// A page with a native session for USER, answering service requests through `api`.
async function signedInPage({ user = USER, api = () => ({}), bridge = {}, languages = ['lt'], confirm = false } = {}) {
  const requests = [];
  const p = await loadPage({
    languages,
    confirm,
    storage: { quillamar_auth: JSON.stringify({ user, authUrl: AUTH_URL }) },
    bridge: {
      auth_session_get: () => ({ token: 'tk', user, authUrl: AUTH_URL }),
      api_request: (a) => {
        requests.push(a);
        if (a.path === '/api/me' && a.method === 'GET') return { user };
        return api(a);
      },
      ...bridge,
    },
  });
  await idle();
  return { p, requests, $: (id) => p.doc.getElementById(id) };
}

const visible = (node) => node.classList.contains('visible');
const click = (p, node) => node.dispatchEvent(new p.win.MouseEvent('click', { bubbles: true }));

test('the language list is sorted by script, then by name, and marks the current language', async () => {
  const p = await loadPage({ languages: ['lt'], bridge: false });
  const $ = (id) => p.doc.getElementById(id);
  $('user-bar-settings').click();
  p.doc.querySelector('.settings-tab[data-panel="language-time"]').click();
  const names = [...p.doc.querySelectorAll('#lang-dropdown-list .lang-option')].map((b) => b.querySelector('.lang-option-main').textContent.slice(5));
  assert.deepEqual(names, ['Dansk', 'Deutsch', 'Eesti', 'English (UK)', 'English (US)', 'Italiano', 'Magyar', 'Nederlands', 'Norsk',
    'Polski', 'Suomi', 'Svenska', 'Čeština', 'Español', 'Français', 'Latviešu', 'Lietuvių', 'Português', 'Română', 'Slovenčina',
    'Türkçe', 'Български', 'Русский', 'Українська', 'Ελληνικά', 'العربية', 'हिन्दी', '한국어', '中文', '日本語']);
  assert.equal(p.doc.querySelector('#lang-dropdown-list .lang-option.active').dataset.code, 'lt');
  assert.equal($('lang-dropdown-value').textContent, '🇱🇹 Lietuvių');
  // The right-hand name is the interface language's word for it.
  const de = p.doc.querySelector('#lang-dropdown-list [data-code="de"] .lang-option-local').textContent;
  assert.equal(de, p.win.t('lang_de'));
  assert.notEqual(de, 'Deutsch');
  assert.equal($('settings-panel-title').textContent, p.win.t('settings_language_time'));
  const groups = [['', 5], ['Polski', 1], ['Čeština', 2], ['Русский', 3], ['Ελληνικά', 4], ['日本語', 5], ['aΩ', 4]];
  for (const [text, want] of groups) assert.equal(p.win.langSortGroup(text), want, text);
  p.close();
});

test('choosing a language switches the whole window at once and the choice survives a restart', async () => {
  const p = await loadPage({ languages: ['lt'], bridge: false });
  const $ = (id) => p.doc.getElementById(id);
  $('user-bar-settings').click();
  p.doc.querySelector('.settings-tab[data-panel="language-time"]').click();
  $('lang-dropdown-trigger').click();
  assert.equal($('lang-dropdown-panel').classList.contains('hidden'), false);
  assert.equal($('lang-dropdown-trigger').getAttribute('aria-expanded'), 'true');
  click(p, p.doc.querySelector('#lang-dropdown-list [data-code="de"]'));
  await idle();
  assert.equal($('lang-dropdown-panel').classList.contains('hidden'), true);
  assert.equal(p.win.localStorage.getItem('quillamar_lang'), 'de');
  assert.equal(p.doc.documentElement.lang, 'de');
  assert.equal($('settings-panel-title').textContent, 'Sprache & Zeit');
  assert.equal(p.doc.querySelector('.settings-tab[data-panel="account"] [data-i18n]').textContent, 'Konto');
  assert.equal(p.doc.querySelector('#login-form [type=submit]').textContent, 'Anmelden', 'the sign-in screen behind it too');
  assert.equal($('lang-dropdown-value').textContent, '🇩🇪 Deutsch');
  assert.equal(p.doc.querySelector('#lang-dropdown-list .lang-option.active').dataset.code, 'de');
  const storage = { quillamar_lang: p.win.localStorage.getItem('quillamar_lang') };
  p.close();
  // A new start with the system still in Lithuanian keeps the chosen language.
  const again = await loadPage({ languages: ['lt'], bridge: false, storage });
  assert.equal(again.win.getCurrentLang(), 'de');
  assert.equal(again.doc.querySelector('#login-form [type=submit]').textContent, 'Anmelden');
  again.close();
});

test('the account tab shows the signed-in user, and a blank display name saves the user name', async () => {
  const { p, requests, $ } = await signedInPage({
    api: (a) => (a.path === '/api/me' && a.method === 'PATCH' ? { user: { ...USER, displayName: JSON.parse(a.body).displayName } } : { servers: [] }),
  });
  $('user-bar-settings').click();
  assert.ok(visible($('settings-modal')));
  assert.equal($('settings-logout').classList.contains('hidden'), false);
  assert.equal($('settings-account-status').textContent, '@ona · Kodas: 4242Draugai randa tave pagal @username arba kodą');
  assert.equal($('settings-display-name-input').value, 'Ona');
  assert.equal($('settings-avatar-preview').textContent, 'O');
  $('settings-display-name-input').value = '   ';
  $('settings-display-name-save').click();
  await idle();
  const patch = requests.find((r) => r.method === 'PATCH');
  assert.deepEqual(JSON.parse(patch.body), { displayName: 'ona' });
  assert.equal($('nickname-input').value, 'ona');
  assert.ok(p.calls.some((c) => c.name === 'set_nickname' && c.args.name === 'ona'));
  assert.ok(p.calls.some((c) => c.name === 'auth_session_set' && JSON.parse(c.args.userJson).displayName === 'ona'));
  assert.equal($('toast').textContent, p.win.t('toast_display_name_saved'));
  p.close();
});

test('a user without a code sees only the name; signed out, the rows and the logout button are hidden', async () => {
  const { p, $ } = await signedInPage({ user: { ...USER, userCode: '' } });
  $('user-bar-settings').click();
  assert.equal($('settings-account-status').textContent, '@onaDraugai randa tave pagal @username arba kodą');
  p.close();
  const out = await loadPage({ languages: ['lt'] });
  out.doc.getElementById('user-bar-settings').click();
  assert.equal(out.doc.getElementById('settings-account-status').textContent,
    'Neprisijungęs. Registruokitės arba prisijunkite, kad serveriai būtų sinchronizuojami.');
  for (const id of ['settings-display-name-row', 'settings-avatar-row', 'settings-logout']) {
    assert.ok(out.doc.getElementById(id).classList.contains('hidden'), id);
  }
  out.close();
});

test('sign-out asks first, then clears the native and the page session and returns to the sign-in screen', async () => {
  const declined = await signedInPage({ confirm: false });
  declined.$('user-bar-settings').click();
  declined.$('settings-logout').click();
  assert.ok(declined.p.calls.some((c) => c.name === '#confirm' && c.args === declined.p.win.t('confirm_logout')));
  assert.ok(!declined.p.calls.some((c) => c.name === 'auth_session_clear'));
  assert.ok(declined.p.win.localStorage.getItem('quillamar_auth'));
  declined.p.close();

  const { p, $ } = await signedInPage({ confirm: true });
  assert.equal($('auth-overlay').classList.contains('hidden'), true, 'signed in at start');
  $('user-bar-settings').click();
  $('settings-logout').click();
  assert.ok(p.calls.some((c) => c.name === 'auth_session_clear'), 'native session cleared');
  assert.equal(p.win.localStorage.getItem('quillamar_auth'), null, 'page record cleared');
  assert.equal(p.win.getAuth(), null);
  assert.equal(p.win.isSignedIn(), false);
  assert.equal(visible($('settings-modal')), false);
  assert.equal($('auth-overlay').classList.contains('hidden'), false);
  assert.equal($('auth-login').classList.contains('hidden'), false);
  assert.equal($('auth-register').classList.contains('hidden'), true);
  assert.equal($('nickname-input').value, 'Žaidėjas');
  assert.equal($('user-avatar').textContent, 'Ž');
  assert.equal($('user-bar-username').textContent, '');
  assert.equal($('toast').textContent, p.win.t('toast_logged_out'));
  p.close();
});

// ---------------------------------------------------------------- voice and video

const NATIVE = [
  { device_id: '{in-1}', label: 'Built-in Microphone', kind: 'audioinput' },
  { device_id: '{out-1}', label: 'Desk Speakers', kind: 'audiooutput' },
  { device_id: '{out-2}', label: 'Headset', kind: 'audiooutput' },
];

test('native devices merge with the web view list by label; unmatched ones get native ids', async () => {
  const p = await loadPage({ scripts: ['config.js', 'i18n.js', 'main.js'], bridge: false });
  const merge = (n, w) => plain(p.win.mergeNativeWithWebDevices(n, w, 'Išvesties įrenginys'));
  const cases = [
    ['exact and contained labels take the web id', [{ device_id: 'a', label: 'Headset' }, { device_id: 'b', label: 'Desk Speakers' }],
      [{ deviceId: 'w1', label: 'Desk Speakers (USB)' }, { deviceId: 'w2', label: 'Headset' }],
      [{ deviceId: 'w2', label: 'Headset' }, { deviceId: 'w1', label: 'Desk Speakers' }]],
    ['two natives matching one web device: the second gets a native id', [{ device_id: 'a', label: 'Headset' }, { device_id: 'b c', label: 'Headset' }],
      [{ deviceId: 'w2', label: 'Headset' }], [{ deviceId: 'w2', label: 'Headset' }, { deviceId: 'qm-native:1:b%20c', label: 'Headset' }]],
    ['an empty native name takes the fallback label; an empty id encodes the label', [{ device_id: '', label: '  ' }], [],
      [{ deviceId: 'qm-native:0:I%C5%A1vesties%20%C4%AFrenginys%201', label: 'Išvesties įrenginys 1' }]],
    ['web devices without a label or id are never matched', [{ deviceId: 'x', label: 'Mic' }], [{ deviceId: '', label: 'Mic' }, { deviceId: 'w', label: '' }],
      [{ deviceId: 'qm-native:0:x', label: 'Mic' }]],
  ];
  for (const [name, natives, webs, want] of cases) assert.deepEqual(merge(natives, webs), want, name);
  p.close();
});

test('the stored record: the native file wins, malformed keys keep their defaults, every save writes both copies', async () => {
  const local = { inputVolume: 0.3, outputDeviceLabel: 'Local only' };
  const p = await loadPage({
    scripts: ['config.js', 'i18n.js', 'main.js'],
    storage: { quillamar_audio: JSON.stringify(local) },
    bridge: {
      load_audio_prefs: () => ({ inputVolume: 5, outputVolume: 'loud', noiseSuppression: false, videoEffect: 'sepia',
        outputDeviceLabel: 'Headset', outputDeviceId: '', echoCancellation: 'no', videoPreviewAlways: true, stray: 1 }),
    },
  });
  await p.win.loadAudioPrefs();
  const nv = p.win.NativeVoice;
  assert.equal(nv.inputVolume, 2, 'clamped to 0..2');
  assert.equal(nv.outputVolume, 1, 'not a number: default');
  assert.equal(nv.noiseSuppression, false);
  assert.equal(nv._savedOutputLabel, 'Headset', 'the native file wins over the local copy');
  assert.equal(nv.outputDeviceId, null, 'an empty id is not taken');
  assert.equal(p.win.QuillamarVideoPrefs.effect, 'none');
  assert.equal(p.win.QuillamarVideoPrefs.previewAlways, true);
  assert.equal(p.win.QuillamarAudioWebPrefs.echoCancellation, true);
  p.win.QuillamarVideoPrefs.deviceId = '__qm_cam_0';
  p.win.saveAudioPrefs();
  const saved = p.calls.filter((c) => c.name === 'save_audio_prefs').at(-1).args.prefs;
  const want = { inputDeviceId: null, outputDeviceId: null, outputVolume: 1, inputVolume: 2, noiseSuppression: false, videoDeviceId: null,
    videoDeviceLabel: null, videoEffect: 'none', videoPreviewAlways: true, echoCancellation: true, outputDeviceLabel: 'Headset' };
  assert.deepEqual(plain(saved), want);
  assert.deepEqual(Object.keys(saved), Object.keys(want), 'keys in the page order; unknown stored keys are not carried');
  assert.deepEqual(JSON.parse(p.win.localStorage.getItem('quillamar_audio')), want);
  p.close();

  const fallback = await loadPage({ scripts: ['config.js', 'i18n.js', 'main.js'], storage: { quillamar_audio: JSON.stringify(local) },
    bridge: { load_audio_prefs: () => { throw new Error('no file'); } } });
  await fallback.win.loadAudioPrefs();
  assert.equal(fallback.win.NativeVoice.inputVolume, 0.3, 'without a native answer the local copy is read');
  assert.equal(fallback.win.NativeVoice._savedOutputLabel, 'Local only');
  fallback.close();
});

test('choosing the headset in the voice tab saves its label for the native playback; closing there saves the tab', async () => {
  const { p, $ } = await signedInPage({ api: () => ({ servers: [] }), bridge: { get_native_audio_devices: () => NATIVE } });
  $('user-bar-settings').click();
  await p.win.chooseSettingsTab('voice');
  const out = $('settings-output-device');
  assert.deepEqual([...out.options].map((o) => [o.value, o.textContent]),
    [['qm-native:0:%7Bout-1%7D', 'Desk Speakers'], ['qm-native:1:%7Bout-2%7D', 'Headset']]);
  assert.equal(out.value, 'qm-native:0:%7Bout-1%7D', 'nothing chosen yet: the first');
  out.value = 'qm-native:1:%7Bout-2%7D';
  out.dispatchEvent(new p.win.Event('change', { bubbles: true }));
  const last = () => p.calls.filter((c) => c.name === 'save_audio_prefs').at(-1).args.prefs;
  assert.equal(last().outputDeviceLabel, 'Headset');
  assert.equal(last().outputDeviceId, 'qm-native:1:%7Bout-2%7D');
  assert.equal(JSON.parse(p.win.localStorage.getItem('quillamar_audio')).outputDeviceLabel, 'Headset');
  const vol = $('settings-input-volume');
  vol.value = '40';
  vol.dispatchEvent(new p.win.Event('input', { bubbles: true }));
  assert.equal(last().inputVolume, 0.4);
  assert.equal(vol.style.getPropertyValue('--slider-percent'), '40%');
  $('settings-noise-suppression').checked = false;
  const before = p.calls.filter((c) => c.name === 'save_audio_prefs').length;
  $('settings-close').click();
  const saves = p.calls.filter((c) => c.name === 'save_audio_prefs');
  assert.equal(saves.length, before + 1, 'closing on the voice tab saves it');
  assert.equal(saves.at(-1).args.prefs.noiseSuppression, false);
  assert.equal(saves.at(-1).args.prefs.inputDeviceLabel, 'Built-in Microphone', 'both labels written explicitly');
  assert.equal(saves.at(-1).args.prefs.outputDeviceLabel, 'Headset');
  // Reopened, the stored choice is shown again; closing on another tab saves nothing.
  await p.win.openSettingsModal('voice');
  assert.equal($('settings-output-device').value, 'qm-native:1:%7Bout-2%7D');
  p.win.chooseSettingsTab('appearance');
  const afterLeave = p.calls.filter((c) => c.name === 'save_audio_prefs').length;
  $('settings-close').click();
  assert.equal(p.calls.filter((c) => c.name === 'save_audio_prefs').length, afterLeave);
  p.close();
});

test('a stored device that is gone is found again by its label, else cleared; no devices shows the no-device entry', async () => {
  let devices = [{ device_id: 'new-id', label: 'Headset', kind: 'audiooutput' }];
  const p = await loadPage({
    scripts: ['config.js', 'i18n.js', 'main.js'],
    bridge: {
      load_audio_prefs: () => ({ outputDeviceId: 'qm-native:5:old', outputDeviceLabel: 'Headset', inputDeviceId: 'gone' }),
      get_native_audio_devices: () => devices,
    },
  });
  await p.win.loadAudioPrefs();
  await p.win.openSettingsModal('voice');
  const nv = p.win.NativeVoice;
  assert.equal(nv.outputDeviceId, 'qm-native:0:new-id', 'found again by the saved label');
  assert.equal(nv.inputDeviceId, null, 'no entry, no label: cleared');
  assert.deepEqual([...p.doc.getElementById('settings-input-device').options].map((o) => [o.value, o.textContent]), [['', 'Įrenginių nerasta']]);
  devices = [];
  p.win.saveSettingsVoiceStateBeforeClose();
  await p.win.populateSettingsVoicePanel();
  p.win.saveSettingsVoiceStateBeforeClose();
  assert.equal(p.calls.filter((c) => c.name === 'save_audio_prefs').at(-1).args.prefs.outputDeviceLabel, 'Headset',
    'leaving with only the no-device entry keeps the saved label');
  p.close();
});

test('the quick popup lists the devices, and a row choice saves it', async () => {
  const p = await loadPage({ scripts: ['config.js', 'i18n.js', 'main.js'], bridge: { get_native_audio_devices: () => NATIVE } });
  const $ = (id) => p.doc.getElementById(id);
  await p.win.showAudioPopup('output', $('user-bar-headset-dots'));
  assert.ok(visible($('audio-popup')));
  assert.equal($('audio-popup-device-label').textContent, 'Išvesties įrenginys');
  const rows = [...p.doc.querySelectorAll('#audio-popup-device-list-inner .audio-popup-device-row')];
  assert.deepEqual(rows.map((r) => r.textContent), ['Desk Speakers', 'Headset']);
  assert.ok(rows[0].classList.contains('selected'));
  rows[1].click();
  assert.equal($('audio-popup-device-name').textContent, 'Headset');
  assert.ok(rows[1].classList.contains('selected') && !rows[0].classList.contains('selected'));
  assert.equal(p.calls.filter((c) => c.name === 'save_audio_prefs').at(-1).args.prefs.outputDeviceLabel, 'Headset');
  const slider = $('audio-popup-slider');
  slider.value = '0';
  slider.dispatchEvent(new p.win.Event('input'));
  assert.equal(p.win.NativeVoice.outputVolume, 0);
  p.close();
});

test('the microphone meter shows the mean of four bins per bar, within 8..100 %', async () => {
  const p = await loadPage({ scripts: ['config.js', 'i18n.js', 'main.js'], bridge: false });
  const bins = new Uint8Array(128);
  bins.fill(255, 0, 4);
  bins.fill(51, 4, 8);
  bins[8] = 4;
  bins.fill(255, 112, 128);
  const h = [...p.win.micMeterHeights(bins, 28)];
  assert.equal(h.length, 28);
  assert.deepEqual(h.slice(0, 3), [100, 20, 8]);
  assert.equal(h[27], 8, 'bins 112..127 are not shown');
  p.close();
});
