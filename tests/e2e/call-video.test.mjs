// End to end: the camera on a direct call between two real apps through the local service. The
// audio is the native call's, on a private PulseAudio daemon (each app its own microphone, a null
// sink's monitor fed by pacat, and its own speakers, a null sink); the camera is Chromium's fake
// device in each web view, its picture carried by the page's own peer connection. The two users
// are friends with each other's conversation open, so the call stage shows on both. A calls with
// the conversation's call button, B accepts; A turns the camera on with the stage's button: B's
// remote video plays A's camera (frames advancing) while A's tone still reaches B; B turns its
// camera on too and each plays the other's; A turns its camera off and its picture at B goes black;
// the hang-up ends the camera connection on both sides. Then calls invited as video, accepted with
// the camera and for voice only.
// Needs an X display, pulseaudio and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { startStandin, waitFor } from './page-browser.mjs';
import { probeVideo as probe, videoPlaying as playing } from './video-probe.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { playTone, listen } from './tones.mjs';
import { startCallPulse, signUpCallPair, signalingUp, recordCallEvents } from './call-steps.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TONE_A = 440;
const shots = path.join(process.env.QUILLAMAR_APP_BUILD || os.tmpdir(), 'e2e-shots');
const FAKE_CAMERA = '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream';

// Goertzel level of one frequency over a recording of a sink's monitor, `ms` long.
const toneAt = async (pa, sink, ms, f) => (await listen(pa, sink, ms, [f]))[f];

// The stage's camera button inside the window and the element a click at its centre reaches.
const cameraButtonReachable = (app) => app.evaluate(`(() => {
  const n = document.getElementById('dm-call-tb-video');
  const r = n.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const inside = r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
  const hit = document.elementFromPoint(x, y);
  return inside && !!hit && n.contains(hit);
})()`);

const shot = async (app, name) => {
  await app.evaluate('new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))');
  await app.screenshot(path.join(shots, name));
};

test('the camera on a call between two apps', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 300000 }, async (t) => {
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
  const env = { PULSE_SERVER: pa.server, QTWEBENGINE_CHROMIUM_FLAGS: FAKE_CAMERA };
  a = await launchApp({ pageConfig: servicePageConfig(svc), env });
  b = await launchApp({ pageConfig: servicePageConfig(svc), env });
  await signUpCallPair(a, b);
  for (const app of [a, b]) assert.equal(await recordCallEvents(app), true);
  const users = await svc.control('users');
  const ua = users.find((u) => u.username === 'caller_a');
  const ub = users.find((u) => u.username === 'callee_b');
  // Two requests to each other make friends; each opens the other's conversation.
  for (const [app, other] of [[a, ub], [b, ua]]) {
    const r = await app.invoke('api_request', { path: '/api/friends', method: 'POST', body: js({ friendId: String(other.id) }), mode: 'auth' });
    assert.equal(r.ok, true, js(r));
  }
  for (const [app, other] of [[a, ub], [b, ua]]) {
    const item = `#friends-list .friend-item[data-friend-id="${other.id}"]`;
    await app.evaluate(`document.getElementById('sidebar-toolbar-chats').click(), document.getElementById('sidebar-toolbar-friends').click(), true`);
    await app.waitFor(`!!document.querySelector(${js(item)})`, 20000);
    await app.evaluate(`document.querySelector(${js(item)}).click(), true`);
    await app.waitFor(`!!selectedFriend && String(selectedFriend.id) === ${js(String(other.id))}`, 10000);
    await signalingUp(app);
  }
  stops.push(playTone(pa, 'feed_alpha', TONE_A));

  await t.test('a voice call: A calls from the conversation, B accepts, both connect', async () => {
    await a.evaluate(`document.getElementById('dm-voice-call-btn').click(), true`);
    await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && m.classList.contains('visible') && window._dmCallUiPhase === 'incoming'
      && getComputedStyle(document.getElementById('call-accept-btn')).display !== 'none'; })()`, 20000);
    await b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ice-route')`, 30000);
    for (const app of [a, b]) {
      await app.waitFor(`!document.getElementById('dm-call-stage').classList.contains('hidden')`, 10000);
      await app.waitFor(`!document.getElementById('dm-call-tb-video').disabled`, 10000);
      assert.equal(await app.evaluate('DmVideoCall.connection'), null, 'a voice call opens no camera connection');
    }
  });

  await t.test('A turns its camera on from the stage: B plays A\'s camera, A\'s tone still reaches B', async (t) => {
    await a.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
    const atB = await playing(b, 'dm-stage-remote-video', 'A\'s camera at B');
    await playing(a, 'dm-stage-local-video', 'A\'s own preview');
    t.diagnostic(`A's camera at B: ${atB.width}x${atB.height}, ${atB.fps} frames in 1 s, brightness ${atB.luma.toFixed(1)}, shown ${atB.shownWidth} px wide`);
    assert.ok(atB.luma > 20, `A's camera at B is dark: ${js(atB)}`);
    assert.ok(atB.shownWidth > 100, `A's camera at B is not shown: ${js(atB)}`);
    assert.equal(await b.evaluate(`document.getElementById('dm-call-video-layer').classList.contains('hidden')`), false);
    assert.equal(await b.evaluate(`document.getElementById('dm-call-stage').classList.contains('dm-call-stage-video-active')`), true);
    assert.equal(await a.evaluate(`document.querySelector('#dm-call-tb-video .material-icons').textContent`), 'videocam');
    // The picture fills the stage; its camera button stays on top of it, within reach.
    for (const app of [a, b]) assert.equal(await cameraButtonReachable(app), true, 'the camera button is covered or outside the window');
    const level = await waitFor(async () => { const l = await toneAt(pa, 'out_beta', 500, TONE_A); return l > 300 && l; }, 'A\'s tone at B', 10000);
    t.diagnostic(`A's tone at B with the camera on: ${level.toFixed(0)}`);
    await shot(a, 'call-video-a-camera-on.png');
    await shot(b, 'call-video-b-sees-a.png');
  });

  await t.test('B turns its camera on too: each side plays the other\'s camera', async () => {
    await b.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
    await playing(a, 'dm-stage-remote-video', 'B\'s camera at A');
    await playing(b, 'dm-stage-remote-video', 'A\'s camera at B, after the renegotiation');
    for (const app of [a, b]) {
      assert.equal(await app.evaluate('DmVideoCall.connection.connectionState'), 'connected');
      assert.equal(await cameraButtonReachable(app), true, 'the camera button is covered or outside the window');
    }
    await shot(a, 'call-video-a-both.png');
    await shot(b, 'call-video-b-both.png');
  });

  await t.test('A turns its camera off: A\'s picture at B goes black, B\'s still plays at A', async (t) => {
    const before = await probe(b, 'dm-stage-remote-video');
    await a.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
    assert.equal(await a.evaluate(`document.querySelector('#dm-call-tb-video .material-icons').textContent`), 'videocam_off');
    const dark = await waitFor(async () => {
      const p = await probe(b, 'dm-stage-remote-video');
      return p && p.luma !== null && p.luma < 5 && p;
    }, 'A\'s picture at B goes black', 15000);
    t.diagnostic(`A's picture at B: brightness ${before.luma.toFixed(1)} on, ${dark.luma.toFixed(1)} off`);
    await playing(a, 'dm-stage-remote-video', 'B\'s camera at A, A\'s camera off');
    await shot(b, 'call-video-b-a-off.png');
  });

  await t.test('hang-up on B ends the camera connection on both sides', async () => {
    await a.evaluate(`(window.__camTracks = DmVideoCall.connection.getSenders().map((s) => s.track).filter(Boolean), true)`);
    await b.evaluate(`document.getElementById('call-bar-end').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ended')`, 15000);
    for (const app of [a, b]) {
      await app.waitFor('DmVideoCall.connection === null', 10000);
      for (const id of ['call-remote-video', 'dm-stage-remote-video', 'call-local-video', 'dm-stage-local-video']) {
        assert.equal((await probe(app, id)).hasStream, false, id);
      }
    }
    assert.deepEqual(await a.evaluate('window.__camTracks.map((t) => t.readyState)'), ['ended'], 'A\'s camera still runs');
  });

  // A call invited as video from the conversation's camera button: the camera connection starts by
  // itself once B accepts. Accepted with the camera, each side plays the other's; accepted for
  // voice only, B sends no picture but still plays A's.
  for (const { accept, label, bSends } of [
    { accept: 'call-accept-video-btn', label: 'with the camera', bSends: true },
    { accept: 'call-accept-voice-only-btn', label: 'for voice only', bSends: false },
  ]) {
    await t.test(`a video call accepted ${label}`, async (t) => {
      for (const app of [a, b]) await app.evaluate('window.__callEvents.length = 0, true');
      await a.evaluate(`document.getElementById('dm-video-call-btn').click(), true`);
      await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && m.classList.contains('visible') && window._dmCallUiPhase === 'incoming'
        && getComputedStyle(document.getElementById(${js(accept)})).display !== 'none'; })()`, 20000);
      assert.equal(await b.evaluate(`getComputedStyle(document.getElementById('call-accept-btn')).display`), 'none');
      await shot(b, `call-video-b-ringing-${bSends ? 'camera' : 'voice'}.png`);
      await b.evaluate(`document.getElementById(${js(accept)}).click(), true`);
      for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ice-route')`, 30000);
      const atB = await playing(b, 'dm-stage-remote-video', 'A\'s camera at B');
      t.diagnostic(`A's camera at B: ${atB.width}x${atB.height}, ${atB.fps} frames in 1 s`);
      if (bSends) {
        await playing(a, 'dm-stage-remote-video', 'B\'s camera at A');
      } else {
        // B sending no camera shows as nothing arriving, over a window this long.
        await sleep(1500);
        assert.equal(await b.evaluate('DmVideoCall.connection.getSenders().some((s) => !!s.track)'), false, 'B sends a camera track');
        assert.equal(await b.evaluate('!!document.getElementById("dm-stage-local-video").srcObject'), false);
        const atA = await probe(a, 'dm-stage-remote-video');
        assert.ok(!atA.hasStream || atA.frames === 0, `A plays a picture from B: ${js(atA)}`);
      }
      await shot(a, `call-video-a-invite-${bSends ? 'camera' : 'voice'}.png`);
      await shot(b, `call-video-b-invite-${bSends ? 'camera' : 'voice'}.png`);
      await a.evaluate(`document.getElementById('call-bar-end').click(), true`);
      for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-ended')`, 15000);
      for (const app of [a, b]) await app.waitFor('DmVideoCall.connection === null', 10000);
    });
  }
});
