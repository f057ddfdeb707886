// Opening and scrolling long direct chats in Debian's headless Chromium with the stub bridge,
// against the local service on loopback whose database is seeded directly (through the service's
// own store) with a chat of 2,000 and one of 200,000 messages:
//   - opening each chat after a page reload, from the click on the friend until its last message
//     is painted on screen;
//   - then scrolling up through it, a fixed distance each frame, until the view has gone through
//     SPAN messages (the whole chat when it is shorter: all 2,000; of the 200,000, the newest
//     SPAN, 10,000 by default, as going through all of them takes over ten minutes a run), and
//     back down the same way to its last message; timed with the page's own clock: the interval
//     between frames and the frame's main-thread work (from its requestAnimationFrame callback
//     until a task posted from it runs, after the frame's style, layout and paint); the most rows
//     in the DOM at any time of the scroll.
// Two pages, interleaved in one run against the same service: ours (the newest page first, older
// pages as the view nears the top) and the peer, the same page made to load the whole history at
// once, as it did before the history was paged (every history request has its query taken off on
// its way, through the DevTools protocol, so the service answers the whole chat).
// CHAT_BENCH_BEFORE=<git revision> adds a third page, interleaved with the others: ours as that
// revision's page/src built it (served in place of /main.js), to compare a change with what was
// there before it in one run.
// Prints a table, with the machine's load average at the start and the end; asserts nothing.
//   node bench/chat/paged.mjs [openings] [span]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { buildPage } from '../../page/build.mjs';
import { js, quantile, median, chromiumRunner, signIn, signedIn, friendItem, printTable, ms, ratio } from '../page/runners.mjs';
import { seedLongChats } from './long-chats.mjs';

const OPENINGS = Number(process.argv[2] || 3);
const SPAN = Number(process.argv[3] || 10000);
const MAX_FRAMES = 100000;
const SIZES = [2000, 200000];
const SCROLL_STEP = 240;

// The peer: every history request goes out without its query.
async function wholeHistory(cdp) {
  await cdp.Fetch.enable({ patterns: [{ urlPattern: '*/messages?*', requestStage: 'Request' }] });
  cdp.on('Fetch.requestPaused', ({ requestId, request }) => {
    const url = /\/api\/dms\/[^/]+\/messages\?/.test(request.url) && request.method === 'GET' ? request.url.split('?')[0] : undefined;
    cdp.Fetch.continueRequest({ requestId, ...(url ? { url } : {}) }).catch(() => {});
  });
}

// The page script of revision `rev`: its page/src taken out under build/ (where the modules
// find this tree's npm packages) and built.
async function pageOf(rev) {
  const root = execFileSync('git', ['rev-parse', '--show-toplevel'], { encoding: 'utf8' }).trim();
  const out = fs.mkdtempSync(path.join(root, 'build', 'bench-chat-page-'));
  try {
    const tar = execFileSync('git', ['-C', root, 'archive', rev, 'page/src'], { maxBuffer: 1 << 28 });
    execFileSync('tar', ['-x', '-C', out], { input: tar });
    return (await buildPage({ src: path.join(out, 'page', 'src') })).code;
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

// A window whose page script is `code`, in place of the one its page server builds. Answers how
// many times it was served so far.
async function servePage(cdp, code) {
  let served = 0;
  const body = Buffer.from(code).toString('base64');
  await cdp.Fetch.enable({ patterns: [{ urlPattern: '*/main.js*', requestStage: 'Request' }] });
  cdp.on('Fetch.requestPaused', ({ requestId, request }) => {
    if (new URL(request.url).pathname !== '/main.js') {
      cdp.Fetch.continueRequest({ requestId }).catch(() => {});
      return;
    }
    served++;
    cdp.Fetch.fulfillRequest({ requestId, responseCode: 200, responseHeaders: [{ name: 'Content-Type', value: 'text/javascript; charset=utf-8' }, { name: 'Cache-Control', value: 'no-store' }], body }).catch(() => {});
  });
  return () => served;
}

const lastPainted = (friendId, messageId) => `() => __bench.onScreen(
  document.querySelector('.friend-chat-panel[data-friend-id="${friendId}"]:not(.hidden) [data-message-id="${messageId}"]'),
  document.getElementById('friends-chat-messages'))`;

const timeOpening = (friendId, messageId) => `(async () => {
  const t0 = performance.now();
  document.querySelector(${js(friendItem(friendId))}).click();
  const t1 = await __bench.painted(${lastPainted(friendId, messageId)}, 120000);
  return t1 - t0;
})()`;

// Up from the bottom, SCROLL_STEP px a frame, until the row at the top of the view is `span`
// messages above the last (or the top is reached), then down the same way to the bottom again.
// Where the view is, is read from the rows' texts ("#<number> ..."), every few frames.
const scrollThrough = (friendId, size) => `(async () => {
  const box = document.getElementById('friends-chat-messages');
  const panel = document.querySelector('.friend-chat-panel[data-friend-id="${friendId}"]');
  const span = Math.min(${SPAN}, ${size} - 1);
  box.scrollTop = box.scrollHeight;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The row under a point near the top of the view (a separator there: none this time).
  const topNumber = () => {
    const r = box.getBoundingClientRect();
    const row = document.elementFromPoint(r.left + r.width / 2, r.top + 4)?.closest('.message');
    const m = row && /^#(\\d+)/.exec(row.querySelector('.message-text')?.textContent || '');
    return m ? Number(m[1]) : null;
  };
  const drawn = panel.getElementsByClassName('message');
  const intervals = [];
  const work = [];
  let travelled = 0;
  let rows = 0;
  let lowest = ${size};
  await new Promise((resolve) => {
    let prev = null;
    let n = 0;
    let down = false;
    const tick = (ts) => {
      const start = performance.now();
      if (prev !== null) intervals.push(ts - prev);
      prev = ts;
      if (n++ % 20 === 0) {
        rows = Math.max(rows, drawn.length);
        const at = topNumber();
        if (at !== null) lowest = Math.min(lowest, at);
        if (!down && (lowest <= ${size} - span || (box.scrollTop === 0 && !panel.dataset.olderBefore))) down = true;
        const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 1 && !panel.dataset.newerAfter;
        if ((down && atBottom && travelled > 0 && n > 1) || n > ${MAX_FRAMES}) { resolve(); return; }
      }
      const before = box.scrollTop;
      box.scrollTop = down ? box.scrollTop + ${SCROLL_STEP} : Math.max(0, box.scrollTop - ${SCROLL_STEP});
      travelled += Math.abs(box.scrollTop - before);
      __bench.afterPaint().then(() => work.push(performance.now() - start));
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await new Promise((r) => setTimeout(r, 100));
  return { intervals, work, travelled, rows, through: ${size} - lowest };
})()`;

async function figuresOf(w, who, f) {
  await w.reload();
  await signedIn(w);
  await w.until(`!!document.querySelector(${js(friendItem(f.id))})`);
  const open = await w.evaluate(timeOpening(f.id, f.lastId));
  await w.until(`document.querySelector('.friend-chat-panel[data-friend-id="${f.id}"]')?.dataset.loaded === '1'`, 120000);
  const scroll = await w.evaluate(scrollThrough(f.id, f.size));
  return { open, scroll };
}

const BEFORE = process.env.CHAT_BENCH_BEFORE || '';
const beforeCode = BEFORE ? await pageOf(BEFORE) : null;
const loadAtStart = os.loadavg();
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-bench-chat-'));
const seeded = await seedLongChats(dir, SIZES);
const runners = {
  ours: await chromiumRunner({ service: seeded.service }),
  ...(BEFORE ? { before: await chromiumRunner({ service: seeded.service }) } : {}),
  peer: await chromiumRunner({ service: seeded.service }),
};
const windows = {};
const results = {};
try {
  for (const [name, r] of Object.entries(runners)) {
    windows[name] = await r.openWindow();
    if (name === 'peer') await wholeHistory(windows[name].cdp);
    if (name === 'before') {
      const served = await servePage(windows[name].cdp, beforeCode);
      await windows[name].reload();
      if (!served()) throw new Error('the page of ' + BEFORE + ' was not served');
    }
    await signIn(windows[name], seeded.me);
    results[name] = Object.fromEntries(seeded.friends.map((f) => [f.size, { open: [], frames: [], work: [], rows: 0, travelled: 0, through: 0 }]));
  }
  // Interleaved: each opening of each chat by ours, then by the peer.
  for (let i = 0; i < OPENINGS; i++) {
    for (const f of seeded.friends) {
      for (const name of Object.keys(runners)) {
        console.error(`${name}: ${f.size} messages, run ${i + 1}/${OPENINGS}`);
        const out = results[name][f.size];
        try {
          const { open, scroll } = await figuresOf(windows[name], seeded.me, f);
          out.open.push(open);
          out.frames.push(...scroll.intervals);
          out.work.push(...scroll.work);
          out.rows = Math.max(out.rows, scroll.rows);
          out.travelled = scroll.travelled;
          out.through = scroll.through;
        } catch (e) {
          console.error(`${name} failed on ${f.size}:`, e.message);
          out.failed = true;
        }
      }
    }
  }
} finally {
  for (const r of Object.values(runners)) await r.stop();
  await seeded.service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

// Frames that took longer than one display frame (60 Hz, with room for the timer's jitter): the
// share that p95 does not show until it passes 5 %.
const LATE_MS = 20;
const late = (a) => (a.length ? (100 * a.filter((v) => v > LATE_MS).length) / a.length : NaN);
const figures = (o) => [median(o.open), Math.max(...o.open), quantile(o.frames, 0.95), quantile(o.frames, 0.99), late(o.frames), quantile(o.work, 0.95), Math.max(...o.work)];
const head = ['chat', 'runner', 'open → last painted p50', 'max', 'frame interval p95', 'p99', `% > ${LATE_MS} ms`, 'frame work p95', 'max', 'rows in DOM (most)', 'scrolled through', 'runs'];
const rows = [];
for (const f of seeded.friends) {
  const o = results.ours[f.size];
  const p = results.peer[f.size];
  rows.push([`${f.size}`, 'windowed', ...figures(o).map(ms), o.rows, o.through, o.open.length]);
  rows.push([`${f.size}`, 'whole history', ...figures(p).map(ms), p.rows, p.through, p.open.length]);
  const [x, y] = [figures(o), figures(p)];
  rows.push([`${f.size}`, 'windowed / whole', ...x.map((v, i) => ratio(v, y[i])), ratio(o.rows, p.rows), '', '']);
  if (!BEFORE) continue;
  const b = results.before[f.size];
  const z = figures(b);
  rows.push([`${f.size}`, `windowed @${BEFORE}`, ...z.map(ms), b.rows, b.through, b.open.length]);
  rows.push([`${f.size}`, `windowed / @${BEFORE}`, ...x.map((v, i) => ratio(v, z[i])), ratio(o.rows, b.rows), '', '']);
}
const load = (l) => l.map((v) => v.toFixed(1)).join(' ');
printTable(`chat history (ms): ${OPENINGS} openings of each chat after a page reload, each followed by scrolling ${SCROLL_STEP} px a frame up through ${SPAN} messages (all of a shorter chat) and back down`, head, rows, [
  'open: from the click on the friend to the chat\'s last message painted on screen (range: p50 and max over the runs).',
  `frame interval: between requestAnimationFrame callbacks, up and down (% > ${LATE_MS} ms: the frames that missed the display's next one); frame work: from the callback until a task posted from it runs.`,
  'rows in DOM: the most at any time of the scroll; scrolled through: messages between the last and the highest row seen at the top of the view.',
  'targets: opening ≤ 150 ms; scrolling frame interval p95 ≤ 16.7 ms.',
  `load average (1, 5, 15 min): ${load(loadAtStart)} at the start, ${load(os.loadavg())} at the end, ${os.cpus().length} cores.`,
  ...Object.entries(results).flatMap(([n, r]) => Object.entries(r).filter(([, o]) => o.failed).map(([s]) => `${n} failed on the ${s}-message chat in some runs`)),
]);
process.exit(0);
