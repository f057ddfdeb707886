// The steady-tone figures of a call: a continuous 1 kHz tone goes into A's microphone and what B's
// speakers play of it is looked at for
//   clicks: a jump between neighbouring 16-bit samples larger than CLICK_STEP, which a clean tone
//     of -9 dBFS (at most about 1,520 a sample) never makes; jumps within a millisecond of each
//     other are one click. `scaled` lowers the threshold in proportion to the level that arrived
//     (a processed path that lowers the tone by 20 dB also lowers its steps by 20 dB);
//   dropouts: 10 ms windows quieter than -40 dBFS, in percent of the windows;
//   runs of exact zeros (an output that ran dry and played silence), and the level that arrived.
import { RATE } from './delay.mjs';

export const TONE_DBFS = -9;
export const TONE_HZ = 1000;
export const CLICK_STEP = 8000;
const WINDOW = RATE / 100;           // 10 ms
const DROPOUT_RMS = 32768 * 10 ** (-40 / 20);

// `seconds` of the tone as 16-bit samples.
export function tone(seconds, dbfs = TONE_DBFS, hz = TONE_HZ) {
  const n = Math.round(seconds * RATE);
  const a = 32767 * 10 ** (dbfs / 20);
  const x = new Int16Array(n);
  for (let i = 0; i < n; i++) x[i] = Math.round(a * Math.sin((2 * Math.PI * hz * i) / RATE));
  return x;
}

const rms = (x, from, to) => {
  let s = 0;
  for (let i = from; i < to; i++) s += x[i] * x[i];
  return Math.sqrt(s / Math.max(1, to - from));
};

// Where the tone plays in a recording: from the first to the last 10 ms window above -40 dBFS,
// less `margin` samples at each end (the call's own fade-in and the end of the feed).
export function toneSpan(x, margin = RATE / 2) {
  let first = -1;
  let last = -1;
  for (let w = 0; w + WINDOW <= x.length; w += WINDOW) {
    if (rms(x, w, w + WINDOW) >= DROPOUT_RMS) {
      if (first < 0) first = w;
      last = w + WINDOW;
    }
  }
  if (first < 0 || last - first <= 2 * margin) return null;
  return [first + margin, last - margin];
}

// The figures of x[from, to). `sentDbfs`: the tone's level as sent, for the scaled threshold.
export function analyseTone(x, from = 0, to = x.length, { scaled = false, sentDbfs = TONE_DBFS } = {}) {
  const windows = [];
  for (let w = from; w + WINDOW <= to; w += WINDOW) windows.push(rms(x, w, w + WINDOW));
  const levels = [...windows].sort((p, q) => p - q);
  const level = levels.length ? levels[Math.floor(levels.length / 2)] : 0;
  const levelDbfs = 20 * Math.log10(Math.max(level, 1e-9) * Math.SQRT2 / 32768);
  const step = scaled ? CLICK_STEP * Math.min(1, 10 ** ((levelDbfs - sentDbfs) / 20)) : CLICK_STEP;
  let clicks = 0;
  let lastJump = -Infinity;
  let zeroRuns = 0;
  let zeros = 0;
  for (let i = from + 1; i < to; i++) {
    if (Math.abs(x[i] - x[i - 1]) > step) {
      if (i - lastJump > RATE / 1000) clicks++;
      lastJump = i;
    }
    if (x[i] === 0) zeros++;
    else {
      if (zeros >= 24) zeroRuns++;   // half a millisecond: a tone crosses zero in one sample
      zeros = 0;
    }
  }
  const seconds = (to - from) / RATE;
  const dropouts = windows.filter((r) => r < DROPOUT_RMS).length;
  return {
    seconds, clicks, clicksPerSecond: clicks / Math.max(seconds, 1e-9), step,
    dropoutPercent: windows.length ? (100 * dropouts) / windows.length : NaN, zeroRuns, levelDbfs,
  };
}

const glitchLineList = (text) => text.split('\n').filter((l) => l.includes('[CALL_DIAG] glitches:'));
// How many calls' (or stays') glitch lines a log has so far.
export const glitchLines = (text) => glitchLineList(text).length;

// The counters of our pipeline from an app's log: its last "[CALL_DIAG] glitches:" line as numbers
// (the priority as text); null when there is none.
export function glitchesFromLog(text) {
  const lines = glitchLineList(text);
  if (!lines.length) return null;
  const out = {};
  for (const [, k, v] of lines[lines.length - 1].matchAll(/(\w+)=(\S+)/g)) out[k] = /^\d+$/.test(v) ? Number(v) : v;
  return out;
}
