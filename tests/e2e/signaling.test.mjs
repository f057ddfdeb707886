// End to end: the real app against the local service (test mode, free ports). After sign-in the
// page starts the native signaling connection: no toast tells of a failure, the service sees the
// registration on a socket opened with the user's own token, and a peer message sent from one
// app's page arrives as a page event in the other app. Needs an X display and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { registerFromPage } from './call-steps.mjs';
import { waitFor } from '../lib/wait.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);

// Every text the page's toast shows from now on.
const watchToasts = (app) => app.evaluate(`(() => {
  window.__toasts = [];
  const el = document.getElementById('toast');
  if (!el) return false;
  new MutationObserver(() => { if (el.textContent) window.__toasts.push(el.textContent); })
    .observe(el, { childList: true, characterData: true, subtree: true });
  return true;
})()`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('signaling after sign-in', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 240000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  const svc = await startStandin();
  let a = null;
  let b = null;
  t.after(async () => {
    await Promise.all([a?.stop(), b?.stop()]);
    await svc.stop();
  });
  a = await launchApp({ pageConfig: servicePageConfig(svc) });
  b = await launchApp({ pageConfig: servicePageConfig(svc) });
  for (const app of [a, b]) assert.equal(await watchToasts(app), true);

  await registerFromPage(a, 'signal_a');
  await registerFromPage(b, 'signal_b');
  const users = await svc.control('users');
  const ua = users.find((u) => u.username === 'signal_a');
  const ub = users.find((u) => u.username === 'signal_b');

  await t.test('the service sees each registration on a socket opened with that user\'s token', async () => {
    const seen = await waitFor(async () => {
      const s = await svc.control('signaling');
      const ids = s.registrations.filter((r) => r.via === 'header').map((r) => r.userId);
      return ids.includes(ua.id) && ids.includes(ub.id) && s;
    }, { what: 'both registrations at the service', timeout: 15000, interval: 200 });
    // A refused upgrade or registration would be listed here.
    assert.deepEqual(seen.refused, []);
    assert.equal(seen.online[ua.id], 1);
    assert.equal(seen.online[ub.id], 1);
  });

  await t.test('no toast after sign-in', async () => {
    // No toast shows as nothing happening, over a window this long after the sign-in.
    await sleep(1500);
    for (const app of [a, b]) {
      const toasts = await app.evaluate('window.__toasts');
      assert.deepEqual(toasts.filter((x) => /signal|P2P|not found/i.test(x)), [], js(toasts));
    }
  });

  await t.test('a peer message from A\'s page arrives as B\'s page event', async () => {
    // The service relays peer messages between friends only: two requests to each other make them.
    for (const [app, other] of [[a, ub], [b, ua]]) {
      const r = await app.invoke('api_request', { path: '/api/friends', method: 'POST', body: js({ friendId: String(other.id) }), mode: 'auth' });
      assert.equal(r.ok, true, js(r));
    }
    await b.evaluate(`(async () => {
      window.__got = [];
      await window.__QUILLAMAR__.event.listen('dm-call-reject', (e) => window.__got.push(e.payload));
      return true;
    })()`);
    const sent = await a.invoke('call_send_signaling', { targetId: ub.id, msg: { type: 'call-reject' } });
    assert.equal(sent.ok, true, js(sent.value));
    await b.waitFor(`window.__got.length > 0`, 10000);
    assert.deepEqual(await b.evaluate('window.__got'), [{ fromId: ua.id }]);
  });
});
