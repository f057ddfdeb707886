// End to end: how a one-to-one call between two real apps ends, through the local service.
// - The mute hot key pressed while the call's set-up waits for an ICE server request that the
//   service holds: the window keeps answering (a bridge round trip under 100 ms) and the press is
//   handled before the request returns.
// - B is killed during the call: A shows the connection being restored by 16 s, and ends the call
//   with "the other side went offline" once the service has said so.
// - A quits (SIGTERM, then SIGINT) during the call: B's view ends with "the other side hung up"
//   within 2 s, and A is gone within 1 s.
// - A second launch during the call hands over to the running app and ends at once: the call goes on
//   (a second launch only brings the window to the front; it quits nothing).
// - A quits during a call while neither the service nor B answers (both stopped): A is gone
//   within 1 s all the same.
// Needs an X display, xdotool, pulseaudio and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig, pressKeys, profileEnv } from './app.mjs';
import { startCallPulse, signUpCallPair, signalingUp, recordCallEvents } from './call-steps.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves what the process ended with, or null when it has not ended within `ms`.
const exitWithin = (app, ms) => Promise.race([app.exited, sleep(ms).then(() => null)]);
// The page's own text for a key, in its language.
const text = (app, key) => app.evaluate(`tr(${js(key)}, '')`);
// The status line of the call: the bar over the conversation, or the sidebar's when elsewhere.
const callStatus = (app) => app.evaluate(`['call-bar-status', 'call-sidebar-status-text']
  .map((id) => document.getElementById(id)).filter(Boolean).map((e) => e.textContent)`);

async function befriend(svc, a, b, ids) {
  for (const [app, other] of [[a, ids.b], [b, ids.a]]) {
    const { value: session } = await app.invoke('auth_session_get');
    const r = await fetch(`${svc.base}/api/friends`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${session.token}`, 'Content-Type': 'application/json' },
      body: js({ friendId: String(other) }),
    });
    assert.ok(r.ok, `friend request: ${r.status} ${await r.text()}`);
  }
}

test('how calls end', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 420000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  const pa = await startCallPulse();
  const svc = await startStandin();
  const apps = { a: null, b: null };
  const profiles = [];
  const stopped = new Set();
  const resume = () => {
    for (const pid of stopped) try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
    stopped.clear();
  };
  const pause = (pid) => { stopped.add(pid); process.kill(pid, 'SIGSTOP'); };
  t.after(async () => {
    resume();
    await Promise.all(Object.values(apps).map((x) => x?.stop({ keepProfile: true })));
    for (const p of profiles) fs.rmSync(p.root, { recursive: true, force: true });
    await svc.stop();
    await pa.stop();
  });
  // Without TURN the service answers 503 and the call falls back to two STUN servers: local ones here
  // (two different hosts, else the built-in outside ones are used).
  const env = { PULSE_SERVER: pa.server, QUILLAMAR_FALLBACK_STUN_HOSTS: '127.0.0.1,127.0.0.2' };
  const launch = async (side, profile) => {
    apps[side] = await launchApp({ profile, pageConfig: servicePageConfig(svc), env });
    if (!profile) profiles.push(apps[side].profile);
    return apps[side];
  };
  // The side that ended is relaunched on its own profile: signed in as before.
  const relaunch = async (side) => {
    const old = apps[side];
    await old.stop({ keepProfile: true });
    const app = await launch(side, old.profile);
    await app.waitFor(`(() => { const e = document.getElementById('auth-overlay'); return !!e && getComputedStyle(e).display === 'none'; })()`, 30000);
    assert.equal(await recordCallEvents(app), true);
    await signalingUp(app);
    return app;
  };
  await launch('a');
  await launch('b');
  await signUpCallPair(apps.a, apps.b);
  const users = await svc.control('users');
  const ids = { a: users.find((u) => u.username === 'caller_a').id, b: users.find((u) => u.username === 'callee_b').id };
  await befriend(svc, apps.a, apps.b, ids);
  for (const app of [apps.a, apps.b]) {
    assert.equal(await recordCallEvents(app), true);
    await signalingUp(app);
  }

  // A calls B; B accepts; both connected.
  const connect = async () => {
    const { a, b } = apps;
    await a.evaluate(`(window.startDmVoiceCallWithPeer(${js(String(ids.b))}, 'callee_b'), true)`);
    await b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && getComputedStyle(m).display !== 'none'
      && getComputedStyle(document.getElementById('call-accept-btn')).display !== 'none'; })()`, 30000);
    await b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    for (const app of [a, b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-connected')`, 30000);
  };

  await t.test('the mute hot key during a set-up whose ICE server request hangs: the window answers', async () => {
    const { a } = apps;
    const held = 8000;
    await svc.control('script', { path: '/api/turn-credentials', stallMs: held, status: 503, json: { error: 'held' }, times: 1 });
    const before = (await fetch(`${svc.base}/__control/requests`).then((r) => r.json())).length;
    await a.evaluate(`(() => {
      window.__mutes = [];
      for (const n of ['voice-mute-changed', 'call-mute-changed'])
        window.__QUILLAMAR__.event.listen(n, (e) => window.__mutes.push([n, e.payload]));
      return true;
    })()`);
    await a.evaluate(`(window.startDmVoiceCallWithPeer(${js(String(ids.b))}, 'callee_b'), true)`);
    // The call's set-up is inside the request once the service has it.
    const deadline = Date.now() + 20000;
    let asked = null;
    while (!asked && Date.now() < deadline) {
      const reqs = await fetch(`${svc.base}/__control/requests?since=${before}`).then((r) => r.json());
      asked = reqs.find((r) => r.pathname === '/api/turn-credentials');
      if (!asked) await sleep(50);
    }
    assert.ok(asked, 'the call set-up asked for the ICE servers');
    const askedAt = Date.now();
    pressKeys('ctrl+shift+m');
    const trips = [];
    for (let i = 0; i < 9; i++) {
      const t0 = performance.now();
      assert.equal((await a.invoke('get_app_version')).ok, true);
      trips.push(performance.now() - t0);
    }
    await a.waitFor(`window.__mutes.length > 0`, 5000);
    const handledIn = Date.now() - askedAt;
    t.diagnostic(`bridge round trips during the held request: ${trips.map((x) => x.toFixed(1)).join(', ')} ms; the press handled after ${handledIn} ms`);
    // Back as it was; the set-up goes on once the request ends (on the STUN fallback).
    pressKeys('ctrl+shift+m');
    await a.waitFor(`window.__mutes.length > 1`, 5000);
    await apps.b.waitFor(`(() => { const m = document.getElementById('call-modal'); return !!m && getComputedStyle(m).display !== 'none'; })()`, 30000);
    await apps.b.evaluate(`document.getElementById('call-accept-btn').click(), true`);
    for (const app of [a, apps.b]) await app.waitFor(`window.__callEvents.some((e) => e[0] === 'call-connected')`, 30000);
    // A window that waited for the request would answer after seconds, not a scheduling hiccup:
    // the typical trip is the measure, and no trip may come near the request's length.
    const median = [...trips].sort((x, y) => x - y)[Math.floor(trips.length / 2)];
    assert.ok(median < 100, `the median round trip took ${median.toFixed(1)} ms`);
    assert.ok(Math.max(...trips) < held / 4, `a round trip took ${Math.max(...trips).toFixed(1)} ms`);
    assert.ok(handledIn < held, 'the press waited for the ICE server request');
  });

  await t.test('B killed during the call: A shows the connection being restored, then ends it as B gone offline', async () => {
    const { a, b } = apps;
    const restoring = await text(a, 'call_reset_retry');
    const offline = await text(a, 'call_ended_peer_offline');
    const killed = Date.now();
    b.proc.kill('SIGKILL');
    await b.exited;
    await a.waitFor(`${js(restoring)} !== '' && [...document.querySelectorAll('#call-bar-status, #call-sidebar-status-text')]
      .some((e) => e.textContent === ${js(restoring)})
      || (window._dmCallLastEnd && window._dmCallLastEnd.text === ${js(offline)})`, 17000);
    const shownAt = Date.now() - killed;
    assert.ok(shownAt <= 16500, `shown ${shownAt} ms after the kill`);
    await a.waitFor(`!!window._dmCallLastEnd`, 10000);
    assert.deepEqual(await a.evaluate('window._dmCallLastEnd'), { peerId: String(ids.b), reason: 'peer-offline', text: offline });
    t.diagnostic(`ended ${Date.now() - killed} ms after the kill; status then: ${js(await callStatus(a))}`);
    const state = (await a.invoke('get_media_session_state')).value.call;
    assert.ok(!state || !state.active, js(state));
  });
  // Relaunched by the whole test, not by a step: an app goes with the test that started it.
  await relaunch('b');

  await t.test('a second launch during the call hands over and ends; the call goes on', async () => {
    await a_reset();
    await b_reset();
    await connect();
    const { a, b } = apps;
    const t0 = Date.now();
    const second = spawnSync(appBinary(), [], { env: profileEnv(a.profile, env), encoding: 'utf8', timeout: 20000 });
    t.diagnostic(`the second launch ended after ${Date.now() - t0} ms`);
    assert.equal(second.status, 0, `${second.error || ''}\n${second.stdout}\n${second.stderr}`.slice(-3000));
    // The running app was told (a launch that kept running would be a second instance): its call
    // is untouched.
    for (const app of [a, b]) {
      assert.equal((await app.invoke('get_media_session_state')).value.call?.phase, 'connected');
      assert.deepEqual(await app.evaluate(`window.__callEvents.filter((e) => e[0] === 'call-ended')`), []);
    }
  });

  for (const signal of ['SIGTERM', 'SIGINT']) {
    await t.test(`A quits (${signal}) during the call: B reads that the other side hung up within 2 s; A is gone within 1 s`, async () => {
      await a_reset();
      // The call of the step before is still up on the first round.
      if (!(await apps.a.invoke('get_media_session_state')).value.call?.active) await connect();
      const { a, b } = apps;
      const remote = await text(b, 'toast_call_ended_remote');
      const t0 = Date.now();
      a.proc.kill(signal);
      const exit = await exitWithin(a, 5000);
      const gone = Date.now() - t0;
      t.diagnostic(`A gone ${gone} ms after ${signal}, ${/shutdown took longer/.test(a.log()) ? 'at the exit deadline' : 'in order'}`);
      await b.waitFor(`!!window._dmCallLastEnd`, Math.max(0, 2000 - (Date.now() - t0)));
      assert.equal((await b.evaluate('window._dmCallLastEnd')).text, remote);
      t.diagnostic(`B's call ended ${Date.now() - t0} ms after ${signal} (at most)`);
      assert.ok(exit && gone <= 1000, `A still ran ${gone} ms after ${signal}:\n${a.log().slice(-3000)}`);
      assert.deepEqual(exit, { code: 0, signal: null });
    });
    await relaunch('a');
    await b_reset();
  }

  await t.test('A quits during a call while neither the service nor B answers: gone within 1 s', async () => {
    await a_reset();
    await b_reset();
    await connect();
    const { a, b } = apps;
    pause(svc.pid);
    pause(b.proc.pid);
    const t0 = Date.now();
    a.proc.kill('SIGTERM');
    const exit = await exitWithin(a, 5000);
    const gone = Date.now() - t0;
    resume();
    t.diagnostic(`A gone ${gone} ms after SIGTERM with the service and B stopped, ${/shutdown took longer/.test(a.log()) ? 'at the exit deadline' : 'in order'}`);
    assert.ok(exit && gone <= 1000, `A still ran ${gone} ms after SIGTERM:\n${a.log().slice(-3000)}`);
    assert.equal(exit.signal, null, js(exit));
  });

  async function a_reset() { await apps.a.evaluate('window._dmCallLastEnd = null, window.__callEvents = [], true'); }
  async function b_reset() { await apps.b.evaluate('window._dmCallLastEnd = null, window.__callEvents = [], true'); }
});
