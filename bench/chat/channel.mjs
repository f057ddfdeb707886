// Channel figures of the page, in the real app and in Debian's Chromium with the stub bridge, each
// runner against a local service of its own on loopback:
//   - opening a text channel that holds 5,000 messages (seeded through the service's HTTP API)
//     until its last message is painted on screen: the first opening after a page load (the list
//     fetched and drawn) and a reopening (drawn again from the page's channel cache);
//   - scrolling back through it from the last message to the first, a fixed distance each frame,
//     timed with the page's own clock: the interval between frames (requestAnimationFrame) and the
//     frame's main-thread work (from the frame's callback until a task posted from it runs, which
//     is after that frame's style, layout and paint); long animation frames are counted where the
//     engine reports them;
//   - a 10 MiB image dropped on the channel's composer with Shift held (sent at once) until it is
//     shown, decoded and painted, in the other window: in the app dropped by another program over X
//     drag-and-drop through the shell, in Chromium dropped through DevTools' drag input on the page.
// Both windows of a runner sign in through the page's form. Prints a table; asserts nothing.
//   DISPLAY=:N QUILLAMAR_APP_BUILD=build/app node bench/chat/channel.mjs [openings] [drops]
// (bash bench/chat/run.sh channel builds the app and starts a display when there is none.)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  js, sleep, quantile, median, measureEach, appAvailable, serviceApi, signIn, printTable, ms, ratio,
} from '../page/runners.mjs';
import { dropFiles, placeWindow } from '../../tests/e2e/system-drop.mjs';
import { noisePng } from '../../tests/e2e/png.mjs';

const OPENINGS = Number(process.argv[2] || 5);
const DROPS = Number(process.argv[3] || 3);
const HISTORY = 5000;
const SCROLL_STEP = 240;
const IMAGE_BYTES = 10 * 1024 * 1024;

function historyText(i) {
  const words = ['labas', 'kas', 'naujo', 'žvejyba', 'rytoj', 'ežeras', 'lydeka', 'valtis', 'gerai', 'matau', 'puiku', 'ačiū'];
  const n = 3 + ((i * 7) % 29);
  const parts = [];
  for (let k = 0; k < n; k++) parts.push(words[(i + k * 5) % words.length]);
  if (i % 17 === 0) parts.push('https://example.lt/laimikis/' + i);
  if (i % 13 === 0) parts.push('🎣');
  return `#${i + 1} ` + parts.join(' ');
}

// A server of A's that B joined, with a text channel of HISTORY messages in runs of one to four
// per author, and an empty text channel beside it.
async function seed(api) {
  const a = await api.register('austeja', 'Austėja');
  const b = await api.register('benas', 'Benas');
  // Friends too: signing in waits for the friends list.
  await api.befriend(a, b);
  const server = await api.call('POST', '/api/servers', { token: a.token, body: { name: 'Žvejų klubas', icon: null } });
  const { inviteCode } = await api.call('GET', `/api/servers/${server.id}/invite`, { token: a.token });
  await api.call('POST', '/api/servers/join', { token: b.token, body: { inviteCode } });
  const channels = (await api.call('GET', `/api/servers/${server.id}/channels`, { token: a.token })).channels;
  const text = channels.filter((c) => String(c.channel_type).toLowerCase() === 'text');
  let other = text[1];
  if (!other) {
    other = await api.call('POST', `/api/servers/${server.id}/channels`, { token: a.token, body: { name: 'tuščias', channel_type: 'text' } });
    other = other.channel || other;
  }
  const channel = text[0];
  const base = `/api/servers/${server.id}/channels/${channel.id}/messages`;
  let last = null;
  let author = a;
  for (let i = 0; i < HISTORY; i++) {
    if (i % 4 === 0 || (i * 13) % 7 === 0) author = author === a ? b : a;
    last = await api.call('POST', base, { token: author.token, body: { author: author.displayName, text: historyText(i) } });
  }
  return { a, b, serverId: String(server.id), channelId: String(channel.id), otherId: String(other.id), lastId: String(last.id) };
}

const list = '#text-channel-view';
const rowSel = (id) => `${list} .message[data-message-id="${id}"]`;
const channelRow = (id) => `#channels-nav [data-channel-id="${id}"][data-channel-type="text"]`;
// The nearest scrolling ancestor of the channel's rows.
const SCROLLER = `((node) => { for (let e = node && node.parentElement; e; e = e.parentElement) {
  const o = getComputedStyle(e).overflowY; if ((o === 'auto' || o === 'scroll') && e.scrollHeight > e.clientHeight) return e; } return null; })`;

async function openServer(w, serverId) {
  await w.until(`!!document.querySelector('#server-list [data-server-id="${serverId}"]')`);
  await w.evaluate(`(document.querySelector('#server-list [data-server-id="${serverId}"]').click(), true)`);
  await w.until(`!!document.querySelector('#channels-nav [data-channel-id][data-channel-type="text"]')`);
}

// Clicks the channel's row and times until its last message is painted on screen; on a fresh
// load also until the rows were in (the loading line gone and the last row in the list).
const timeOpening = (channelId, lastId) => `(async () => {
  const item = document.querySelector(${js(channelRow(channelId))});
  const t0 = performance.now();
  item.click();
  let built = null;
  const watch = new MutationObserver(() => { if (built === null && document.querySelector(${js(rowSel(lastId))})) { built = performance.now() - t0; watch.disconnect(); } });
  watch.observe(document.querySelector(${js(list)}), { childList: true, subtree: true });
  const t1 = await __bench.painted(() => { const r = document.querySelector(${js(rowSel(lastId))}); return __bench.onScreen(r, ${SCROLLER}(r)); });
  watch.disconnect();
  return [t1 - t0, built];
})()`;

async function openingFigures(w, who) {
  const first = [];
  const built = [];
  const again = [];
  for (let i = 0; i < OPENINGS; i++) {
    await w.reload();
    await w.until(`document.getElementById('user-bar-username').textContent.startsWith('@')`);
    await openServer(w, who.serverId);
    const [open, rowsIn] = await w.evaluate(timeOpening(who.channelId, who.lastId));
    first.push(open);
    built.push(rowsIn);
    // Older rows of the page fetched go in above in slices after the first paint, after a mark
    // that goes once the last of them is in.
    await w.until(`![...document.querySelector('${list} #messages').childNodes].some((n) => n.nodeType === Node.COMMENT_NODE)`);
    await sleep(200);
    // The other channel, then back: drawn from the channel cache.
    await w.evaluate(`(document.querySelector(${js(channelRow(who.otherId))}).click(), true)`);
    await w.until(`!document.querySelector(${js(rowSel(who.lastId))})`);
    await sleep(200);
    again.push((await w.evaluate(timeOpening(who.channelId, who.lastId)))[0]);
  }
  return { first, built, again };
}

// Scrolls the open channel from its end to its top, SCROLL_STEP px a frame.
const scrollBack = (lastId) => `(async () => {
  const last = document.querySelector(${js(rowSel(lastId))});
  const box = ${SCROLLER}(last);
  if (!box) throw new Error('no scrolling box around the channel rows');
  box.scrollTop = box.scrollHeight;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const loaf = [];
  let observer = null;
  if ((PerformanceObserver.supportedEntryTypes || []).includes('long-animation-frame')) {
    observer = new PerformanceObserver((l) => { for (const e of l.getEntries()) loaf.push(e.duration); });
    observer.observe({ type: 'long-animation-frame' });
  }
  const intervals = [];
  const work = [];
  const height = box.scrollHeight;
  const t0 = performance.now();
  await new Promise((resolve) => {
    let prev = null;
    const tick = (ts) => {
      const start = performance.now();
      if (prev !== null) intervals.push(ts - prev);
      prev = ts;
      if (box.scrollTop <= 0) { resolve(); return; }
      box.scrollTop = Math.max(0, box.scrollTop - ${SCROLL_STEP});
      __bench.afterPaint().then(() => work.push(performance.now() - start));
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await new Promise((r) => setTimeout(r, 100));
  if (observer) observer.disconnect();
  return { intervals, work, loaf: observer ? loaf : null, height, seconds: (performance.now() - t0) / 1000 };
})()`;

// Receiving side: resolves with Date.now() once an image of the given size is decoded and a frame
// showing it on screen is painted.
const imageShown = (width, height) => `(async () => {
  const find = () => [...document.querySelectorAll('${list} img.message-image')].find((i) => i.complete && i.naturalWidth === ${width} && i.naturalHeight === ${height} && !i.dataset.benchSeen);
  await __bench.painted(() => { const i = find(); return !!i && __bench.onScreen(i, ${SCROLLER}(i)); }, 120000);
  const t = Date.now();
  find().dataset.benchSeen = '1';
  return t;
})()`;

async function dropFigures(runner, wa, wb, who, file, image) {
  const figures = [];
  for (let i = 0; i < DROPS; i++) {
    const shown = wb.evaluate(imageShown(image.width, image.height));
    let released;
    if (wa.app) {
      // Shift held in A's page as the drag from the other program is released: sent at once.
      await placeWindow(wa.app, { x: 0, y: 0 });
      // The keyboard's focus moves with the pointer and the drag: a blur that reaches the page
      // after the key press clears it, so it is pressed again until the page has held it 100 ms.
      const holdShift = async () => {
        let held = 0;
        for (let i = 0; i < 40 && held < 3; i++) {
          if (await wa.app.evaluate('shiftKeyHeld === true')) held++;
          else {
            held = 0;
            await wa.app.client.Input.dispatchKeyEvent({ type: 'rawKeyDown', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16, modifiers: 8 });
          }
          await sleep(50);
        }
      };
      try {
        const r = await dropFiles(wa.app, [file], { selector: '#message-input', source: { x: 1150, y: 60 }, beforeRelease: holdShift });
        if (r.action !== 'copy') throw new Error('the app did not take the drop: ' + r.action);
        released = r.releasedAt;
      } finally {
        // The source is done once the window took the drop; the page hears of it a moment later
        // through the shell, and reads Shift then.
        await sleep(1500);
        await wa.app.client.Input.dispatchKeyEvent({ type: 'keyUp', key: 'Shift', code: 'ShiftLeft', windowsVirtualKeyCode: 16 });
      }
    } else {
      const p = await wa.evaluate(`(() => { const r = document.getElementById('message-input').getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
      const data = { items: [], files: [file], dragOperationsMask: 1 };
      const { Input } = wa.cdp;
      await Input.dispatchDragEvent({ type: 'dragEnter', x: p.x, y: p.y, data, modifiers: 8 });
      await Input.dispatchDragEvent({ type: 'dragOver', x: p.x, y: p.y, data, modifiers: 8 });
      released = Date.now();
      await Input.dispatchDragEvent({ type: 'drop', x: p.x, y: p.y, data, modifiers: 8 });
    }
    figures.push((await shown) - released);
    await sleep(500);
  }
  return figures;
}

async function measure(runner) {
  const api = serviceApi(runner.service.base);
  const t0 = Date.now();
  const who = await seed(api);
  console.error(`  seeded ${HISTORY} messages in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const wb = await runner.openWindow();
  await signIn(wb, who.b);
  const size = await wb.size();
  const opening = await openingFigures(wb, who);
  const scroll = await wb.evaluate(scrollBack(who.lastId));

  // The drop: A sends into the empty channel, which B has open.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-bench-drop-'));
  try {
    const image = noisePng(IMAGE_BYTES);
    const file = path.join(dir, 'didelis.png');
    fs.writeFileSync(file, image.data);
    const wa = await runner.openWindow();
    await signIn(wa, who.a);
    // Side by side as in the end-to-end suite: a window hidden under the other paints nothing.
    if (wa.app) {
      await placeWindow(wb.app, { x: 840, y: 270 });
      await placeWindow(wa.app, { x: 0, y: 0 });
    }
    for (const w of [wa, wb]) {
      await openServer(w, who.serverId);
      await w.evaluate(`(document.querySelector(${js(channelRow(who.otherId))}).click(), true)`);
      await w.until(`!!document.querySelector('#message-input') && !document.querySelector(${js(rowSel(who.lastId))})`);
    }
    await sleep(500);
    // A failed drop leaves the other figures standing.
    let drop = [];
    let dropError = null;
    try {
      drop = await dropFigures(runner, wa, wb, who, file, image);
    } catch (e) {
      dropError = e.message.split('\n')[0];
      console.error(`  the drop failed: ${e.stack || e.message}`);
      if (wa.app && process.env.QUILLAMAR_APP_BUILD) {
        // What both windows showed when it failed, beside the app build.
        const shots = path.join(process.env.QUILLAMAR_APP_BUILD, 'bench-shots');
        fs.mkdirSync(shots, { recursive: true });
        await Promise.all([wa.app.screenshot(path.join(shots, 'drop-failed-a.png')), wb.app.screenshot(path.join(shots, 'drop-failed-b.png'))]).catch(() => {});
        console.error(`  screenshots of both windows in ${shots}`);
      }
    }
    return { ...opening, scroll, drop, dropError, size, bytes: image.data.length };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const results = await measureEach(measure);

const figures = (f) => [median(f.first), Math.max(...f.first), median(f.built), median(f.again),
  quantile(f.scroll.intervals, 0.95), quantile(f.scroll.work, 0.95), Math.max(...f.scroll.work), median(f.drop), f.drop.length ? Math.max(...f.drop) : NaN];
const head = ['runner', `open ${HISTORY} p50`, 'max', 'rows in p50', 'reopen p50', 'scroll frame interval p95', 'frame work p95', 'max', 'drop 10 MiB → shown p50', 'max'];
const rows = results.map(([name, f]) => [name, ...figures(f).map(ms)]);
const app = results.find(([n]) => n === 'Quillamar app');
const ref = results.find(([n]) => n === 'Chromium + stub bridge');
if (app && ref) {
  const [x, y] = [figures(app[1]), figures(ref[1])];
  rows.push(['app / Chromium', ...x.map((v, i) => ratio(v, y[i]))]);
}
const over = (a, limit) => a.filter((v) => v > limit).length;
printTable(`channel (ms): ${OPENINGS} openings of a ${HISTORY}-message channel, each after a page reload; one scroll back through it; ${DROPS} drops of a 10 MiB image`, head, rows, [
  'open: from the click on the channel to its last message painted on screen; rows in: until the last row was in the list;',
  '  reopen: another channel, then back (drawn from the channel cache).',
  `scroll: from the last message to the first, ${SCROLL_STEP} px a frame; interval between frames (requestAnimationFrame) and the frame\'s`,
  '  main-thread work (its callback until a task posted from it runs, after the frame\'s style, layout and paint).',
  'drop: released over A\'s composer with Shift held (sent at once) until decoded and painted in B\'s open channel (wall clock of both).',
  '  app: dropped by another program over X drag-and-drop through the shell, uploaded by the native side from its path;',
  '  Chromium: DevTools drag input on the page, the file uploaded by the page itself.',
  'targets: frames under 16 ms at p95.',
  ...results.map(([n, f]) => `${n}: ${f.rounds} rounds, interleaved; window ${f.size[0]}×${f.size[1]} at ${f.size[2]}×; list ${f.scroll.height} px scrolled in ${f.scroll.seconds.toFixed(1)} s, ` +
    `${f.scroll.intervals.length} frames, ${over(f.scroll.intervals, 25)} intervals over 25 ms, ${over(f.scroll.work, 16)} frames with over 16 ms of work; ` +
    (f.scroll.loaf ? `${f.scroll.loaf.length} long animation frames (max ${ms(Math.max(0, ...f.scroll.loaf))} ms)` : 'long animation frames not reported by this engine') +
    `; image ${f.bytes} bytes` + (f.dropError ? ` (the drop failed: ${f.dropError})` : '')),
  ...(appAvailable() ? [] : ['(no app build or display: the app row is missing)']),
]);
process.exit(0);
