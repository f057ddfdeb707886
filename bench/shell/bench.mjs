// Figures of the desktop shell: start to window shown, bridge round trips, memory. The memory
// figure is set beside a bare Qt WebEngine window on a blank page (bare_webengine_window, built
// beside the app) measured in the same run.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchApp, makeProfile, profileEnv, appBinary, visibleWindows } from '../../tests/e2e/app.mjs';

const runs = Number(process.env.BENCH_RUNS ?? 5);
const calls = Number(process.env.BENCH_CALLS ?? 3000);

function now() {
  return Number(process.hrtime.bigint()) / 1e6;
}

// Start to window shown: spawn, then poll the X server for a visible "Quillamar" window.
async function timeToShown() {
  const profile = makeProfile();
  const bus = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], { encoding: 'utf8' });
  const [address, pid] = bus.stdout.trim().split('\n');
  const t0 = now();
  const p = spawn(appBinary(), [], { env: profileEnv(profile, { DBUS_SESSION_BUS_ADDRESS: address }), stdio: 'ignore' });
  let shown = null;
  while (now() - t0 < 30000) {
    if (visibleWindows().length) {
      shown = now() - t0;
      break;
    }
    await new Promise((r) => setTimeout(r, 5));
  }
  p.kill('SIGTERM');
  await new Promise((r) => p.on('exit', r));
  process.kill(Number(pid));
  rmSync(profile.root, { recursive: true, force: true });
  return shown;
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
async function bareWindowMemory() {
  const bin = join(process.env.QUILLAMAR_APP_BUILD, 'bench', 'shell', 'bare_webengine_window');
  if (!existsSync(bin)) throw new Error(`no reference program at ${bin} (build target bare_webengine_window)`);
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

const shownTimes = [];
for (let i = 0; i < runs; i++) shownTimes.push(await timeToShown());
shownTimes.sort((a, b) => a - b);
console.log(`start to window shown: median ${pct(shownTimes, 0.5).toFixed(0)} ms (runs: ${shownTimes.map((x) => x.toFixed(0)).join(', ')})`);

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

// The two in turns, one at a time, so neither shares pages with the other; medians.
const ours = [];
const bare = [];
for (let i = 0; i < memRuns; i++) {
  bare.push(await bareWindowMemory());
  ours.push(await appMemory());
}
const med = (xs, k) => xs.map((x) => x[k]).sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const row = (xs, k) => `${med(xs, k).toFixed(1)} MiB (runs: ${xs.map((x) => x[k].toFixed(1)).join(', ')})`;
console.log(`PSS, the app with its page loaded, ${ours[0].processes} processes: ${row(ours, 'pss')}`);
console.log(`PSS, a bare Qt WebEngine window on a blank page, ${bare[0].processes} processes: ${row(bare, 'pss')}`);
console.log(`PSS ratio app / bare window: ${(med(ours, 'pss') / med(bare, 'pss')).toFixed(2)}x (target at most 250 MiB or 1.10x)`);
console.log(`USS (private), the app: ${row(ours, 'uss')}; the bare window: ${row(bare, 'uss')}; ratio ${(med(ours, 'uss') / med(bare, 'uss')).toFixed(2)}x`);
