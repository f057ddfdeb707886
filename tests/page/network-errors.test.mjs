// Network failures as the native side reports them ("NetworkError: " and the transport detail)
// never reach the user: each screen that shows an error shows the page's own translated text.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';

const DETAIL = "Couldn't connect to server: Failed to connect to 127.0.0.1 port 8765 after 0 ms: Connection refused";
const NETWORK = 'NetworkError: ' + DETAIL;
const fail = () => { throw NETWORK; };
const USER = { id: 'u7', username: 'ona', displayName: 'Ona', userCode: '4242', avatar: null };
const signedIn = { quillamar_auth: JSON.stringify({ user: USER, token: 't', authUrl: 'http://127.0.0.1:8767' }) };
const shown = (p) => ['toast', 'empty-state-text', 'update-status']
  .map((id) => p.doc.getElementById(id).textContent)
  .concat(p.calls.filter((c) => c.name === '#alert' || c.name === '#confirm').map((c) => String(c.args)));

const cases = [
  {
    name: 'the main panel when the server list cannot be fetched',
    opts: { storage: signedIn, bridge: { api_request: (a) => (a.path === '/api/servers' ? fail() : {}) } },
    expect: (p) => assert.equal(p.doc.getElementById('empty-state-text').textContent,
      'Nepavyko prisijungti prie serverio (127.0.0.1:8767). Patikrink internetą.'),
  },
  {
    name: 'the toast when signaling cannot connect',
    opts: { storage: signedIn, bridge: { api_request: () => ({}), signaling_connect: fail } },
    expect: (p) => assert.equal(p.doc.getElementById('toast').textContent,
      'Signalų serverio jungtis nepavyko: Nepasiekiamas serveris. Patikrink internetą.'),
  },
  {
    name: 'a manual update check',
    opts: { bridge: { get_app_version: () => '0.4.68', fetch_latest_json: fail } },
    act: (p) => p.win.checkForUpdates(false),
    expect: (p) => {
      assert.equal(p.doc.getElementById('toast').textContent, 'Nepavyko patikrinti. Patikrink interneto ryšį.');
      assert.equal(p.calls.some((c) => c.name === '#alert'), false, 'no alert');
    },
  },
  {
    name: 'the update dialog when the installer cannot be downloaded',
    opts: {
      bridge: {
        get_app_version: () => '0.4.68', get_app_platform: () => 'windows',
        fetch_latest_json: () => ({ version: '0.4.70', platforms: { 'windows-x86_64': { url: 'https://dl/q.exe' } } }),
        download_and_run_installer: fail,
      },
    },
    act: async (p) => { await p.win.checkForUpdates(true); await p.win.installUpdate(); },
    expect: (p) => assert.equal(p.calls.find((c) => c.name === '#confirm').args,
      'Nepasiekiamas serveris. Patikrink internetą.\n\nAr atidaryti parsisiuntimo nuorodą naršyklėje?'),
  },
  {
    name: 'the sign-in screen',
    opts: { bridge: { api_request: fail } },
    act: (p) => {
      p.doc.getElementById('login-email').value = 'ona@x.lt';
      p.doc.getElementById('login-password').value = 'pw';
      p.doc.getElementById('login-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
    },
    expect: (p) => assert.equal(p.doc.getElementById('toast').textContent, 'Auth serveris nepasiekiamas. Ar veikia serveryje? (port 8767)'),
  },
];

test('a network failure shows the page\'s own text on every screen that shows errors', async () => {
  const failures = [];
  for (const c of cases) {
    const p = await loadPage({ languages: ['lt'], ...c.opts });
    if (c.act) await c.act(p);
    await idle();
    try {
      c.expect(p);
      assert.deepEqual(shown(p).filter((t) => /Couldn|NetworkError|port 8765/.test(t)), [], 'no transport detail shown');
    } catch (e) {
      failures.push(c.name + ': ' + e.message);
    }
    p.close();
  }
  assert.deepEqual(failures, []);
});

test('userErrorText: the page\'s words for network failures, the error text otherwise', async () => {
  const p = await loadPage({ scripts: ['config.js', 'i18n.js', 'main.js'], languages: ['en-US'] });
  await idle();
  const { userErrorText } = p.win;
  const rows = [
    [NETWORK, 'Server unreachable'],
    [new p.win.Error('TypeError: Failed to fetch'), 'Server unreachable'],
    ['connect ECONNREFUSED 127.0.0.1:8767', 'Server unreachable'],
    ['HTTP 500', 'HTTP 500'],
    ['Reikia prisijungti', 'Reikia prisijungti'],
    ['', 'Error'],
  ];
  for (const [err, want] of rows) assert.equal(userErrorText(err), want, String(err));
  p.close();
});
