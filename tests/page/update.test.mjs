import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, readDist, idle, jsonResponse, FakeClock } from './harness.mjs';

const WIN = 'windows-x86_64';
const plain = (v) => JSON.parse(JSON.stringify(v));
const manifest = (version, url = 'https://dl/Quillamar.exe', notes = 'Naujienos') =>
  ({ version, notes, platforms: url ? { [WIN]: { url } } : {} });

test('version comparison ignores tails and needs three numbers', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'] });
  const { isNewerVersion, parseVersion } = p.win;
  const cases = [
    ['0.4.69-beta.1', '0.4.68', true],
    ['0.4.69-beta.1', '0.4.69', false],
    ['0.4.69', '0.4.69', false],
    ['0.10.0', '0.9.99', true],
    ['1.0.0', '0.99.99', true],
    ['0.4.67', '0.4.68', false],
    ['0.5', '0.4.68', false],
    ['v0.5.0', '0.4.68', false],
    [' 0.5.0 ', '0.4.68', true],
    ['', '0.0.0', false],
  ];
  for (const [a, b, want] of cases) assert.equal(isNewerVersion(a, b), want, `${a} vs ${b}`);
  assert.deepEqual([...parseVersion('')], [0, 0, 0]);
  p.close();
});

test('the emergency script compares part by part', async () => {
  const p = await loadPage({ scripts: ['config.js', 'update-checker.js'], bridge: false });
  const { newer } = p.win.__emergencyUpdate;
  const cases = [['0.5', '0.4.68', true], ['0.4.69-beta', '0.4.68', false], ['0.4.69', '0.4.68', true], ['0.4.68', '0.4.68', false], ['x.5.0', '0.4.0', true]];
  for (const [a, b, want] of cases) assert.equal(newer(a, b), want, `${a} vs ${b}`);
  p.close();
});

test('the emergency notice shows only when main.js did not start, with text-only content', async () => {
  for (const mainLoaded of [false, true]) {
    const p = await loadPage({ scripts: [], bridge: false });
    const m = { version: '9.0.0<b>x</b>', platforms: { [WIN]: { url: 'javascript:alert(1)"x' } } };
    p.win.fetch = async () => jsonResponse(200, m);
    p.win.eval(readDist('config.js'));
    p.win._mainJsLoaded = mainLoaded;
    const clock = new FakeClock(p.win);
    p.win.eval(readDist('update-checker.js'));
    await clock.pass(2600);
    const layer = p.doc.getElementById('emergency-update-overlay');
    if (mainLoaded) {
      assert.equal(layer, null);
    } else {
      assert.ok(layer);
      assert.equal(layer.querySelector('b'), null);
      assert.equal(layer.querySelector('h2').textContent, 'Nauja versija 9.0.0<b>x</b>');
      assert.equal(layer.querySelector('a').getAttribute('href'), 'javascript:alert(1)"x');
      assert.equal(layer.querySelectorAll('a').length, 1);
    }
    p.close();
  }
});

async function updatePage(answers) {
  const p = await loadPage({
    bridge: {
      get_app_version: () => '0.4.68',
      get_app_platform: () => answers.platform ?? 'windows',
      get_update_server_url: () => ' http://upd:8765/ ',
      fetch_latest_json: (a) => answers.fetch(a),
      download_and_run_installer: (a) => answers.install?.(a),
      app_relaunch: () => null,
      window_close: () => null,
      api_request: () => ({}),
    },
    confirm: answers.confirm,
    languages: ['lt'],
  });
  const $ = (id) => p.doc.getElementById(id);
  return { p, $ };
}

test('a newer manifest opens the dialog; one without a download only toasts when asked', async () => {
  const { p, $ } = await updatePage({ fetch: () => manifest('0.4.70') });
  await p.win.checkForUpdates(true);
  assert.deepEqual(plain(p.calls.find((c) => c.name === 'fetch_latest_json').args), { serverUrl: 'http://upd:8765' });
  assert.ok($('update-modal').classList.contains('visible'));
  assert.ok($('update-btn').classList.contains('has-update'));
  assert.equal($('update-btn').title, 'Nauja versija 0.4.70 – spausk, kad atnaujintum');
  assert.equal($('update-info').textContent, 'Versija 0.4.70\nDabar: 0.4.68\n\nNaujienos\n\nSpausk Atnaujinti norint parsisiųsti ir įdiegti.');
  assert.equal($('update-btn').disabled, false);
  $('update-modal').click();
  assert.equal($('update-modal').classList.contains('visible'), false, 'a backdrop click closes it');
  p.close();

  for (const silent of [true, false]) {
    const q = await updatePage({ fetch: () => manifest('0.4.70', null) });
    await q.p.win.checkForUpdates(silent);
    assert.equal(q.$('update-modal').classList.contains('visible'), false);
    assert.equal(q.$('toast').textContent, silent ? '' : 'Nėra Windows parsisiuntimo nuorodos.');
    q.p.close();
  }
});

test('nothing newer and failures, silent and not', async () => {
  const { p, $ } = await updatePage({ fetch: () => manifest('0.4.68') });
  await p.win.checkForUpdates(false);
  assert.equal($('update-status').textContent, 'Naujausia v0.4.68');
  assert.equal($('update-btn').title, 'Tikrinti atnaujinimus');
  p.close();

  const cases = [
    ['HTTP 503', true, { title: 'Nepavyko patikrinti. Patikrink interneto ryšį.', toast: '' }],
    ['HTTP 503', false, { title: 'Tikrinti atnaujinimus', toast: 'Nepavyko patikrinti. Patikrink interneto ryšį.' }],
    ['expected value at line 1', true, { title: 'Tikrinti atnaujinimus', toast: '' }],
    ['bad signature', false, { alert: 'Klaida tikrinant atnaujinimus: bad signature\n\nParsisiųsk naujausią versiją iš: http://upd:8765' }],
  ];
  for (const [err, silent, want] of cases) {
    const q = await updatePage({ fetch: () => { throw err; } });
    await q.p.win.checkForUpdates(silent);
    if (want.title) assert.equal(q.$('update-btn').title, want.title, err);
    if (want.toast !== undefined) assert.equal(q.$('toast').textContent, want.toast, err);
    const alerts = q.p.calls.filter((c) => c.name === '#alert').map((c) => c.args);
    assert.deepEqual(plain(alerts), want.alert ? [want.alert] : [], err);
    assert.equal(q.$('update-btn').classList.contains('has-update'), false);
    q.p.close();
  }
});

test('a push equal to the running version changes nothing; a newer one opens the dialog', async () => {
  const { p, $ } = await updatePage({ fetch: () => manifest('0.4.68') });
  await p.win.showUpdateFromPush({ version: '0.4.68', platforms: {} });
  assert.equal($('update-modal').classList.contains('visible'), false);
  await p.win.showUpdateFromPush({ version: '0.4.69', notes: '', platforms: {}, serverUrl: 'https://svc/dl' });
  assert.ok($('update-modal').classList.contains('visible'));
  p.close();
});

test('a failed install keeps the dialog usable and asks before opening the browser', async () => {
  for (const agree of [false, true]) {
    const { p, $ } = await updatePage({
      fetch: () => manifest('0.4.70', 'https://dl/q.exe'),
      install: () => { throw 'HTTP 404 – atidaryk naršyklėje: https://dl/q.exe'; },
      confirm: agree,
    });
    await p.win.checkForUpdates(true);
    await p.win.installUpdate();
    assert.ok($('update-modal').classList.contains('visible'));
    assert.equal($('update-install').disabled, false);
    assert.equal($('update-modal-actions').classList.contains('hidden'), false);
    assert.equal($('update-progress').classList.contains('hidden'), true);
    const asked = p.calls.find((c) => c.name === '#confirm').args;
    assert.equal(asked, 'HTTP 404 – atidaryk naršyklėje: https://dl/q.exe\n\nAr atidaryti parsisiuntimo nuorodą naršyklėje?');
    const opened = p.calls.filter((c) => c.name === 'open_url_in_browser').map((c) => c.args.url);
    assert.deepEqual(plain(opened), agree ? ['https://dl/q.exe'] : []);
    p.close();
  }
  const { p, $ } = await updatePage({ fetch: () => manifest('0.4.70', 'https://dl/q.exe'), install: () => null });
  await p.win.checkForUpdates(true);
  await p.win.installUpdate();
  assert.equal($('update-modal').classList.contains('visible'), false);
  assert.equal($('update-progress-text').textContent, 'Įdiegiama...');
  assert.deepEqual(plain(p.calls.find((c) => c.name === 'download_and_run_installer').args), { url: 'https://dl/q.exe' });
  p.close();
});

test('on Linux the page takes the package entry, installs it and offers the restart', async () => {
  const both = { version: '0.4.70', notes: '', platforms: { [WIN]: { url: 'https://dl/q.exe' }, 'linux-x86_64': { url: 'https://dl/q.deb' } } };
  const cases = [
    // [what, platform, manifest, expected install URL or null, install answer, confirm, relaunched]
    ['windows takes the installer', 'windows', both, 'https://dl/q.exe', null, true, false],
    ['linux takes the package and restarts when asked', 'linux', both, 'https://dl/q.deb', { installed: true, restart: true }, true, true],
    ['linux, restart declined', 'linux', both, 'https://dl/q.deb', { installed: true, restart: true }, false, false],
    ['linux without a package entry offers no Windows installer', 'linux', manifest('0.4.70'), null, null, true, false],
  ];
  for (const [what, platform, m, url, answer, agree, relaunched] of cases) {
    const { p, $ } = await updatePage({ platform, fetch: () => m, install: () => answer, confirm: agree });
    await p.win.checkForUpdates(false);
    if (url === null) {
      assert.equal($('update-modal').classList.contains('visible'), false, what);
      assert.equal($('toast').textContent, 'Nėra Linux parsisiuntimo nuorodos.', what);
      p.close();
      continue;
    }
    await p.win.installUpdate();
    await idle();
    assert.deepEqual(plain(p.calls.find((c) => c.name === 'download_and_run_installer').args), { url }, what);
    const asked = p.calls.filter((c) => c.name === '#confirm').map((c) => c.args);
    assert.deepEqual(asked, answer ? ['Atnaujinimas įdiegtas. Paleisti programą iš naujo?'] : [], what);
    const names = p.calls.map((c) => c.name);
    assert.equal(names.includes('app_relaunch'), relaunched, what);
    assert.equal(names.includes('window_close'), relaunched, what);
    p.close();
  }
});
