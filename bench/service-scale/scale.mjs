// The service's cost per message as a chat grows, beside the store it replaced (one JSON file
// rewritten on every write) as the peer.
//
// Ours: one direct chat is filled by posting every message (send_dm on the websocket, up to
// WINDOW frames in flight; the service stores each as its own transaction). At each size of
// SIZES, RUNS runs of PROBE messages are posted one at a time (the next once the previous is
// acknowledged) and measured: the service's CPU time (all its threads, from /proc) and the
// wall time per message. A message is acknowledged once it is on the disk: posted one at a time,
// each waits for a sync of its own (its CPU time includes the system's part of that sync, on the
// service's thread pool); the messages in flight of the fill share their syncs.
// Peer: the service as it stood with the JSON store (taken from git at PEER_REV), started on a
// data.json that holds the same number of messages, measured the same way, interleaved with ours
// run by run, while its time budget lasts (a message costs it seconds at 100k).
//   node bench/service-scale/scale.mjs [--messages N] [--runs N] [--probe N] [--peer-seconds S] [--no-peer]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startService } from '../../tests/service/harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The last revision whose service kept its data in data.json.
const PEER_REV = '1bd74ac';
const argv = process.argv.slice(2);
const arg = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : dflt;
};
const MESSAGES = arg('--messages', 1_000_000);
const RUNS = arg('--runs', 5);
const PROBE = arg('--probe', 200);
const PEER_SECONDS = arg('--peer-seconds', 60);
const WITH_PEER = !argv.includes('--no-peer');
const WINDOW = 256;
const SIZES = [...new Set([1_000, 10_000, 100_000, 1_000_000].filter((n) => n <= MESSAGES).concat(MESSAGES))].sort((a, b) => a - b);

// CPU time of every thread of a process so far, in ns.
const cpuNs = (pid) => {
  let total = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try { total += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]); } catch { /* thread gone */ }
  }
  return total;
};

// A service process on a data folder: {base, port, pid, stop()}.
async function start(server, dataDir) {
  const svc = await startService({ server, dataDir, testMode: false, env: { QUILLAMAR_AUTH_LIMITS: '' } });
  return { base: svc.base, port: svc.port, pid: svc.child.pid, stop: svc.stop };
}

const call = async (svc, method, p, body, token) => {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const r = await fetch(svc.base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await r.json().catch(() => null);
  if (r.status >= 300) throw new Error(`${method} ${p}: ${r.status} ${JSON.stringify(json)}`);
  return json;
};

// Two friends, the first of them with a websocket that posts to the second and counts acks.
async function chat(svc, users = null) {
  if (!users) {
    const reg = async (name) => (await call(svc, 'POST', '/api/register',
      { username: name, displayName: name, password: 'slaptas1', email: name + '@example.lt' }));
    const a = await reg('ona');
    const b = await reg('jonas');
    await call(svc, 'POST', '/api/friends', { friendId: b.user.id }, a.token);
    await call(svc, 'POST', `/api/friends/requests/${a.user.id}/accept`, undefined, b.token);
    users = { a: { id: a.user.id, token: a.token }, b: { id: b.user.id, token: b.token } };
  }
  const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/ws?token=${encodeURIComponent(users.a.token)}`);
  await new Promise((r, j) => { ws.on('open', r); ws.on('error', j); });
  let acked = 0;
  let waiter = null;
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.type === 'error') throw new Error('service refused: ' + JSON.stringify(m));
    if (m.type !== 'dm_sent') return;
    acked++;
    if (waiter && acked >= waiter.n) { const w = waiter; waiter = null; w.resolve(); }
  });
  const until = (n) => (acked >= n ? Promise.resolve() : new Promise((resolve) => { waiter = { n, resolve }; }));
  let sent = 0;
  const send = () => ws.send(JSON.stringify({ type: 'send_dm', friendId: users.b.id, text: `žinutė ${++sent} ` + 'x'.repeat(60) }));
  return {
    users,
    get sent() { return sent; },
    // Posts n messages, WINDOW in flight.
    async fill(n) {
      const end = sent + n;
      while (sent < end) {
        while (sent < end && sent - acked < WINDOW) send();
        await until(Math.min(end, acked + WINDOW / 2));
      }
      await until(end);
    },
    // n messages one at a time: {cpu, wall} ms per message.
    async probe(n) {
      const c0 = cpuNs(svc.pid);
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < n; i++) { send(); await until(sent); }
      const wall = Number(process.hrtime.bigint() - t0) / 1e6 / n;
      return { cpu: (cpuNs(svc.pid) - c0) / 1e6 / n, wall };
    },
    close: () => ws.close(),
  };
}

// The JSON-store service of PEER_REV in a folder of its own, with this tree's node_modules.
function peerTree(work) {
  const dir = path.join(work, 'peer');
  fs.mkdirSync(dir);
  try {
    const tar = execFileSync('git', ['-C', ROOT, 'archive', PEER_REV, 'service', 'package.json'], { maxBuffer: 64 << 20 });
    execFileSync('tar', ['-x', '-C', dir], { input: tar });
  } catch (e) {
    console.error(`peer: revision ${PEER_REV} is not in this clone (${e.message.split('\n')[0]}); no peer figures`);
    return null;
  }
  fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(dir, 'node_modules'));
  return path.join(dir, 'service', 'server.mjs');
}

// A data.json of the peer holding `count` messages between the two users of `seed`.
function peerData(seed, dir, count) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  const data = JSON.parse(seed.json);
  const key = [seed.users.a.id, seed.users.b.id].sort().join('|');
  const list = new Array(count);
  for (let i = 0; i < count; i++) {
    list[i] = { id: `m${i + 1}-000000`, authorId: seed.users.a.id, text: `žinutė ${i + 1} ` + 'x'.repeat(60), timestamp: Date.now(), reactions: {} };
  }
  data.dms = { [key]: list };
  data.nextMessageNumber = count + 1;
  fs.writeFileSync(path.join(dir, 'data.json'), JSON.stringify(data), { mode: 0o600 });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const f3 = (x) => (x === undefined ? '—' : x < 10 ? x.toFixed(3) : x.toFixed(0));
const range = (xs) => (xs.length ? `${f3(Math.min(...xs))}–${f3(Math.max(...xs))}` : '—');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-scale-'));
const ours = await start(path.join(ROOT, 'service/server.mjs'), path.join(work, 'ours'));
const rows = [];
let peerServer = WITH_PEER ? peerTree(work) : null;
let peerSeed = null;
let peerBudgetMs = PEER_SECONDS * 1000;
try {
  const c = await chat(ours);
  if (peerServer) {
    // The peer's accounts as its own code writes them.
    const dir = path.join(work, 'peer-seed');
    const p = await start(peerServer, dir);
    const pc = await chat(p);
    pc.close();
    await p.stop();
    peerSeed = { users: pc.users, json: fs.readFileSync(path.join(dir, 'data.json'), 'utf8') };
  }
  const t0 = Date.now();
  for (const size of SIZES) {
    await c.fill(size - c.sent);
    const row = { size, ours: [], peer: [], peerRuns: 0 };
    let peer = null;
    let pc = null;
    const peerOn = peerSeed && peerBudgetMs > 0;
    if (peerOn) {
      peerData(peerSeed, path.join(work, 'peer-data'), size);
      peer = await start(peerServer, path.join(work, 'peer-data'));
      pc = await chat(peer, peerSeed.users);
    }
    for (let run = 0; run < RUNS; run++) {
      row.ours.push(await c.probe(PROBE));
      if (pc && peerBudgetMs > 0) {
        const started = Date.now();
        // As many messages as a tenth of the budget allows, at least one.
        const one = await pc.probe(1);
        const more = Math.max(0, Math.min(PROBE - 1, Math.floor((peerBudgetMs / 10) / Math.max(one.wall, 0.001)) - 1));
        const rest = more ? await pc.probe(more) : null;
        row.peer.push(rest ? { cpu: (one.cpu + rest.cpu * more) / (1 + more), wall: (one.wall + rest.wall * more) / (1 + more) } : one);
        peerBudgetMs -= Date.now() - started;
      }
    }
    if (pc) { pc.close(); await peer.stop(); }
    rows.push(row);
    process.stderr.write(`  ${size} stored: done at ${((Date.now() - t0) / 1000).toFixed(0)} s\n`);
  }
  c.close();
} finally {
  await ours.stop();
  fs.rmSync(work, { recursive: true, force: true });
}

const pick = (runs, k) => runs.map((r) => r[k]);
console.log(`\nService cost per message (ms): median of ${RUNS} runs of ${PROBE} messages posted one at a time, [range]`);
console.log('peer: the JSON-file store, the same messages, interleaved run by run, within ' + PEER_SECONDS + ' s\n');
const head = ['stored', 'ours cpu', 'ours wall', 'peer cpu', 'peer wall', 'peer/ours cpu', 'peer/ours wall', 'runs ours/peer'];
const table = [head];
for (const r of rows) {
  const oc = median(pick(r.ours, 'cpu'));
  const ow = median(pick(r.ours, 'wall'));
  const pcpu = r.peer.length ? median(pick(r.peer, 'cpu')) : undefined;
  const pw = r.peer.length ? median(pick(r.peer, 'wall')) : undefined;
  table.push([
    r.size.toLocaleString('en'),
    `${f3(oc)} [${range(pick(r.ours, 'cpu'))}]`,
    `${f3(ow)} [${range(pick(r.ours, 'wall'))}]`,
    r.peer.length ? `${f3(pcpu)} [${range(pick(r.peer, 'cpu'))}]` : 'not reached',
    r.peer.length ? `${f3(pw)} [${range(pick(r.peer, 'wall'))}]` : 'not reached',
    pcpu === undefined ? '—' : (pcpu / oc).toFixed(1) + '×',
    pw === undefined ? '—' : (pw / ow).toFixed(1) + '×',
    `${r.ours.length}/${r.peer.length}`,
  ]);
}
const widths = head.map((_, i) => Math.max(...table.map((row) => row[i].length)));
for (const row of table) console.log(row.map((x, i) => x.padEnd(widths[i])).join('  '));
const cpus = rows.map((r) => median(pick(r.ours, 'cpu')));
const walls = rows.map((r) => median(pick(r.ours, 'wall')));
const flat = (xs) => Math.max(...xs) / Math.min(...xs);
console.log(`\nours: cpu ${f3(Math.min(...cpus))}–${f3(Math.max(...cpus))} ms (max/min ${flat(cpus).toFixed(2)}), ` +
  `wall ${f3(Math.min(...walls))}–${f3(Math.max(...walls))} ms (max/min ${flat(walls).toFixed(2)}); target each ≤ 1 ms, flat within 2×`);
const ok = Math.max(...cpus, ...walls) <= 1 && flat(cpus) <= 2 && flat(walls) <= 2;
console.log(ok ? 'target met' : 'target NOT met');
console.log(JSON.stringify({ sizes: SIZES, cpu: cpus, wall: walls, peer: rows.map((r) => r.peer.length ? median(pick(r.peer, 'wall')) : null) }));
