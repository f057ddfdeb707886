// End to end: a server's voice channel with three real apps through the local service. One private
// PulseAudio daemon gives each app its own microphone (a null sink's monitor, fed a tone of its
// own) and its own speakers (a null sink). Aldona creates a server (it comes with a voice channel)
// and invites Benas and Gintarė, who join with the code; all three join the voice channel from its
// view. Each speaker sink must carry the other two tones and not its own, and each view lists the
// three members; mute from Aldona's view silences her tone at both others while theirs go on;
// Gintarė leaves: the others stop hearing her, their views drop her, her app lets go of its sound
// devices; Benas's app is killed: Aldona's view drops him. Input goes through the page's input
// pipeline (DevTools Input) where a user would click or type. Screenshots:
// $QUILLAMAR_APP_BUILD/e2e-shots/voice-*.png. Needs an X display, pulseaudio and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { pageOf, signUp, signedIn, createServer, inviteCode, joinWithCode, openVoice } from './voice-flow.mjs';
import { startMemberPulse, playTone, toneLevel, windowedToneLevel, record, recordFor, listen, blocks, RATE } from './tones.mjs';
import { waitFor } from '../lib/wait.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shots = path.join(process.env.QUILLAMAR_APP_BUILD || os.tmpdir(), 'e2e-shots');

// Tones apart from each other's harmonics, and low: the capture's noise suppression takes a
// steady tone much above 1.5 kHz for noise and gates it now and then.
const MEMBERS = [
  { key: 'alpha', username: 'aldona', displayName: 'Aldona', tone: 440 },
  { key: 'beta', username: 'benas', displayName: 'Benas', tone: 1000 },
  { key: 'gamma', username: 'gintare', displayName: 'Gintarė', tone: 680 },
];
const TONES = MEMBERS.map((m) => m.tone);
// A tone at full strength reads about 4000 here, in a whole recording or a short block; one that
// is not carried reads well under 100.
const HEARD = 300;
// The share of 100 ms blocks in which a carried tone must be heard: frames dropped under load
// leave gaps, a tone that is not carried leaves no block.
const CARRIED = 0.3;

const shownNames = `[...document.querySelectorAll('#voice-participants .voice-participant-name')].map((n) => n.textContent).sort()`;
// The members under the voice channel in the channel list (the server's voice presence).
const presenceNames = `[...document.querySelectorAll('#channels-nav .voice-channel-user')].map((n) => n.textContent).sort()`;
// What a member's view must list: itself marked, the others by name.
const namesFor = (self, present) => present.map((m) => (m === self ? `${m.displayName} (tu)` : m.displayName)).sort();

test('a voice channel with three apps', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 330000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  fs.mkdirSync(shots, { recursive: true });
  const pa = await startMemberPulse(MEMBERS.map((m) => m.key));
  const svc = await startStandin();
  const stops = [];
  t.after(async () => {
    for (const s of stops) s();
    await Promise.all(MEMBERS.map((m) => m.app?.stop()));
    await svc.stop();
    await pa.stop();
  });
  for (const m of MEMBERS) {
    m.app = await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server, LANG: 'lt_LT.UTF-8', LANGUAGE: 'lt' } });
    m.p = pageOf(m.app, m.key, (name) => path.join(shots, `voice-${m.key}-${name}.png`));
  }
  const [A, B, C] = MEMBERS;
  for (const m of MEMBERS) stops.push(playTone(pa, `feed_${m.key}`, m.tone));

  // Each step builds on the ones before: after a failure the rest do not drive windows that are
  // not where they expect.
  let failed = null;
  const step = (name, fn) => t.test(name, async () => {
    if (failed) throw new Error(`not run: the step "${failed}" failed`);
    try {
      await fn();
    } catch (e) {
      failed = name;
      await Promise.allSettled(MEMBERS.map((m) => m.p.shot('failed')));
      throw e;
    }
  });
  const server = { id: null, name: 'Choras', voice: null };

  await step('all three register from the page and pick their own devices', async () => {
    for (const m of MEMBERS) await signUp(m.p, m);
    for (const m of MEMBERS) {
      await signedIn(m.p);
      const saved = await m.app.invoke('save_audio_prefs', { prefs: pa.labels(m.key) });
      assert.equal(saved.ok, true, js(saved));
    }
    const users = await svc.control('users');
    for (const m of MEMBERS) {
      m.id = String(users.find((u) => u.username === m.username)?.id);
      assert.notEqual(m.id, 'undefined', `${m.username} has an account`);
    }
  });

  await step('Aldona creates a server; it comes with a voice channel', async () => {
    Object.assign(server, await createServer(A.p, server.name));
    assert.ok(server.id && server.voice, js(server));
    const listed = await A.p.api('/api/servers');
    assert.equal(listed.ok, true, js(listed));
    assert.deepEqual(listed.value.servers.map((x) => String(x.id)), [server.id]);
  });

  await step('Aldona invites; Benas and Gintarė join with the code', async () => {
    const code = await inviteCode(A.p);
    for (const m of [B, C]) await joinWithCode(m.p, code, server.voice);
  });

  const joinedAt = {};
  await step('all three join the voice channel from its view; each lists the three', async () => {
    for (const m of MEMBERS) {
      await openVoice(m.p, server.voice);
      await m.p.click('#voice-join-btn');
      joinedAt[m.key] = Date.now();
      await m.p.waitShown('#voice-leave-btn', 20000);
    }
    for (const m of MEMBERS) {
      const want = namesFor(m, MEMBERS);
      await m.p.waitFor(`${js(want)}.join('|') === ${shownNames}.join('|')`, `the members ${want.join(', ')}`, 20000);
      await m.p.waitFor(`${js(want)}.join('|') === ${presenceNames}.join('|')`, `the channel list's members ${want.join(', ')}`, 20000);
      assert.equal(await m.p.shown('#voice-mute-btn'), true, `${m.key}: the mute button`);
    }
    const rooms = (await svc.control('voice')).rooms;
    assert.deepEqual((rooms[`${server.id}_${server.voice}`] || []).map((r) => r.id).sort(), MEMBERS.map((m) => m.id).sort());
  });

  await step('each sink carries the other two tones and not its own', async () => {
    // The first sound arrives once the mesh is up and playback has started: up to 15 s.
    let last = 0;
    for (const m of MEMBERS) {
      for (const o of MEMBERS.filter((x) => x !== m)) {
        const until = Date.now() + 15000;
        let level = 0;
        while (Date.now() < until && level <= HEARD) level = (await listen(pa, `out_${m.key}`, 300, [o.tone]))[o.tone];
        assert.ok(level > HEARD, `${o.displayName}'s tone never reached ${m.displayName}`);
        last = Math.max(last, Date.now());
      }
    }
    t.diagnostic(`every member heard both others ${last - joinedAt[C.key]} ms after the last join (300 ms listening windows)`);
    for (const m of MEMBERS) {
      const { x } = await recordFor(pa, `out_${m.key}`, 3000);
      for (const o of MEMBERS.filter((y) => y !== m)) {
        const got = blocks(x, o.tone, HEARD);
        t.diagnostic(`${o.displayName} at ${m.displayName}: in ${Math.round(100 * got.share)} % of 100 ms blocks`);
        assert.ok(got.share >= CARRIED, `${o.displayName}'s tone at ${m.displayName}: ${js(got)}`);
      }
      const own = blocks(x, m.tone, HEARD);
      const quietest = Math.min(...MEMBERS.filter((y) => y !== m).map((o) => toneLevel(x, 0, x.length, o.tone)));
      assert.ok(own.share === 0 && toneLevel(x, 0, x.length, m.tone) < quietest / 10,
        `${m.displayName}'s own tone at ${m.displayName}: ${js(own)}`);
    }
    for (const m of MEMBERS) await m.p.shot('joined');
  });

  await step('mute on Aldona\'s view silences her tone at both others; theirs go on', async () => {
    const stopB = record(pa, `out_${B.key}`);
    const stopC = record(pa, `out_${C.key}`);
    // The recordings' lengths are what is measured: tone before the mute, silence after it.
    await sleep(600);
    await A.p.click('#voice-mute-btn');
    const muted = Date.now();
    await A.p.waitShown('#voice-unmute-btn', 5000);
    // The recordings go on this long after the mute: the time is what is measured.
    await sleep(3000);
    const recs = [[B, await stopB()], [C, await stopC()]];
    const win = RATE / 10;
    for (const [m, { x, timeOf }] of recs) {
      // 100 ms windows every 10 ms: the last in which Aldona's tone is still there; it ended
      // about the middle of that window. (Shorter windows catch the clicks of the gaps a loaded
      // machine leaves in the other tones.)
      let lastLoud = -1;
      const trace = [];
      for (let i = 0; i + win <= x.length; i += win / 10) {
        const l = windowedToneLevel(x, i, i + win, A.tone);
        if (l > HEARD) lastLoud = i;
        if (i % win === 0) trace.push(Math.round(l));
      }
      assert.ok(lastLoud >= 0, `Aldona's tone was not heard at ${m.displayName} before the mute`);
      const delay = Math.max(0, Math.round(timeOf(lastLoud + win / 2) - muted));
      t.diagnostic(`Aldona's tone went silent at ${m.displayName} about ${delay} ms after the click (monitor recording delay included)`);
      // Loose for a loaded machine: the click's way to the native side plus the mesh's delay.
      assert.ok(delay < 2000, `Aldona's tone still reached ${m.displayName} ${delay} ms after the mute; `
        + `its level in 100 ms blocks from 600 ms before: ${trace.join(' ')}`);
      const other = m === B ? C : B;
      const after = x.subarray(x.length - RATE);
      const got = blocks(after, other.tone, HEARD);
      assert.ok(got.share >= CARRIED, `${other.displayName}'s tone at ${m.displayName} after the mute: ${js(got)}`);
    }
    const { x: atA } = await recordFor(pa, `out_${A.key}`, 1500);
    for (const o of [B, C]) {
      const got = blocks(atA, o.tone, HEARD);
      assert.ok(got.share >= CARRIED, `${o.displayName}'s tone at Aldona while she is muted: ${js(got)}`);
    }
    assert.equal(await A.p.ev(`document.querySelector('#user-bar-mic .material-icons').textContent`), 'mic_off');
    await A.p.shot('muted');
    // Unmuted again, she is heard again.
    await A.p.click('#voice-unmute-btn');
    await A.p.waitShown('#voice-mute-btn', 5000);
    const until = Date.now() + 5000;
    let level = 0;
    while (Date.now() < until && level <= HEARD) level = (await listen(pa, `out_${B.key}`, 300, [A.tone]))[A.tone];
    assert.ok(level > HEARD, `Aldona's tone at Benas after the unmute: ${level}`);
  });

  await step('Gintarė leaves: the others stop hearing her and their views drop her', async () => {
    assert.ok(pa.streamsOf(C.app.proc.pid) >= 2, `Gintarė's streams in the channel: ${pa.streamsOf(C.app.proc.pid)}`);
    await C.p.click('#voice-leave-btn');
    await C.p.waitShown('#voice-join-btn', 10000);
    for (const m of [A, B]) {
      const want = namesFor(m, [A, B]);
      await m.p.waitFor(`${js(want)}.join('|') === ${shownNames}.join('|')`, `the members ${want.join(', ')}`, 15000);
      await m.p.waitFor(`${js(want)}.join('|') === ${presenceNames}.join('|')`, `the channel list's members ${want.join(', ')}`, 15000);
    }
    const left = await C.p.ev(shownNames);
    assert.ok(!left.includes(A.displayName) && !left.includes(B.displayName), `Gintarė's view after she left: ${js(left)}`);
    // What was on its way when she left has been played out after a second: the time is the point.
    await sleep(1000);
    for (const [m, o] of [[A, B], [B, A]]) {
      const { x } = await recordFor(pa, `out_${m.key}`, 2000);
      const gone = blocks(x, C.tone, HEARD);
      assert.equal(gone.share, 0, `Gintarė's tone at ${m.displayName} after she left: ${js(gone)}`);
      const got = blocks(x, o.tone, HEARD);
      assert.ok(got.share >= CARRIED, `${o.displayName}'s tone at ${m.displayName} after Gintarė left: ${js(got)}`);
    }
    await waitFor(() => pa.streamsOf(C.app.proc.pid) === 0, 'Gintarė\'s app to give its sound stream back', 5000).catch(() => {});
    assert.equal(pa.streamsOf(C.app.proc.pid), 0, 'Gintarė\'s app still holds a sound stream after leaving');
    const rooms = (await svc.control('voice')).rooms;
    assert.deepEqual((rooms[`${server.id}_${server.voice}`] || []).map((r) => r.id).sort(), [A.id, B.id].sort());
    for (const m of MEMBERS) await m.p.shot('after-leave');
  });

  await step('Benas\'s app dies in the channel: Aldona\'s view drops him within the connection\'s 16 s', async () => {
    const killed = Date.now();
    B.app.proc.kill('SIGKILL');
    await B.app.exited;
    const want = namesFor(A, [A]);
    await A.p.waitFor(`${js(want)}.join('|') === ${shownNames}.join('|')`, `the members ${want.join(', ')}`, 16000);
    await A.p.waitFor(`${js(want)}.join('|') === ${presenceNames}.join('|')`, `the channel list's members ${want.join(', ')}`, 16000);
    t.diagnostic(`Benas left Aldona's lists ${Date.now() - killed} ms after his app was killed`);
    const rooms = (await svc.control('voice')).rooms;
    assert.deepEqual((rooms[`${server.id}_${server.voice}`] || []).map((r) => r.id), [A.id]);
  });
});
