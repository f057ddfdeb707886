// Our peer connection (rtc_interop_peer) against headless Chromium's audio-only RTCPeerConnection,
// once with Chromium offering and once answering. Each run passes when, in the same run, Chromium's
// inbound-rtp packets grow and its audio level rises for the tone we send, and we receive and
// decode the audio of Chromium's fake microphone.
//
//   node rtc/tests/interop/chromium_rtc.mjs <path to rtc_interop_peer>
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, dirname } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { withDeadline, startChromium, openPage, closeClient, stopChromium, evaluate, stopBrowsersOnSignal } from './chromium.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const peerPath = process.argv[2];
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
    const netns = process.env.RTC_INTEROP_PEER_NETNS;
    const [cmd, args] = netns ? ['nsenter', ['-t', netns, '-n', '--', path]] : [path, []];
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env } });
    this.lines = createInterface({ input: this.proc.stdout });
    this.queue = [];
    this.waiters = [];
    this.stderr = '';
    this.lastRequest = 'start';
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
  next() {
    const q = this.queue.shift();
    if (q) return Promise.resolve(q);
    if (this.exit !== null) return Promise.reject(new Error(`our peer has exited (${this.exit})`));
    return new Promise((resolve, reject) => this.waiters.push({ resolve, reject }));
  }
  call(obj) {
    this.lastRequest = obj.op;
    if (this.exit === null) this.proc.stdin.write(JSON.stringify(obj) + '\n');
    return this.next();
  }
  // What the peer was last doing, for a deadline's message.
  state() {
    const tail = this.stderr.trimEnd().split('\n').slice(-3).join(' | ');
    return `our peer: ${this.exit !== null ? `exited (${this.exit})` : 'running'}, last request ${this.lastRequest}, last log: ${tail || '(none)'}`;
  }
  async close() {
    if (this.exit === null) {
      try { await withDeadline(this.call({ op: 'close' }), 5000, 'peer close'); } catch { /* killed below */ }
    }
    this.proc.kill('SIGKILL');
  }
}

function must(reply, what) {
  if (reply.error) throw new Error(`${what}: ${reply.error}`);
  return reply;
}

async function runRole(Runtime, chromiumOffers) {
  const label = chromiumOffers ? 'chromium offers' : 'we offer';
  const peer = new Peer(peerPath);
  let browser = { connectionState: 'not read yet' };
  const state = () => `${peer.state()}; chromium: ${JSON.stringify(browser)}`;
  const page = (expr) => evaluate(Runtime, expr, 30000, state);
  try {
    must(await withDeadline(peer.next(), 15000, `${label}: our peer's start`, state), 'start');
    if (chromiumOffers) {
      const offer = await page('makeOffer()');
      const ours = must(await withDeadline(peer.call({ op: 'answer', sdp: offer }), 20000, `${label}: our answer`, state), 'answer');
      await page(`applyAnswer(${JSON.stringify(ours.sdp)})`);
    } else {
      const ours = must(await withDeadline(peer.call({ op: 'offer' }), 20000, `${label}: our offer`, state), 'offer');
      const answer = await page(`answerOffer(${JSON.stringify(ours.sdp)})`);
      must(await withDeadline(peer.call({ op: 'remote', sdp: answer }), 10000, `${label}: our peer applying the answer`, state), 'remote');
    }
    const before = browser = await page('audioStats()');
    const media = peer.call({ op: 'media', ms: 4000 });
    let peak = 0;
    const t0 = Date.now();
    while (Date.now() - t0 < 4000) {
      await sleep(250);
      browser = await page('audioStats()');
      peak = Math.max(peak, browser.audioLevel);
    }
    const ours = await withDeadline(media, 20000, `${label}: our peer's media run`, state);
    browser = await page('audioStats()');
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

stopBrowsersOnSignal();
const server = await serveHarness();

async function withBrowser(fn) {
  const chromium = await startChromium({ prefix: 'rtc-chromium-',
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'] });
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
  await withBrowser((Runtime) => runRole(Runtime, true));
  await withBrowser((Runtime) => runRole(Runtime, false));
} catch (e) {
  fail(e.stack || String(e));
} finally {
  server.close();
}
if (!process.exitCode) console.log('chromium rtc interop: Opus both ways, either side offering');
