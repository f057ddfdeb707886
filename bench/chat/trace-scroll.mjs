// Traces a scroll up through the newest messages of a long direct chat (headless Chromium, stub
// bridge, a seeded local service) through the DevTools protocol and prints, for the frames that
// came late, what kind of frame each was (a page put in above, one put in below, a block first
// drawn, plain scrolling) and where the time went on each thread of the renderer meanwhile.
//   [CHAT_TRACE_DOWN=1] node bench/chat/trace-scroll.mjs [messages] [span] [trace.json]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumRunner, signIn, signedIn, friendItem, js } from '../page/runners.mjs';
import { seedLongChats } from './long-chats.mjs';
import { printProfile } from './cpu-profile.mjs';

const SIZE = Number(process.argv[2] || 200000);
const SPAN = Number(process.argv[3] || 3000);
const OUT = process.argv[4] || '';
// CHAT_TRACE_DOWN=1: back down to the newest message afterwards, traced as well.
const DOWN = process.env.CHAT_TRACE_DOWN === '1';
const STEP = 240;
const LATE_MS = 20;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-trace-scroll-'));
const { service, me, friends: [f] } = await seedLongChats(dir, [SIZE]);
const runner = await chromiumRunner({ service });

// In the page: each frame's interval, and what the list went through before it (marks by kind).
const scroll = `(async () => {
  const box = document.getElementById('friends-chat-messages');
  const panel = document.querySelector('.friend-chat-panel[data-friend-id="${f.id}"]');
  box.scrollTop = box.scrollHeight;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const events = [];
  const observer = new MutationObserver((records) => {
    const now = performance.now();
    for (const r of records) {
      if (r.target !== panel) continue;
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        const kind = !r.previousSibling || r.previousSibling.nodeType !== 1 && !r.previousSibling.previousElementSibling ? 'above' : (!r.nextSibling ? 'below' : 'middle');
        events.push({ t: now, kind: 'insert-' + kind });
        break;
      }
      if (r.removedNodes.length) events.push({ t: now, kind: 'drop' });
    }
  });
  observer.observe(panel, { childList: true });
  const renders = [];
  const ro = new ResizeObserver((entries) => { const now = performance.now(); for (const e of entries) renders.push(now); });
  for (const c of panel.querySelectorAll('.message-history-chunk')) ro.observe(c);
  const mo2 = new MutationObserver(() => { for (const c of panel.querySelectorAll('.message-history-chunk')) ro.observe(c); });
  mo2.observe(panel, { childList: true });
  let scrollEvents = [];
  box.addEventListener('scroll', () => scrollEvents.push(performance.now()), { passive: true });
  performance.mark('scroll-start');
  const start = performance.now();
  const frames = [];
  let prev = null;
  let n = 0;
  let down = false;
  await new Promise((resolve) => {
    const tick = (ts) => {
      if (prev !== null) frames.push({ t: ts, interval: ts - prev, down });
      prev = ts;
      if (n++ % 20 === 0) {
        const r = box.getBoundingClientRect();
        const at = document.elementFromPoint(r.left + r.width / 2, r.top + 4)?.closest('.message');
        const m = at && /^#(\\d+)/.exec(at.querySelector('.message-text')?.textContent || '');
        if (!down && ((m && Number(m[1]) <= ${SIZE - SPAN}) || (box.scrollTop === 0 && !panel.dataset.olderBefore))) {
          if (!${DOWN}) { resolve(); return; }
          down = true;
        }
        const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 1 && !panel.dataset.newerAfter;
        if ((down && atBottom) || n > 40000) { resolve(); return; }
      }
      box.scrollTop = down ? box.scrollTop + ${STEP} : Math.max(0, box.scrollTop - ${STEP});
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  observer.disconnect(); mo2.disconnect(); ro.disconnect();
  return { start, frames, events, renders, scrollEvents: scrollEvents.length };
})()`;

try {
  const w = await runner.openWindow();
  await signIn(w, me);
  await signedIn(w);
  await w.until(`!!document.querySelector(${js(friendItem(f.id))})`);
  await w.evaluate(`(document.querySelector(${js(friendItem(f.id))}).click(), true)`);
  await w.until(`document.querySelector('.friend-chat-panel[data-friend-id="${f.id}"]')?.dataset.loaded === '1'`, 120000);
  const cdp = w.cdp;
  const traceEvents = [];
  cdp.on('Tracing.dataCollected', ({ value }) => traceEvents.push(...value));
  await cdp.Tracing.start({
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,disabled-by-default-devtools.timeline.frame,toplevel,blink.user_timing,cc,viz,benchmark,scheduler',
    transferMode: 'ReportEvents',
  });
  await cdp.Profiler.enable();
  await cdp.Profiler.setSamplingInterval({ interval: 200 });
  await cdp.Profiler.start();
  const res = await w.evaluate(scroll);
  const { profile } = await cdp.Profiler.stop();
  printProfile(profile, 'script self time over the scroll:');
  const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.Tracing.end();
  await done;
  if (OUT) fs.writeFileSync(OUT, JSON.stringify({ traceEvents, page: res }));
  analyse(traceEvents, res);
} finally {
  await runner.stop();
  await service.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}

function analyse(events, res) {
  const mark = events.find((e) => e.name === 'scroll-start');
  const base = mark.ts - res.start * 1000; // trace us of performance.now() 0
  const names = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args.name);
  const rendererPid = mark.pid;
  const complete = events.filter((e) => e.ph === 'X' && e.dur > 0);
  // Top-level time by thread within [a, b] (page ms), and the biggest named events in it.
  const within = (a, b) => {
    const A = base + a * 1000;
    const B = base + b * 1000;
    const byThread = new Map();
    const byName = new Map();
    for (const e of complete) {
      const s = Math.max(e.ts, A);
      const t = Math.min(e.ts + e.dur, B);
      if (t <= s) continue;
      const th = (e.pid === rendererPid ? '' : 'other:') + (names.get(`${e.pid}:${e.tid}`) || e.tid);
      const k = th + ' ' + e.name;
      byName.set(k, (byName.get(k) || 0) + (t - s));
      if (e.name === 'ThreadControllerImpl::RunTask' || e.name === 'RunTask' || e.name === 'TaskQueueManager::ProcessTaskFromWorkQueue' || e.name === 'ThreadPool_RunTask')
        byThread.set(th, (byThread.get(th) || 0) + (t - s));
    }
    return { byThread, byName };
  };
  const kinds = new Map();
  const kindOf = (fr) => {
    const from = fr.t - fr.interval - 17;
    const ev = res.events.filter((e) => e.t > from && e.t <= fr.t).map((e) => e.kind);
    if (ev.includes('insert-above')) return 'page above';
    if (ev.includes('insert-below')) return 'page below';
    if (ev.includes('drop')) return 'drop';
    if (res.renders.some((t) => t > from && t <= fr.t)) return 'block drawn';
    return 'plain';
  };
  for (const fr of res.frames) {
    const k = kindOf(fr) + (fr.down ? ', going down' : '');
    const o = kinds.get(k) || { all: 0, late: [], threads: new Map(), names: new Map() };
    o.all++;
    if (fr.interval > LATE_MS) {
      o.late.push(fr.interval);
      const { byThread, byName } = within(fr.t - fr.interval, fr.t);
      for (const [t, v] of byThread) o.threads.set(t, (o.threads.get(t) || 0) + v);
      for (const [t, v] of byName) o.names.set(t, (o.names.get(t) || 0) + v);
    }
    kinds.set(k, o);
  }
  const all = res.frames.length;
  console.log(`${all} frames, ${res.frames.filter((x) => x.interval > LATE_MS).length} over ${LATE_MS} ms; ${res.events.filter((e) => e.kind === 'insert-above').length} pages above; ${res.scrollEvents} scroll events; load ${os.loadavg().map((v) => v.toFixed(1)).join(' ')}`);
  for (const [k, o] of kinds) {
    const n = o.late.length;
    console.log(`\n${k}: ${o.all} frames, ${n} late (mean ${(o.late.reduce((a, b) => a + b, 0) / (n || 1)).toFixed(1)} ms)`);
    if (!n) continue;
    console.log('  task time per late frame by thread: ' + [...o.threads].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([t, v]) => `${t} ${(v / n / 1000).toFixed(1)}`).join(', '));
    for (const [t, v] of [...o.names].sort((a, b) => b[1] - a[1]).slice(0, 22)) console.log(`    ${t.padEnd(70)} ${(v / n / 1000).toFixed(2)} ms`);
  }
}
