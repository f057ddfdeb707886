// Figures of the desktop shell: start to window shown, bridge round trips, memory.
import { spawn, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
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

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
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
  await new Promise((r) => setTimeout(r, 1000));
  const pids = descendants(app.proc.pid);
  const total = pids.reduce((s, p) => s + pssKiB(p), 0);
  console.log(`PSS with the page loaded: ${(total / 1024).toFixed(1)} MiB over ${pids.length} processes`);
} finally {
  await app.stop();
}
