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
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';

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
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function fail(msg) {
  console.error(`FAIL: ${msg}`);
  process.exitCode = 1;
}

async function withDeadline(p, ms, what) {
  let t;
  const timeout = new Promise((_, rej) => { t = setTimeout(() => rej(new Error(`${what}: no result in ${ms} ms`)), ms); });
  try { return await Promise.race([p, timeout]); } finally { clearTimeout(t); }
}

function serveHarness() {
  const page = readFileSync(join(here, 'harness.html'));
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function startChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'glacis-chromium-'));
  const proc = spawn(chromiumPath, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  proc.stderr.on('data', () => {});
  const portFile = join(profile, 'DevToolsActivePort');
  for (let i = 0; i < 200 && !existsSync(portFile); i++) await sleep(50);
  if (!existsSync(portFile)) throw new Error('chromium did not open its debugging port');
  const port = Number(readFileSync(portFile, 'utf8').split('\n')[0]);
  return { proc, port, profile };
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
    try { await withDeadline(this.call({ op: 'close' }), 5000, 'peer close'); } catch { /* killed below */ }
    this.proc.kill();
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

async function evaluate(Runtime, expr) {
  const r = await Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true });
  if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
  return r.result.value;
}

async function waitConnected(Runtime) {
  for (let i = 0; i < 200; i++) {
    const s = await evaluate(Runtime, 'iceState()');
    if (s === 'connected' || s === 'completed') {
      const pair = await evaluate(Runtime, 'nominatedPair()');
      if (pair) return { state: s, pair };
    }
    if (s === 'failed') return { state: s };
    await sleep(100);
  }
  return { state: await evaluate(Runtime, 'iceState()') };
}

async function runRole(Runtime, controlling, relay = false) {
  const label = `${controlling ? 'glacis controlling' : 'glacis controlled'}${relay ? ', relay-only' : ''}`;
  const peer = new Peer(peerPath);
  try {
    const start = relay ? { op: 'start', controlling, candidate_types: ['relay'], urls: [turnUrl] } : { op: 'start', controlling };
    const ours = await withDeadline(peer.call(start), 15000, 'peer start');
    if (ours.error) throw new Error(ours.error);
    if (relay && !ours.candidates.length) throw new Error('our agent gathered no relayed candidate');
    const cfg = relay ? JSON.stringify(relayConfig) : 'undefined';
    let theirs;
    if (controlling) {
      theirs = await evaluate(Runtime, `answerOffer(${JSON.stringify(minimalSdp({ ...ours, setup: 'actpass' }))}, ${cfg})`);
    } else {
      theirs = await evaluate(Runtime, `makeOffer(${cfg})`);
      await evaluate(Runtime, `applyAnswer(${JSON.stringify(minimalSdp({ ...ours, setup: 'active' }))})`);
    }
    const connected = withDeadline(peer.call({ op: 'connect', ufrag: theirs.ufrag, pwd: theirs.pwd,
      candidates: theirs.candidates, timeout_ms: 20000, resolve_wait_ms: relay ? 0 : 8000 }), 35000, 'peer connect');
    const [result, browser] = await Promise.all([connected, waitConnected(Runtime)]);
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
  } finally {
    await peer.close();
    if (process.exitCode) console.error(peer.stderr.split('\n').slice(-(Number(process.env.GLACIS_INTEROP_TAIL) || 40)).join('\n'));
  }
}

const server = await serveHarness();

// A fresh browser per run, so its mDNS names are announced anew for each of our agents.
async function withBrowser(fn) {
  const chromium = await startChromium();
  try {
    const target = await CDP.New({ port: chromium.port, host: '127.0.0.1' });
    const client = await CDP({ target, port: chromium.port, host: '127.0.0.1' });
    const { Page, Runtime } = client;
    await Page.enable();
    await Page.navigate({ url: `http://127.0.0.1:${server.address().port}/` });
    await Page.loadEventFired();
    try { return await fn(Runtime); } finally { await client.close(); }
  } finally {
    const exited = new Promise((r) => chromium.proc.once('exit', r));
    try { process.kill(-chromium.proc.pid, 'SIGTERM'); } catch { /* already gone */ }
    await Promise.race([exited, sleep(5000)]);
    await sleep(500);  // the browser's helper processes of the same group end after it
    try { process.kill(-chromium.proc.pid, 'SIGKILL'); } catch { /* already gone */ }
    try {
      rmSync(chromium.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.error(`warning: could not remove ${chromium.profile}: ${e.message}`);
    }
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
