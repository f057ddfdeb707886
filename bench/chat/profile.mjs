// Traces openings of a 2,000-message direct chat in the real app through the DevTools protocol
// and prints where the page's main thread spent the time between the click and the last message
// painted (self time by trace event: script, style, layout, paint...), and the longest tasks.
// The last trace is written to the given file for a closer look.
//   DISPLAY=:N QUILLAMAR_APP_BUILD=build/app node bench/chat/profile.mjs [openings] [trace.json]
// (bash bench/chat/run.sh profile.mjs ... is not needed: build the app and start a display first.)
import fs from 'node:fs';
import { printProfile } from './cpu-profile.mjs';
import { appRunner, serviceApi, signIn, signedIn, openChat, friendItem, js, sleep } from '../page/runners.mjs';

const OPENINGS = Number(process.argv[2] || 3);
const out = process.argv[3] || '';
const HISTORY = 2000;

async function seed(api) {
  const b = await api.register('benas', 'Benas');
  const c = await api.register('cyrus', 'Cyrus');
  const a = await api.register('austeja', 'Austėja');
  await api.befriend(c, b);
  await api.befriend(a, b);
  let last = null;
  let author = b;
  for (let i = 0; i < HISTORY; i++) {
    if (i % 4 === 0 || (i * 13) % 7 === 0) author = author === b ? c : b;
    const text = `#${i + 1} labas rytoj žaidžiam šiandien ${'gerai matau '.repeat(i % 9)}${i % 17 ? '' : 'https://example.lt/x/' + i}`;
    last = await api.send(author, author === b ? c : b, text);
  }
  await api.markRead(b, c);
  return { a, b, c, lastId: last.id };
}

async function trace(client, run) {
  const events = [];
  const onData = ({ value }) => events.push(...value);
  client.on('Tracing.dataCollected', onData);
  await client.Tracing.start({
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8.execute,blink.user_timing,toplevel',
    transferMode: 'ReportEvents',
  });
  await client.Profiler.enable();
  await client.Profiler.setSamplingInterval({ interval: 100 });
  await client.Profiler.start();
  const result = await run();
  const { profile: cpu } = await client.Profiler.stop();
  const done = new Promise((r) => client.once('Tracing.tracingComplete', r));
  await client.Tracing.end();
  await done;
  client.removeListener?.('Tracing.dataCollected', onData);
  return { result, events, cpu };
}

// Self time by event name on the renderer's main thread, inside [from, to] (trace microseconds).
function summarise(events) {
  const threads = new Map();
  for (const e of events) if (e.ph === 'M' && e.name === 'thread_name') threads.set(`${e.pid}:${e.tid}`, e.args.name);
  const start = events.find((e) => e.name === 'open-start');
  const end = events.find((e) => e.name === 'open-end');
  if (!start || !end) return null;
  const key = `${start.pid}:${start.tid}`;
  const main = events.filter((e) => `${e.pid}:${e.tid}` === key && e.ph === 'X' && e.ts >= start.ts && e.ts <= end.ts)
    .sort((x, y) => x.ts - y.ts || y.dur - x.dur);
  const self = new Map();
  const stack = [];
  const tasks = [];
  for (const e of main) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) self.set(parent.name, (self.get(parent.name) || 0) - e.dur);
    else tasks.push(e);
    self.set(e.name, (self.get(e.name) || 0) + e.dur);
    stack.push(e);
  }
  const top = [...self.entries()].filter(([, v]) => v > 500).sort((a, b) => b[1] - a[1]);
  const longest = tasks.sort((a, b) => b.dur - a.dur).slice(0, 8)
    .map((t) => `${((t.ts - start.ts) / 1000).toFixed(1)}+${(t.dur / 1000).toFixed(1)}`);
  return { span: (end.ts - start.ts) / 1000, top, longest };
}

const runner = await appRunner();
try {
  const who = await seed(serviceApi(runner.service.base));
  const w = await runner.openWindow();
  await signIn(w, who.b);
  for (let round = 0; round < OPENINGS; round++) {
    await w.reload();
    await signedIn(w);
    await sleep(300);
    const { result, events, cpu } = await trace(w.client, () => w.evaluate(`(async () => {
      const item = document.querySelector(${js(friendItem(who.c.id))});
      performance.mark('open-start');
      const t0 = performance.now();
      item.click();
      const t1 = await __bench.painted(() => __bench.onScreen(document.querySelector('[data-message-id="${who.lastId}"]'), document.getElementById('friends-chat-messages')));
      performance.mark('open-end');
      return t1 - t0;
    })()`));
    const s = summarise(events);
    if (cpu) printProfile(cpu);
    console.log(`opening ${round}: ${result.toFixed(1)} ms (traced span ${s ? s.span.toFixed(1) : '?'} ms)`);
    if (s) {
      for (const [name, us] of s.top.slice(0, 16)) console.log(`  ${name.padEnd(34)} ${(us / 1000).toFixed(1)} ms`);
      console.log(`  longest tasks (start+duration ms): ${s.longest.join('  ')}`);
    }
    if (out && round === OPENINGS - 1) fs.writeFileSync(out, JSON.stringify({ traceEvents: events }));
    await openChat(w, who.a);
  }
} finally {
  await runner.stop();
}
