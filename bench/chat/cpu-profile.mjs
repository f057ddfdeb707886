// Self time of the script functions in a DevTools protocol CPU profile (Profiler.stop's profile),
// the largest first, printed under `title`.
export function printProfile(cpu, title = 'script self time:', top = 25) {
  const byId = new Map(cpu.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const deltas = cpu.timeDeltas || [];
  cpu.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame;
    const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(name, (self.get(name) || 0) + (deltas[i + 1] ?? deltas[i] ?? 0));
  });
  console.log('  ' + title);
  for (const [name, us] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, top)) console.log(`    ${name.padEnd(60)} ${(us / 1000).toFixed(1)} ms`);
}
