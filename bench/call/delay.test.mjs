// The burst delay finder on made-up recordings: a known delay must come back to the sample, also
// past one burst period (where identical bursts would alias onto the one before), under noise and
// a level change; a burst that never arrives counts as lost rather than matching something else.
//   node --test bench/call/
import test from 'node:test';
import assert from 'node:assert/strict';
import { RATE, chirp, delays } from './delay.mjs';

const PERIOD = Math.round(1.5 * RATE);

// A feed of `count` bursts (rising and falling in turn) and its recording `delayMs` later.
function recordings({ count = 6, delayMs, gain = 0.3, noise = 0, drop = [] }) {
  const lead = RATE / 2;
  const n = lead + count * PERIOD + 3 * RATE;
  const feed = new Float64Array(n);
  for (let k = 0; k < count; k++) feed.set(chirp(k % 2 === 1), lead + k * PERIOD);
  const shift = Math.round((delayMs * RATE) / 1000);
  const heard = new Float64Array(n);
  let seed = 12345;
  const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648 - 0.5; };
  for (let i = 0; i < n; i++) {
    const src = i - shift;
    const k = Math.floor((src - lead) / PERIOD);
    heard[i] = (src >= 0 && !drop.includes(k) ? gain * feed[src] : 0) + noise * rand();
  }
  // The two recordings started 7.3 ms apart on the clock: times, not indices, must line up.
  const at = (start) => (x) => ({ x, timeOf: (i) => start + (i * 1000) / RATE, indexAt: (t) => Math.round(((t - start) * RATE) / 1000) });
  return { feed: at(1000)(feed), heard: at(1007.3)(heard.subarray(Math.round(0.0073 * RATE))) };
}

const cases = [
  { name: 'short delay', delayMs: 93 },
  { name: 'no delay', delayMs: 0 },
  { name: 'longer than one period', delayMs: 1700 },
  { name: 'under noise, quieter', delayMs: 240, gain: 0.05, noise: 3000 },
];
for (const c of cases) {
  test(`finds the delay: ${c.name}`, () => {
    const { feed, heard } = recordings(c);
    const r = delays(feed, heard, 2500);
    assert.equal(r.lost, 0);
    assert.equal(r.found.length, 6);
    for (const d of r.found) assert.ok(Math.abs(d.ms - c.delayMs) < 0.1, `${d.ms} ms for ${c.delayMs} ms`);
  });
}

test('a burst that never arrives is lost, the others still found', () => {
  const { feed, heard } = recordings({ delayMs: 1700, drop: [2] });
  const r = delays(feed, heard, 2500);
  assert.equal(r.lost, 1);
  assert.deepEqual(r.found.map((d) => Math.round(d.ms)), [1700, 1700, 1700, 1700, 1700]);
});
