import { test } from 'node:test';
import assert from 'node:assert/strict';
import { tone, analyseTone, toneSpan, glitchesFromLog } from './tone.mjs';
import { RATE } from './delay.mjs';

// A recording of the tone with its damage: `gaps` [at s, ms] of exact zeros, `gain` in dB.
function recorded({ seconds = 4, gaps = [], gain = 0 } = {}) {
  const x = Float64Array.from(tone(seconds, -9 + gain));
  for (const [at, ms] of gaps) x.fill(0, Math.round(at * RATE), Math.round(at * RATE + (ms * RATE) / 1000));
  return x;
}

test('tone figures: clicks, dropouts and zero runs of a damaged tone', () => {
  const cases = [
    { name: 'clean', rec: {}, clicks: 0, dropouts: 0, zeroRuns: 0 },
    // Into and out of a hole at the tone's peak: two clicks; at a zero crossing: none.
    { name: 'two 2 ms holes', rec: { gaps: [[1.00025, 2], [2.5005, 2]] }, clicks: 2, dropouts: 0, zeroRuns: 2 },
    { name: 'a 50 ms hole', rec: { gaps: [[1.00025, 50]] }, clicks: 2, dropoutsAtLeast: 4, zeroRuns: 1 },
    // 20 dB down, a hole's steps are under 8,000: only the scaled threshold sees them.
    { name: '20 dB down, unscaled', rec: { gain: -20, gaps: [[1.00025, 2]] }, clicks: 0, dropouts: 0, zeroRuns: 1 },
    { name: '20 dB down, scaled', rec: { gain: -20, gaps: [[1.00025, 2]] }, scaled: true, clicks: 2, dropouts: 0, zeroRuns: 1 },
    { name: '20 dB down, clean, scaled', rec: { gain: -20 }, scaled: true, clicks: 0, dropouts: 0, zeroRuns: 0 },
  ];
  for (const c of cases) {
    const r = analyseTone(recorded(c.rec), 0, undefined, { scaled: c.scaled });
    assert.equal(r.clicks, c.clicks, c.name);
    if (c.dropoutsAtLeast) assert.ok(r.dropoutPercent * 400 / 100 >= c.dropoutsAtLeast, `${c.name}: ${r.dropoutPercent} %`);
    else assert.equal(r.dropoutPercent, c.dropouts, c.name);
    assert.equal(r.zeroRuns, c.zeroRuns, c.name);
    assert.ok(Math.abs(r.levelDbfs - (-9 + (c.rec.gain ?? 0))) < 0.5, `${c.name}: level ${r.levelDbfs}`);
  }
});

test('tone span: silence around the tone is left out, with the margins', () => {
  const x = new Float64Array(RATE * 5);
  x.set(tone(3), RATE);
  const [from, to] = toneSpan(x, RATE / 2);
  assert.ok(Math.abs(from - 1.5 * RATE) <= RATE / 100, `from ${from}`);
  assert.ok(Math.abs(to - 3.5 * RATE) <= RATE / 100, `to ${to}`);
  assert.equal(toneSpan(new Float64Array(RATE)), null);
});

test('glitch counters are read from the last summary line of a log', () => {
  const log = 'x\n[CALL_DIAG] glitches: playout_underruns=3 priority=rtkit\nmore\n[CALL_DIAG] glitches: playout_underruns=5 output_underflows=0 priority=SCHED_FIFO\n';
  assert.deepEqual(glitchesFromLog(log), { playout_underruns: 5, output_underflows: 0, priority: 'SCHED_FIFO' });
  assert.equal(glitchesFromLog('nothing'), null);
});
