// Figures of the desktop shell, each beside a bare Qt WebEngine window (bare_webengine_window, built
// beside the app) measured in the same run, rounds interleaved: start to the page painted (the
// reference loads the app's own page), and memory (the reference on a blank page); and the bridge's
// round trips, which have no reference.
//   BENCH_RUNS (start rounds, 5), BENCH_MEM_RUNS (3), BENCH_SETTLE_MS (3000), BENCH_CALLS (3000)
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';
import { launchApp, makeProfile, profileEnv, appBinary, freePort } from '../../tests/e2e/app.mjs';
import { compare, formatComparison } from '../common/compare.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '../..');
const runs = Number(process.env.BENCH_RUNS ?? 5);
const calls = Number(process.env.BENCH_CALLS ?? 3000);

function now() {
  return Number(process.hrtime.bigint()) / 1e6;
}

// Start to the page painted, the same way for the app and the reference: the process is spawned at
// t0 with Qt's DevTools endpoint on a free port, and the figure is the page's first contentful
// paint (Chromium's paint timing: the first frame with text or an image presented) on the same
// clock. The window being mapped earlier, blank or white, does not count.
const FCP = `(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];
  return e ? [performance.timeOrigin + e.startTime, e.startTime] : null; })()`;

// The app's page files over loopback HTTP, for the reference window: the files the app build staged
// and embeds (dist/ with the joined page script and the fonts), so the same document, styles, fonts
// and scripts the app loads (its scripts find no bridge there and stop early).
async function servePage() {
  const dist = join(process.env.QUILLAMAR_APP_BUILD, 'shell', 'page_root');
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no staged page at ${dist} (build target quillamar)`);
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2' };
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist + '/') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

// Spawns `bin` at t0 in a fresh profile with its own session bus; answers the ms from t0 to the
// first contentful paint of the page target whose URL starts with `urlPrefix` (start) and the part
// of it from the page's navigation start (page).
async function timeToPainted(bin, args, urlPrefix, extraEnv = {}) {
  const profile = makeProfile();
  const port = await freePort();
  const bus = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' });
  const [address, busPid] = bus.stdout.trim().split('\n');
  const env = profileEnv(profile, { DBUS_SESSION_BUS_ADDRESS: address, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...extraEnv });
  const t0 = performance.timeOrigin + performance.now();
  const p = spawn(bin, args, { env, cwd: profile.home, stdio: 'ignore' });
  let client = null;
  try {
    const deadline = Date.now() + 30000;
    for (;;) {
      if (Date.now() > deadline) throw new Error(`${bin}: no first contentful paint in 30 s`);
      if (p.exitCode !== null) throw new Error(`${bin} exited ${p.exitCode}`);
      try {
        if (!client) {
          const target = (await CDP.List({ host: '127.0.0.1', port })).find((t) => t.type === 'page' && t.url.startsWith(urlPrefix));
          if (target) client = await CDP({ host: '127.0.0.1', port, target });
        }
        if (client) {
          const r = await client.Runtime.evaluate({ expression: FCP, returnByValue: true });
          if (Array.isArray(r.result.value)) return { start: r.result.value[0] - t0, page: r.result.value[1] };
        }
      } catch {
        /* the endpoint or the page is not up yet */
      }
      // Polling a timestamp the engine recorded: when it is read does not change it.
      await new Promise((r) => setTimeout(r, 50));
    }
  } finally {
    try { await client?.close(); } catch { /* gone */ }
    p.kill('SIGTERM');
    await new Promise((r) => (p.exitCode !== null || p.signalCode !== null ? r() : p.on('exit', r)));
    try { process.kill(Number(busPid)); } catch { /* gone */ }
    rmSync(profile.root, { recursive: true, force: true });
  }
}

function descendants(pid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  const parent = new Map();
  for (const d of all) {
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      /* gone */
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) for (const [c, pp] of parent) if (pp === out[i]) out.push(c);
  return out;
}

// PSS and the private part (USS) of one process, in KiB. PSS splits shared pages among every
// process on the machine that maps them (other Qt WebEngine programs running lower it); USS
// does not depend on them.
function memKiB(pid) {
  try {
    const t = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const f = (k) => Number(t.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
    return { pss: f('Pss'), uss: f('Private_Clean') + f('Private_Dirty') };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

function memoryOf(pid) {
  const pids = descendants(pid);
  const m = pids.map(memKiB).reduce((a, b) => ({ pss: a.pss + b.pss, uss: a.uss + b.uss }), { pss: 0, uss: 0 });
  return { pss: m.pss / 1024, uss: m.uss / 1024, processes: pids.length };
}

// Memory is read this long after the page has loaded, the same for the app and the reference.
const settleMs = Number(process.env.BENCH_SETTLE_MS ?? 3000);
const memRuns = Number(process.env.BENCH_MEM_RUNS ?? 3);

// The reference: a bare Qt WebEngine window, in a profile of its own, with the environment the
// app gets.
function bareWindow() {
  const bin = join(process.env.QUILLAMAR_APP_BUILD, 'bench', 'shell', 'bare_webengine_window');
  if (!existsSync(bin)) throw new Error(`no reference program at ${bin} (build target bare_webengine_window)`);
  return bin;
}

async function bareWindowMemory() {
  const bin = bareWindow();
  const profile = makeProfile();
  const p = spawn(bin, [], { env: profileEnv(profile), cwd: profile.home, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const loaded = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: p.stdout });
      lines.on('line', (l) => resolve(l === 'loaded'));
      p.on('exit', (c) => reject(new Error(`reference window exited ${c}`)));
      setTimeout(() => reject(new Error('reference window did not load in 30 s')), 30000);
    });
    if (!loaded) throw new Error('reference window could not load about:blank');
    await new Promise((r) => setTimeout(r, settleMs));
    return memoryOf(p.pid);
  } finally {
    p.kill('SIGTERM');
    await new Promise((r) => (p.exitCode !== null ? r() : p.on('exit', r)));
    rmSync(profile.root, { recursive: true, force: true });
  }
}

// The app with its page loaded (signed out: the sign-in screen).
async function appMemory() {
  const app = await launchApp();
  try {
    await app.waitFor('document.getElementById("auth-overlay") && getComputedStyle(document.getElementById("auth-overlay")).display !== "none"', 20000);
    await new Promise((r) => setTimeout(r, settleMs));
    return memoryOf(app.proc.pid);
  } finally {
    await app.stop();
  }
}

const pct = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))];

const page = await servePage();
try {
  const pageUrl = `http://127.0.0.1:${page.address().port}/index.html`;
  const parts = { ours: [], peer: [] };
  const painted = await compare('start to the page painted (first contentful paint)', 'ms', runs,
    ['the app, its page (signed out)', async () => { const f = await timeToPainted(appBinary(), [], 'quillamar://'); parts.ours.push(f.page); return f.start; }],
    ['bare Qt WebEngine window, the same page', async () => { const f = await timeToPainted(bareWindow(), [pageUrl], pageUrl); parts.peer.push(f.page); return f.start; }]);
  console.log(formatComparison(painted, 0));
  console.log(formatComparison({
    what: 'of which the page: its navigation start to first contentful paint', unit: 'ms',
    ours: { name: painted.ours.name, runs: parts.ours }, peer: { name: painted.peer.name, runs: parts.peer },
  }, 0));
} finally {
  page.close();
}

const app = await launchApp();
try {
  for (const [label, name] of [['synchronous (get_app_platform)', 'get_app_platform'], ['asynchronous (get_livekit_url)', 'get_livekit_url']]) {
    const times = await app.evaluate(`(async () => {
      const invoke = window.__QUILLAMAR__.core.invoke;
      for (let i = 0; i < 200; i++) await invoke(${JSON.stringify(name)});
      const t = [];
      for (let i = 0; i < ${calls}; i++) { const s = performance.now(); await invoke(${JSON.stringify(name)}); t.push(performance.now() - s); }
      return t.sort((a, b) => a - b);
    })()`);
    console.log(`invoke round trip, ${label}: p50 ${pct(times, 0.5).toFixed(3)} ms, p99 ${pct(times, 0.99).toFixed(3)} ms (${calls} calls)`);
  }
} finally {
  await app.stop();
}

// The two in turns, one at a time, so neither shares pages with the other.
const ours = [];
const bare = [];
for (let i = 0; i < memRuns; i++) {
  if (i % 2 === 0) {
    ours.push(await appMemory());
    bare.push(await bareWindowMemory());
  } else {
    bare.push(await bareWindowMemory());
    ours.push(await appMemory());
  }
}
const memory = (k, what) => ({
  what, unit: 'MiB',
  ours: { name: `the app, page loaded, ${ours[0].processes} processes`, runs: ours.map((x) => x[k]) },
  peer: { name: `bare Qt WebEngine window, blank, ${bare[0].processes} pr.`, runs: bare.map((x) => x[k]) },
});
console.log(formatComparison(memory('pss', 'PSS of all processes (target at most 250 MiB or 1.10x)'), 1));
// PSS splits shared pages among every process mapping them; the private part does not.
console.log(formatComparison(memory('uss', 'USS (private) of all processes'), 1));
