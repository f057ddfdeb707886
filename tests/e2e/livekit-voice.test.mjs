// End to end: a server's voice channel with three real apps on the LiveKit path, against the test
// media server of tests/livekit that the service's LiveKit settings and the page's LiveKit URL
// point at. Each app has its own microphone and speakers on a private sound server (the web view's
// capture and playback follow PULSE_SOURCE / PULSE_SINK) and a tone of its own. All three join the
// voice channel from its view: the room holds the three, each sink carries the other two tones and
// not its own, each view lists the three; Gintarė leaves: the room and the others' views drop her
// and her tone. Needs an X display, pulseaudio and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { pageOf, signUp, signedIn, createServer, inviteCode, joinWithCode, openVoice } from './voice-flow.mjs';
import { startMemberPulse, playTone, listen } from './tones.mjs';
import { waitFor } from '../lib/wait.mjs';
import { livekitEnv, startTestLivekit } from '../livekit/harness.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);

const MEMBERS = [
  { key: 'alpha', username: 'aldona', displayName: 'Aldona', tone: 440 },
  { key: 'beta', username: 'benas', displayName: 'Benas', tone: 1000 },
  { key: 'gamma', username: 'gintare', displayName: 'Gintarė', tone: 680 },
];
const HEARD = 300;
const shownNames = `[...document.querySelectorAll('#voice-participants .voice-participant-name')].map((n) => n.textContent).sort()`;
const namesFor = (self, present) => present.map((m) => (m === self ? `${m.displayName} (tu)` : m.displayName)).sort();

// Until `freq` reads above HEARD on `sink` (300 ms windows), up to `ms`.
async function heardWithin(pa, sink, freq, ms) {
  const until = Date.now() + ms;
  let level = 0;
  while (Date.now() < until && level <= HEARD) level = (await listen(pa, sink, 300, [freq]))[freq];
  return level > HEARD;
}

test('a LiveKit voice channel with three apps', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 300000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  const pa = await startMemberPulse(MEMBERS.map((m) => m.key));
  const lk = await startTestLivekit();
  const svc = await startStandin({ env: livekitEnv(lk) });
  const stops = [];
  t.after(async () => {
    for (const s of stops) s();
    await Promise.all(MEMBERS.map((m) => m.app?.stop()));
    await svc.stop();
    await lk.close();
    await pa.stop();
  });
  for (const m of MEMBERS) {
    m.app = await launchApp({
      pageConfig: { ...servicePageConfig(svc), livekitUrl: lk.url },
      env: { PULSE_SERVER: pa.server, PULSE_SOURCE: `voice_${m.key}`, PULSE_SINK: `out_${m.key}`, LANG: 'lt_LT.UTF-8', LANGUAGE: 'lt' },
    });
    m.p = pageOf(m.app, m.key, () => null);
  }
  const [A, B, C] = MEMBERS;
  for (const m of MEMBERS) stops.push(playTone(pa, `feed_${m.key}`, m.tone));

  let failed = null;
  const step = (name, fn) => t.test(name, async () => {
    if (failed) throw new Error(`not run: the step "${failed}" failed`);
    try { await fn(); } catch (e) { failed = name; throw e; }
  });
  const server = { id: null, name: 'Choras', voice: null };
  const room = () => `${server.id}_${server.voice}`;
  const inRoom = async () => ((await lk.rooms())[room()] || []).map((p) => p.identity).sort();

  await step('the three sign up; Aldona creates a server and the others join it', async () => {
    for (const m of MEMBERS) await signUp(m.p, m);
    for (const m of MEMBERS) await signedIn(m.p);
    const users = await svc.control('users');
    for (const m of MEMBERS) m.id = String(users.find((u) => u.username === m.username)?.id);
    Object.assign(server, await createServer(A.p, server.name));
    assert.ok(server.id && server.voice, js(server));
    const code = await inviteCode(A.p);
    for (const m of [B, C]) await joinWithCode(m.p, code, server.voice);
  });

  await step('all three join the voice channel through the room; each lists the three', async () => {
    for (const m of MEMBERS) {
      await openVoice(m.p, server.voice);
      await m.p.click('#voice-join-btn');
      await m.p.waitShown('#voice-leave-btn', 20000);
    }
    await waitFor(async () => js(await inRoom()) === js(MEMBERS.map((m) => m.id).sort()), { what: 'the three in the room', timeout: 20000 });
    for (const m of MEMBERS) {
      const want = namesFor(m, MEMBERS);
      await m.p.waitFor(`${js(want)}.join('|') === ${shownNames}.join('|')`, `the members ${want.join(', ')}`, 20000);
    }
    // The LiveKit path, not the mesh: the voice websocket's rooms stay empty.
    const rooms = (await svc.control('voice')).rooms;
    assert.deepEqual(rooms[room()] || [], [], js(rooms));
  });

  await step('each sink carries the other two tones and not its own', async () => {
    for (const m of MEMBERS) {
      for (const o of MEMBERS.filter((x) => x !== m)) {
        assert.ok(await heardWithin(pa, `out_${m.key}`, o.tone, 15000), `${o.displayName}'s tone never reached ${m.displayName}`);
      }
      const own = (await listen(pa, `out_${m.key}`, 1000, [m.tone]))[m.tone];
      assert.ok(own < HEARD, `${m.displayName} hears her own tone: ${own}`);
    }
  });

  await step('Gintarė leaves: the room and the others drop her and her tone', async () => {
    await C.p.click('#voice-leave-btn');
    await waitFor(async () => js(await inRoom()) === js([A.id, B.id].sort()), { what: 'Gintarė out of the room', timeout: 15000 });
    for (const m of [A, B]) {
      const want = namesFor(m, [A, B]);
      await m.p.waitFor(`${js(want)}.join('|') === ${shownNames}.join('|')`, `the members ${want.join(', ')}`, 15000);
      await waitFor(async () => (await listen(pa, `out_${m.key}`, 500, [C.tone]))[C.tone] < HEARD, { what: `Gintarė's tone gone at ${m.displayName}`, timeout: 10000 });
      const o = m === A ? B : A;
      assert.ok(await heardWithin(pa, `out_${m.key}`, o.tone, 5000), `${o.displayName}'s tone at ${m.displayName} after Gintarė left`);
    }
  });
});
