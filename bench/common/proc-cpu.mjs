// The CPU of one side of a bench, the same tool and the same window for every side: the process
// tree of each root (the root and every process whose parent is in the tree, found by walking
// /proc at each sample), and for each process utime + stime + cutime + cstime of /proc/<pid>/stat,
// all its threads summed by the kernel, exited threads and reaped children included. Our app's
// tree is the native process with its web view (QtWebEngineProcess and the renderer, GPU and
// utility processes under it); Chromium's is the browser with its zygotes, renderer, GPU, network
// and audio processes. Between two samples a process counts:
//   - alive in both (same start time): the difference;
//   - started in the window: all it has used;
//   - gone in the window: its time up to the first sample is taken back out, since its parent's
//     cutime/cstime took in all of it when the parent reaped it (a process that no one in the tree
//     reaps loses its share of the window).
// Percent of one core over the wall-clock seconds the caller measured between the two samples.
import { readFileSync, readdirSync } from 'node:fs';

const HZ = 100;   // USER_HZ

function readStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    // fields 4 ppid, 14 utime, 15 stime, 16 cutime, 17 cstime, 22 starttime
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]), start: f[19] };
  } catch { return null; }
}

// A process's name with its role (Chromium's and the web engine's --type=...), e.g. "chromium renderer".
export function processKind(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    // Chromium's children retitle themselves: their arguments become one space-separated text.
    const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
    const type = args.find((a) => a.startsWith('--type='));
    const sub = args.find((a) => a.startsWith('--utility-sub-type='));
    return [name, type && type.slice(7), sub && sub.slice(19).split('.').pop()].filter(Boolean).join(' ');
  } catch { return '?'; }
}

// One sample of the tree under `root`: pid -> {ticks, start, kind}.
export function cpuSample(root) {
  const all = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const s = readStat(d);
    if (s) all.set(Number(d), s);
  }
  const tree = new Map();
  const todo = [root];
  const children = new Map();
  for (const [pid, s] of all) {
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(pid);
  }
  while (todo.length) {
    const p = todo.pop();
    const s = all.get(p);
    if (!s || tree.has(p)) continue;
    tree.set(p, { ticks: s.ticks, start: s.start, kind: processKind(p) });
    for (const c of children.get(p) ?? []) todo.push(c);
  }
  return tree;
}

// CPU between two samples of one tree over `seconds`: {percent, processes, kinds: [[kind, %]]}.
export function cpuBetween(before, after, seconds) {
  const byKind = new Map();
  const add = (kind, ticks) => byKind.set(kind, (byKind.get(kind) ?? 0) + ticks);
  for (const [pid, s] of after) {
    const b = before.get(pid);
    add(s.kind, b && b.start === s.start ? s.ticks - b.ticks : s.ticks);
  }
  for (const [pid, b] of before) {
    const s = after.get(pid);
    if (!s || s.start !== b.start) add(b.kind, -b.ticks);
  }
  const pct = (t) => (t / HZ / seconds) * 100;
  let total = 0;
  for (const t of byKind.values()) total += t;
  return { percent: pct(total), processes: after.size, kinds: [...byKind].map(([k, t]) => [k, pct(t)]).sort((x, y) => y[1] - x[1]) };
}
