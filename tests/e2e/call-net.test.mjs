// End to end: one-to-one voice calls between two real apps that may only use a TURN relay. The
// local service mints the relay credentials (the REST scheme of a relay with use-auth-secret) for a
// coturn on the loopback address; both apps are switched to relay only from the page's local
// storage. A small UDP proxy of this suite's own stands between the apps and coturn: it passes
// everything for the first call and drops 10 % of the datagrams each way, by a seeded generator,
// for the second. Each call must connect on a relayed route on both sides and carry a tone each way
// (a private PulseAudio daemon, tones found by Goertzel as in call.test.mjs); the lossy call's
// levels are printed against the loss-free call's.
// Needs an X display, pulseaudio, coturn's turnserver and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { RATE, playTone, toneLevel, recordFor, untilHeard, seededRandom } from './tones.mjs';
import { startCallPulse, signUpCallPair, befriendCallPair, signalingUp, recordCallEvents, callEvents as events, mediaCall } from './call-steps.mjs';
import { startTurn } from './turn.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const TONE_A = 440;
const TONE_B = 1000;
const LOSS = 0.1;
const TURN_SECRET = 'call-net-relay-secret';
const shots = path.join(process.env.QUILLAMAR_APP_BUILD || os.tmpdir(), 'e2e-shots');

// ---- sound: each app's microphone and speakers on a private PulseAudio daemon ---------------------

// What one sink carries, for the tone expected there: the level of each 20 ms block (one Opus
// frame) and their median, which a lost frame or a splice in the phase moves little; the level over
// the whole window, which every such splice lowers; and the whole-window level of the sink's own tone.
async function hear(pa, sink, ms, want, other) {
  const { x } = await recordFor(pa, sink, ms);
  const block = RATE / 50;
  const blocks = [];
  for (let i = 0; i + block <= x.length; i += block) blocks.push(toneLevel(x, i, i + block, want));
  const sorted = [...blocks].sort((p, q) => p - q);
  return {
    level: sorted.length ? sorted[sorted.length >> 1] : 0,
    whole: toneLevel(x, 0, x.length, want),
    own: toneLevel(x, 0, x.length, other),
    blocks,
  };
}

// ---- the relay and the lossy path to it ----------------------------------------------------------

// A UDP proxy in front of the relay: each client address gets a socket of its own towards the
// relay, so the relay sees one client (one allocation) per app. `loss` is the share of datagrams
// dropped in each direction, decided by one seeded generator a direction. Counts what it passed
// and dropped.
async function startLossyProxy(target, seed) {
  const front = dgram.createSocket('udp4');
  const clients = new Map();
  const stats = { up: { passed: 0, dropped: 0 }, down: { passed: 0, dropped: 0 } };
  // The same seed drops the same datagrams.
  const drop = { up: seededRandom(seed), down: seededRandom(seed ^ 0x5bd1e995) };
  const proxy = { loss: 0, stats, clients: () => clients.size };
  const pass = (way) => {
    if (proxy.loss > 0 && drop[way]() < proxy.loss) { stats[way].dropped++; return false; }
    stats[way].passed++;
    return true;
  };
  front.on('message', (msg, from) => {
    const key = `${from.address}:${from.port}`;
    let back = clients.get(key);
    if (!back) {
      back = dgram.createSocket('udp4');
      back.on('message', (reply) => { if (pass('down')) front.send(reply, from.port, from.address); });
      back.on('error', () => {});
      back.bind(0, '127.0.0.1');
      clients.set(key, back);
    }
    if (pass('up')) back.send(msg, target.port, target.address);
  });
  front.on('error', () => {});
  await new Promise((r) => front.bind(0, '127.0.0.1', r));
  proxy.port = front.address().port;
  proxy.reset = () => { for (const w of ['up', 'down']) stats[w].passed = stats[w].dropped = 0; };
  proxy.stop = () => { for (const s of clients.values()) s.close(); front.close(); };
  return proxy;
}

test('relay-only calls between two apps through a TURN relay, loss-free and with 10 % loss', {
  skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 420000,
}, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  assert.equal(spawnSync('turnserver', ['-h']).error, undefined, 'turnserver missing (scripts/deps/glacis.apt lists coturn)');
  fs.mkdirSync(shots, { recursive: true });
  let pa = null;
  let turn = null;
  let proxy = null;
  let svc = null;
  let a = null;
  let b = null;
  const stops = [];
  // Everything each app writes from its launch on (the harness keeps only the tail), less the
  // ICE agent's repeated line while it has no pair yet.
  const full = { a: [], b: [] };
  const keep = (app, into) => {
    for (const s of [app.proc.stdout, app.proc.stderr]) {
      s.on('data', (c) => into.push(String(c).split('\n').filter((l) => !l.includes('ping of all pairs called')).join('\n')));
    }
  };
  t.after(async () => {
    // The apps' and the relay's logs stay beside the screenshots for a failed run to be read.
    for (const [name, text] of [['a', full.a.join('')], ['b', full.b.join('')], ['turn', turn?.log()]]) {
      if (text) fs.writeFileSync(path.join(shots, `call-net-${name}.log`), text);
    }
    for (const s of stops) s();
    await Promise.all([a?.stop(), b?.stop()]);
    await svc?.stop();
    proxy?.stop();
    await turn?.stop();
    await pa?.stop();
  });
  pa = await startCallPulse();
  turn = await startTurn({ secret: TURN_SECRET });
  proxy = await startLossyProxy({ address: '127.0.0.1', port: turn.port }, 20261216);
  svc = await startStandin({
    env: { QUILLAMAR_TURN_URLS: `turn:127.0.0.1:${proxy.port}?transport=udp`, QUILLAMAR_TURN_SECRET: TURN_SECRET },
  });
  a = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } });
  b = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } });
  keep(a, full.a);
  keep(b, full.b);
  await signUpCallPair(a, b);
  await befriendCallPair(svc, a, b);
  for (const app of [a, b]) {
    assert.equal(await recordCallEvents(app), true);
    // The direct-call relay switch of the page's local storage, on both sides: the caller's
    // call_start and the callee's call_handle_offer both ask for relay only.
    assert.equal(await app.evaluate(`localStorage.setItem('quillamar_dm_force_relay', '1'), true`), true);
  }
  const ub = (await svc.control('users')).find((u) => u.username === 'callee_b');
  stops.push(playTone(pa, 'feed_alpha', TONE_A), playTone(pa, 'feed_beta', TONE_B));
  for (const app of [a, b]) await signalingUp(app);

  // One call from A to B, accepted on B's call window; answers when both sides have a route.
  const connect = async (label) => {
    for (const app of [a, b]) await app.evaluate('window.__callEvents.length = 0, true');
    const started = Date.now();
    await a.evaluate(`window.startDmVoiceCallWithPeer(${js(String(ub.id))}, 'callee_b').then(() => true)`);
    await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && getComputedStyle(m).display !== 'none'
      && getComputedStyle(document.getElementById('call-accept-btn')).display !== 'none'; })()`, 30000);
    await b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ice-route')`, 60000);
    t.diagnostic(`${label}: both sides had a route ${Date.now() - started} ms after the call was started`);
    for (const [app, who] of [[a, 'A'], [b, 'B']]) {
      assert.equal((await events(app, 'call-connected')).length, 1, who);
      for (const route of await events(app, 'call-ice-route')) {
        assert.equal(route.kind, 'relay', `${who}: ${js(route)}`);
        assert.equal(route.localType, 'relay', `${who} took a candidate of its own that is not relayed: ${js(route)}`);
      }
      assert.equal((await mediaCall(app)).phase, 'connected', who);
    }
    // Both apps reached the relay through the proxy and nothing else: relay-only gathers no
    // other candidate, and the service named only the proxy's address.
    assert.ok(proxy.clients() >= 2, `the proxy saw ${proxy.clients()} client address(es)`);
  };

  // Both tones as the sinks carry them, once each has been heard at all.
  // The wait is long: a handshake flight that the proxy drops is sent again only when the DTLS
  // retransmission timer, doubling from 1 s (RFC 6347 section 4.2.4.1), runs out.
  const measure = async (label, waitMs) => {
    const from = Date.now();
    assert.ok(await untilHeard(pa, 'out_beta', TONE_A, waitMs), `${label}: A's tone did not reach B within ${waitMs} ms`);
    assert.ok(await untilHeard(pa, 'out_alpha', TONE_B, waitMs), `${label}: B's tone did not reach A within ${waitMs} ms`);
    t.diagnostic(`${label}: both tones heard ${Date.now() - from} ms after both sides had their route`);
    const atB = await hear(pa, 'out_beta', 3000, TONE_A, TONE_B);
    const atA = await hear(pa, 'out_alpha', 3000, TONE_B, TONE_A);
    for (const [at, what] of [[atB, 'A\'s tone at B'], [atA, 'B\'s tone at A']]) {
      assert.ok(at.level > 300, `${label}: ${what}: ${at.level.toFixed(0)}`);
      assert.ok(at.own < at.level / 10, `${label}: ${what}: the sink's own tone ${at.own.toFixed(0)} against ${at.level.toFixed(0)}`);
    }
    return { atB, atA };
  };

  const hangUp = async () => {
    await b.evaluate(`document.getElementById('call-bar-end').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ended')`, 15000);
    for (const app of [a, b]) {
      const call = await mediaCall(app);
      assert.ok(!call || !call.active, js(call));
    }
  };

  let clean = null;
  await t.test('relay only: the call connects on a relayed route on both sides and carries both tones', async () => {
    await connect('loss-free');
    clean = await measure('loss-free', 15000);
    const quiet = (x) => (100 * x.blocks.filter((v) => v < x.level / 4).length / Math.max(1, x.blocks.length)).toFixed(1);
    for (const [what, x] of [['A\'s tone at B', clean.atB], ['B\'s tone at A', clean.atA]]) {
      t.diagnostic(`loss-free: ${what}: median 20 ms level ${x.level.toFixed(0)}, whole-window level ${x.whole.toFixed(0)}, `
        + `${quiet(x)} % of the blocks below a quarter of the median`);
    }
    await a.screenshot(path.join(shots, 'call-net-a-relay.png'));
    // The relay carried the call: the apps' datagrams to it are far more than the few of the
    // allocations and permissions (50 frames a second each way).
    assert.ok(proxy.stats.up.passed > 200 && proxy.stats.down.passed > 200, js(proxy.stats));
    await hangUp();
  });

  await t.test('10 % of the datagrams dropped each way: the call still connects and each tone is heard', async () => {
    // An earlier failure leaves nothing to compare with; this case is then not run.
    assert.ok(clean, 'the loss-free call did not run through');
    proxy.reset();
    proxy.loss = LOSS;
    await connect('10 % loss');
    const lossy = await measure('10 % loss', 60000);
    const dropped = (w) => proxy.stats[w].dropped / Math.max(1, proxy.stats[w].dropped + proxy.stats[w].passed);
    t.diagnostic(`proxy: ${js(proxy.stats)}; dropped up ${(100 * dropped('up')).toFixed(1)} %, down ${(100 * dropped('down')).toFixed(1)} %`);
    // Each direction of the call crosses the proxy twice (sender to relay, relay to receiver).
    assert.ok(Math.abs(dropped('up') - LOSS) < 0.03 && Math.abs(dropped('down') - LOSS) < 0.03, js(proxy.stats));
    for (const [what, l, c] of [['A\'s tone at B', lossy.atB, clean.atB], ['B\'s tone at A', lossy.atA, clean.atA]]) {
      const ratio = l.level / c.level;
      // A 20 ms block in which the tone fell below a quarter of its loss-free level: a gap.
      const gaps = (x) => x.blocks.filter((v) => v < c.level / 4).length / Math.max(1, x.blocks.length);
      t.diagnostic(`${what}: median 20 ms level ${l.level.toFixed(0)} with loss against ${c.level.toFixed(0)} without, ratio ${ratio.toFixed(2)}; `
        + `whole-window level ${l.whole.toFixed(0)} against ${c.whole.toFixed(0)}, ratio ${(l.whole / c.whole).toFixed(2)}; `
        + `blocks with a gap ${(100 * gaps(l)).toFixed(1)} % with loss, ${(100 * gaps(c)).toFixed(1)} % without`);
      assert.ok(ratio > 0.5, `${what}: median level ${l.level.toFixed(0)} with loss against ${c.level.toFixed(0)} without`);
      // The playback conceals nothing, so each lost frame is a gap; the path loses about one
      // datagram in five each way (two crossings of the proxy). Heard clearly: most frames come through.
      // A busy machine leaves gaps of its own (a capture or a playback that missed its turn), on the
      // loss-free call as well: the share checked is what the network took of the blocks that the
      // machine's scheduling left whole, as if the two came independently.
      const byNetwork = 1 - (1 - gaps(l)) / Math.max(0.01, 1 - gaps(c));
      t.diagnostic(`${what}: gaps the network explains ${(100 * byNetwork).toFixed(1)} %`);
      assert.ok(byNetwork < 0.35, `${what}: ${(100 * gaps(l)).toFixed(1)} % of the 20 ms blocks with a gap against `
        + `${(100 * gaps(c)).toFixed(1)} % on the loss-free call: the network took ${(100 * byNetwork).toFixed(1)} %`);
    }
    await b.screenshot(path.join(shots, 'call-net-b-lossy.png'));
    await hangUp();
  });
});
