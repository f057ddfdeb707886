// Sound on a private PulseAudio daemon (tests/e2e/pulse.mjs) for suites and benchmarks that carry
// audio between apps: per member a feed sink whose monitor, remapped, is that member's microphone,
// and a sink that is its speakers; tones played into a feed; a sink's monitor recorded with the
// wall-clock time of each sample; a tone's level found by Goertzel.
import { spawn, spawnSync } from 'node:child_process';
import { startPulse } from './pulse.mjs';

export const RATE = 48000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `names`: one word a member ("alpha"); its devices are feed_<name>, voice_<name> (the microphone,
// described "Voice <Name>") and out_<name> (the speakers, "Out <Name>").
// `shm`: as startPulse's.
export async function startMemberPulse(names, { shm = false } = {}) {
  const modules = [];
  for (const s of names) {
    const label = s[0].toUpperCase() + s.slice(1);
    modules.push(
      `load-module module-null-sink sink_name=out_${s} rate=${RATE} sink_properties=device.description="Out\\ ${label}"`,
      `load-module module-null-sink sink_name=feed_${s} rate=${RATE} channels=1 sink_properties=device.description="Feed\\ ${label}"`,
      `load-module module-remap-source source_name=voice_${s} master=feed_${s}.monitor channels=1 source_properties=device.description="Voice\\ ${label}"`,
    );
  }
  modules.push(`set-default-sink out_${names[0]}`, `set-default-source voice_${names[0]}`);
  const pa = await startPulse(modules, { awake: names.map((s) => `out_${s}`), shm });
  const pactl = (...args) => spawnSync('pactl', args, { env: pa.env, encoding: 'utf8' }).stdout || '';
  // Sound streams held by one process (the app's native side: capture and playback).
  pa.streamsOf = (pid) => {
    const ids = [];
    for (const block of pactl('list', 'clients').split(/^Client #/m).slice(1)) {
      if (new RegExp(`application\\.process\\.id = "${pid}"`).test(block)) ids.push(block.split('\n')[0].trim());
    }
    let n = 0;
    for (const kind of ['sink-inputs', 'source-outputs']) {
      n += pactl('list', 'short', kind).split('\n').filter(Boolean).filter((r) => ids.includes(r.split('\t')[2])).length;
    }
    return n;
  };
  pa.labels = (name) => {
    const label = name[0].toUpperCase() + name.slice(1);
    return { inputDeviceLabel: `Voice ${label}`, outputDeviceLabel: `Out ${label}` };
  };
  return pa;
}

// Plays samples into a feed sink until stopped: `next(n)` answers the next n samples (-1..1).
// `latencyMs`: the player's buffer. A short one also sets the pace at which the sink renders, and
// so at which the member's microphone, the sink's monitor, delivers, whatever period the member
// asked of it; a long one leaves that pace to the member's capture, as a real microphone does.
export function playInto(pa, sink, next, { latencyMs = 20 } = {}) {
  const proc = spawn('pacat', ['--playback', '-d', sink, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', `--latency-msec=${latencyMs}`],
    { env: pa.env, stdio: ['pipe', 'ignore', 'ignore'] });
  let stopped = false;
  const chunk = () => {
    const n = RATE / 10;
    const v = next(n);
    const b = Buffer.alloc(n * 2);
    for (let i = 0; i < n; i++) b.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(32767 * v[i]))), i * 2);
    return b;
  };
  const pump = () => { while (!stopped && proc.stdin.write(chunk())) { /* fill until the pipe pushes back */ } };
  proc.stdin.on('drain', pump);
  proc.stdin.on('error', () => {});
  pump();
  return () => { stopped = true; proc.kill('SIGTERM'); };
}

// A steady tone of amplitude 8000 (of 32767).
export function playTone(pa, sink, freq) {
  let phase = 0;
  return playInto(pa, sink, (n) => {
    const v = new Float64Array(n);
    for (let i = 0; i < n; i++, phase++) v[i] = (8000 / 32767) * Math.sin((2 * Math.PI * freq * phase) / RATE);
    return v;
  });
}

// Goertzel level of one frequency over x[from, to): about half the tone's amplitude.
export function toneLevel(x, from, to, f) {
  const w = (2 * Math.PI * f) / RATE;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < to; i++) { const s = x[i] + c * s1 - s2; s2 = s1; s1 = s; }
  const n = to - from;
  return n > 0 ? Math.sqrt(Math.max(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / n : 0;
}

// The same through a Hann window, for short blocks of a recording that holds other tones: the
// plain block's side lobes carry a loud tone 500 Hz away (or the click of a gap in it) into the
// level of a quiet one; the window's fall off fast. Scaled to read as toneLevel does.
export function windowedToneLevel(x, from, to, f) {
  const w = (2 * Math.PI * f) / RATE;
  const c = 2 * Math.cos(w);
  const n = to - from;
  let s1 = 0;
  let s2 = 0;
  let sum = 0;
  for (let i = 0; i < n; i++) {
    const h = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (n - 1));
    sum += h;
    const s = h * x[from + i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return sum > 0 ? Math.sqrt(Math.max(s1 * s1 + s2 * s2 - c * s1 * s2, 0)) / sum : 0;
}

// A small seeded generator (mulberry32) of numbers in [0, 1): the same seed, the same numbers.
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Records a sink's monitor until the answered function is called; each sample gets the wall-clock
// time at which it was played into the sink (parec's 20 ms of buffering is counted against us).
export function record(pa, sink) {
  const chunks = [];
  const proc = spawn('parec', ['-d', sink + '.monitor', '--raw', '--format=s16le', '--channels=1', `--rate=${RATE}`, '--latency-msec=20'],
    { env: pa.env, stdio: ['ignore', 'pipe', 'ignore'] });
  proc.stdout.on('data', (c) => chunks.push([Date.now(), c]));
  return async () => {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.on('exit', r));
    const b = Buffer.concat(chunks.map((c) => c[1]));
    const n = Math.floor(b.length / 2);
    const x = new Float64Array(n);
    for (let i = 0; i < n; i++) x[i] = b.readInt16LE(i * 2);
    // Anchored on the last chunk: its last sample was played when the chunk arrived.
    const end = chunks.length ? chunks[chunks.length - 1][0] : Date.now();
    return { x, timeOf: (i) => end - ((n - 1 - i) * 1000) / RATE };
  };
}

// Records a sink's monitor for `ms`; answers what `record`'s stop answers.
export async function recordFor(pa, sink, ms) {
  const stop = record(pa, sink);
  await sleep(ms);
  return stop();
}

// Records a sink's monitor for `ms` and answers the levels of the given tones in it.
export async function listen(pa, sink, ms, freqs) {
  const { x } = await recordFor(pa, sink, ms);
  const level = {};
  for (const f of freqs) level[f] = toneLevel(x, 0, x.length, f);
  return level;
}

// Waits up to `ms` until a sink carries the tone, listening 500 ms at a time (the first sound comes
// once both sides' playback runs); answers whether it did.
export async function untilHeard(pa, sink, freq, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) if ((await listen(pa, sink, 500, [freq]))[freq] > 300) return true;
  return false;
}

// A tone over a recording in 100 ms blocks: the share of blocks in which it is above `heard`, and
// its highest block level. A loaded machine drops frames (a block or two of silence now and then):
// a stream that carries a tone keeps most blocks, one that does not carries none.
export function blocks(x, f, heard) {
  const n = RATE / 10;
  let loud = 0;
  let total = 0;
  let max = 0;
  for (let i = 0; i + n <= x.length; i += n, total++) {
    const l = windowedToneLevel(x, i, i + n, f);
    if (l > heard) loud++;
    max = Math.max(max, l);
  }
  return { share: total ? loud / total : 0, max: Math.round(max) };
}
