// The page's LiveKit wrapper (page/src/voice-livekit.js) with the pinned client library, in headless
// Chromium, against the test media server: each member's fake microphone plays a tone of its own,
// and each member must hear the others' tones through the forwarder, lose them when they mute or
// leave, and see the member list follow. A bad or expired token is refused with the client's
// "not allowed" error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';
import esbuild from 'esbuild';
import { ROOT, launchChromium } from '../e2e/page-browser.mjs';
import { track } from '../lib/fixtures.mjs';
import { waitFor } from '../lib/wait.mjs';
import { TONE_PROBE, hears, startTestLivekit, toneWav, tokenFor } from './harness.mjs';

const CLIENT = fs.readFileSync(path.join(ROOT, 'node_modules/livekit-client/dist/livekit-client.umd.js'), 'utf8');
// The wrapper is a page module: bundled on its own (with what it imports), as the page bundles it.
const WRAPPER = esbuild.buildSync({
  entryPoints: [path.join(ROOT, 'page/src/voice-livekit.js')], bundle: true, format: 'iife', write: false,
}).outputFiles[0].text;

async function startStaticPage() {
  const server = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    const body = { '/assets/livekit-client.js': CLIENT, '/voice-livekit.js': WRAPPER }[p];
    if (body !== undefined) {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      return res.end(body);
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>lk</title><script src="/voice-livekit.js"></script>');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const stop = track(() => { server.closeAllConnections(); server.close(); }, 'page server');
  return { url: `http://127.0.0.1:${server.address().port}/`, stop };
}

// A member: its own browser whose microphone is a tone of `freq`.
async function member(page, freq) {
  const b = await launchChromium({
    bridge: false,
    args: [
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${toneWav(freq)}`,
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  await b.navigate(page.url);
  await b.evaluate(TONE_PROBE);
  await b.evaluate(`window.__peers = []; window.__lost = 0; true`);
  return b;
}

const connect = (b, lk, token) => b.evaluate(`window.__QUILLAMAR_VOICE_LIVEKIT__.quillamarLivekitConnect({
  url: ${JSON.stringify(lk.url)}, token: ${JSON.stringify(token)},
  onPeersChanged: (list) => { window.__peers = list; }, onDisconnected: () => { window.__lost += 1; },
}).then((r) => r, (e) => ({ error: String(e && e.message || e), reason: e && e.reason, status: e && e.status }))`);

const levels = (b, freqs) => b.evaluate(`window.__toneProbe.levels(${JSON.stringify(freqs)})`);
const peerIds = (b) => b.evaluate('window.__peers.map((p) => p.id).sort()');

const TONES = { ana: 440, bea: 660, cid: 880 };
const ALL = Object.values(TONES);

describe('LiveKit wrapper against the test media server', { timeout: 180000 }, () => {
  test('three members hear each other, mute silences, leave removes', async () => {
    const lk = await startTestLivekit();
    const page = await startStaticPage();
    const room = 'srv1_voice1';
    const m = {};
    for (const [who, f] of Object.entries(TONES)) m[who] = await member(page, f);
    for (const who of Object.keys(TONES)) {
      const r = await connect(m[who], lk, tokenFor(who, room, { name: who.toUpperCase() }));
      assert.deepEqual(r, { ok: true, hasMic: true }, who);
    }
    for (const [who, b] of Object.entries(m)) {
      const others = Object.keys(TONES).filter((x) => x !== who);
      await waitFor(async () => JSON.stringify(await peerIds(b)) === JSON.stringify(others), { what: `${who}'s members`, timeout: 20000 });
      for (const o of others) {
        await waitFor(async () => hears(await levels(b, ALL), TONES[o]), { what: `${who} hears ${o}`, timeout: 20000 });
      }
      const heard = await levels(b, ALL);
      assert.equal(hears(heard, TONES[who]), false, `${who} does not hear itself: ${JSON.stringify(heard)}`);
    }
    assert.equal((await m.ana.evaluate('window.__peers.find((p) => p.id === "bea").nickname')), 'BEA');

    await m.bea.evaluate('window.__QUILLAMAR_VOICE_LIVEKIT__.quillamarLivekitSetMuted(true), true');
    await waitFor(async () => (await lk.rooms())[room].find((p) => p.identity === 'bea').tracks[0].muted, 'bea muted on the server');
    await waitFor(async () => !hears(await levels(m.ana, ALL), TONES.bea), { what: 'ana no longer hears bea', timeout: 10000 });
    assert.ok(hears(await levels(m.ana, ALL), TONES.cid), 'ana still hears cid');
    await m.bea.evaluate('window.__QUILLAMAR_VOICE_LIVEKIT__.quillamarLivekitSetMuted(false), true');
    await waitFor(async () => hears(await levels(m.ana, ALL), TONES.bea), { what: 'ana hears bea again', timeout: 10000 });

    await m.cid.evaluate('window.__QUILLAMAR_VOICE_LIVEKIT__.quillamarLivekitDisconnect().then(() => true)');
    for (const who of ['ana', 'bea']) {
      const other = who === 'ana' ? 'bea' : 'ana';
      await waitFor(async () => JSON.stringify(await peerIds(m[who])) === JSON.stringify([other]), { what: `${who} sees cid leave`, timeout: 10000 });
      await waitFor(async () => !hears(await levels(m[who], ALL), TONES.cid), { what: `${who} no longer hears cid`, timeout: 10000 });
    }
    assert.deepEqual((await lk.rooms())[room].map((p) => p.identity).sort(), ['ana', 'bea']);
    assert.equal(await m.cid.evaluate('document.querySelectorAll("audio[data-livekit-remote]").length'), 0);
    assert.equal(await m.ana.evaluate('window.__lost'), 0, 'no room was lost');
  });

  test('tokens the server refuses', async () => {
    const lk = await startTestLivekit();
    const page = await startStaticPage();
    const b = await member(page, 440);
    const cases = [
      { what: 'expired', token: tokenFor('ana', 'r', { nowSeconds: Math.floor(Date.now() / 1000) - 3600, ttl: 60 }), text: /exp/ },
      { what: 'signed with another secret', token: tokenFor('ana', 'r', { secret: 'another-secret-of-sufficient-length!!' }), text: /signature/ },
      { what: 'not a token', token: 'garbage', text: /invalid token/ },
    ];
    for (const c of cases) {
      const r = await connect(b, lk, c.token);
      assert.equal(r.status, 401, c.what + ': ' + JSON.stringify(r));
      assert.match(r.error, c.text, c.what);
    }
    assert.deepEqual(await lk.rooms(), {});
  });
});
