// Chat figures of the page, in the real app and in Debian's Chromium with the stub bridge, each
// runner against a local service of its own on loopback:
//   - a direct message sent from one window (the composer's form) until it is painted on screen
//     in the other window's open chat, p50 and p99 over the messages sent one after another;
//   - opening a direct chat that holds 2,000 messages (seeded through the service's HTTP API) until
//     its last message is painted on screen: the first opening after a page load (history fetched
//     through the API proxy and drawn: its newest page) and a reopening (the chat's panel is kept).
// Both windows of a runner sign in through the page's form. Prints a table; asserts nothing.
//   DISPLAY=:N QUILLAMAR_APP_BUILD=build/app node bench/chat/chat.mjs [messages] [openings]
// (bash bench/chat/run.sh builds the app and starts a display when there is none.)
import {
  js, sleep, quantile, median, measureEach, appAvailable, serviceApi, signIn, signedIn, openChat, friendItem,
  printTable, ms, ratio,
} from '../page/runners.mjs';
import { historyText } from './long-chats.mjs';

const MESSAGES = Number(process.argv[2] || 200);
const OPENINGS = Number(process.argv[3] || 7);
const WARM_UP = 10;
const HISTORY = 2000;

async function seed(api) {
  const a = await api.register('austeja', 'Austėja');
  const b = await api.register('benas', 'Benas');
  const c = await api.register('cyrus', 'Cyrus');
  await api.befriend(a, b);
  await api.befriend(c, b);
  let last = null;
  let author = b;
  for (let i = 0; i < HISTORY; i++) {
    if (i % 4 === 0 || (i * 13) % 7 === 0) author = author === b ? c : b;
    last = await api.send(author, author === b ? c : b, historyText(i));
  }
  await api.markRead(b, c);
  return { a, b, c, lastId: last.id };
}

const lastPainted = (friendId, messageId) => `() => __bench.onScreen(
  document.querySelector('.friend-chat-panel[data-friend-id="${friendId}"]:not(.hidden) [data-message-id="${messageId}"]'),
  document.getElementById('friends-chat-messages'))`;

// Clicks the friend's item and times until the chat's last message is painted on screen; answers
// that and, on a first opening, the time until the history was fetched and its first rows built
// (the panel is marked loaded right after they are in) and until all its rows are in (older rows
// follow in slices after the first paint).
const timeOpening = (friendId, messageId) => `(async () => {
  const item = document.querySelector(${js(friendItem(friendId))});
  const t0 = performance.now();
  item.click();
  const panel = document.querySelector('.friend-chat-panel[data-friend-id="${friendId}"]');
  let built = null;
  if (panel.dataset.loaded !== '1') {
    const watch = new MutationObserver(() => { if (panel.dataset.loaded === '1' && built === null) { built = performance.now() - t0; watch.disconnect(); } });
    watch.observe(panel, { attributes: true, attributeFilter: ['data-loaded'] });
  }
  const t1 = await __bench.painted(${lastPainted(friendId, messageId)});
  // Older rows of the page fetched are drawn after a mark that goes once the last of them is in.
  const drawing = () => [...panel.childNodes].some((n) => n.nodeType === Node.COMMENT_NODE);
  while (drawing() || panel.dataset.loaded !== '1') await new Promise((r) => setTimeout(r, 1));
  return [t1 - t0, built, performance.now() - t0];
})()`;

// The history request alone, as the chat makes it (through the API proxy where there is one).
const timeFetch = (friendId) => `(async () => {
  const t0 = performance.now();
  const r = await syncApi(apiPath\`/api/dms/\${${js(friendId)}}/messages\`);
  return [performance.now() - t0, r.messages.length];
})()`;

async function openingFigures(w, { a, c, lastId }) {
  const first = [];
  const built = [];
  const fetched = [];
  const again = [];
  const whole = [];
  for (let i = 0; i < OPENINGS; i++) {
    await w.reload();
    await signedIn(w);
    const [open, rowsIn, allIn] = await w.evaluate(timeOpening(c.id, lastId));
    first.push(open);
    built.push(rowsIn);
    whole.push(allIn);
    const rows = await w.evaluate(`document.querySelectorAll('.friend-chat-panel[data-friend-id="${c.id}"] .message').length`);
    if (rows < 1 || rows > HISTORY) throw new Error(`the chat shows ${rows} rows of ${HISTORY}`);
    await sleep(100);
    const [fetch, count] = await w.evaluate(timeFetch(c.id));
    if (count !== HISTORY) throw new Error(`the history holds ${count} messages, not ${HISTORY}`);
    fetched.push(fetch);
    // Another chat in between, then back: the kept panel is shown again.
    await openChat(w, a);
    await sleep(100);
    again.push((await w.evaluate(timeOpening(c.id, lastId)))[0]);
  }
  return { first, built, whole, fetched, again };
}

// Receiving side: every row of the open chat with `friendId` whose text starts "bench <n>" is
// stamped (wall clock, shared by both processes) when inserted and when first painted on screen.
const receiver = (friendId) => `(() => {
  const panel = document.querySelector('.friend-chat-panel[data-friend-id="${friendId}"]');
  const box = document.getElementById('friends-chat-messages');
  const seen = new Map();
  const waiting = new Map();
  const note = (n, v) => { seen.set(n, v); const w = waiting.get(n); if (w) { waiting.delete(n); w(v); } };
  new MutationObserver((changes) => {
    for (const ch of changes) for (const node of ch.addedNodes) {
      if (!(node instanceof HTMLElement) || !node.classList.contains('message')) continue;
      const m = /^bench (\\d+)/.exec(node.querySelector('.message-text')?.textContent || '');
      if (!m) continue;
      const inserted = Date.now();
      __bench.painted(() => __bench.onScreen(node, box)).then(() => note(Number(m[1]), { inserted, painted: Date.now() }));
    }
  }).observe(panel, { childList: true });
  window.__benchSeen = (n) => seen.has(n) ? Promise.resolve(seen.get(n)) : new Promise((r) => waiting.set(n, r));
  return true;
})()`;

// Sending side: the text into the composer, the clock read, the form submitted as Enter does.
const sendOne = (n) => `(() => {
  const input = document.getElementById('friends-chat-input');
  input.value = ${js('bench ' + n + ' – žinutė iš Austėjos')};
  const t = Date.now();
  document.getElementById('friends-chat-form').requestSubmit();
  return t;
})()`;

async function latencyFigures(wa, wb, { a, b }) {
  await openChat(wa, b);
  await openChat(wb, a);
  await wb.evaluate(receiver(a.id));
  const shown = [];
  const inDom = [];
  for (let n = 0; n < WARM_UP + MESSAGES; n++) {
    const sent = await wa.evaluate(sendOne(n));
    const got = await wb.evaluate(`window.__benchSeen(${n})`);
    if (n >= WARM_UP) {
      shown.push(got.painted - sent);
      inDom.push(got.inserted - sent);
    }
    // A pause of varying length, so that sends fall at every phase of the two windows' frames.
    await sleep(20 + ((n * 37) % 41));
  }
  return { shown, inDom };
}

async function measure(runner) {
  const api = serviceApi(runner.service.base);
  const who = await seed(api);
  const wa = await runner.openWindow();
  const wb = await runner.openWindow();
  await signIn(wa, who.a);
  await signIn(wb, who.b);
  const size = await wb.size();
  const opening = await openingFigures(wb, who);
  await signedIn(wb);
  const latency = await latencyFigures(wa, wb, who);
  return { ...opening, ...latency, size };
}

const results = await measureEach(measure);

const figures = (f) => [median(f.inDom), median(f.shown), quantile(f.shown, 0.99), Math.max(...f.shown),
  median(f.first), Math.max(...f.first), median(f.fetched), median(f.built), median(f.whole), median(f.again)];
const head = ['runner', 'msg in DOM p50', 'msg shown p50', 'p99', 'max', `open ${HISTORY} p50`, 'max', 'fetch p50', 'rows in p50',
  'all rows p50', 'reopen p50'];
const rows = results.map(([name, f]) => [name, ...figures(f).map(ms)]);
const app = results.find(([n]) => n === 'Quillamar app');
const ref = results.find(([n]) => n === 'Chromium + stub bridge');
if (app && ref) {
  const [x, y] = [figures(app[1]), figures(ref[1])];
  rows.push(['app / Chromium', ...x.map((v, i) => ratio(v, y[i]))]);
}
printTable(`chat (ms): ${MESSAGES} messages A → B one at a time after ${WARM_UP} unmeasured; ${OPENINGS} openings of a ${HISTORY}-message chat, each after a page reload`, head, rows, [
  'msg: from the composer\'s submit on A to the row inserted / painted on screen in B\'s open chat (wall clock of both processes).',
  'open: from the click on the friend to the chat\'s last message painted on screen; fetch: the history request alone;',
  '  rows in: from the click until the fetched page\'s first rows were built; all rows: until every row of it was in;',
  '  reopen: the kept panel shown again.',
  'targets: message shown p50 under 50 ms, opening under 150 ms.',
  ...results.map(([n, f]) => `${n}: ${f.rounds} rounds, interleaved; window ${f.size[0]}×${f.size[1]} at ${f.size[2]}×`),
  ...(appAvailable() ? [] : ['(no app build or display: the app row is missing)']),
]);
process.exit(0);
