// Pairs our ICE agent (glacis_interop_peer) with headless Chromium's RTCPeerConnection on this
// machine, once with our agent controlled (Chromium offers) and once controlling (we offer).
// Passes when Chromium's iceConnectionState reaches "connected" with a nominated, succeeded pair.
// The SDP handed to Chromium carries only what it requires: ICE credentials, a fingerprint, setup.
// DTLS is not expected to complete. With GLACIS_INTEROP_TURN (a TURN server's "host:port", user
// "quill", password GLACIS_INTEROP_TURN_PASSWORD) both roles run once more with the relay-only policy
// on both sides (Chromium's iceTransportPolicy 'relay', our agent gathering relayed candidates only),
// and the selected pair must be relayed at both ends on both sides.
//
//   node glacis/tests/interop/chromium_interop.mjs <path to glacis_interop_peer> [--bench N | --bench-relay N]
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { withDeadline, startChromium, openPage, closeClient, stopChromium, evaluate, stopBrowsersOnSignal } from './chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const peerPath = process.argv[2];
const benchIdx = process.argv.indexOf('--bench');
const benchRuns = benchIdx > 0 ? Number(process.argv[benchIdx + 1]) : 0;
const relayBenchIdx = process.argv.indexOf('--bench-relay');
const relayBenchRuns = relayBenchIdx > 0 ? Number(process.argv[relayBenchIdx + 1]) : 0;
const turn = process.env.GLACIS_INTEROP_TURN;
const turnUrl = turn && { url: `turn:${turn}?transport=udp`, username: 'quill',
  credential: process.env.GLACIS_INTEROP_TURN_PASSWORD || 'nat-secret' };
const relayConfig = turn && { iceServers: [{ urls: turnUrl.url, username: turnUrl.username, credential: turnUrl.credential }],
  iceTransportPolicy: 'relay' };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  console.error(`FAIL: ${msg}`);
  process.exitCode = 1;
}

function serveHarness() {
  const page = readFileSync(join(here, 'harness.html'));
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

class Peer {
  constructor(path) {
    // GLACIS_INTEROP_PEER_NETNS: the pid of a process whose network namespace our agent joins
    // (tests/ci.d/31-glacis-chromium.sh puts each side in its own namespace).
    const netns = process.env.GLACIS_INTEROP_PEER_NETNS;
    const [cmd, args] = netns ? ['nsenter', ['-t', netns, '-n', '--', path]] : [path, []];
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env } });
    this.lines = createInterface({ input: this.proc.stdout });
    this.queue = [];
    this.waiters = [];
    this.stderr = '';
    this.lastRequest = null;
    this.exit = null;
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.proc.stdin.on('error', () => { /* an exited peer is reported through its exit */ });
    this.lines.on('line', (l) => {
      let reply;
      try { reply = JSON.parse(l); } catch { reply = { error: `unreadable reply ${JSON.stringify(l.slice(0, 200))}` }; }
      const w = this.waiters.shift();
      if (w) w.resolve(reply); else this.queue.push(reply);
    });
    const ended = (why) => {
      this.exit = why;
      for (const w of this.waiters.splice(0)) w.reject(new Error(`our peer exited (${why}) during ${this.lastRequest}`));
    };
    this.proc.once('exit', (code, signal) => ended(signal || code));
    this.proc.once('error', (e) => ended(e.message));
  }
  call(obj) {
    this.lastRequest = obj.op;
    if (this.exit !== null) return Promise.reject(new Error(`our peer has exited (${this.exit})`));
    this.proc.stdin.write(JSON.stringify(obj) + '\n');
    const q = this.queue.shift();
    if (q) return Promise.resolve(q);
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }
  // What the peer was last doing, for a deadline's message.
  state() {
    const tail = this.stderr.trimEnd().split('\n').slice(-3).join(' | ');
    return `our peer: ${this.exit !== null ? `exited (${this.exit})` : `running`}, last request ${this.lastRequest}, last log: ${tail || '(none)'}`;
  }
  async close() {
    if (this.exit === null) {
      try { await withDeadline(this.call({ op: 'close' }), 5000, 'peer close'); } catch { /* killed below */ }
    }
    this.proc.kill('SIGKILL');
  }
}

// A syntactically valid SHA-256 fingerprint: DTLS is never expected to finish here.
const FINGERPRINT = Array.from({ length: 32 }, (_, i) => ((i * 37 + 11) & 0xff).toString(16).padStart(2, '0').toUpperCase()).join(':');

function minimalSdp({ ufrag, pwd, candidates, setup }) {
  return [
    'v=0', 'o=- 1 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0', 'a=msid-semantic: WMS',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel', 'c=IN IP4 0.0.0.0',
    `a=ice-ufrag:${ufrag}`, `a=ice-pwd:${pwd}`, `a=fingerprint:sha-256 ${FINGERPRINT}`, `a=setup:${setup}`,
    'a=mid:0', 'a=sctp-port:5000', ...candidates.map((c) => `a=${c}`), 'a=end-of-candidates', '',
  ].join('\r\n');
}

// Chromium's ICE state until it is connected with a nominated pair or has failed, at most `ms`.
// `seen` keeps the last state read for the messages of the other waits.
async function waitConnected(Runtime, seen, ms, peer) {
  const end = Date.now() + ms;
  for (;;) {
    const s = seen.ice = await evaluate(Runtime, 'iceState()', 10000, () => peer.state());
    if (s === 'connected' || s === 'completed') {
      const pair = await evaluate(Runtime, 'nominatedPair()', 10000, () => peer.state());
      if (pair) return { state: s, pair };
    }
    if (s === 'failed' || Date.now() >= end) return { state: s };
    await sleep(100);
  }
}

async function runRole(Runtime, controlling, relay = false) {
  const label = `${controlling ? 'glacis controlling' : 'glacis controlled'}${relay ? ', relay-only' : ''}`;
  const peer = new Peer(peerPath);
  const seen = { ice: 'not read yet' };
  const state = () => `${peer.state()}; chromium iceConnectionState: ${seen.ice}`;
  try {
    const start = relay ? { op: 'start', controlling, candidate_types: ['relay'], urls: [turnUrl] } : { op: 'start', controlling };
    const ours = await withDeadline(peer.call(start), 15000, `${label}: our peer's start`, state);
    if (ours.error) throw new Error(ours.error);
    if (relay && !ours.candidates.length) throw new Error('our agent gathered no relayed candidate');
    const cfg = relay ? JSON.stringify(relayConfig) : 'undefined';
    let theirs;
    if (controlling) {
      theirs = await evaluate(Runtime, `answerOffer(${JSON.stringify(minimalSdp({ ...ours, setup: 'actpass' }))}, ${cfg})`, 30000, state);
    } else {
      theirs = await evaluate(Runtime, `makeOffer(${cfg})`, 30000, state);
      await evaluate(Runtime, `applyAnswer(${JSON.stringify(minimalSdp({ ...ours, setup: 'active' }))})`, 30000, state);
    }
    const connected = withDeadline(peer.call({ op: 'connect', ufrag: theirs.ufrag, pwd: theirs.pwd,
      candidates: theirs.candidates, timeout_ms: 20000, resolve_wait_ms: relay ? 0 : 8000 }), 35000, `${label}: our peer's connect`, state);
    const [result, browser] = await Promise.all([connected, waitConnected(Runtime, seen, 30000, peer)]);
    console.log(`${label}: ours ${JSON.stringify(result)}`);
    console.log(`${label}: chromium ${JSON.stringify(browser)} candidates ${JSON.stringify(theirs.candidates)}`);
    if (!result.connected) fail(`${label}: our agent did not connect: ${result.error}`);
    if (!browser.pair) fail(`${label}: chromium iceConnectionState ${browser.state}, no nominated pair`);
    // Without candidates of its own Chromium only answers with peer-reflexive ones, and the mDNS
    // check below would have nothing to check.
    if (!theirs.candidates.length) fail(`${label}: chromium offered no candidates`);
    if (relay) {
      // Relay-only on both sides: every candidate Chromium offers is relayed, and both ends of the
      // selected pair are relayed in both views.
      const direct = theirs.candidates.filter((c) => !/ typ relay /.test(c));
      if (direct.length) fail(`${label}: chromium offered non-relayed candidates ${JSON.stringify(direct)}`);
      if (result.connected && (result.local_type !== 'relay' || result.remote_type !== 'relay')) {
        fail(`${label}: our selected pair is ${result.local_type}→${result.remote_type}, not relay→relay`);
      }
      if (browser.pair && (browser.pair.localType !== 'relay' || browser.pair.remoteType !== 'relay')) {
        fail(`${label}: chromium's selected pair is ${browser.pair.localType}→${browser.pair.remoteType}, not relay→relay`);
      }
    }
    const mdnsNames = theirs.candidates.filter((c) => / [0-9a-f-]+\.local /.test(c));
    if (mdnsNames.length && result.connected) {
      // Chromium offers only ".local" host candidates, and a ".local" candidate is filed (under its
      // name, with the address recorded on it) only once mDNS has resolved it: a host entry on our
      // side is a resolved name.
      const resolvedHost = result.remote_candidates.some((c) => c.type === 'host');
      if (!resolvedHost) fail(`${label}: chromium's .local candidates were not resolved through mDNS`);
    }
    return result;
  } catch (e) {
    fail(`${label}: ${e.stack || e}`);
  } finally {
    await peer.close();
    if (process.exitCode) console.error(peer.stderr.split('\n').slice(-(Number(process.env.GLACIS_INTEROP_TAIL) || 40)).join('\n'));
  }
}

stopBrowsersOnSignal();
const server = await serveHarness();

// A fresh browser per run, so its mDNS names are announced anew for each of our agents.
async function withBrowser(fn) {
  const chromium = await startChromium({ prefix: 'glacis-chromium-' });
  try {
    const client = await openPage(chromium, `http://127.0.0.1:${server.address().port}/`);
    try { return await fn(client.Runtime); } finally { await closeClient(client); }
  } catch (e) {
    const log = chromium.stderr();
    if (log) e.message += `\nchromium's last log lines:\n${log}`;
    throw e;
  } finally {
    await stopChromium(chromium);
  }
}

try {
  if (relayBenchRuns > 0) {
    if (!turn) throw new Error('--bench-relay needs GLACIS_INTEROP_TURN');
    await withBrowser(async (Runtime) => {
      const runs = [];
      for (let i = 0; i < relayBenchRuns; i++) runs.push(await evaluate(Runtime, `browserRelayPairConnectMs(${JSON.stringify(relayConfig)})`));
      const bad = runs.filter((r) => !r.types || r.types[0] !== 'relay' || r.types[1] !== 'relay');
      if (bad.length) throw new Error(`chromium pairs not relayed: ${JSON.stringify(bad)}`);
      const med = (v) => v.map((r) => r.ms).sort((a, b) => a - b)[Math.floor(v.length / 2)];
      // Gathering as our bench gathers: host + server-reflexive + relayed over UDP; relayed only
      // over TCP (straight to the server, which speaks TURN over TCP without our framing).
      const server = { urls: turnUrl.url, username: turnUrl.username, credential: turnUrl.credential };
      const gatherings = {
        udp: { iceServers: [{ urls: `stun:${turn}` }, server] },
        tcp: { iceServers: [{ ...server, urls: `turn:${turn}?transport=tcp` }], iceTransportPolicy: 'relay' },
      };
      const gathered = {};
      for (const [name, config] of Object.entries(gatherings)) {
        const g = [];
        for (let i = 0; i < relayBenchRuns; i++) g.push(await evaluate(Runtime, `browserGatherMs(${JSON.stringify(config)})`));
        if (!g.every((r) => r.types.includes('relay'))) throw new Error(`chromium ${name} gathering without a relayed candidate: ${JSON.stringify(g)}`);
        gathered[`chromium_gather_${name}_median_ms`] = med(g);
        gathered[`chromium_gather_${name}_candidates`] = g[0].types.join('+');
      }
      console.log(JSON.stringify({ chromium_relay_pair_median_ms: med(runs), runs: runs.map((r) => r.ms), ...gathered }));
    });
  } else if (benchRuns > 0) {
    await withBrowser(async (Runtime) => {
      const ms = [];
      for (let i = 0; i < benchRuns; i++) ms.push(await evaluate(Runtime, 'browserPairConnectMs()'));
      ms.sort((a, b) => a - b);
      console.log(JSON.stringify({ chromium_pair_median_ms: ms[Math.floor(ms.length / 2)], runs: ms }));
    });
  } else {
    await withBrowser((Runtime) => runRole(Runtime, false));
    await withBrowser((Runtime) => runRole(Runtime, true));
    if (turn) {
      await withBrowser((Runtime) => runRole(Runtime, false, true));
      await withBrowser((Runtime) => runRole(Runtime, true, true));
    }
  }
} catch (e) {
  fail(e.stack || String(e));
} finally {
  server.close();
}
if (!process.exitCode) {
  console.log(benchRuns || relayBenchRuns ? 'bench done'
    : `chromium interop: both roles connected${turn ? ', directly and relay-only through the TURN server' : ''}`);
}
