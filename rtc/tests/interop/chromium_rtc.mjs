// Our peer connection (rtc_interop_peer) against headless Chromium's audio-only RTCPeerConnection,
// once with Chromium offering and once answering. Each run passes when, in the same run, Chromium's
// inbound-rtp packets grow and its audio level rises for the tone we send, and we receive and
// decode the audio of Chromium's fake microphone.
//
//   node rtc/tests/interop/chromium_rtc.mjs <path to rtc_interop_peer>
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
  const profile = mkdtempSync(join(tmpdir(), 'rtc-chromium-'));
  const proc = spawn(chromiumPath, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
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
    const netns = process.env.RTC_INTEROP_PEER_NETNS;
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
  next() {
    const q = this.queue.shift();
    if (q) return Promise.resolve(q);
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  call(obj) {
    this.proc.stdin.write(JSON.stringify(obj) + '\n');
    return this.next();
  }
  async close() {
    try { await withDeadline(this.call({ op: 'close' }), 5000, 'peer close'); } catch { /* killed below */ }
    this.proc.kill();
  }
}

async function evaluate(Runtime, expr) {
  const r = await Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true });
  if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
  return r.result.value;
}

function must(reply, what) {
  if (reply.error) throw new Error(`${what}: ${reply.error}`);
  return reply;
}

async function runRole(Runtime, chromiumOffers) {
  const label = chromiumOffers ? 'chromium offers' : 'we offer';
  const peer = new Peer(peerPath);
  try {
    must(await withDeadline(peer.next(), 15000, 'peer start'), 'start');
    if (chromiumOffers) {
      const offer = await evaluate(Runtime, 'makeOffer()');
      const ours = must(await withDeadline(peer.call({ op: 'answer', sdp: offer }), 20000, 'our answer'), 'answer');
      await evaluate(Runtime, `applyAnswer(${JSON.stringify(ours.sdp)})`);
    } else {
      const ours = must(await withDeadline(peer.call({ op: 'offer' }), 20000, 'our offer'), 'offer');
      const answer = await evaluate(Runtime, `answerOffer(${JSON.stringify(ours.sdp)})`);
      must(await withDeadline(peer.call({ op: 'remote', sdp: answer }), 10000, 'apply answer'), 'remote');
    }
    const before = await evaluate(Runtime, 'audioStats()');
    const media = peer.call({ op: 'media', ms: 4000 });
    let peak = 0;
    let browser = before;
    const t0 = Date.now();
    while (Date.now() - t0 < 4000) {
      await sleep(250);
      browser = await evaluate(Runtime, 'audioStats()');
      peak = Math.max(peak, browser.audioLevel);
    }
    const ours = await withDeadline(media, 20000, 'media');
    browser = await evaluate(Runtime, 'audioStats()');
    console.log(`${label}: ours ${JSON.stringify(ours)}`);
    console.log(`${label}: chromium ${JSON.stringify(browser)} peak audioLevel ${peak}`);
    if (ours.state !== 'Connected') fail(`${label}: our connection is ${ours.state}`);
    if (browser.connectionState !== 'connected') fail(`${label}: chromium connectionState ${browser.connectionState}`);
    if (!(browser.packetsReceived > before.packetsReceived + 50)) fail(`${label}: chromium's inbound-rtp packets did not grow`);
    if (!(peak > 0.05)) fail(`${label}: chromium's audio level did not rise for our tone (peak ${peak})`);
    if (!(ours.decoded > 50)) fail(`${label}: we decoded ${ours.decoded} of chromium's packets`);
    if (ours.decode_errors) fail(`${label}: ${ours.decode_errors} of chromium's packets did not decode`);
    if (!(ours.level > 0)) fail(`${label}: chromium's fake microphone decoded to silence`);
  } catch (e) {
    fail(`${label}: ${e.stack || e}`);
  } finally {
    await peer.close();
    if (process.exitCode) console.error(peer.stderr.split('\n').slice(-(Number(process.env.RTC_INTEROP_TAIL) || 40)).join('\n'));
  }
}

const server = await serveHarness();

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
    await sleep(500);
    try { process.kill(-chromium.proc.pid, 'SIGKILL'); } catch { /* already gone */ }
    try { rmSync(chromium.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch { /* left */ }
  }
}

try {
  await withBrowser((Runtime) => runRole(Runtime, true));
  await withBrowser((Runtime) => runRole(Runtime, false));
} catch (e) {
  fail(e.stack || String(e));
} finally {
  server.close();
}
if (!process.exitCode) console.log('chromium rtc interop: Opus both ways, either side offering');
