// The NAT matrix of tests/ci.d/34-glacis-nat.sh: for each cell it loads the routers' and peers'
// nftables rules, starts one glacis_interop_peer in each peer namespace, trades their candidates,
// connects them (A controlling), checks the selected pair's candidate types on both sides, passes
// packets over the connection and prints the table.
//
//   node glacis/tests/nat/nat_matrix.mjs <path to glacis_interop_peer>
// The namespaces are named by the pids in GLACIS_NAT_A, GLACIS_NAT_B, GLACIS_PEER_A, GLACIS_PEER_B.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const peerPath = process.argv[2];
const ns = { natA: process.env.GLACIS_NAT_A, natB: process.env.GLACIS_NAT_B, peerA: process.env.GLACIS_PEER_A,
  peerB: process.env.GLACIS_PEER_B };
const TURN = '192.0.2.1';
const cred = { username: 'quill', credential: 'nat-secret' };
const urls = {
  stun: { url: `stun:${TURN}:3478` },
  udp: { url: `turn:${TURN}:3478?transport=udp`, ...cred },
  tcp: { url: `turn:${TURN}:4478?transport=tcp`, ...cred },
  tls: { url: `turns:${TURN}:5349?transport=tcp`, ...cred },
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function withDeadline(p, ms, what) {
  let t;
  const timeout = new Promise((_, rej) => { t = setTimeout(() => rej(new Error(`${what}: no result in ${ms} ms`)), ms); });
  try { return await Promise.race([p, timeout]); } finally { clearTimeout(t); }
}

function nft(pid, rules) {
  const r = spawnSync('nsenter', ['-t', pid, '-n', '--', 'nft', '-f', '-'], { input: `flush ruleset\n${rules}` });
  if (r.status !== 0) throw new Error(`nft in ${pid}: ${r.stderr}`);
}

// A router: masquerade on its public side, with the same source port kept for every destination
// (endpoint-independent mapping) or a fresh random one per flow ("symmetric"); what arrives unasked
// on the public side is dropped in the input hook, before conntrack keeps an entry for it.
function routerRules({ mapping, dropUdpToTurn }) {
  const masq = mapping === 'symmetric' ? 'masquerade random,fully-random' : 'masquerade';
  return `
table ip nat {
  chain post { type nat hook postrouting priority srcnat; policy accept; oifname "wan" ${masq}; }
}
table inet filter {
  chain input { type filter hook input priority filter; policy accept; iifname "wan" drop; }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ${dropUdpToTurn ? `iifname "lan" ip daddr ${TURN} meta l4proto udp drop` : ''}
    iifname "lan" accept
    iifname "wan" ct state established,related accept
  }
}`;
}

// Loss on the receiving side (this kernel has no netem): a share of the UDP datagrams that reach
// the peer is dropped at random.
function peerRules({ lossPercent }) {
  if (!lossPercent) return '';
  return `
table inet loss {
  chain input { type filter hook input priority filter; policy accept; meta l4proto udp numgen random mod 100 < ${lossPercent} drop; }
}`;
}

class Peer {
  constructor(pid, name) {
    this.name = name;
    this.proc = spawn('nsenter', ['-t', pid, '-n', '--', peerPath], {
      stdio: ['pipe', 'pipe', 'pipe'],
      env: { ...process.env, SSL_CERT_FILE: process.env.GLACIS_NAT_CA, SSL_CERT_DIR: '/nonexistent' },
    });
    this.lines = createInterface({ input: this.proc.stdout });
    this.queue = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.lines.on('line', (l) => {
      const w = this.waiters.shift();
      if (w) w(JSON.parse(l)); else this.queue.push(JSON.parse(l));
    });
  }
  call(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + '\n');
    const q = this.queue.shift();
    if (q) return Promise.resolve(q);
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  async close() {
    try { await withDeadline(this.call({ op: 'close' }), 5000, `${this.name} close`); } catch { /* killed below */ }
    this.proc.kill();
  }
}

const typeOf = (line) => / typ (\w+)/.exec(line)?.[1];

// want(side) checks one agent's selected pair {local_type, remote_type, local_related}: a text when
// it is wrong, nothing when right.
const direct = (p) => {
  if (p.local_type === 'relay' || p.remote_type === 'relay') return 'a relayed pair where a direct one exists';
  if (!['srflx', 'prflx'].includes(p.remote_type)) return `remote ${p.remote_type}: the peer is only reachable through its NAT`;
  return null;
};
const relayed = (p) => (p.local_type === 'relay' || p.remote_type === 'relay' ? null : 'no relay in the pair');
const relayBoth = (transport) => (p) => {
  if (p.local_type !== 'relay' || p.remote_type !== 'relay') return 'relay on both ends expected';
  // Over UDP the relayed candidate's related address is the socket's (0.0.0.0); over TCP and TLS it
  // is the local end of the connection to the server.
  const overStream = p.local_related && !p.local_related.startsWith('0.0.0.0:');
  if (transport === 'udp' && overStream) return `allocated over a stream (${p.local_related})`;
  if (transport !== 'udp' && !overStream) return `allocated over UDP (${p.local_related})`;
  return null;
};

const cells = [
  { name: 'endpoint-independent', mapping: 'eim', types: ['host', 'srflx', 'relay'], urls: ['stun', 'udp'], want: direct },
  // 10 % of UDP lost on both receivers: checks are retried round after round, so the agents still
  // take a direct pair (the relay when a peer lost both its server answers, see runCell); an
  // echo's round trip loses about a fifth of the packets.
  { name: 'endpoint-independent, 10 % loss', mapping: 'eim', lossPercent: 10, types: ['host', 'srflx', 'relay'],
    urls: ['stun', 'udp'], want: direct, minEcho: 0.5, srflxMayBeLost: true },
  { name: 'symmetric (random ports)', mapping: 'symmetric', types: ['host', 'srflx', 'relay'], urls: ['stun', 'udp'],
    want: relayed },
  { name: 'UDP to TURN dropped: TCP', mapping: 'eim', dropUdpToTurn: true, types: ['host', 'srflx', 'relay'],
    urls: ['stun', 'udp', 'tcp'], want: relayBoth('tcp'), gatherTimeout: 25000 },
  { name: 'UDP to TURN dropped: TLS', mapping: 'eim', dropUdpToTurn: true, types: ['host', 'srflx', 'relay'],
    urls: ['stun', 'udp', 'tls'], want: relayBoth('tls'), gatherTimeout: 25000 },
  { name: 'relay-only, direct path open', mapping: 'eim', types: ['relay'], urls: ['udp'], want: relayBoth('udp') },
];

async function runCell(cell) {
  for (const n of [ns.natA, ns.natB]) nft(n, routerRules(cell));
  for (const n of [ns.peerA, ns.peerB]) nft(n, peerRules(cell));
  const a = new Peer(ns.peerA, 'A'), b = new Peer(ns.peerB, 'B');
  const row = { cell: cell.name, problems: [] };
  try {
    const start = (peer, controlling) => withDeadline(peer.call({
      op: 'start', controlling, mdns: 'disabled', network_types: ['udp4'], candidate_types: cell.types,
      urls: cell.urls.map((u) => urls[u]), gather_timeout_ms: cell.gatherTimeout || 15000,
    }), (cell.gatherTimeout || 15000) + 5000, `${peer.name} start`);
    const [sa, sb] = await Promise.all([start(a, true), start(b, false)]);
    for (const [s, n] of [[sa, 'A'], [sb, 'B']]) if (s.error) throw new Error(`${n} start: ${s.error}`);
    row.gathered = [sa, sb].map((s) => s.candidates.map(typeOf).join('+'));
    // Every cell but relay-only offers direct candidates; a cell whose servers were blocked gathers
    // no server-reflexive one.
    for (const [s, n] of [[sa, 'A'], [sb, 'B']]) {
      const types = s.candidates.map(typeOf);
      if (!types.includes('relay')) row.problems.push(`${n} gathered no relayed candidate`);
      if (cell.dropUdpToTurn && types.includes('srflx')) row.problems.push(`${n} has a server-reflexive candidate through a UDP block`);
      if (cell.dropUdpToTurn && types.filter((t) => t === 'relay').length !== 1) row.problems.push(`${n}: one relayed candidate expected`);
      // Server-reflexive gathering asks each server once, without retransmission: under loss both
      // answers are lost about once in a hundred peers, and the peer goes on with its other candidates.
      if (!cell.dropUdpToTurn && !cell.srflxMayBeLost && cell.types.includes('srflx') && !types.includes('srflx')) row.problems.push(`${n} gathered no server-reflexive candidate`);
      if (!cell.types.includes('host') && types.some((t) => t !== 'relay')) row.problems.push(`${n}: relay-only gathered ${types}`);
    }
    // Behind these port-restricted NATs a direct pair needs both mapped addresses known up front: a
    // check towards a mapping the other NAT has sent nothing to is dropped there, so neither side
    // can learn the other as peer-reflexive. A peer that lost both its server answers leaves only
    // the relay.
    const srflxLost = [sa, sb].some((s) => !s.candidates.map(typeOf).includes('srflx'));
    const want = cell.srflxMayBeLost && srflxLost ? relayed : cell.want;
    const connect = (peer, theirs) => withDeadline(peer.call({ op: 'connect', ufrag: theirs.ufrag, pwd: theirs.pwd,
      candidates: theirs.candidates, timeout_ms: 30000 }), 40000, `${peer.name} connect`);
    const [ca, cb] = await Promise.all([connect(a, sb), connect(b, sa)]);
    row.a = ca;
    row.b = cb;
    for (const [c, n] of [[ca, 'A'], [cb, 'B']]) {
      if (!c.connected) { row.problems.push(`${n} did not connect: ${c.error}`); continue; }
      const wrong = want(c);
      if (wrong) row.problems.push(`${n} ${c.local_type}→${c.remote_type}: ${wrong}`);
    }
    if (ca.connected && cb.connected) {
      await b.call({ op: 'reflect' });
      const e = await withDeadline(a.call({ op: 'echo', count: 50, interval_ms: 20, size: 160 }), 10000, 'echo');
      row.echo = `${e.received}/${e.sent}`;
      if (e.received < e.sent * (cell.minEcho ?? 0.9)) row.problems.push(`only ${e.received} of ${e.sent} packets came back`);
    }
  } catch (e) {
    row.problems.push(e.message);
  } finally {
    await Promise.all([a.close(), b.close()]);
  }
  // GLACIS_NAT_LOGDIR: every cell's full peer logs are kept there (cell number, peer name).
  if (process.env.GLACIS_NAT_LOGDIR) {
    for (const p of [a, b]) writeFileSync(`${process.env.GLACIS_NAT_LOGDIR}/cell${cell.index}-${p.name}.log`, p.stderr);
  }
  if (row.problems.length) {
    for (const p of [a, b]) console.error(`--- peer ${p.name} log tail\n${p.stderr.split('\n').slice(-(Number(process.env.GLACIS_NAT_TAIL) || 25)).join('\n')}`);
  }
  return row;
}

// GLACIS_NAT_CELLS: a comma-separated list of cell numbers (from 1) to run alone.
const only = (process.env.GLACIS_NAT_CELLS || '').split(',').filter(Boolean).map(Number);
const rows = [];
for (const [i, cell] of cells.entries()) {
  if (only.length && !only.includes(i + 1)) continue;
  const t0 = Date.now();
  const row = await runCell({ ...cell, index: i + 1 });
  row.seconds = ((Date.now() - t0) / 1000).toFixed(1);
  rows.push(row);
  console.log(`${row.problems.length ? 'FAIL' : 'ok  '} ${cell.name}${row.problems.length ? ': ' + row.problems.join('; ') : ''}`);
}

const pair = (c) => (c && c.connected ? `${c.local_type}→${c.remote_type}` : 'not connected');
const table = [['cell', 'A gathered', 'B gathered', 'A selected', 'B selected', 'A ms', 'echo', 's', 'result'],
  ...rows.map((r) => [r.cell, r.gathered?.[0] ?? '-', r.gathered?.[1] ?? '-', pair(r.a), pair(r.b),
    r.a?.ms ? r.a.ms.toFixed(0) : '-', r.echo ?? '-', r.seconds, r.problems.length ? 'FAIL' : 'ok'])];
const widths = table[0].map((_, i) => Math.max(...table.map((r) => String(r[i]).length)));
for (const r of table) console.log(r.map((v, i) => String(v).padEnd(widths[i])).join(' | '));
if (rows.some((r) => r.problems.length)) {
  console.error('NAT matrix: failed');
  process.exit(1);
}
console.log('NAT matrix: every cell selected the pair it should');
