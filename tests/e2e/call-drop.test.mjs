// End to end: a one-to-one call and a voice channel between two real apps while the network under
// them is cut by nftables rules in the network namespace its stage runs it in (the offline guard's,
// tests/ci.d/65-e2e-call-drop.sh; the rules go on the namespace's output hook, so they hold for both
// apps and the service):
// - UDP dropped for 5 s during a call: a gap this short is under the 15 s of silence after which a
//   connection counts as disconnected, so the call stays as it was and its tones come back;
// - UDP dropped until both sides show the connection being restored, then let through: both go
//   back to connected by themselves, the same call (no new invitation, no end), tones both ways;
// - the same in a voice channel: each member's list marks the other as reconnecting, then clears
//   the mark once the member's connection is back;
// - the service and UDP black-holed (dropped, not refused) while A is told to quit during a call:
//   A is gone within 1 s all the same (that it ends cleanly is a separate, pending case: today a
//   quit while a STUN server of the call has not answered ends by SIGSEGV).
// Needs an X display, pulseaudio, nft and the built app, in the suite's namespace.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { startCallPulse, signUpCallPair, befriendCallPair, signalingUp, recordCallEvents, callEvents, mediaCall } from './call-steps.mjs';
import { pageOf, createServer, inviteCode, joinWithCode, openVoice } from './voice-flow.mjs';
import { playTone, untilHeard } from './tones.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const inNamespace = !!process.env.QUILLAMAR_NFT_NAMESPACE;
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shots = path.join(process.env.QUILLAMAR_APP_BUILD || os.tmpdir(), 'e2e-shots');
const TONE_A = 440;
const TONE_B = 1000;
// A connection whose selected pair hears nothing for this long counts as disconnected.
const SILENT_MS = 15000;

// ---- the network: one nftables table on the namespace's output hook -------------------------------

function nft(script) {
  const r = spawnSync('nft', ['-f', '-'], { input: script, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`nft refused ${js(script)}: ${r.stderr}`);
}
let cutting = false;
// Drops every packet the rules match until heal().
function cut(rules) {
  nft(`table inet call_drop {\n chain out {\n  type filter hook output priority 0; policy accept;\n${rules.map((r) => `  ${r}\n`).join('')} }\n}\n`);
  cutting = true;
}
function heal() {
  if (!cutting) return;
  nft('delete table inet call_drop');
  cutting = false;
}
const UDP = 'meta l4proto udp drop';

const exitWithin = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);
const text = (app, key) => app.evaluate(`tr(${js(key)}, '')`);
// The status lines of the call: the bar over the conversation and the sidebar's.
const showsStatus = (t) => `${js(t)} !== '' && [...document.querySelectorAll('#call-bar-status, #call-sidebar-status-text')]
  .some((e) => e.textContent === ${js(t)})`;
// The call's ICE states as the page heard them, from now on.
const recordIceStates = (app) => app.evaluate(`(() => {
  window.__iceStates = [];
  window.__QUILLAMAR__.event.listen('call-ice-state', (e) => window.__iceStates.push(String(e.payload.state).toLowerCase()));
  return true;
})()`);

test('calls and a voice channel over a network that drops', {
  skip: (!appWanted && 'QUILLAMAR_APP_BUILD is not set') || (!inNamespace && 'runs in its stage\'s network namespace (tests/ci.d/65-e2e-call-drop.sh)'),
  timeout: 480000,
}, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  fs.mkdirSync(shots, { recursive: true });
  const pa = await startCallPulse();
  const svc = await startStandin();
  const stops = [];
  const apps = {};
  t.after(async () => {
    heal();
    for (const s of stops) s();
    await Promise.all(Object.values(apps).map((x) => x?.stop()));
    await svc.stop();
    await pa.stop();
  });
  // Without TURN the service answers 503 and the call falls back to two STUN servers: local ones here
  // (two different hosts, else the built-in outside ones are used).
  const env = { PULSE_SERVER: pa.server, QUILLAMAR_FALLBACK_STUN_HOSTS: '127.0.0.1,127.0.0.2' };
  apps.a = await launchApp({ pageConfig: servicePageConfig(svc), env });
  apps.b = await launchApp({ pageConfig: servicePageConfig(svc), env });
  const { a, b } = apps;
  await signUpCallPair(a, b);
  await befriendCallPair(svc, a, b);
  const users = await svc.control('users');
  const ids = { a: String(users.find((u) => u.username === 'caller_a').id), b: String(users.find((u) => u.username === 'callee_b').id) };
  for (const app of [a, b]) {
    assert.equal(await recordCallEvents(app), true);
    assert.equal(await recordIceStates(app), true);
    await signalingUp(app);
  }
  stops.push(playTone(pa, 'feed_alpha', TONE_A), playTone(pa, 'feed_beta', TONE_B));
  const restoring = await text(a, 'call_reset_retry');
  assert.notEqual(restoring, '');

  // Each step builds on the ones before.
  let failed = null;
  // What a failed step writes beside its screenshots.
  const notes = [];
  const step = (name, fn) => t.test(name, async () => {
    if (failed) throw new Error(`not run: the step "${failed}" failed`);
    try {
      await fn();
    } catch (e) {
      failed = name;
      heal();
      await Promise.allSettled([a, b].map((x, i) => x.screenshot(path.join(shots, `call-drop-${'ab'[i]}-failed.png`))));
      for (const [i, x] of [a, b].entries()) fs.writeFileSync(path.join(shots, `call-drop-${'ab'[i]}-failed.log`), x.log());
      const written = await Promise.all(notes.map((n) => n().catch((err) => String(err))));
      fs.writeFileSync(path.join(shots, 'call-drop-failed-notes.txt'), written.join('\n'));
      throw e;
    }
  });
  const connect = async () => {
    for (const app of [a, b]) await app.evaluate('window.__callEvents = [], window.__iceStates = [], true');
    await a.evaluate(`(window.startDmVoiceCallWithPeer(${js(ids.b)}, 'callee_b'), true)`);
    await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && getComputedStyle(m).display !== 'none'
      && getComputedStyle(document.getElementById('call-accept-btn')).display !== 'none'; })()`, 30000);
    await b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-connected')`, 30000);
  };
  const bothHear = async (ms) => {
    assert.ok(await untilHeard(pa, 'out_beta', TONE_A, ms), 'A\'s tone did not reach B');
    assert.ok(await untilHeard(pa, 'out_alpha', TONE_B, ms), 'B\'s tone did not reach A');
  };
  // The call as each side holds it, to tell the same call from a new one. (Its connected time is
  // not part of it: a connection that comes back is connected anew.)
  const calls = async () => Promise.all([a, b].map(async (app) => {
    const c = await mediaCall(app);
    return { active: !!c?.active, peerId: c?.peerId ?? null, phase: c?.phase ?? null, isCaller: c?.isCaller ?? null };
  }));

  let before = null;
  let quitExit = null;
  await step('UDP dropped for 5 s during a call: the call stays as it was and its sound comes back', async () => {
    await connect();
    await bothHear(10000);
    before = await calls();
    assert.deepEqual(before.map((c) => [c.active, c.phase]), [[true, 'connected'], [true, 'connected']], js(before));
    cut([UDP]);
    // The gap itself is what is tested: 5 s of nothing, well under the silence that disconnects.
    await sleep(5000);
    const during = await Promise.all([a, b].map((app) => app.evaluate(showsStatus(restoring))));
    heal();
    assert.deepEqual(during, [false, false], 'a 5 s gap was shown as the connection being restored');
    await bothHear(10000);
    for (const app of [a, b]) {
      const states = await app.evaluate('window.__iceStates');
      assert.ok(!states.includes('disconnected') && !states.includes('failed'), js(states));
      assert.deepEqual(await callEvents(app, 'call-ended'), []);
    }
    assert.deepEqual(await calls(), before);
  });

  await step('UDP dropped until both sides show the connection being restored: back to connected, the same call', async () => {
    for (const app of [a, b]) await app.evaluate('window.__callEvents = [], window.__iceStates = [], true');
    cut([UDP]);
    const t0 = Date.now();
    const shownAt = {};
    await Promise.all(Object.entries({ a, b }).map(async ([side, app]) => {
      await app.waitFor(showsStatus(restoring), SILENT_MS + 10000);
      shownAt[side] = Date.now() - t0;
    }));
    heal();
    const healed = Date.now();
    t.diagnostic(`"${restoring}" shown ${shownAt.a} ms (A) and ${shownAt.b} ms (B) after UDP was dropped`);
    for (const side of ['a', 'b']) assert.ok(shownAt[side] <= SILENT_MS + 1500, `${side}: shown ${shownAt[side]} ms after the drop`);
    const back = {};
    await Promise.all(Object.entries({ a, b }).map(async ([side, app]) => {
      await app.waitFor(`(() => { const s = window.__iceStates; const i = s.lastIndexOf('disconnected');
        return i >= 0 && s.slice(i + 1).some((x) => x === 'connected' || x === 'completed') && !(${showsStatus(restoring)}); })()`, 30000);
      back[side] = Date.now() - healed;
    }));
    t.diagnostic(`connected again ${back.a} ms (A) and ${back.b} ms (B) after UDP came back; ICE states A ${js(await a.evaluate('window.__iceStates'))}, B ${js(await b.evaluate('window.__iceStates'))}`);
    await bothHear(15000);
    for (const app of [a, b]) {
      assert.deepEqual(await callEvents(app, 'call-ended'), []);
      assert.deepEqual(await callEvents(app, 'dm-call-invite'), [], 'a new call was set up');
    }
    assert.deepEqual(await calls(), before);
  });

  await step('a voice channel: UDP dropped until each list marks the other member reconnecting; the marks clear when it is back', async () => {
    await b.evaluate(`document.getElementById('call-bar-end').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ended')`, 15000);
    const pa_ = pageOf(a, 'a', (n) => path.join(shots, `call-drop-voice-a-${n}.png`));
    const pb = pageOf(b, 'b', (n) => path.join(shots, `call-drop-voice-b-${n}.png`));
    const server = await createServer(pa_, 'Tinklas');
    assert.ok(server.id && server.voice, js(server));
    await joinWithCode(pb, await inviteCode(pa_), server.voice);
    for (const p of [pa_, pb]) {
      await openVoice(p, server.voice);
      await p.click('#voice-join-btn');
      await p.waitShown('#voice-leave-btn', 20000);
    }
    for (const app of [a, b]) {
      await app.evaluate(`(() => {
        window.__voiceEvents = [];
        for (const n of ['voice-connection-degraded', 'voice-connection-restored', 'voice-peers-changed'])
          window.__QUILLAMAR__.event.listen(n, (e) => window.__voiceEvents.push([Date.now(), n, e.payload]));
        return true;
      })()`);
    }
    const voiceEvents = async () => js({ a: await a.evaluate('window.__voiceEvents'), b: await b.evaluate('window.__voiceEvents') });
    notes.push(async () => `voice events: ${await voiceEvents()}`);
    const row = (id) => `document.querySelector('#voice-participants [data-user-id="${id}"]')`;
    const marked = (id) => `!!${row(id)} && ${row(id)}.classList.contains('voice-participant-reconnecting')`;
    const members = [[pa_, ids.b], [pb, ids.a]];
    for (const [p, other] of members) await p.waitFor(`!!${row(other)} && !(${marked(other)})`, `the other member listed`, 20000);
    await bothHear(15000);
    cut([UDP]);
    const t0 = Date.now();
    const retry = await text(a, 'voice_connection_retry');
    const states = [];
    for (const [p, other] of members) {
      await p.waitFor(marked(other), `${other} marked as reconnecting`, SILENT_MS + 10000);
      states.push(await p.ev(`${row(other)}.querySelector('.voice-participant-state').textContent`));
    }
    const shown = Date.now() - t0;
    await pa_.shot('reconnecting');
    heal();
    assert.deepEqual(states, [retry, retry]);
    for (const [p, other] of members) await p.waitFor(`!!${row(other)} && !(${marked(other)})`, `${other}'s mark cleared`, 40000);
    t.diagnostic(`both marked ${shown} ms after UDP was dropped; cleared ${Date.now() - t0 - shown} ms after it came back`);
    await bothHear(15000);
    for (const app of [a, b]) assert.equal((await app.invoke('get_media_session_state')).value.voice.active, true);
    for (const p of [pa_, pb]) {
      await p.click('#voice-leave-btn');
      await p.waitShown('#voice-join-btn', 20000);
    }
  });

  await step('A quits during a call with the service and UDP black-holed: gone within 1 s', async () => {
    await connect();
    // A call under way, its sound flowing both ways (not one in its first moments).
    await bothHear(10000);
    const ports = `{ ${[...new Set([svc.port, svc.signalingPort])].join(', ')} }`;
    cut([UDP, `tcp dport ${ports} drop`, `tcp sport ${ports} drop`]);
    const t0 = Date.now();
    a.proc.kill('SIGTERM');
    const exit = await exitWithin(a, 5000);
    const gone = Date.now() - t0;
    heal();
    t.diagnostic(`A gone ${gone} ms after SIGTERM with the network black-holed, ${/shutdown took longer/.test(a.log()) ? 'at the exit deadline' : 'in order'}`);
    assert.ok(exit && gone <= 1000, `A still ran ${gone} ms after SIGTERM:\n${a.log().slice(-3000)}`);
    quitExit = exit;
  });

  // The STUN hosts here are on loopback, where nothing answers: the quit comes while the call's
  // server-reflexive gathering still waits, and the runtime's teardown destroys it.
  await t.test('that quit ends the process cleanly, not by a signal', () => {
    assert.ok(quitExit, 'the quit step did not run');
    assert.equal(quitExit.signal, null, js(quitExit));
    assert.equal(quitExit.code, 0, js(quitExit));
  });
});
