// The call figures, ours beside two Chromium pages in a WebRTC audio call, measured the same way in
// the same run through one private PulseAudio daemon (each side its own microphone feed and its own
// speakers, null sinks as in tests/e2e/call.test.mjs; the streams share memory with the daemon, as
// on a desktop):
//   mouth-to-ear delay: chirp bursts played into A's microphone feed; A's microphone (the source
//     the app records) and B's speakers recorded with timestamps; each burst's delay is the peak
//     of the normalised cross-correlation of the burst as A's microphone gave it with B's
//     recording; median and p95 over the bursts. The microphone is a remapped monitor of the feed,
//     and the remapping holds the audio for one fragment of the shortest stream recording it (the
//     app's own capture period): a device's delay before the app gets the sound, not the app's.
//     It is measured too (feed to microphone), and printed with the delay from the feed
//   set-up time: the caller's click to ICE connected on both sides, the same steps over the same
//     service and ICE servers, interleaved calls (bench/call/setup.mjs says exactly what is timed)
//   CPU of both sides while the bursts play, the same tool and the same 20 s window on both
//     (bench/common/proc-cpu.mjs): every process of each side's tree, all its threads, exited
//     ones and reaped children included; ours the app with its web view's processes, Chromium's
//     the browser with its renderer, GPU, network and audio processes
//
//   node bench/call/call.mjs      (DISPLAY and QUILLAMAR_APP_BUILD set; bench/call/run.sh does it)
// Environment: CALL_BENCH_BURSTS (20), CALL_BENCH_SETUPS (3), CHROMIUM (/usr/bin/chromium);
// CALL_BENCH_LOGS=DIR keeps our two apps' output there (call-bench-a.log, call-bench-b.log);
// CALL_BENCH_ANIMATIONS=1 lists the animations running in our pages during the call.
// CALL_BENCH_ONLY=ours|chromium measures one side and prints its raw figures; CALL_BENCH_DUMP=1
// lists the sound streams and their latencies at the end of the CPU span (on standard error);
// CALL_BENCH_NS=off turns our apps' noise suppression off (it is on by default, and delays the
// microphone by one of its 10 ms frames).
// CALL_BENCH_TONE=S adds S seconds of a steady -9 dBFS 1 kHz tone after the bursts and prints the
// tone figures (bench/call/tone.mjs) instead: clicks per second, dropouts, runs of zeros, the level
// that arrived, mouth to ear, and our pipeline's glitch counters per stage (A's capture side, B's
// playback side), over CALL_BENCH_RUNS runs (1) of ours and Chromium in turn, each figure as the
// median with its range. Chromium's clicks count against a threshold scaled to the level that
// arrives (its processing lowers a steady tone); its page keeps its processing on.
// CALL_BENCH_LIVEKIT_RUNS=N (2; 0 leaves it out) measures mouth to ear also for our two apps in a
// direct call on the LiveKit path, through the test media server of tests/livekit, and as many
// native calls, the two interleaved; printed as a row of its own beside the native calls' with the
// ratio of the medians (each run's figure is its bursts' median).
// QUILLAMAR_PULSE_LOG=PREFIX keeps each private sound server's own debug log (PREFIX-<n>.log).
// CALL_BENCH_LOAD=cpu runs `stress-ng --cpu <cores> --vm 2` while the audio is measured;
// CALL_BENCH_LOAD=pulse pins the sound server to one core and runs two CPU hogs on that core.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir, loadavg, cpus } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';
import { readDevToolsPort } from '../../rtc/tests/interop/chromium.mjs';
import { startStandin } from '../../tests/e2e/page-browser.mjs';
import { launchApp, servicePageConfig } from '../../tests/e2e/app.mjs';
import { startCallPulse, signUpCallPair, befriendCallPair, signalingUp, mediaCall } from '../../tests/e2e/call-steps.mjs';
import { livekitEnv, startTestLivekit } from '../../tests/livekit/harness.mjs';
import { RATE, chirp, delays } from './delay.mjs';
import { tone, toneSpan, analyseTone, glitchesFromLog, glitchLines } from './tone.mjs';
import { startStress } from '../common/stress.mjs';
import { cpuSample, cpuBetween } from '../common/proc-cpu.mjs';
import { setupFigures, setupReport } from './setup.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const BURSTS = Number(process.env.CALL_BENCH_BURSTS) || 20;
const SETUPS = Number(process.env.CALL_BENCH_SETUPS) || 3;
const PERIOD_S = 1.5;          // a burst every 1.5 s, rising and falling sweeps in turn, so a delay
const MAX_DELAY_MS = 2500;     // up to two periods is told from the one before; searched up to here
const SETTLE_MS = 5000;        // from connected on both to the first burst: the start-up transient passes
const CPU_S = 20;
const TONE_S = Number(process.env.CALL_BENCH_TONE) || 0;
const RUNS = Number(process.env.CALL_BENCH_RUNS) || 1;
const LOAD = process.env.CALL_BENCH_LOAD || '';
const LIVEKIT_RUNS = Number(process.env.CALL_BENCH_LIVEKIT_RUNS ?? 2) || 0;
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

// ---- sound ---------------------------------------------------------------------------------

// Plays `count` bursts, one a period, after half a second of silence; resolves when pacat is done.
function playBursts(env, sink, count) {
  const bursts = [chirp(false), chirp(true)];
  const period = Math.round(PERIOD_S * RATE);
  const lead = RATE / 2;
  const total = lead + count * period + RATE / 2;
  const b = Buffer.alloc(total * 2);
  for (let k = 0; k < count; k++) {
    const burst = bursts[k % 2];
    for (let i = 0; i < burst.length; i++) b.writeInt16LE(Math.round(burst[i]), (lead + k * period + i) * 2);
  }
  // A deep buffer: the feed's monitor is the reference, so this adds nothing to the figures, and a
  // loaded machine does not starve the stream into gaps.
  const proc = spawn('pacat', ['--playback', '-d', sink, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=200'],
    { env, stdio: ['pipe', 'ignore', 'ignore'] });
  proc.stdin.on('error', () => {});
  proc.stdin.end(b);
  return new Promise((r) => proc.on('exit', r));
}

// Plays the steady tone into `sink` for TONE_S seconds; resolves when pacat is done.
function playTone(env, sink) {
  const x = tone(TONE_S);
  const proc = spawn('pacat', ['--playback', '-d', sink, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=200'],
    { env, stdio: ['pipe', 'ignore', 'ignore'] });
  proc.stdin.on('error', () => {});
  proc.stdin.end(Buffer.from(x.buffer, x.byteOffset, x.byteLength));
  return new Promise((r) => proc.on('exit', r));
}

// The load beside the call while its audio is measured; the returned function ends it.
function startLoad(pa) {
  if (!LOAD) return async () => {};
  let args;
  if (LOAD === 'pulse') {
    spawnSync('taskset', ['-a', '-p', '-c', '0', String(pa.pid)], { stdio: 'ignore' });
    args = ['--cpu', '2', '--taskset', '0'];
  } else {
    args = ['--cpu', String(cpus().length), '--vm', '2'];
  }
  // The bursts and the tone, with room for their recorders to start and stop.
  return startStress(args, BURSTS * PERIOD_S + TONE_S + 30);
}

// The tone at A's microphone and at B's speakers, each with its figures over the tone's span.
async function measureTone(pa, { scaled }) {
  const stopMic = record(pa.env, 'voice_alpha', 50);
  const stopOut = record(pa.env, 'out_beta.monitor');
  // A second recorder of B's speakers with long fragments: one that must be woken every 10 ms
  // loses what the sound server could not hand it in time on a loaded machine, and each loss is a
  // step in the recording that the speakers never played.
  const stopOutSlow = record(pa.env, 'out_beta.monitor', 200);
  await sleep(300);
  await playTone(pa.env, 'feed_alpha');
  await sleep(1000);
  const figures = (rec, s) => {
    const span = toneSpan(rec.x);
    return span ? analyseTone(rec.x, span[0], span[1], { scaled: s }) : null;
  };
  const mic = await stopMic();
  const out = await stopOut();
  const outSlow = await stopOutSlow();
  if (process.env.CALL_BENCH_LOGS) {
    const raw = (rec) => Buffer.from(Int16Array.from(rec.x).buffer);
    writeFileSync(join(process.env.CALL_BENCH_LOGS, `tone-b-${scaled ? 'chromium' : 'ours'}.raw`), raw(out));
    writeFileSync(join(process.env.CALL_BENCH_LOGS, `tone-b-slow-${scaled ? 'chromium' : 'ours'}.raw`), raw(outSlow));
  }
  return { mic: figures(mic, false), out: figures(out, scaled), outSlow: figures(outSlow, scaled) };
}

// Records a source until stopped. Every sample gets a time on our clock: each chunk arrives at or
// after the moment its last sample was written, so the earliest arrival relative to the sample
// count is the best estimate of the stream's start (scheduling delays only make chunks late).
// `latencyMs`: the recorder's fragment. The remapped microphone hands its sound on one fragment
// (of the shortest stream recording it) after the feed's monitor, so a recorder of the microphone
// asks for a long fragment: it must not shorten the app's.
function record(env, source, latencyMs = 10) {
  const chunks = [];
  let start = Infinity;
  let samples = 0;
  const proc = spawn('parec', ['-d', source, '--raw', '--format=s16le', '--channels=1', `--rate=${RATE}`, `--latency-msec=${latencyMs}`],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  proc.stdout.on('data', (c) => {
    const t = nowMs();
    chunks.push(c);
    samples += c.length / 2;
    start = Math.min(start, t - (samples * 1000) / RATE);
  });
  return async () => {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.on('exit', r));
    const buf = Buffer.concat(chunks);
    const n = Math.floor(buf.length / 2);
    const x = new Float64Array(n);
    for (let i = 0; i < n; i++) x[i] = buf.readInt16LE(i * 2);
    return { x, timeOf: (i) => start + (i * 1000) / RATE, indexAt: (t) => Math.round(((t - start) * RATE) / 1000) };
  };
}

// ---- CPU -----------------------------------------------------------------------------------

// CPU ticks of each thread of one process, by thread id: [name, ticks].
function threadTicks(pid) {
  const out = new Map();
  let tids = [];
  try { tids = readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tids) {
    let stat;
    try { stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8'); } catch { continue; }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    out.set(tid, [name, Number(f[11]) + Number(f[12])]);
  }
  return out;
}

// The busiest threads between two snapshots, their CPU in % of one core, grouped by name.
function busiestThreads(before, after, seconds, n) {
  const byName = new Map();
  for (const [tid, [name, t]] of after) if (before.has(tid)) byName.set(name, (byName.get(name) ?? 0) + t - before.get(tid)[1]);
  return [...byName].sort((x, y) => y[1] - x[1]).slice(0, n).map(([name, t]) => [name, (t / 100 / seconds) * 100]);
}

// The bursts into A's feed, recorded at A's feed, at A's microphone (twice: the second copy checks
// the timestamps) and at B's speakers; CPU of the roots' process trees over the bursts' span.
async function measureAudio(pa, roots, { scaled = false } = {}) {
  const endLoad = startLoad(pa);
  try {
    const audio = await measureBursts(pa, roots);
    if (TONE_S) audio.tone = await measureTone(pa, { scaled });
    return audio;
  } finally {
    await endLoad();
  }
}

async function measureBursts(pa, roots) {
  const stopFeed = record(pa.env, 'feed_alpha.monitor');
  const stopMic = record(pa.env, 'voice_alpha', 50);
  const stopMic2 = record(pa.env, 'voice_alpha', 50);
  const stopOut = record(pa.env, 'out_beta.monitor');
  await sleep(300);
  const playing = playBursts(pa.env, 'feed_alpha', BURSTS);
  const span = Math.min(BURSTS * PERIOD_S, CPU_S);
  const snapshot = () => roots.map((r) => { const tree = cpuSample(r); return { native: tree.get(r)?.ticks, tree, threads: threadTicks(r) }; });
  const c0 = snapshot();
  const t0 = nowMs();
  await sleep(span * 1000);
  const c1 = snapshot();
  const secs = (nowMs() - t0) / 1000;
  if (process.env.CALL_BENCH_DUMP) {
    for (const kind of ['sink-inputs', 'source-outputs']) {
      const text = spawnSync('pactl', ['list', kind], { env: pa.env, encoding: 'utf8' }).stdout;
      for (const block of text.split(/\n(?=\S)/)) {
        const pick = (re) => (block.match(re) || [])[1];
        console.error(kind, pick(/application\.name = "([^"]*)"/), 'device', pick(/(?:Sink|Source): (\d+)/), 'buffer', pick(/Buffer Latency: (.*)/), 'device', pick(/(?:Sink|Source) Latency: (.*)/));
      }
    }
    console.error(spawnSync('pactl', ['list', 'short', 'sinks'], { env: pa.env, encoding: 'utf8' }).stdout);
  }
  await playing;
  await sleep(MAX_DELAY_MS + 300);
  const feed = await stopFeed();
  const mic = await stopMic();
  const mic2 = await stopMic2();
  const out = await stopOut();
  const cpu = roots.map((_, i) => {
    const side = cpuBetween(c0[i].tree, c1[i].tree, secs);
    return {
      native: ((c1[i].native - c0[i].native) / 100 / secs) * 100,
      tree: side.percent,
      processes: side.processes,
      threads: busiestThreads(c0[i].threads, c1[i].threads, secs, 4),
      kinds: side.kinds,
    };
  });
  return {
    delay: delays(mic, out, MAX_DELAY_MS), fromFeed: delays(feed, out, MAX_DELAY_MS), micDelay: delays(feed, mic, MAX_DELAY_MS),
    zero: delays(mic, mic2, MAX_DELAY_MS), cpu, seconds: secs,
  };
}

// ---- ours ----------------------------------------------------------------------------------

// Event times in the page's clock; on B, the call window's accept button is pressed as soon as it
// shows (checked every 5 ms), and the moment is kept.
const watchCall = (app, autoAccept) => app.evaluate(`(() => {
  window.__bench = { events: [], accepts: [] };
  for (const n of ['call-connected', 'call-ended', 'call-ice-route'])
    window.__QUILLAMAR__.event.listen(n, (e) => window.__bench.events.push([n, Date.now(), e.payload]));
  if (${autoAccept}) {
    let pressed = false;
    setInterval(() => {
      const m = document.getElementById('call-modal');
      const btn = document.getElementById('call-accept-btn');
      const shown = !!m && !!btn && getComputedStyle(m).display !== 'none' && getComputedStyle(btn).display !== 'none';
      if (shown && !pressed) { pressed = true; window.__bench.accepts.push(Date.now()); btn.click(); }
      if (!shown) pressed = false;
    }, 5);
  }
  return true;
})()`);
const eventTimes = (app, name, since) => app.evaluate(`window.__bench.events.filter((e) => e[0] === ${js(name)} && e[1] >= ${since}).map((e) => [e[1], e[2]])`);

async function oursFigures() {
  const pa = await startCallPulse({ spareDefaults: true, shm: true });
  const svc = await startStandin();
  let a = null;
  let b = null;
  try {
    a = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } });
    b = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } });
    await signUpCallPair(a, b, process.env.CALL_BENCH_NS === 'off' ? { noiseSuppression: false } : {});
    await befriendCallPair(svc, a, b);   // the service rings friends only
    await watchCall(a, true);
    await watchCall(b, true);
    const users = await svc.control('users');
    const idOf = (name) => String(users.find((u) => u.username === name).id);
    for (const app of [a, b]) await signalingUp(app);
    const setups = [];
    let route = null;
    // The caller's page drops a second acceptance from the same peer within 10 s (it arrives by
    // two paths), so the calls alternate in direction and a caller waits out that window; the
    // last call, the one measured, goes from A to B.
    const lastAccept = new Map();
    for (let r = 0; r < SETUPS; r++) {
      const [caller, callee, calleeName] = (SETUPS - 1 - r) % 2 === 0 ? [a, b, 'callee_b'] : [b, a, 'caller_a'];
      const wait = (lastAccept.get(caller) ?? -Infinity) + 10500 - Date.now();
      if (wait > 0) await sleep(wait);
      const start = await caller.evaluate(`(() => { const t = Date.now(); return window.startDmVoiceCallWithPeer(${js(idOf(calleeName))}, ${js(calleeName)}).then(() => t); })()`);
      try {
        await caller.waitFor(`window.__bench.events.some((e) => e[0] === 'call-connected' && e[1] >= ${start})`, 30000);
        await callee.waitFor(`window.__bench.events.some((e) => e[0] === 'call-connected' && e[1] >= ${start})`, 30000);
      } catch (e) {
        const state = async (app) => js({ bench: await app.evaluate('window.__bench'), call: (await app.invoke('get_media_session_state')).value?.call });
        throw new Error(`call ${r + 1} did not connect: caller ${await state(caller)}, callee ${await state(callee)}\ncaller's log: ${caller.log().slice(-3000)}\ncallee's log: ${callee.log().slice(-3000)}`);
      }
      const [[c1]] = await eventTimes(caller, 'call-connected', start);
      const [[c2]] = await eventTimes(callee, 'call-connected', start);
      const accept = (await callee.evaluate('window.__bench.accepts')).filter((t) => t >= start)[0];
      lastAccept.set(caller, Date.now());
      setups.push({ start: Math.max(c1, c2) - start, offer: Math.max(c1, c2) - accept });
      await caller.waitFor(`window.__bench.events.some((e) => e[0] === 'call-ice-route' && e[1] >= ${start})`, 10000);
      route = (await eventTimes(caller, 'call-ice-route', start))[0][1].kind;
      if (r === SETUPS - 1) break;
      const ended = Date.now();
      await callee.evaluate(`document.getElementById('call-bar-end').click(), true`);
      for (const app of [a, b]) await app.waitFor(`window.__bench.events.some((e) => e[0] === 'call-ended' && e[1] >= ${ended})`, 15000);
      await sleep(1000);
    }
    await sleep(SETTLE_MS);
    if (process.env.CALL_BENCH_ANIMATIONS) {
      // What keeps the page painting during the call: running animations and their elements.
      const running = `document.getAnimations().filter((x) => x.playState === 'running').map((x) => {
        const t = x.effect && x.effect.target;
        const where = t ? t.tagName + (t.id ? '#' + t.id : '') + (t.className && typeof t.className === 'string' ? '.' + t.className.split(' ').join('.') : '') : '?';
        return (x.animationName || x.transitionProperty || 'animation') + ' on ' + where + (t && t.offsetParent === null ? ' (hidden)' : '');
      })`;
      console.error('animations at A:', JSON.stringify(await a.evaluate(running)));
      console.error('animations at B:', JSON.stringify(await b.evaluate(running)));
    }
    const audio = await measureAudio(pa, [a.proc.pid, b.proc.pid]);
    let glitches = null;
    if (TONE_S) {
      // The call's glitch lines come when it ends (each set-up call before it left lines of its own).
      const before = [a, b].map((app) => glitchLines(app.log()));
      await b.evaluate(`document.getElementById('call-bar-end').click(), true`);
      const until = Date.now() + 15000;
      while (Date.now() < until && [a, b].some((app, k) => glitchLines(app.log()) <= before[k])) await sleep(100);
      glitches = { a: glitchesFromLog(a.log()), b: glitchesFromLog(b.log()) };
    }
    return { setups, route, glitches, ...audio };
  } finally {
    await Promise.all([a?.stop(), b?.stop()]);
    if (process.env.CALL_BENCH_LOGS) {
      if (a) writeFileSync(join(process.env.CALL_BENCH_LOGS, 'call-bench-a.log'), a.log());
      if (b) writeFileSync(join(process.env.CALL_BENCH_LOGS, 'call-bench-b.log'), b.log());
    }
    await svc.stop();
    await pa.stop();
  }
}

// Mouth to ear of our two apps in a direct call on the LiveKit path: the service's LiveKit settings
// point at the test media server, which forwards each side's audio to the other. The web view
// captures and plays, on the devices PULSE_SOURCE / PULSE_SINK name. One call, A to B.
async function livekitFigures() {
  // A's devices are the defaults: with spare defaults the web view's audio found neither side's.
  const pa = await startCallPulse({ spareDefaults: false, shm: true });
  const lk = await startTestLivekit();
  const svc = await startStandin({ env: livekitEnv(lk) });
  let a = null;
  let b = null;
  try {
    const page = { ...servicePageConfig(svc), livekitUrl: lk.url };
    a = await launchApp({ pageConfig: page, env: { PULSE_SERVER: pa.server, PULSE_SOURCE: 'voice_alpha', PULSE_SINK: 'out_alpha' } });
    b = await launchApp({ pageConfig: page, env: { PULSE_SERVER: pa.server, PULSE_SOURCE: 'voice_beta', PULSE_SINK: 'out_beta' } });
    await signUpCallPair(a, b, process.env.CALL_BENCH_NS === 'off' ? { noiseSuppression: false } : {});
    await befriendCallPair(svc, a, b);
    await watchCall(b, true);
    const users = await svc.control('users');
    const idB = String(users.find((u) => u.username === 'callee_b').id);
    for (const app of [a, b]) await signalingUp(app);
    await a.evaluate(`window.startDmVoiceCallWithPeer(${js(idB)}, 'callee_b').then(() => true)`);
    for (const app of [a, b]) {
      const until = Date.now() + 30000;
      let call;
      while ((call = await mediaCall(app))?.phase !== 'connected' || !call.livekitDm) {
        if (Date.now() > until) throw new Error(`the LiveKit call did not connect: ${js(call)}\n${app.log().slice(-3000)}`);
        await sleep(50);
      }
    }
    await sleep(SETTLE_MS);
    return await measureAudio(pa, [a.proc.pid, b.proc.pid]);
  } finally {
    await Promise.all([a?.stop(), b?.stop()]);
    await svc.stop();
    await lk.close();
    await pa.stop();
  }
}

// ---- Chromium ------------------------------------------------------------------------------

async function startChromium(pa) {
  const profile = mkdtempSync(join(tmpdir(), 'call-bench-chromium-'));
  const proc = spawn(chromiumPath, [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check', '--password-store=basic',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows',
    '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
    `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    'about:blank',
  ], { env: { ...pa.env, HOME: profile }, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let log = '';
  proc.stderr.on('data', (c) => { log = (log + c).slice(-4000); });
  const portFile = join(profile, 'DevToolsActivePort');
  // The file exists before its port line is whole.
  let port = 0;
  for (let i = 0; i < 300 && !port; i++) {
    if (existsSync(portFile)) port = readDevToolsPort(readFileSync(portFile, 'utf8'));
    if (!port) await sleep(50);
  }
  if (!port) throw new Error('chromium did not open its debugging port');
  const stop = async () => {
    try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* gone */ }
    await sleep(1000);
    try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* gone */ }
    try { rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch { /* left */ }
  };
  return { proc, port, stop, log: () => log, exited: () => proc.exitCode ?? proc.signalCode };
}

async function openPeer(chromium, url) {
  const target = await CDP.New({ port: chromium.port, host: '127.0.0.1' });
  const client = await CDP({ target, port: chromium.port, host: '127.0.0.1' });
  await client.Runtime.enable();
  await client.Page.enable();
  await client.Runtime.addBinding({ name: 'signal' });
  // Listening from before the navigation: its answer and the load event can come in one read.
  const loaded = client.Page.loadEventFired();
  await client.Page.navigate({ url });
  await loaded;
  const evaluate = async (expression) => {
    const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    return r.result.value;
  };
  const waitFor = async (expression, ms) => {
    const until = Date.now() + ms;
    while (!(await evaluate(expression))) {
      if (Date.now() > until) throw new Error(`timed out waiting for ${expression}`);
      await sleep(20);
    }
  };
  return { client, evaluate, waitFor };
}

async function chromiumFigures() {
  const pa = await startCallPulse({ spareDefaults: true, shm: true });
  const html = readFileSync(join(here, 'peer.html'));
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(html); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browsers = [];
  try {
    browsers.push(await startChromium(pa), await startChromium(pa));
    const a = await openPeer(browsers[0], url);
    const b = await openPeer(browsers[1], url);
    // Relays each page's signaling to the other in order, as a signaling server would.
    for (const [from, to] of [[a, b], [b, a]]) {
      let chain = Promise.resolve();
      from.client.Runtime.on('bindingCalled', (e) => {
        if (e.name !== 'signal') return;
        chain = chain.then(() => to.evaluate(`onSignal(${js(e.payload)})`)).catch((err) => console.error('signal:', err.message));
      });
    }
    const labels = [await a.evaluate(`pickDevices('Voice Alpha', 'Out Alpha')`), await b.evaluate(`pickDevices('Voice Beta', 'Out Beta')`)];
    const setups = [];
    try {
      for (let r = 0; r < SETUPS; r++) {
        await a.evaluate('startCall()');
        await a.waitFor('!!times.connected', 30000);
        await b.waitFor('!!times.connected', 30000);
        const ta = await a.evaluate('times');
        const tb = await b.evaluate('times');
        setups.push({ start: Math.max(ta.connected, tb.connected) - ta.start, offer: Math.max(ta.connected, tb.connected) - ta.offer });
        if (r === SETUPS - 1) break;
        await a.evaluate('hangUp()');
        await b.evaluate('hangUp()');
        await sleep(1000);
      }
      await sleep(SETTLE_MS);
    } catch (e) {
      throw new Error(`${e.message}\n${browsers.map((c, k) => `browser ${k + 1} (exit ${c.exited()}): ${c.log()}`).join('\n')}`);
    }
    const audio = await measureAudio(pa, browsers.map((c) => c.proc.pid), { scaled: true });
    const receiver = await b.evaluate('receiveDelays()');
    const playErrors = [await a.evaluate('times.playError || null'), await b.evaluate('times.playError || null')].filter(Boolean);
    await a.evaluate('hangUp()');
    await b.evaluate('hangUp()');
    await a.client.close();
    await b.client.close();
    return { setups, labels, playErrors, receiver, ...audio };
  } finally {
    for (const c of browsers) await c.stop();
    server.close();
    await pa.stop();
  }
}

// ---- report --------------------------------------------------------------------------------

const sorted = (v) => [...v].sort((x, y) => x - y);
const median = (v) => { const s = sorted(v); const n = s.length; return n === 0 ? NaN : n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const p95 = (v) => { const s = sorted(v); return s.length ? s[Math.min(s.length - 1, Math.ceil(0.95 * s.length) - 1)] : NaN; };
const f = (x, d = 1) => Number(x).toFixed(d);
const ratio = (o, c) => f(o / c, 2);

const msOf = (r) => r.found.map((d) => d.ms);

const t0 = nowMs();
const loadAtStart = loadavg()[0];
const only = process.env.CALL_BENCH_ONLY;

if (TONE_S) {
  // Ours and Chromium in turn, RUNS times each.
  const runs = { ours: [], chromium: [] };
  for (let r = 0; r < RUNS; r++) {
    if (only !== 'chromium') runs.ours.push(await oursFigures());
    if (only !== 'ours') runs.chromium.push(await chromiumFigures());
  }
  const pick = (side, fn) => runs[side].map(fn).filter((v) => v !== undefined && v !== null && !Number.isNaN(v));
  const show = (v, d) => (v.length ? `${f(median(v), d)} [${f(Math.min(...v), d)} .. ${f(Math.max(...v), d)}]` : 'n/a');
  const row = (name, fn, d = 2) => {
    const o = pick('ours', fn);
    const c = pick('chromium', fn);
    const q = o.length && c.length ? (median(c) === 0 ? (median(o) === 0 ? '1.00' : 'inf') : ratio(median(o), median(c))) : 'n/a';
    console.log(`  ${name.padEnd(34)} ours ${show(o, d).padEnd(26)} Chromium ${show(c, d).padEnd(26)} ratio ${q}`);
  };
  const load = LOAD === 'cpu' ? `under stress-ng --cpu ${cpus().length} --vm 2` : LOAD === 'pulse' ? 'with the sound server pinned to a core shared with two CPU hogs' : 'idle';
  console.log(`steady tone, ${TONE_S} s of -9 dBFS 1 kHz into A's microphone, B's speakers recorded, ${load}; median [range] over ${RUNS} run(s) a side, interleaved:`);
  row('clicks per second', (x) => x.tone.out?.clicksPerSecond, 3);
  row('clicks', (x) => x.tone.out?.clicks, 0);
  row('dropouts (10 ms < -40 dBFS), %', (x) => x.tone.out?.dropoutPercent, 3);
  row('runs of zeros (>= 0.5 ms)', (x) => x.tone.out?.zeroRuns, 0);
  row('level at B, dBFS', (x) => x.tone.out?.levelDbfs, 1);
  row('click threshold used', (x) => x.tone.out?.step, 0);
  row('clicks per second, 200 ms recorder', (x) => x.tone.outSlow?.clicksPerSecond, 3);
  row('dropouts %, 200 ms recorder', (x) => x.tone.outSlow?.dropoutPercent, 3);
  row('runs of zeros, 200 ms recorder', (x) => x.tone.outSlow?.zeroRuns, 0);
  row('A\'s microphone: clicks', (x) => x.tone.mic?.clicks, 0);
  row('mouth to ear median, ms', (x) => median(msOf(x.delay)), 1);
  row('mouth to ear p95, ms', (x) => p95(msOf(x.delay)), 1);
  row('bursts found', (x) => x.delay.found.length, 0);
  console.log(`  mouth to ear, each run's median: ours ${runs.ours.map((x) => f(median(msOf(x.delay)))).join(' ')}; Chromium ${runs.chromium.map((x) => f(median(msOf(x.delay)))).join(' ')}`);
  console.log('  our pipeline, per stage (A: capture and encoder; B: network, decoder, playout, output), median [range]:');
  const keys = ['capture_overruns', 'capture_device_overflows', 'encoder_late_frames', 'packets_lost', 'packets_concealed', 'jitter_late',
    'jitter_early', 'playout_underruns', 'playout_underrun_ms', 'playout_trims', 'playout_trimmed_ms', 'output_underflows', 'output_buffer_growths', 'output_buffer_ms'];
  for (const k of keys) {
    const a = pick('ours', (x) => x.glitches?.a?.[k]);
    const b = pick('ours', (x) => x.glitches?.b?.[k]);
    console.log(`    ${k.padEnd(26)} A ${show(a, 0).padEnd(20)} B ${show(b, 0)}`);
  }
  console.log(`    priority of the device threads: A ${runs.ours.map((x) => x.glitches?.a?.priority).join(' ')}, B ${runs.ours.map((x) => x.glitches?.b?.priority).join(' ')}`);
  console.log(`run time ${f((nowMs() - t0) / 1000, 0)} s; machine load ${f(loadAtStart)} at the start, ${f(loadavg()[0])} at the end (one-minute averages, ${cpus().length} cores)`);
  process.exit(0);
}

// The LiveKit calls interleave with as many native ones; the first native call is the one the
// figures below describe in full, the Chromium call runs after it.
const nativeRuns = [];
const livekitRuns = [];
const ours = only === 'chromium' ? null : (nativeRuns.push(await oursFigures()), nativeRuns[0]);
if (!only && LIVEKIT_RUNS) livekitRuns.push(await livekitFigures());
const chromium = only === 'ours' ? null : await chromiumFigures();
if (!only) {
  for (let r = 1; r < LIVEKIT_RUNS; r++) {
    nativeRuns.push(await oursFigures());
    livekitRuns.push(await livekitFigures());
  }
}
if (only) { console.log(JSON.stringify(ours ?? chromium, null, 1)); process.exit(0); }

const dOurs = msOf(ours.delay);
const dChr = msOf(chromium.delay);
const zero = [...ours.zero.found, ...chromium.zero.found].map((d) => Math.abs(d.ms));
console.log(`mouth-to-ear delay, A's microphone to B's speakers, ${BURSTS} chirp bursts a side from ${SETTLE_MS / 1000} s after connected (cross-correlation):`);
console.log(`  ours     median ${f(median(dOurs))} ms, p95 ${f(p95(dOurs))} ms (${dOurs.length} found, ${ours.delay.lost} lost, median match ${f(median(ours.delay.found.map((d) => d.ncc)), 2)}; route ${ours.route})`);
console.log(`  Chromium median ${f(median(dChr))} ms, p95 ${f(p95(dChr))} ms (${dChr.length} found, ${chromium.delay.lost} lost, median match ${f(median(chromium.delay.found.map((d) => d.ncc)), 2)})`);
console.log(`  ratio ours / Chromium: median ${ratio(median(dOurs), median(dChr))}, p95 ${ratio(p95(dOurs), p95(dChr))}`);
const rd = chromium.receiver;
console.log(`  Chromium's own stats at B: jitter buffer ${f(rd.jitterBufferMs ?? NaN)} ms, playout ${f(rd.playoutMs ?? NaN)} ms (means over the call)`);
console.log(`  timestamp check, A's microphone recorded twice: largest gap ${f(Math.max(...zero), 2)} ms over ${zero.length} bursts`);
const [feedOurs, feedChr] = [ours, chromium].map((x) => median(msOf(x.fromFeed)));
const [micOurs, micChr] = [ours, chromium].map((x) => median(msOf(x.micDelay)));
console.log(`  from A's feed, the virtual microphone's own delay included: ours median ${f(feedOurs)} ms (the microphone ${f(micOurs)} ms), Chromium median ${f(feedChr)} ms (the microphone ${f(micChr)} ms), ratio ${ratio(feedOurs, feedChr)}`);
if (livekitRuns.length) {
  const runMedians = (runs) => runs.map((x) => median(msOf(x.delay)));
  const show = (v) => `median ${f(median(v))} ms [${f(Math.min(...v))} .. ${f(Math.max(...v))}]`;
  const [n, l] = [runMedians(nativeRuns), runMedians(livekitRuns)];
  console.log(`  ours, ${nativeRuns.length} native call(s) and ${livekitRuns.length} on the LiveKit path through the test media server, interleaved; each run's median, then their median and range:`);
  console.log(`    native  ${show(n)} (${n.map((v) => f(v, 0)).join(' ')})`);
  console.log(`    LiveKit ${show(l)} (${l.map((v) => f(v, 0)).join(' ')}; ${livekitRuns.map((x) => x.delay.lost).reduce((p, q) => p + q, 0)} bursts lost), ratio LiveKit / native ${ratio(median(l), median(n))}`);
}
console.log(`  ours     [${dOurs.map((v) => f(v, 0)).join(' ')}]`);
console.log(`  Chromium [${dChr.map((v) => f(v, 0)).join(' ')}]`);

// Set-up as the same steps on both sides, interleaved, in a phase of its own (bench/call/setup.mjs).
console.log(setupReport(await setupFigures()));

const sum = (v, k) => v.reduce((acc, x) => acc + x[k], 0);
console.log(`CPU of both sides during ${f(ours.seconds, 0)} s of call (all threads of all their processes, % of one core):`);
console.log(`  ours     ${f(sum(ours.cpu, 'tree'))} % (A ${f(ours.cpu[0].tree)}, B ${f(ours.cpu[1].tree)}; the native processes alone ${f(sum(ours.cpu, 'native'))} %, ${ours.cpu[0].processes} + ${ours.cpu[1].processes} processes)`);
console.log(`  Chromium ${f(sum(chromium.cpu, 'tree'))} % (A ${f(chromium.cpu[0].tree)}, B ${f(chromium.cpu[1].tree)}; the browser processes alone ${f(sum(chromium.cpu, 'native'))} %, ${chromium.cpu[0].processes} + ${chromium.cpu[1].processes} processes)`);
const kinds = (k) => k.filter(([, v]) => v >= 0.5).map(([n, v]) => `${n} ${f(v)}`).join(', ');
console.log(`  by process at A: ours ${kinds(ours.cpu[0].kinds)}; Chromium ${kinds(chromium.cpu[0].kinds)}`);
console.log(`  busiest threads of A's native process: ${ours.cpu[0].threads.map(([n, v]) => `${n} ${f(v)} %`).join(', ')}`);
console.log(`  ratio ours / Chromium: ${ratio(sum(ours.cpu, 'tree'), sum(chromium.cpu, 'tree'))}`);
if (chromium.playErrors.length) console.log(`  (Chromium playback: ${chromium.playErrors.join('; ')})`);
console.log(`devices chosen in Chromium: ${chromium.labels.map((l) => l.join(' / ')).join(', ')}; run time ${f((nowMs() - t0) / 1000, 0)} s; machine load ${f(loadAtStart)} at the start, ${f(loadavg()[0])} at the end (one-minute averages, ${cpus().length} cores)`);
