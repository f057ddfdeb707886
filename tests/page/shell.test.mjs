import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, readDist, idle } from './harness.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

test('version migration removes the old call setting only on a version change', async () => {
  const cases = [['0.4.68', true], ['0.4.67', false], [null, false]];
  for (const [seen, kept] of cases) {
    const storage = { call_use_relay: '1' };
    if (seen !== null) storage.qm_version = seen;
    const p = await loadPage({ storage });
    assert.equal(p.win.localStorage.getItem('call_use_relay') === '1', kept, String(seen));
    assert.equal(p.win.localStorage.getItem('qm_version'), '0.4.68');
    p.close();
  }
});

test('without the bridge invoke rejects and no native call is attempted', async () => {
  const p = await loadPage({ bridge: false });
  await assert.rejects(p.win.invoke('window_close'), /neparuoštas/);
  p.doc.getElementById('titlebar-close').click();
  assert.equal(p.win.__mediaSession.call.active, false);
  assert.equal(p.win.syncMediaSessionFromNative(), undefined);
  p.close();
});

test('title bar buttons call the window commands and unload disconnects signaling', async () => {
  const p = await loadPage({});
  for (const id of ['titlebar-minimize', 'titlebar-maximize', 'titlebar-close']) p.doc.getElementById(id).click();
  const names = p.names();
  assert.deepEqual(names.filter((n) => n.startsWith('window_')), ['window_minimize', 'window_maximize', 'window_close']);
  const before = names.filter((n) => n === 'signaling_disconnect').length;
  p.win.dispatchEvent(new p.win.Event('pagehide'));
  assert.equal(p.names().filter((n) => n === 'signaling_disconnect').length, before + 1);
  assert.equal(p.doc.querySelector('.titlebar-drag .titlebar-title').id, 'titlebar-title');
  assert.equal(p.doc.querySelector('.titlebar-drag #titlebar-close'), null, 'buttons sit outside the drag region');
  p.close();
});

test('document title follows the open server', async () => {
  const p = await loadPage({});
  assert.equal(p.doc.title, 'Quillamar');
  p.win.eval(`currentServer = { name: '<b>Klanas</b>' }; updateTitlebarTitle();`);
  assert.equal(p.doc.title, 'Quillamar – <b>Klanas</b>');
  assert.equal(p.doc.getElementById('titlebar-title').textContent, '<b>Klanas</b>');
  assert.equal(p.doc.getElementById('titlebar-title').children.length, 0);
  p.close();
});

test('sidebar width: stored values inside 260..500 only; drags clamp and store', async () => {
  for (const [stored, want] of [['250', ''], ['600', ''], ['abc', ''], ['400', '400px'], ['260', '260px']]) {
    const p = await loadPage({ storage: { 'quillamar-sidebar-width': stored } });
    assert.equal(p.doc.querySelector('.app').style.getPropertyValue('--sidebar-width'), want, stored);
    p.close();
  }
  const p = await loadPage({});
  const handle = p.doc.getElementById('sidebar-resize-handle');
  const app = p.doc.querySelector('.app');
  const drag = (dx) => {
    handle.dispatchEvent(new p.win.MouseEvent('mousedown', { button: 0, clientX: 1000, bubbles: true, cancelable: true }));
    assert.ok(handle.classList.contains('resizing'));
    p.doc.dispatchEvent(new p.win.MouseEvent('mousemove', { clientX: 1000 + dx, bubbles: true }));
    p.doc.dispatchEvent(new p.win.MouseEvent('mouseup', { bubbles: true }));
    return app.style.getPropertyValue('--sidebar-width');
  };
  assert.equal(drag(-5000), '260px');
  assert.equal(p.win.localStorage.getItem('quillamar-sidebar-width'), '260');
  assert.equal(drag(40.6), '301px');
  assert.equal(drag(5000), '500px');
  assert.equal(handle.classList.contains('resizing'), false);
  assert.equal(p.win.localStorage.getItem('quillamar-sidebar-width'), '500');
  p.close();
});

test('media-session refresh keeps one request in flight', async () => {
  let release;
  let n = 0;
  const p = await loadPage({
    bridge: {
      get_media_session_state: () => {
        n++;
        return new Promise((r) => { release = r; });
      },
    },
  });
  await idle();
  const first = n; // the refresh at load
  release({ call: { active: true, peerId: 'p1', phase: 'connected' } });
  await idle();
  assert.equal(p.win.__mediaSession.call.peerId, 'p1');
  assert.deepEqual(plain(p.win.__mediaSession.voice), { active: false });
  const a = p.win.syncMediaSessionFromNative();
  const b = p.win.syncMediaSessionFromNative();
  assert.equal(a, b);
  assert.equal(n, first + 1);
  release('not an object');
  await a;
  assert.equal(p.win.__mediaSession.call.peerId, 'p1', 'a non-object answer leaves the mirror');
  const c = p.win.syncMediaSessionFromNative();
  assert.equal(n, first + 2);
  release(Promise.reject(new Error('gone')));
  await c;
  assert.deepEqual(plain(p.win.__mediaSession), { call: { active: false }, voice: { active: false } });
  p.close();
});

test('a new toast replaces the text and restarts the timer', async () => {
  const p = await loadPage({});
  const timers = new Map();
  let next = 1;
  p.win.setTimeout = (fn, ms) => { timers.set(next, { fn, ms }); return next++; };
  p.win.clearTimeout = (id) => timers.delete(id);
  const el = p.doc.getElementById('toast');
  p.win.showToast('pirmas');
  assert.deepEqual([...timers.values()].map((t) => t.ms), [3000]);
  p.win.showToast('antras', 500);
  assert.deepEqual([...timers.values()].map((t) => t.ms), [500], 'the first timer is cancelled');
  assert.equal(el.textContent, 'antras');
  assert.ok(el.classList.contains('visible'));
  [...timers.values()][0].fn();
  assert.equal(el.classList.contains('visible'), false);
  p.win.showToast('<i>x</i>');
  assert.equal(el.children.length, 0);
  p.close();
});

test('the console filter drops only the stale-callback complaints', async () => {
  const p = await loadPage({ scripts: [] });
  const inline = /<script>([\s\S]*?)<\/script>/.exec(readDist('index.html'))[1];
  p.win.eval(inline);
  p.win.console.warn('[SHELL] Couldn\'t find callback id 123');
  p.win.console.error('Couldn\'t find the callback for id 9');
  p.win.console.error('callback  id 5 missing');
  p.win.console.error('Real failure', 42);
  assert.deepEqual(plain(p.console), [{ level: 'error', text: 'Real failure 42' }]);
  p.close();
});

test('the head loads the emoji table, config, translations, update checker and mirror before the deferred main script', () => {
  const html = readDist('index.html');
  const order = [...html.matchAll(/^\s*<script src="([^"]+)"( defer)?><\/script>/gm)].map((m) => m[1] + (m[2] || ''));
  assert.deepEqual(order, ['/emoji-data.js?v=0.4.68', '/config.js?v=0.4.68', '/i18n.js?v=0.4.68', '/update-checker.js?v=0.4.68', '/media-session-sync.js?v=0.4.68', '/main.js?v=0.4.68 defer']);
  assert.match(readDist('config.js'), /giphyApiKey: ''/);
  assert.ok(!/https?:\/\/fonts\./.test(html + readDist('styles.css') + readDist('fonts.css')), 'fonts are served with the page');
});
