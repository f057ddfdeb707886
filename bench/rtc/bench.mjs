// The rtc figures, each beside a reference measured in the same run:
//   offer to first decrypted RTP packet: two of our peers / two headless Chromium peers
//   per-packet CPU of protect + send and receive + unprotect: ours / bare libsrtp with a UDP socket
//   CPU of one Opus stream both ways: our process / Chromium's processes, the same call (a 440 Hz
//     tone, Opus at 32 kbit/s and complexity 9, both streams decoded) read the same way: user +
//     system time of the process group from /proc over the same window, above the group's idle
//     over a window as long just before
// Offer to first packet and the CPU figure run ours and Chromium's rounds alternately.
//
//   node bench/rtc/bench.mjs <path to rtc_bench>
// RTC_BENCH_ROUNDS (set-up rounds, 10), RTC_BENCH_CPU_ROUNDS (3), RTC_BENCH_CPU_SECONDS (window, 10),
// RTC_BENCH_PACKETS (20000) make it shorter for a smoke run.
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startChromium as startBrowser, openPage, closeClient } from '../../rtc/tests/interop/chromium.mjs';
import { compare, formatComparison, median } from '../common/compare.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const benchPath = process.argv[2];
const rounds = Number(process.env.RTC_BENCH_ROUNDS) || 10;
const cpuSeconds = Number(process.env.RTC_BENCH_CPU_SECONDS) || 10;
const cpuRounds = Number(process.env.RTC_BENCH_CPU_ROUNDS) || 3;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function ours(mode, n) {
  const out = execFileSync(benchPath, [mode, String(n)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 600000 });
  return JSON.parse(out.split('\n').filter((l) => l.startsWith('{"mode"')).pop());
}

const startChromium = () => startBrowser({ prefix: 'rtc-bench-chromium-', onSpawn: (proc, profile) => started.set(proc.pid, profile),
  args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'] });

// User + system CPU seconds of every process in Chromium's process group.
function groupCpu(pgid) {
  const tick = 100;  // USER_HZ
  let sum = 0;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let stat;
    try { stat = readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { continue; }
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(f[2]) !== pgid) continue;  // field 5, pgrp
    sum += (Number(f[11]) + Number(f[12])) / tick;  // fields 14 and 15, utime and stime
  }
  return sum;
}

async function evaluate(Runtime, expr) {
  const r = await Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true });
  if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
  return r.result.value;
}

// CPU seconds per second of wall time of a process group over `seconds`.
async function groupCpuRate(pgid, seconds) {
  const c0 = groupCpu(pgid);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  return (groupCpu(pgid) - c0) / ((Date.now() - t0) / 1000);
}

// What each side's call did in its window, for the line under the CPU figure.
const work = { ours: [], peer: [] };

// The process groups started here (each detached, so that its CPU can be read) and the folders
// they use: a time limit's signal reaches only this process's group, so on one they go as well.
const started = new Map();  // pgid -> folder to remove, or null
for (const [sig, code] of [['SIGTERM', 143], ['SIGINT', 130], ['SIGHUP', 129]]) {
  process.once(sig, () => {
    for (const [pgid, folder] of started) {
      try { process.kill(-pgid, 'SIGKILL'); } catch { /* gone */ }
      if (folder) try { rmSync(folder, { recursive: true, force: true }); } catch { /* left */ }
    }
    console.error(`rtc bench: ${sig}, its peers stopped`);
    process.exit(code);
  });
}

// One round of ours: rtc_bench cpu in a process group of its own; its idle once connected, then the
// call's CPU once both streams have run for a second.
async function oursCpuRound() {
  const p = spawn(benchPath, ['cpu'], { stdio: ['pipe', 'pipe', 'inherit'], detached: true });
  started.set(p.pid, null);
  p.on('exit', () => started.delete(p.pid));
  const lines = createInterface({ input: p.stdout })[Symbol.asyncIterator]();
  // The stack's log shares standard output; the bench's own lines are the JSON objects.
  const next = async () => {
    for (;;) {
      const { value, done } = await lines.next();
      if (done) throw new Error('rtc_bench cpu ended early');
      if (value.startsWith('{"mode"')) return JSON.parse(value);
    }
  };
  try {
    if ((await next()).state !== 'connected') throw new Error('rtc_bench cpu did not connect');
    const idle = await groupCpuRate(p.pid, cpuSeconds);
    p.stdin.write('start\n');
    await sleep(1000);
    p.stdin.write('mark\n');
    const m0 = await next();
    const t0 = Date.now();
    const busy = await groupCpuRate(p.pid, cpuSeconds);
    p.stdin.write('mark\n');
    const m1 = await next();
    const secs = (Date.now() - t0) / 1000;
    work.ours.push({ packets: (m1.received - m0.received) / secs, kbps: ((m1.payload_bytes - m0.payload_bytes) * 8) / secs / 1000 / 2,
      samples: ((m1.decoded - m0.decoded) * 960) / secs });
    p.stdin.write('quit\n');
    return (busy - idle) * 100;
  } finally {
    p.stdin.end();
    await new Promise((r) => (p.exitCode !== null ? r() : p.on('exit', r)));
  }
}

// One round of Chromium's, in the browser kept open: its idle with the page loaded, then the call.
async function chromiumCpuRound(Runtime, pgid) {
  await sleep(1000);  // what the previous round left behind settles
  const idle = await groupCpuRate(pgid, cpuSeconds);
  const state = await evaluate(Runtime, 'startCall()');
  if (state !== 'connected') throw new Error(`chromium's call is ${state}`);
  await sleep(1000);
  const s0 = await evaluate(Runtime, 'callStats()');
  const t0 = Date.now();
  const busy = await groupCpuRate(pgid, cpuSeconds);
  const s1 = await evaluate(Runtime, 'callStats()');
  const secs = (Date.now() - t0) / 1000;
  await evaluate(Runtime, 'stopCall()');
  work.peer.push({ packets: (s1.received - s0.received) / secs, kbps: ((s1.payload_bytes - s0.payload_bytes) * 8) / secs / 1000 / 2,
    samples: (s1.samples - s0.samples) / secs });
  return (busy - idle) * 100;
}

async function withChromium(fn) {
  const page = readFileSync(join(here, 'two_peers.html'));
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(page); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const chromium = await startChromium();
  try {
    const client = await openPage(chromium, `http://127.0.0.1:${server.address().port}/`);
    try {
      return await fn(client.Runtime, chromium.proc.pid);
    } finally {
      await closeClient(client);
    }
  } finally {
    try { process.kill(-chromium.proc.pid, 'SIGTERM'); } catch { /* gone */ }
    await sleep(1000);
    try { process.kill(-chromium.proc.pid, 'SIGKILL'); } catch { /* gone */ }
    started.delete(chromium.proc.pid);
    try { rmSync(chromium.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch { /* left */ }
    server.close();
  }
}

const f = (x, d = 2) => Number(x).toFixed(d);

await withChromium(async (Runtime, pgid) => {
  await evaluate(Runtime, 'setupRound()');  // warm-up: the first connection of a fresh browser
  // Ours: a process per round; its second round counts, as Chromium's first connection is left out.
  const setup = await compare('offer to first decrypted RTP packet', 'ms', rounds,
    ['two of our peers', async () => ours('setup', 2).rounds_ms[1]],
    ['two Chromium peers', () => evaluate(Runtime, 'setupRound()')]);
  console.log(formatComparison(setup, 2));

  const pk = ours('packets', Number(process.env.RTC_BENCH_PACKETS) || 20000);
  console.log(`CPU per packet (${pk.payload}-byte payload, ${pk.count} packets, median of ${pk.rounds} rounds; ${pk.ours_lost} of ours lost):`);
  // The syscall alone costs several microseconds here; what the stack adds above it is the difference.
  console.log(`  protect + send:     ours ${f(pk.ours_send_us)} us, bare libsrtp + send() ${f(pk.bare_send_us)} us, ratio ${f(pk.ours_send_us / pk.bare_send_us)}, ours above bare ${f(pk.ours_send_us - pk.bare_send_us)} us (target under 5 us)`);
  console.log(`  receive + unprotect: ours ${f(pk.ours_recv_us)} us, recv() + bare libsrtp ${f(pk.bare_recv_us)} us, ratio ${f(pk.ours_recv_us / pk.bare_recv_us)}, ours above bare ${f(pk.ours_recv_us - pk.bare_recv_us)} us (target under 5 us)`);

  const cpu = await compare(`CPU of one Opus stream both ways, 440 Hz tone at 32 kbit/s, ${cpuSeconds} s windows`, '% of one core above idle', cpuRounds,
    ['our process (rtc_bench cpu)', oursCpuRound],
    ['Chromium, two peers in one page', () => chromiumCpuRound(Runtime, pgid)]);
  console.log(formatComparison(cpu, 2));
  const show = (w) => `${f(median(w.map((x) => x.packets)), 1)} packets/s received, ${f(median(w.map((x) => x.kbps)), 1)} kbit/s Opus payload per stream, ${f(median(w.map((x) => x.samples)), 0)} samples/s decoded`;
  console.log(`  work, medians: ours ${show(work.ours)}; Chromium ${show(work.peer)}`);
  console.log(JSON.stringify({ setup: { ours: setup.ours.runs, peer: setup.peer.runs }, cpu: { ours: cpu.ours.runs, peer: cpu.peer.runs }, work }));
});
