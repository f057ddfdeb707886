// End to end: a one-to-one voice call between two real apps through the local service. A private
// PulseAudio daemon gives each app its own microphone (a null sink's monitor, fed by pacat) and its
// own speakers (a null sink); a tone played into A's microphone must come out of B's speakers and
// another tone the other way, found by frequency on the sinks' monitors. B's page rings, B accepts
// with the call window's button, both reach "call-connected" with a route; mute on A silences A's
// tone at B; hang-up on B ends both sides and releases every stream of both apps.
// Needs an X display, pulseaudio and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { RATE, playTone, toneLevel, record, listen, untilHeard } from './tones.mjs';
import { startCallPulse, signUpCallPair, befriendCallPair, signalingUp, recordCallEvents, callEvents as events, mediaCall } from './call-steps.mjs';
import { waitFor } from '../lib/wait.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TONE_A = 440;
const TONE_B = 1000;
const shots = path.join(process.env.QUILLAMAR_APP_BUILD || os.tmpdir(), 'e2e-shots');

test('a voice call between two apps', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 240000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  fs.mkdirSync(shots, { recursive: true });
  const pa = await startCallPulse();
  const svc = await startStandin();
  let a = null;
  let b = null;
  const stops = [];
  t.after(async () => {
    for (const s of stops) s();
    await Promise.all([a?.stop(), b?.stop()]);
    await svc.stop();
    await pa.stop();
  });
  a = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } });
  b = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } });
  await signUpCallPair(a, b);
  await befriendCallPair(svc, a, b);
  for (const app of [a, b]) assert.equal(await recordCallEvents(app), true);
  const users = await svc.control('users');
  const ub = users.find((u) => u.username === 'callee_b');
  stops.push(playTone(pa, 'feed_alpha', TONE_A), playTone(pa, 'feed_beta', TONE_B));
  // The signaling connections come up after sign-in.
  for (const app of [a, b]) await signalingUp(app);

  await t.test('B rings and accepts; both sides connect with a route', async () => {
    await a.evaluate(`window.startDmVoiceCallWithPeer(${js(String(ub.id))}, 'callee_b').then(() => true)`);
    await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && getComputedStyle(m).display !== 'none'
      && getComputedStyle(document.getElementById('call-accept-btn')).display !== 'none'; })()`, 20000);
    await b.screenshot(path.join(shots, 'call-b-ringing.png'));
    await b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    await a.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ice-route')`, 30000);
    await b.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ice-route')`, 30000);
    for (const app of [a, b]) {
      assert.equal((await events(app, 'call-connected')).length, 1);
      const [route] = await events(app, 'call-ice-route');
      assert.ok(['lan', 'p2p'].includes(route.kind), js(route));
      assert.equal((await mediaCall(app)).phase, 'connected');
    }
  });

  await t.test('each side hears the other\'s tone and not its own', async () => {
    // The first sound comes once both sides' playback has started: wait for it, up to 10 s.
    await untilHeard(pa, 'out_beta', TONE_A, 10000);
    await untilHeard(pa, 'out_alpha', TONE_B, 10000);
    const atB = await listen(pa, 'out_beta', 1500, [TONE_A, TONE_B]);
    const atA = await listen(pa, 'out_alpha', 1500, [TONE_A, TONE_B]);
    assert.ok(atB[TONE_A] > 300, `A's tone at B: ${js(atB)}`);
    assert.ok(atB[TONE_B] < atB[TONE_A] / 10, `B's own tone at B: ${js(atB)}`);
    assert.ok(atA[TONE_B] > 300, `B's tone at A: ${js(atA)}`);
    assert.ok(atA[TONE_A] < atA[TONE_B] / 10, `A's own tone at A: ${js(atA)}`);
    // Nothing on either page animates for ever during the call: such an animation has the web
    // view paint every frame (a quarter of a core with software rendering) for as long as it lasts.
    for (const app of [a, b]) {
      const endless = await app.evaluate(`document.getAnimations().filter((x) => x.playState === 'running'
        && x.effect && x.effect.getTiming().iterations === Infinity).map((x) => x.animationName || 'animation')`);
      assert.deepEqual(endless, []);
    }
    await a.screenshot(path.join(shots, 'call-a-connected.png'));
    await b.screenshot(path.join(shots, 'call-b-connected.png'));
  });

  await t.test('mute on A silences A\'s tone at B within the call\'s delay; B\'s tone still reaches A', async () => {
    const stop = record(pa, 'out_beta');
    // The recording's length is what is measured: tone before the mute, silence after it.
    await sleep(600);
    const r = await a.invoke('call_toggle_mute');
    const muted = Date.now();
    assert.deepEqual(r, { ok: true, value: true });
    // The recording goes on this long after the mute: the time is what is measured.
    await sleep(1500);
    const { x, timeOf } = await stop();
    // 10 ms blocks: the first after which A's tone stays away for the rest of the recording.
    const block = RATE / 100;
    let lastLoud = -1;
    for (let i = 0; i + block <= x.length; i += block) if (toneLevel(x, i, i + block, TONE_A) >= 30) lastLoud = i;
    assert.ok(lastLoud >= 0, 'A\'s tone was not heard at B before the mute');
    assert.ok(timeOf(lastLoud) < muted + 1000, 'A\'s tone still reaches B 1 s after the mute');
    const delay = Math.max(0, Math.round(timeOf(lastLoud + block) - muted));
    t.diagnostic(`A's tone went silent at B ${delay} ms after the mute (monitor recording delay included)`);
    // Mute acts at A's encoder: what is left is the one-way delay of the call, microphone
    // buffering aside (bench/call measures that delay itself).
    assert.ok(delay < 100, `A's tone went silent at B only ${delay} ms after the mute`);
    const atA = await listen(pa, 'out_alpha', 600, [TONE_B]);
    assert.ok(atA[TONE_B] > 300, `B's tone at A: ${js(atA)}`);
    assert.deepEqual(await a.invoke('call_toggle_mute'), { ok: true, value: false });
  });

  await t.test('hang-up on B ends both sides and releases every device stream', async () => {
    assert.ok(pa.nativeStreams() >= 4, `streams during the call: ${pa.nativeStreams()}`);
    await b.evaluate(`document.getElementById('call-bar-end').click(), true`);
    await a.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ended')`, 15000);
    await b.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ended')`, 15000);
    for (const app of [a, b]) {
      const call = await mediaCall(app);
      assert.ok(!call || !call.active, js(call));
    }
    await waitFor(() => pa.nativeStreams() === 0, 'the apps to give their sound streams back', 5000).catch(() => {});
    assert.equal(pa.nativeStreams(), 0, 'an app still holds a sound stream after the call');
    await a.screenshot(path.join(shots, 'call-a-ended.png'));
  });
});
