// End to end: a voice-only direct call between two real apps on the LiveKit path, against the test
// media server of tests/livekit that the local service's LiveKit settings point at. Each app has
// its own microphone and speakers on a private sound server (the web view's capture and playback
// follow PULSE_SOURCE / PULSE_SINK); A's tone must reach B's speakers and B's tone A's, through
// the forwarder. The invitation is marked "livekitDm", both sides report the call as connected,
// mute on A silences A's tone at B, hang-up on B leaves the room on both sides.
// Needs an X display, pulseaudio and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { playTone, listen, untilHeard, recordFor, blocks } from './tones.mjs';
import { startCallPulse, signUpCallPair, befriendCallPair, signalingUp, mediaCall } from './call-steps.mjs';
import { waitFor } from '../lib/wait.mjs';
import { livekitEnv, startTestLivekit } from '../livekit/harness.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const TONE_A = 440;
const TONE_B = 1000;
// A tone at full strength reads about 4000 in a 100 ms block, one that is not carried well under
// 100; a carried tone must be heard in this share of the blocks.
const HEARD = 300;
const CARRIED = 0.3;

test('a LiveKit direct call between two apps', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 240000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  const pa = await startCallPulse();
  const lk = await startTestLivekit();
  const svc = await startStandin({ env: livekitEnv(lk) });
  const stops = [];
  t.after(async () => {
    for (const s of stops) s();
    await svc.stop();
    await lk.close();
    await pa.stop();
  });
  const page = { ...servicePageConfig(svc), livekitUrl: lk.url };
  const a = await launchApp({ pageConfig: page, env: { PULSE_SERVER: pa.server, PULSE_SOURCE: 'voice_alpha', PULSE_SINK: 'out_alpha' } });
  const b = await launchApp({ pageConfig: page, env: { PULSE_SERVER: pa.server, PULSE_SOURCE: 'voice_beta', PULSE_SINK: 'out_beta' } });
  await signUpCallPair(a, b);
  await befriendCallPair(svc, a, b);
  const users = await svc.control('users');
  const ua = users.find((u) => u.username === 'caller_a');
  const ub = users.find((u) => u.username === 'callee_b');
  stops.push(playTone(pa, 'feed_alpha', TONE_A), playTone(pa, 'feed_beta', TONE_B));
  for (const app of [a, b]) await signalingUp(app);
  assert.equal((await a.invoke('get_livekit_url')).value, lk.url);
  const room = 'dm_' + [String(ua.id), String(ub.id)].sort().join('_');
  const members = async () => ((await lk.rooms())[room] || []).map((p) => p.identity).sort();

  // B joins the LiveKit room (and its record says so) only for an invitation marked "livekitDm".
  await t.test('B rings with a LiveKit invitation, accepts, both join the room', async () => {
    await a.evaluate(`window.startDmVoiceCallWithPeer(${js(String(ub.id))}, 'callee_b').then(() => true)`);
    await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && getComputedStyle(m).display !== 'none'
      && getComputedStyle(document.getElementById('call-accept-btn')).display !== 'none'; })()`, 20000);
    await b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    await waitFor(async () => js(await members()) === js([String(ua.id), String(ub.id)].sort()), { what: 'both in the room', timeout: 30000 });
    for (const app of [a, b]) {
      await waitFor(async () => (await mediaCall(app))?.phase === 'connected', { what: 'call connected', timeout: 20000 });
      const call = await mediaCall(app);
      assert.equal(call.livekitDm, true, js(call));
    }
  });

  await t.test('each side hears the other\'s tone through the forwarder, and not its own', async () => {
    await untilHeard(pa, 'out_beta', TONE_A, 15000);
    await untilHeard(pa, 'out_alpha', TONE_B, 15000);
    // In 100 ms blocks: the web view's capture processing (noise suppression) gates a steady tone
    // now and then, and a loaded machine leaves gaps; a tone that is not carried leaves no block.
    for (const [sink, heard, own] of [['out_beta', TONE_A, TONE_B], ['out_alpha', TONE_B, TONE_A]]) {
      const { x } = await recordFor(pa, sink, 3000);
      const got = blocks(x, heard, HEARD);
      assert.ok(got.share >= CARRIED, `${heard} Hz at ${sink}: ${js(got)}`);
      const mine = blocks(x, own, HEARD);
      assert.equal(mine.share, 0, `${own} Hz (its own) at ${sink}: ${js(mine)}`);
    }
  });

  // The call window shows the LiveKit call like a native one: the stage (conversation open) or the
  // sidebar widget (elsewhere) with the running duration, and the microphone dot.
  const callView = `(() => {
    const shown = (id) => { const n = document.getElementById(id); return !!n && !n.classList.contains('hidden') && getComputedStyle(n).display !== 'none'; };
    const text = (id) => (document.getElementById(id) || {}).textContent || '';
    const stage = shown('dm-call-stage');
    const dot = document.getElementById(stage ? 'call-bar-mic' : 'call-mini-mic');
    return { stage, widget: shown('call-mini-widget'), status: text(stage ? 'call-bar-status' : 'call-sidebar-status-text'),
      dot: dot ? [...dot.classList].filter((c) => ['active', 'inactive', 'silent'].includes(c)).join(' ') : null };
  })()`;
  const duration = /^\d+:\d\d$/;

  await t.test('the call window shows the connected call with its duration and microphone dot', async () => {
    for (const app of [a, b]) {
      const v = await waitFor(async () => {
        const x = await app.evaluate(callView);
        return (x.stage || x.widget) && duration.test(x.status.trim()) && x.dot === 'active' && x;
      }, { what: 'the call window connected', timeout: 10000 });
      assert.notEqual(v.stage, v.widget, js(v));
    }
    assert.equal(await a.evaluate(`getComputedStyle(document.getElementById('call-modal')).display`), 'none');
  });

  await t.test('mute on A silences A\'s tone at B; B\'s tone still reaches A', async () => {
    assert.equal(await a.evaluate('window.DmLivekitCall.toggleMute()'), true);
    await waitFor(async () => (await a.evaluate(callView)).dot === 'inactive', { what: 'A\'s microphone dot muted', timeout: 5000 });
    await waitFor(async () => ((await lk.rooms())[room] || []).find((p) => p.identity === String(ua.id))?.tracks[0]?.muted, 'A muted on the server', 10000);
    await waitFor(async () => (await listen(pa, 'out_beta', 500, [TONE_A]))[TONE_A] < 30, { what: 'A\'s tone gone at B', timeout: 10000 });
    assert.ok(await untilHeard(pa, 'out_alpha', TONE_B, 5000), 'B\'s tone at A while A is muted');
    assert.equal(await a.evaluate('window.DmLivekitCall.toggleMute()'), false);
    assert.ok(await untilHeard(pa, 'out_beta', TONE_A, 10000), 'A\'s tone at B after the unmute');
  });

  await t.test('hang-up on B leaves the room on both sides', async () => {
    await b.evaluate(`document.getElementById('call-bar-end').click(), true`);
    await waitFor(async () => (await members()).length === 0, { what: 'the room empty', timeout: 15000 });
    for (const app of [a, b]) {
      await waitFor(async () => !(await mediaCall(app))?.active, { what: 'call record cleared', timeout: 15000 });
    }
  });
});
