// Shared pieces of the LiveKit-path tests: the test media server with the service's key pair,
// tokens as the service mints them, a mono WAV tone for Chromium's fake microphone, and the page
// probe that measures, per remote audio element of the LiveKit wrapper, the level of a tone.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { livekitToken } from '../../service/routes/media.mjs';
import { track } from '../lib/fixtures.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const LIVEKIT_KEY = 'test-key';
export const LIVEKIT_SECRET = 'test-secret-that-is-long-enough-for-hs256';

// The service's LiveKit settings pointing at `lk`.
export const livekitEnv = (lk) => ({
  QUILLAMAR_LIVEKIT_URL: lk.url, QUILLAMAR_LIVEKIT_KEY: LIVEKIT_KEY, QUILLAMAR_LIVEKIT_SECRET: LIVEKIT_SECRET,
});

// The test media server in a process of its own on a free loopback port:
// { url, port, rooms(), setForwardMedia(on), lines, close() }.
// QUILLAMAR_LIVEKIT_NO_FORWARD=1 starts every one of them forwarding no media: the suites must then
// fail on the missing tones (the check that they can).
export async function startTestLivekit({ forwardMedia = process.env.QUILLAMAR_LIVEKIT_NO_FORWARD !== '1' } = {}) {
  const args = [path.join(HERE, 'main.mjs'), '--key', LIVEKIT_KEY, '--secret', LIVEKIT_SECRET];
  if (!forwardMedia) args.push('--no-forward');
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let err = '';
  child.stderr.on('data', (d) => {
    err += d;
    const parts = err.split('\n');
    err = parts.pop();
    lines.push(...parts);
  });
  const exited = new Promise((r) => child.on('exit', r));
  const close = track(() => { child.stdin.end(); return exited; }, 'LiveKit test server');
  const { port } = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    child.on('exit', (c) => reject(new Error('LiveKit test server exited ' + c + ': ' + lines.join('\n'))));
  });
  const base = `http://127.0.0.1:${port}/__control`;
  return {
    url: `ws://127.0.0.1:${port}`,
    port,
    lines,
    close,
    rooms: async () => (await fetch(base + '/rooms')).json(),
    setForwardMedia: async (on) => (await fetch(base + '/forward?on=' + (on ? 1 : 0), { method: 'POST' })).json(),
  };
}

export const tokenFor = (identity, room, { ttl = 600, nowSeconds, name = identity, secret = LIVEKIT_SECRET } = {}) =>
  livekitToken({ key: LIVEKIT_KEY, secret, ttl, identity, name, room, nowSeconds });

// A 16-bit mono WAV of a steady sine, long enough for Chromium to loop it as a microphone.
export function toneWav(freq, seconds = 4, rate = 48000) {
  const n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write('WAVE', 8);
  buf.write('fmt ', 12); buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24); buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34);
  buf.write('data', 36); buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * freq * i / rate)), 44 + i * 2);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-tone-'));
  const file = path.join(dir, `tone-${freq}.wav`);
  fs.writeFileSync(file, buf);
  track(() => fs.rmSync(dir, { recursive: true, force: true }), 'tone file');
  return file;
}

// Installed in a page: window.__toneProbe.levels(freqs) answers, for every audio element the
// wrapper created ([data-livekit-remote]), the level in dB of each frequency, from an analyser on
// the element's stream. The strongest frequency band of a received tone stands far above the rest.
export const TONE_PROBE = `(() => {
  if (window.__toneProbe) return;
  const ctx = new AudioContext();
  const taps = new Map();
  function tap(el) {
    if (taps.has(el) || !el.srcObject) return taps.get(el);
    const src = ctx.createMediaStreamSource(el.srcObject);
    const an = ctx.createAnalyser();
    an.fftSize = 4096;
    an.smoothingTimeConstant = 0;
    src.connect(an);
    taps.set(el, an);
    return an;
  }
  window.__toneProbe = {
    levels(freqs) {
      ctx.resume();
      const out = [];
      for (const el of document.querySelectorAll('audio[data-livekit-remote]')) {
        const an = tap(el);
        if (!an) continue;
        const bins = new Float32Array(an.frequencyBinCount);
        an.getFloatFrequencyData(bins);
        const hz = ctx.sampleRate / an.fftSize;
        const at = (f) => {
          const i = Math.round(f / hz);
          // A silent analyser answers -Infinity, which would not survive the trip out of the page.
          return Math.max(-200, bins[i - 1], bins[i], bins[i + 1]);
        };
        out.push(Object.fromEntries(freqs.map((f) => [f, at(f)])));
      }
      return out;
    },
  };
})()`;

// Heard: some remote element carries `freq` above -45 dB and at least 15 dB above every other
// tone asked for. A received tone measures about -30 dB; the other tones' leakage and codec noise
// stay below -50 dB, silence near -100 dB.
export const HEARD_DB = -45;
export const hears = (levels, freq) => levels.some((l) => l[freq] > HEARD_DB &&
  Object.entries(l).every(([f, v]) => Number(f) === freq || v < l[freq] - 15));
