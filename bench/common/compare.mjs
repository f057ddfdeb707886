// Our figure beside a peer's for the same work, as bench/common/compare.hpp prints it for the
// native benches: the two run alternately (ours first in even rounds, the peer first in odd ones)
// in one run, so a burst of load from another program on a shared machine lands on both; each
// side's figure is the median of its rounds, printed with the range, the run count and the ratio.

export function median(v) {
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  if (!n) return 0;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

// ours and peer: [name, async () => figure]. Answers { what, unit, ours: {name, runs}, peer: {…} }.
export async function compare(what, unit, runs, [oursName, ours], [peerName, peer]) {
  const c = { what, unit, ours: { name: oursName, runs: [] }, peer: { name: peerName, runs: [] } };
  for (let r = 0; r < runs; r++) {
    if (r % 2 === 0) {
      c.ours.runs.push(await ours(r));
      c.peer.runs.push(await peer(r));
    } else {
      c.peer.runs.push(await peer(r));
      c.ours.runs.push(await ours(r));
    }
  }
  return c;
}

// The lines compare.hpp prints: one per side (median and range) and the ratio ours / peer.
export function formatComparison(c, decimals = 3) {
  const side = (label, s) =>
    `  ${label.padEnd(5)} ${s.name.padEnd(40)} ${median(s.runs).toFixed(decimals).padStart(12)}  [${Math.min(...s.runs).toFixed(decimals)} .. ${Math.max(...s.runs).toFixed(decimals)}]`;
  const p = median(c.peer.runs);
  return [
    `${c.what}, ${c.unit}, ${c.ours.runs.length} runs each, interleaved:`,
    side('ours', c.ours),
    side('peer', c.peer),
    `  ratio ours / peer ${(p > 0 ? median(c.ours.runs) / p : 0).toFixed(2)}`,
  ].join('\n');
}
