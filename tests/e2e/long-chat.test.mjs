// End to end in headless Chromium (stub bridge) against the local service: a direct chat of 1,500
// messages opens on its last message with only its newest page in; a view scrolled back a little
// stays on the same rows; scrolled to the top again and again, the older pages go in above until
// the first message and its date are there.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startPageServer, startStandin } from './page-browser.mjs';
import { serviceApi, signIn, signedIn, friendItem } from '../../bench/page/runners.mjs';
import { waitFor } from '../lib/wait.mjs';

const N = 1500;

// Until the page expression holds (an exception while the page loads is "not yet").
const until = (evaluate, expr, ms = 30000) => waitFor(() => evaluate(expr), { what: expr, timeout: ms, interval: 20 });

// Clicks the friend, waits for the first frame showing the last message, then (scrollBack px)
// scrolls up and follows the frames until every row is in. Answers what was seen: the rows at the
// first paint, the worst drift of the watched row (the last one, or the one at the top of the
// scrolled-back view) from where it was, and its place at the end.
const openAndWatch = (friendId, lastId, scrollBack) => `(async () => {
  const box = document.getElementById('friends-chat-messages');
  // The page keeps the view itself: not left to the browser's scroll anchoring.
  box.style.overflowAnchor = 'none';
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  document.querySelector(${JSON.stringify(friendItem(friendId))}).click();
  let last = null;
  for (let i = 0; i < 600; i++) {
    await frame();
    last = document.querySelector('[data-message-id="${lastId}"]');
    if (last && last.getBoundingClientRect().height > 0) break;
  }
  const panel = last.closest('.friend-chat-panel');
  const rows = () => panel.querySelectorAll('.message').length;
  const firstRows = rows();
  const boxBottom = box.getBoundingClientRect().bottom;
  const lastGap = boxBottom - last.getBoundingClientRect().bottom;
  let watched = last;
  if (${scrollBack}) {
    box.dispatchEvent(new WheelEvent('wheel', { deltaY: -${scrollBack} }));
    box.scrollTop -= ${scrollBack};
    const top = box.getBoundingClientRect().top;
    watched = [...panel.querySelectorAll('.message')].find((r) => r.getBoundingClientRect().top >= top);
  }
  const at = watched.getBoundingClientRect().top;
  let drift = 0;
  // Frames for the page to settle (older pages come only as the view nears the top).
  for (let i = 0; i < 60 && rows() < ${N}; i++) {
    await frame();
    drift = Math.max(drift, Math.abs(watched.getBoundingClientRect().top - at));
  }
  await frame();
  drift = Math.max(drift, Math.abs(watched.getBoundingClientRect().top - at));
  return { firstRows, lastGap, drift, allRows: rows(), lastVisible: boxBottom - last.getBoundingClientRect().bottom };
})()`;

test('a long chat opens on its last message and stays put while older rows go in above', { timeout: 180000 }, async (t) => {
  const service = await startStandin();
  t.after(() => service.stop());
  const api = serviceApi(service.base);
  const b = await api.register('benas', 'Benas');
  const c = await api.register('cyrus', 'Cyrus');
  await api.befriend(c, b);
  let last = null;
  for (let i = 0; i < N; i++) {
    const from = i % 5 < 2 ? b : c;
    last = await api.send(from, from === b ? c : b, `#${i} ${'žodis '.repeat(1 + (i * 7) % 30)}`);
  }
  await api.markRead(b, c);
  const page = await startPageServer(service.base);
  t.after(() => page.stop());
  const br = await launchChromium({ width: 1080, height: 810 });
  t.after(() => br.close());
  const w = { evaluate: br.evaluate, until: (e, ms) => until(br.evaluate, e, ms) };
  await br.navigate(page.url);
  await until(br.evaluate, `!!(window.__startPromise && document.readyState === 'complete')`);
  await signIn(w, b);

  const atEnd = await br.evaluate(openAndWatch(c.id, last.id, 0));
  assert.ok(atEnd.firstRows < N / 4, `the first paint needed only the last rows (${atEnd.firstRows})`);
  assert.ok(Math.abs(atEnd.lastGap) <= 2, `the last message sits at the bottom (${atEnd.lastGap} px off)`);
  assert.ok(atEnd.allRows < N, `only the newest rows are in until the view nears the top (${atEnd.allRows})`);
  assert.ok(atEnd.drift <= 1, `the last message did not move (${atEnd.drift} px)`);

  await br.reload();
  await until(br.evaluate, `!!(window.__startPromise && document.readyState === 'complete')`);
  await signedIn(w);
  const back = await br.evaluate(openAndWatch(c.id, last.id, 300));
  assert.ok(back.allRows < N, `a view scrolled back a little asks for no older page (${back.allRows})`);
  assert.ok(back.drift <= 1, `the rows in view did not move (${back.drift} px)`);

  // The top of the history: its first message under the first day's date.
  const top = await br.evaluate(`(async () => {
    const box = document.getElementById('friends-chat-messages');
    const panel = document.querySelector('.friend-chat-panel:not(.hidden)');
    // Each time the view reaches the top the next older page goes in above it, until the first
    // (the panel then says it has no older one; rows far below may have gone meanwhile).
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    for (let i = 0; i < 6000 && panel.querySelectorAll('.message').length < ${N} && panel.dataset.olderBefore !== ''; i++) { box.scrollTop = 0; await frame(); }
    for (let i = 0; i < 20; i++) { box.scrollTop = 0; await frame(); }
    const [sep, row] = [...panel.children].flatMap((c) => c.classList.contains('message-history-chunk') ? [...c.children] : [c]);
    return [sep.className, row.querySelector('.message-text').textContent.split(' ')[0], row.getBoundingClientRect().top >= box.getBoundingClientRect().top];
  })()`);
  assert.deepEqual(top, ['date-separator', '#0', true]);
});

// The real app: an answer too long for the web channel (a history of some hundred kilobytes) is
// fetched by the page's bridge over the app's scheme, whole and once; a name never given out, or
// one already fetched, is not served.
test('in the app, a long answer reaches the page whole over the app scheme, once', { timeout: 120000 }, async (t) => {
  const { launchApp } = await import('./app.mjs');
  const service = await startStandin();
  t.after(() => service.stop());
  const api = serviceApi(service.base);
  const b = await api.register('benas', 'Benas');
  const c = await api.register('cyrus', 'Cyrus');
  await api.befriend(c, b);
  for (let i = 0; i < 600; i++) await api.send(b, c, `#${i} ${'ąčęėįšųūž "kabutės" '.repeat(8)}`);
  const app = await launchApp({ pageConfig: { authUrl: service.base, serverUrl: service.base, signalingUrl: service.base.replace(/^http/, 'ws') } });
  t.after(() => app.stop());
  await app.waitFor('!!window.__startPromise', 30000);
  await app.evaluate('window.__startPromise.then(() => true)');
  const set = await app.invoke('auth_session_set', { token: b.token, userJson: JSON.stringify({ id: b.id }), authUrl: service.base });
  assert.equal(set.ok, true, JSON.stringify(set));
  const got = await app.evaluate(`(async () => {
    const names = [];
    const open = XMLHttpRequest.prototype.open;
    XMLHttpRequest.prototype.open = function (m, url) { names.push(String(url)); return open.apply(this, arguments); };
    const r = await window.__QUILLAMAR__.core.invoke('api_request', { path: '/api/dms/${c.id}/messages', method: 'GET', body: null, mode: 'auth' });
    XMLHttpRequest.prototype.open = open;
    const again = (url) => new Promise((res) => { const x = new XMLHttpRequest(); x.open('GET', url); x.onload = () => res(x.status); x.onerror = () => res('error'); x.send(); });
    const fetched = names.filter((u) => u.includes('/__bridge/message/'));
    return { count: r.messages.length, first: r.messages[0].text, last: r.messages.at(-1).text, fetched: fetched.length,
      twice: fetched.length ? await again(fetched[0]) : null, unknown: await again('quillamar://localhost/__bridge/message/nera') };
  })()`);
  assert.equal(got.count, 600);
  assert.equal(got.first, `#0 ${'ąčęėįšųūž "kabutės" '.repeat(8)}`);
  assert.equal(got.last, `#599 ${'ąčęėįšųūž "kabutės" '.repeat(8)}`);
  assert.equal(got.fetched, 1, 'the answer came over the app scheme');
  assert.notEqual(got.twice, 200, 'a message is served once');
  assert.notEqual(got.unknown, 200);
});
