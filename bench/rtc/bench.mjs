// The rtc figures, each beside a reference measured in the same run:
//   offer to first decrypted RTP packet: two of our peers / two headless Chromium peers
//   per-packet CPU of protect + send and receive + unprotect: ours / bare libsrtp with a UDP socket
//   CPU of one Opus stream both ways: our process / Chromium's processes (above their idle)
//
//   node bench/rtc/bench.mjs <path to rtc_bench>
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';

const here = dirname(fileURLToPath(import.meta.url));
const benchPath = process.argv[2];
const rounds = Number(process.env.RTC_BENCH_ROUNDS) || 10;
const cpuSeconds = Number(process.env.RTC_BENCH_CPU_SECONDS) || 10;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (v) => { const s = [...v].sort((a, b) => a - b); const n = s.length; return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

function ours(mode, n) {
  const out = execFileSync(benchPath, [mode, String(n)], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], timeout: 600000 });
  return JSON.parse(out.split('\n').filter((l) => l.startsWith('{"mode"')).pop());
}

async function startChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'rtc-bench-chromium-'));
  const proc = spawn(chromiumPath, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  proc.stderr.on('data', () => {});
  const portFile = join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 200 && !existsSync(portFile); i++) await sleep(50);
  if (!existsSync(portFile)) throw new Error('chromium did not open its debugging port');
  return { proc, port: Number(readFileSync(portFile, 'utf8').split('\n')[0]), profile };
}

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

async function chromiumFigures() {
  const page = readFileSync(join(here, 'two_peers.html'));
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(page); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const chromium = await startChromium();
  try {
    const target = await CDP.New({ port: chromium.port, host: '127.0.0.1' });
    const client = await CDP({ target, port: chromium.port, host: '127.0.0.1' });
    const { Page, Runtime } = client;
    await Page.enable();
    await Page.navigate({ url: `http://127.0.0.1:${server.address().port}/` });
    await Page.loadEventFired();
    const setup = [];
    await evaluate(Runtime, 'setupRound()');  // warm-up: the first connection of a fresh browser
    for (let i = 0; i < rounds; i++) setup.push(await evaluate(Runtime, 'setupRound()'));
    await sleep(1000);
    const i0 = groupCpu(chromium.proc.pid);
    await sleep(cpuSeconds * 1000);
    const idle = (groupCpu(chromium.proc.pid) - i0) / cpuSeconds;
    const state = await evaluate(Runtime, 'startCall()');
    if (state !== 'connected') throw new Error(`chromium's call is ${state}`);
    await sleep(1000);
    const before = await evaluate(Runtime, 'callStats()');
    const c0 = groupCpu(chromium.proc.pid);
    const t0 = Date.now();
    await sleep(cpuSeconds * 1000);
    const busy = (groupCpu(chromium.proc.pid) - c0) / ((Date.now() - t0) / 1000);
    const after = await evaluate(Runtime, 'callStats()');
    await evaluate(Runtime, 'stopCall()');
    await client.close();
    return { setup, idle, busy, packets: after.map((v, i) => v - before[i]) };
  } finally {
    try { process.kill(-chromium.proc.pid, 'SIGTERM'); } catch { /* gone */ }
    await sleep(1000);
    try { process.kill(-chromium.proc.pid, 'SIGKILL'); } catch { /* gone */ }
    try { rmSync(chromium.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch { /* left */ }
    server.close();
  }
}

const f = (x, d = 2) => Number(x).toFixed(d);

const setupOurs = ours('setup', rounds);
const chromium = await chromiumFigures();
const setupChromium = median(chromium.setup);
console.log(`offer to first decrypted RTP packet, median of ${rounds} rounds:`);
console.log(`  ours ${f(setupOurs.median_ms)} ms [${setupOurs.rounds_ms.map((v) => f(v, 1)).join(' ')}]`);
console.log(`  two Chromium peers ${f(setupChromium)} ms [${chromium.setup.map((v) => f(v, 1)).join(' ')}]`);
console.log(`  ratio ours / Chromium: ${f(setupOurs.median_ms / setupChromium, 3)} (target under 0.5)`);

const pk = ours('packets', Number(process.env.RTC_BENCH_PACKETS) || 20000);
console.log(`CPU per packet (${pk.payload}-byte payload, ${pk.count} packets, median of ${pk.rounds} rounds; ${pk.ours_lost} of ours lost):`);
// The syscall alone costs several microseconds here; what the stack adds above it is the difference.
console.log(`  protect + send:     ours ${f(pk.ours_send_us)} us, bare libsrtp + send() ${f(pk.bare_send_us)} us, ratio ${f(pk.ours_send_us / pk.bare_send_us)}, ours above bare ${f(pk.ours_send_us - pk.bare_send_us)} us (target under 5 us)`);
console.log(`  receive + unprotect: ours ${f(pk.ours_recv_us)} us, recv() + bare libsrtp ${f(pk.bare_recv_us)} us, ratio ${f(pk.ours_recv_us / pk.bare_recv_us)}, ours above bare ${f(pk.ours_recv_us - pk.bare_recv_us)} us (target under 5 us)`);

const cpu = ours('cpu', cpuSeconds);
const chromiumCall = (chromium.busy - chromium.idle) * 100;
console.log(`CPU of one Opus stream both ways over ${cpuSeconds} s (encode, send, receive, decode):`);
console.log(`  ours ${f(cpu.cpu_percent)} % of one core (${cpu.decoded_frames} of ${cpu.expected_frames} frames decoded)`);
console.log(`  two Chromium peers ${f(chromiumCall)} % of one core above idle (${f(chromium.idle * 100)} % idle; capture, processing and playback included; packets ${chromium.packets.join(', ')})`);
console.log(`  ratio ours / Chromium: ${f(cpu.cpu_percent / chromiumCall, 3)}`);
