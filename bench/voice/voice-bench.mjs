// A server's voice channel with N members (app instances, each with its own microphone and speakers
// on one private sound server) beside a full-mesh WebRTC audio room of N Chromium instances on the
// same devices, in the same run. Figures for both, and ours over theirs:
//   join-to-hearing   the last member joins; until the room hears it, and until it hears the room
//                     (a tone each, found in 20 ms windows of one continuous recording)
//   mouth-to-ear      member 0 talks (speech-like bursts of wide-band sweeps); the lag of its
//                     microphone feed in each other member's speakers where their normalized
//                     cross-correlation peaks (an ear counts when the peak is at least 0.3)
//   CPU per member    the member's whole process tree (app: native side and web view; Chromium:
//                     browser and its renderer, GPU, network and audio processes), the same tool
//                     and window for both (bench/common/proc-cpu.mjs: utime + stime of every
//                     process, exited threads and reaped children included), in % of one core
//                     while everyone talks (a seed each)
// Usage: node bench/voice/voice-bench.mjs [members] (default 8; VOICE_BENCH_MEMBERS also);
// VOICE_BENCH_ONLY=ours measures our side alone and prints its raw figures.
// VOICE_BENCH_THREADS=1 also prints member 0's CPU by process and thread while everyone talks.
// VOICE_BENCH_TONE=S adds S seconds of a steady -9 dBFS 1 kHz tone from member 0, each other
// member's speakers recorded and counted for clicks, dropouts and runs of zeros (bench/call/tone.mjs;
// Chromium's clicks against the threshold scaled to the level that arrives), per member;
// VOICE_BENCH_LOAD=cpu runs `stress-ng --cpu <cores> --vm 2` while the tone plays.
// Needs QUILLAMAR_APP_BUILD, an X display, pulseaudio and /usr/bin/chromium.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';
import { readDevToolsPort } from '../../rtc/tests/interop/chromium.mjs';
import { startStandin } from '../../tests/e2e/page-browser.mjs';
import { launchApp, servicePageConfig } from '../../tests/e2e/app.mjs';
import { startMemberPulse, playInto, record, windowedToneLevel, seededRandom, RATE } from '../../tests/e2e/tones.mjs';
import { fft } from '../call/delay.mjs';
import { cpuSample, cpuBetween } from '../common/proc-cpu.mjs';
import { TONE_DBFS, TONE_HZ, toneSpan, analyseTone, glitchesFromLog } from '../call/tone.mjs';
import { startStress } from '../common/stress.mjs';
import { pageOf, signUp, signedIn, createServer, inviteCode, joinWithCode, openVoice } from '../../tests/e2e/voice-flow.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const N = Number(process.argv[2] || process.env.VOICE_BENCH_MEMBERS || 8);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error('[voice-bench]', ...a);
const TONE_NEW = 440;   // the newcomer's, heard by member 0
const TONE_ROOM = 1000; // member 0's, heard by the newcomer
const HEARD = 300;
const TALK_MS = 6000;
// Member 0 talking alone: first until the receivers' jitter buffers have settled (a buffer that
// started long drains at a few per cent of real time), then recorded: segments plus the longest lag.
const SETTLE_MS = 10000;
const EAR_MS = 9000;
const TONE_S = Number(process.env.VOICE_BENCH_TONE) || 0;
const LOAD = process.env.VOICE_BENCH_LOAD || '';

// ---- signals ----------------------------------------------------------------------------------

// Syllable-long sweeps (80-250 ms, 40-150 ms apart, 10 ms ramps), each across its own random
// stretch of 250 Hz - 3.5 kHz, up or down: wide-band for a sharp correlation peak, and tonal, so a
// speech codec keeps the waveform (it rebuilds noise from band energies, which no longer correlates).
function bursts(seed) {
  const r = seededRandom(seed);
  let left = 0;
  let on = false;
  let len = 1;
  let f0 = 0;
  let f1 = 0;
  let phase = 0;
  const ramp = RATE / 100;
  return (n) => {
    const v = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      if (left <= 0) {
        on = !on;
        len = Math.round(((on ? 80 + 170 * r() : 40 + 110 * r()) * RATE) / 1000);
        left = len;
        const a = 250 + 3250 * r();
        const b = 250 + 3250 * r();
        [f0, f1] = [a, b];
      }
      const pos = len - left;
      left--;
      const f = f0 + ((f1 - f0) * pos) / len;
      phase += (2 * Math.PI * f) / RATE;
      const env = on ? Math.min(1, pos / ramp, left / ramp) : 0;
      v[i] = 0.3 * env * Math.sin(phase);
    }
    return v;
  };
}

function tone(freq, amplitude = 0.25) {
  let phase = 0;
  return (n) => {
    const v = new Float64Array(n);
    for (let i = 0; i < n; i++, phase++) v[i] = amplitude * Math.sin((2 * Math.PI * freq * phase) / RATE);
    return v;
  };
}
const silence = (n) => new Float64Array(n);

// Each member's microphone feed plays whatever its source is now (up to the pipe's lookahead). The
// feeds buffer 100 ms, so that each microphone delivers at the period its member asked for, as a
// device does (the recordings that measure the figures are of the sinks' monitors, after this).
function feeds(pa, names) {
  const src = names.map(() => silence);
  const stops = names.map((s, i) => playInto(pa, `feed_${s}`, (n) => src[i](n), { latencyMs: 100 }));
  return { set: (i, f) => { src[i] = f; }, stop: () => stops.forEach((s) => s()) };
}

// ---- analysis ---------------------------------------------------------------------------------

// The first 20 ms window (10 ms steps) from wall-clock time `from` in which the tone is heard.
function firstHeard({ x, timeOf }, from, freq) {
  const win = RATE / 50;
  for (let i = 0; i + win <= x.length; i += win / 2) {
    if (timeOf(i + win) < from) continue;
    if (windowedToneLevel(x, i, i + win, freq) > HEARD) return timeOf(i + win);
  }
  return null;
}

const decimate = (x, k) => {
  const y = new Float64Array(Math.floor(x.length / k));
  for (let i = 0; i < y.length; i++) {
    let s = 0;
    for (let j = 0; j < k; j++) s += x[i * k + j];
    y[i] = s / k;
  }
  return y;
};

// Normalized cross-correlation of x (length L) against y at lags 0..maxLag: {lag, c} of the peak.
function peakLag(x, y, maxLag) {
  const L = x.length;
  let n = 1;
  while (n < L + maxLag + L) n <<= 1;
  const xr = new Float64Array(n); const xi = new Float64Array(n);
  const yr = new Float64Array(n); const yi = new Float64Array(n);
  xr.set(x);
  yr.set(y.subarray(0, Math.min(y.length, L + maxLag)));
  fft(xr, xi);
  fft(yr, yi);
  // corr[k] = sum_i x[i] y[i + k]: conj(X) Y.
  for (let i = 0; i < n; i++) {
    const r = xr[i] * yr[i] + xi[i] * yi[i];
    const im = xr[i] * yi[i] - xi[i] * yr[i];
    yr[i] = r;
    yi[i] = im;
  }
  fft(yr, yi, true);  // unscaled: yr[k] is n times the correlation
  let ex = 0;
  for (let i = 0; i < L; i++) ex += x[i] * x[i];
  const pre = new Float64Array(y.length + 1);
  for (let i = 0; i < y.length; i++) pre[i + 1] = pre[i] + y[i] * y[i];
  let best = { lag: 0, c: -Infinity };
  for (let k = 0; k <= maxLag && k + L <= y.length; k++) {
    const ey = pre[k + L] - pre[k];
    const c = ey > 0 && ex > 0 ? yr[k] / n / Math.sqrt(ex * ey) : 0;
    if (c > best.c) best = { lag: k, c };
  }
  return best;
}

// The lag (ms) of `ref` in `out`, both recordings placed on the wall clock, over 0..maxMs: the
// normalized cross-correlation's peak for each 0.5 s segment of `ref` (a receiver's jitter buffer
// stretches and shrinks the delay as it goes, which smears one long correlation); answers the
// median of the segments' lags and of their peaks.
function lagOf(ref, out, maxMs = 3000) {
  const R = 8000;
  const k = RATE / R;
  const x = decimate(ref.x, k);
  const y = decimate(out.x, k);
  const perMs = R / 1000;
  const d = Math.round((ref.timeOf(0) - out.timeOf(0)) * perMs);
  const maxLag = maxMs * perMs;
  const seg = R / 2;
  const lags = [];
  const peaks = [];
  for (let a = Math.max(0, -d); a + seg <= x.length; a += seg) {
    const from = a + d;
    if (from < 0 || from + seg + maxLag > y.length) continue;
    const p = peakLag(x.subarray(a, a + seg), y.subarray(from), maxLag);
    lags.push(p.lag / perMs);
    peaks.push(p.c);
  }
  return { ms: median(lags), peak: median(peaks) ?? 0, segments: lags.length };
}

const median = (v) => {
  const s = v.filter((x) => x != null).sort((p, q) => p - q);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};

// Member 0 plays the steady tone alone for TONE_S seconds (under the load asked for); the other
// members' speakers are recorded over it and each is looked at for clicks, dropouts and zeros.
async function toneFigures(label, pa, names, f, { scaled }) {
  // The settling, the tone and its recorders' stop.
  const endStress = LOAD === 'cpu' ? startStress(['--cpu', String(os.cpus().length), '--vm', '2'], TONE_S + 30) : null;
  try {
    names.forEach((_, i) => f.set(i, i === 0 ? tone(TONE_HZ, 10 ** (TONE_DBFS / 20)) : silence));
    await sleep(3000);  // the gates open, the queues settle
    const stops = names.slice(1).map((s) => record(pa, `out_${s}`));
    await sleep(TONE_S * 1000 + 1000);
    const ears = [];
    for (const stop of stops) {
      const { x } = await stop();
      const span = toneSpan(x);
      ears.push(span ? analyseTone(x, span[0], span[1], { scaled }) : null);
    }
    log(label, 'tone per ear', JSON.stringify(ears.map((e) => e && {
      clicksPerSecond: +e.clicksPerSecond.toFixed(3), dropoutPercent: +e.dropoutPercent.toFixed(3), zeroRuns: e.zeroRuns,
      levelDbfs: +e.levelDbfs.toFixed(1), step: Math.round(e.step),
    })));
    return ears;
  } finally {
    names.forEach((_, i) => f.set(i, silence));
    if (endStress) await endStress();
  }
}

// ---- CPU --------------------------------------------------------------------------------------

const TICKS = 100;

// Ticks per thread of a process tree, keyed "process name/thread name" (VOICE_BENCH_THREADS=1).
function threadTicks(root) {
  const out = new Map();
  const kids = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(s.slice(s.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const walk = (pid) => {
    let pname = '?';
    try { pname = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return; }
    let tids = [];
    try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { /* gone */ }
    for (const t of tids) {
      try {
        const s = fs.readFileSync(`/proc/${pid}/task/${t}/stat`, 'utf8');
        const name = s.slice(s.indexOf('(') + 1, s.lastIndexOf(')'));
        const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
        const key = `${pname}/${name}`;
        out.set(key, (out.get(key) || 0) + Number(f[11]) + Number(f[12]));
      } catch { /* gone */ }
    }
    for (const k of kids.get(pid) || []) walk(k);
  };
  walk(root);
  return out;
}

// ---- one side ---------------------------------------------------------------------------------

// `side`: {start(), join(i) (the i-th member joins), members: pids, stop()}. Members 0..N-2 join,
// then the newcomer's join is timed; then everyone talks.
async function measure(label, pa, names, side) {
  const f = feeds(pa, names);
  let result = null;
  try {
    await side.start();
    for (let i = 0; i < N - 1; i++) await side.join(i);
    await side.settled(N - 1);
    const last = N - 1;
    f.set(last, tone(TONE_NEW));
    f.set(0, tone(TONE_ROOM));
    await sleep(1500);
    const stopRoom = record(pa, `out_${names[0]}`);
    const stopNew = record(pa, `out_${names[last]}`);
    await sleep(300);
    const t0 = Date.now();
    await side.join(last);
    await side.settled(N);
    await sleep(4000);
    const room = firstHeard(await stopRoom(), t0, TONE_NEW);
    const heard = firstHeard(await stopNew(), t0, TONE_ROOM);
    const join = { roomHearsNew: room && room - t0, newHearsRoom: heard && heard - t0 };
    log(label, 'join-to-hearing', JSON.stringify(join));

    names.forEach((_, i) => f.set(i, bursts(1000 + i)));
    await sleep(3000);
    const pids = side.pids();
    const c0 = pids.map(cpuSample);
    const t0s = process.env.VOICE_BENCH_THREADS ? threadTicks(pids[0]) : null;
    const w0 = Date.now();
    await sleep(TALK_MS);
    const secs = (Date.now() - w0) / 1000;
    const cpu = pids.map((p, i) => cpuBetween(c0[i], cpuSample(p), secs).percent);
    if (t0s) {
      const t1 = threadTicks(pids[0]);
      const rows = [...t1].map(([k, v]) => [k, (100 * (v - (t0s.get(k) || 0))) / TICKS / secs]).filter(([, v]) => v >= 0.1);
      rows.sort((a, b) => b[1] - a[1]);
      log(label, 'member 0 by thread (%):', rows.map(([k, v]) => `${k} ${v.toFixed(1)}`).join(', '));
    }
    // Member 0 alone: in each ear its voice is then the only correlated sound.
    names.forEach((_, i) => f.set(i, i === 0 ? bursts(1000) : silence));
    await sleep(SETTLE_MS);
    const stops = names.map((s, i) => (i === 0 ? record(pa, `feed_${s}`) : record(pa, `out_${s}`)));
    await sleep(EAR_MS);
    const recs = [];
    for (const s of stops) recs.push(await s());
    const rms = recs.map((r) => Math.round(Math.sqrt(r.x.reduce((p, q) => p + q * q, 0) / Math.max(1, r.x.length))));
    log(label, 'rms (feed, ears)', JSON.stringify(rms));
    const lags = recs.slice(1).map((r) => lagOf(recs[0], r));
    log(label, 'mouth-to-ear', JSON.stringify(lags.map((l) => ({ ms: l.ms, peak: +l.peak.toFixed(2), segments: l.segments }))));
    log(label, 'cpu %', JSON.stringify(cpu.map((c) => +c.toFixed(1))));
    const tones = TONE_S ? await toneFigures(label, pa, names, f, { scaled: label !== 'ours' }) : null;
    result = {
      tones,
      join,
      mouthToEar: median(lags.filter((l) => l.peak >= 0.3).map((l) => l.ms)),
      found: lags.filter((l) => l.peak >= 0.3).length,
      lagRange: [Math.min(...lags.map((l) => l.ms)), Math.max(...lags.map((l) => l.ms))],
      cpu: median(cpu),
      cpuMean: cpu.reduce((p, q) => p + q, 0) / cpu.length,
    };
    return result;
  } finally {
    f.stop();
    await side.stop();
    // Each member's pipeline counters over its stay, logged as it leaves.
    if (result && side.glitches) result.glitches = side.glitches();
  }
}

// ---- ours: app instances in a server's voice channel -------------------------------------------

function appSide(pa, names) {
  let svc = null;
  const apps = [];
  const pages = [];
  return {
    async start() {
      svc = await startStandin();
      for (let i = 0; i < N; i++) {
        apps.push(await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } }));
        pages.push(pageOf(apps[i], names[i], (n) => path.join(os.tmpdir(), `voice-bench-${names[i]}-${n}.png`)));
      }
      log('ours:', N, 'apps started');
      for (let i = 0; i < N; i++) await signUp(pages[i], { username: `narys${i}`, displayName: `Narys ${i}` });
      for (let i = 0; i < N; i++) {
        await signedIn(pages[i]);
        const r = await apps[i].invoke('save_audio_prefs', { prefs: { ...pa.labels(names[i]), noiseSuppression: false } });
        if (!r.ok) throw new Error('save_audio_prefs: ' + JSON.stringify(r));
      }
      log('ours: signed in');
      const server = await createServer(pages[0], 'Matavimai');
      const code = await inviteCode(pages[0]);
      for (let i = 1; i < N; i++) await joinWithCode(pages[i], code, server.voice);
      log('ours: all in the server');
      for (let i = 0; i < N; i++) {
        // A busy machine can land the click while the joined server's channel list is still being
        // drawn; the benchmark wants the channel open, so it opens it once more (the suite does not).
        try {
          await openVoice(pages[i], server.voice);
        } catch {
          await pages[i].shot('open-voice');
          log(`ours: ${names[i]}'s voice channel did not open at the first click`);
          await openVoice(pages[i], server.voice);
        }
      }
    },
    async join(i) {
      await pages[i].click('#voice-join-btn');
      await pages[i].waitShown('#voice-leave-btn', 30000);
    },
    // Member 0's view lists n members.
    settled: (n) => pages[0].waitFor(`document.querySelectorAll('#voice-participants .voice-participant-name').length === ${n}`, `${n} members`, 60000),
    pids: () => apps.map((a) => a.proc.pid),
    glitches: () => apps.map((a) => glitchesFromLog(a.log())),
    async stop() {
      await Promise.all(apps.map((a) => a.stop()));
      await svc?.stop();
    },
  };
}

// ---- theirs: Chromium pages in a full-mesh WebRTC audio room ------------------------------------

async function launchPeer(pa, name, url) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'voice-bench-peer-'));
  const child = spawn('/usr/bin/chromium', [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
    '--disable-features=AudioServiceOutOfProcess', '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    `--user-data-dir=${profile}`, '--window-size=400,300', url,
  ], { env: { ...pa.env, PULSE_SINK: `out_${name}`, PULSE_SOURCE: `voice_${name}` }, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.resume();
  const portFile = path.join(profile, 'DevToolsActivePort');
  let port = 0;
  for (let i = 0; i < 300 && !port; i++) {
    // The file exists before its port line is whole.
    if (fs.existsSync(portFile)) port = readDevToolsPort(fs.readFileSync(portFile, 'utf8'));
    if (!port) await sleep(100);
  }
  if (!port) throw new Error('Chromium did not open its DevTools port');
  let target = null;
  for (let i = 0; i < 100 && !target; i++) {
    target = (await CDP.List({ host: '127.0.0.1', port })).find((t) => t.type === 'page' && t.url.startsWith('http'));
    if (!target) await sleep(100);
  }
  const client = await CDP({ host: '127.0.0.1', port, target });
  await client.Runtime.enable();
  const evaluate = async (expr) => {
    const r = await client.Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error('peer page: ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
    return r.result.value;
  };
  for (let i = 0; i < 100; i++) {
    if (await evaluate('typeof openMic === "function"').catch(() => false)) break;
    await sleep(100);
  }
  const close = async () => {
    try { await client.close(); } catch { /* gone */ }
    child.kill('SIGTERM');
    await new Promise((r) => { if (child.exitCode !== null) r(); child.once('exit', r); setTimeout(r, 5000); });
    // Helper processes may still be writing the profile for a moment.
    await sleep(300);
    try { fs.rmSync(profile, { recursive: true, force: true, maxRetries: 5 }); } catch { /* left in the temporary folder */ }
  };
  return { pid: child.pid, evaluate, close };
}

function peerSide(pa, names) {
  let server = null;
  const peers = [];
  const joined = [];
  const js = (v) => JSON.stringify(v);
  return {
    async start() {
      const page = fs.readFileSync(path.join(here, 'room.html'));
      server = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }); res.end(page); });
      await new Promise((r) => server.listen(0, '127.0.0.1', r));
      const url = `http://127.0.0.1:${server.address().port}/`;
      for (let i = 0; i < N; i++) peers.push(await launchPeer(pa, names[i], url));
      log('peer:', N, 'Chromium instances started');
    },
    // Opens the microphone and connects to everyone already in the room, as a join does.
    async join(i) {
      const me = peers[i];
      await me.evaluate('openMic()');
      await Promise.all(joined.map(async (j) => {
        const offer = await me.evaluate(`offerTo(${j})`);
        const answer = await peers[j].evaluate(`answerFrom(${i}, ${js(offer)})`);
        await me.evaluate(`accept(${j}, ${js(answer)})`);
      }));
      joined.push(i);
    },
    settled: async (n) => {
      const until = Date.now() + 60000;
      while (Date.now() < until) {
        const c = await peers[0].evaluate(`Object.values(pcs).filter((p) => p.connectionState === 'connected').length`);
        if (c >= n - 1) return;
        await sleep(50);
      }
      throw new Error(`peer room: ${n} members not connected`);
    },
    pids: () => peers.map((p) => p.pid),
    async stop() {
      await Promise.all(peers.map((p) => p.close()));
      server?.close();
    },
  };
}

// ---- run --------------------------------------------------------------------------------------

const names = Array.from({ length: N }, (_, i) => `m${i}`);
// Shared memory between the sound server and its clients, as on a desktop.
const pa = await startMemberPulse(names, { shm: true });
let ours;
let theirs;
try {
  ours = await measure('ours', pa, names, appSide(pa, names));
  if (process.env.VOICE_BENCH_ONLY !== 'ours') theirs = await measure('peer', pa, names, peerSide(pa, names));
} finally {
  await pa.stop();
}
// Our members' pipeline counters, one column a member.
function printGlitches(side) {
  const keys = ['capture_overruns', 'encoder_late_frames', 'packets_lost', 'packets_concealed', 'jitter_late', 'jitter_early',
    'playout_underruns', 'playout_underrun_ms', 'playout_trims', 'playout_trimmed_ms', 'output_underflows', 'output_buffer_growths',
    'output_buffer_ms', 'priority'];
  if (!side.glitches) return;
  console.log('our members\' pipeline counters over their stay (member 0 .. N-1):');
  for (const k of keys) console.log(`  ${k.padEnd(24)} ${side.glitches.map((g) => g?.[k] ?? 'n/a').join(' ')}`);
}
if (!theirs) {
  console.log(JSON.stringify(ours));
  printGlitches(ours);
  process.exit(0);
}
const ratio = (a, b) => (a != null && b ? (a / b).toFixed(2) : 'n/a');
const num = (v, digits = 0) => (v == null ? 'n/a' : v.toFixed(digits));
const row = (what, a, b, digits = 0) => console.log(`${what.padEnd(44)} ours ${num(a, digits).padStart(6)}   peer ${num(b, digits).padStart(6)}   ratio ${ratio(a, b)}`);
console.log(`voice channel, ${N} members on one machine (peer: Chromium, full-mesh WebRTC audio on loopback)`);
row('join-to-hearing, room hears newcomer (ms)', ours.join.roomHearsNew, theirs.join.roomHearsNew);
row('join-to-hearing, newcomer hears room (ms)', ours.join.newHearsRoom, theirs.join.newHearsRoom);
row(`mouth-to-ear, median of ${N - 1} ears (ms)`, ours.mouthToEar, theirs.mouthToEar);
console.log(`${''.padEnd(44)} ours found ${ours.found}/${N - 1} ears, lags ${ours.lagRange.join('..')} ms; peer found ${theirs.found}/${N - 1}, lags ${theirs.lagRange.join('..')} ms`);
row('CPU per member, median (% of one core)', ours.cpu, theirs.cpu, 1);
row('CPU per member, mean (% of one core)', ours.cpuMean, theirs.cpuMean, 1);
if (TONE_S) {
  const per = (side, k, d) => side.tones.map((e) => (e ? e[k].toFixed(d) : 'n/a')).join(' ');
  const worst = (side, k) => Math.max(...side.tones.map((e) => (e ? e[k] : Infinity)));
  console.log(`steady tone, ${TONE_S} s of ${TONE_DBFS} dBFS ${TONE_HZ} Hz from member 0, ${LOAD === 'cpu' ? `under stress-ng --cpu ${os.cpus().length} --vm 2` : 'no load added'}; per listening member:`);
  row('clicks per second, worst member', worst(ours, 'clicksPerSecond'), worst(theirs, 'clicksPerSecond'), 3);
  console.log(`${''.padEnd(44)} ours ${per(ours, 'clicksPerSecond', 3)}; peer ${per(theirs, 'clicksPerSecond', 3)} (threshold scaled to its level)`);
  row('dropouts (10 ms < -40 dBFS) %, worst member', worst(ours, 'dropoutPercent'), worst(theirs, 'dropoutPercent'), 3);
  row('runs of zeros, worst member', worst(ours, 'zeroRuns'), worst(theirs, 'zeroRuns'));
  row('level at the ears (dBFS), member 1', ours.tones[0]?.levelDbfs, theirs.tones[0]?.levelDbfs, 1);
}
printGlitches(ours);
console.log(`load average at the end: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} (${os.cpus().length} cores)`);
