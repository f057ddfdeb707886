// The drag-and-drop bridge module: React mounts it, it subscribes to the shell's drag events once
// the page's three window functions exist, and forwards enter, over, leave and drop to them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, pageScripts, idle } from './harness.mjs';
import { DROP_BRIDGE } from '../../page/build.mjs';
import { waitFor } from '../lib/wait.mjs';

function shellEvents() {
  const listeners = [];
  let unlistened = 0;
  return {
    listeners,
    unlistened: () => unlistened,
    api: {
      listen: async (name, fn) => { listeners.push({ name, fn }); return () => { unlistened += 1; }; },
      unlisten() {},
      emit() {},
    },
  };
}

test('index.html loads the bridge as a module after the page script', () => {
  const scripts = pageScripts();
  assert.equal(scripts.at(-1), './' + DROP_BRIDGE);
  assert.ok(scripts.indexOf('main.js') < scripts.indexOf('./' + DROP_BRIDGE));
});

test('the bridge forwards the shell\'s drag events to the page', async () => {
  const events = shellEvents();
  const paths = [];
  const p = await loadPage({
    events: events.api,
    scripts: ['config.js', 'i18n.js', 'main.js', './' + DROP_BRIDGE],
    bridge: { read_image_file: () => ['data:image/png;base64,AA', 'a.png'] },
  });
  // React renders and runs its effects on its own schedule: on a busy machine that takes a while.
  // The page's voice driver listens to its own events from the start; the bridge adds one listener.
  const bridgeListeners = () => events.listeners.filter((l) => !l.name.startsWith('voice-'));
  await waitFor(() => bridgeListeners().length, 'the bridge subscribed').catch(() => {});
  assert.ok(p.win.React && p.win.ReactDOM, 'React comes with the module');
  assert.deepEqual(bridgeListeners().map((l) => l.name), ['drag-drop']);
  const send = (payload) => bridgeListeners()[0].fn({ event: 'drag-drop', id: 1, payload });
  p.win.eval(`mainView = 'server'; currentServer = { id: 's1' }; currentChannel = { id: 'c1', name: 'bendras', channel_type: 'text' };`);
  const overlay = p.doc.getElementById('drop-overlay-full');
  send({ type: 'enter', paths: ['/a.png'], position: { x: 1, y: 1 } });
  assert.equal(overlay.classList.contains('hidden'), false);
  send({ type: 'leave' });
  assert.equal(overlay.classList.contains('hidden'), true);
  send({ type: 'over', paths: ['/a.png'] });
  assert.equal(overlay.classList.contains('hidden'), false);
  // The page's functions are read afresh for every event.
  p.win.__quillamarHandleDroppedPaths = (list) => { paths.push([...list]); return Promise.reject(new Error('ignored')); };
  send({ type: 'drop', paths: ['/home/a/b.png', '/c.png'] });
  send({ type: 'drop' });
  assert.deepEqual(paths, [['/home/a/b.png', '/c.png'], []]);
  p.close();
});

test('without the page\'s functions the bridge gives up quietly after its tries', async () => {
  const events = shellEvents();
  const p = await loadPage({ events: events.api, scripts: ['config.js', './' + DROP_BRIDGE], clock: true });
  await p.clock.pass(800);
  assert.equal(events.listeners.length, 0);
  assert.equal(p.clock.pending().length, 0, 'no more tries');
  // They appear late, but within 640 ms: subscribed.
  const q = await loadPage({ events: events.api, scripts: ['config.js', './' + DROP_BRIDGE], clock: true });
  await q.clock.pass(200);
  Object.assign(q.win, { __quillamarShowDropOverlay() {}, __quillamarHideDropOverlay() {}, __quillamarHandleDroppedPaths() {} });
  await q.clock.pass(440);
  assert.equal(events.listeners.length, 1);
  p.close();
  q.close();
});
