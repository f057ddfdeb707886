// The foundation on the real app: the bridge answers synchronous and asynchronous commands and
// unknown names, events reach listeners (the mute hot key and the page's own emit), the window is
// sized from the monitor and shown, a second launch hands over and exits 0, and the page's local
// storage survives a restart. The page runs under its content policy, and a local page configuration
// names the services it talks to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, makeProfile, runAgain, visibleWindows, windowGeometry, pressKeys } from './app.mjs';
import { rmSync, readFileSync, readdirSync, existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from '../lib/wait.mjs';

test('the shell runs the page, its bridge and its window', { timeout: 240000 }, async (t) => {
  const profile = makeProfile();
  let app = await launchApp({ profile });
  try {
    await t.test('window sized from a 1920x1080 monitor, centred and shown', async () => {
      await app.waitFor('document.visibilityState === "visible" && innerWidth === 1080', 15000);
      assert.deepEqual(await app.evaluate('[innerWidth, innerHeight]'), [1080, 810]);
      const ids = visibleWindows();
      assert.equal(ids.length, 1);
      const g = windowGeometry(ids[0]);
      assert.deepEqual([g.WIDTH, g.HEIGHT, g.X, g.Y], [1080, 810, 420, 135]);
    });

    await t.test('the log goes to a file in the log folder', async () => {
      const file = join(profile.data, 'com.quillamar.app', 'logs', 'quillamar.log');
      await waitFor(() => existsSync(file) && readFileSync(file, 'utf8').includes('starting'), 'the log file', 5000).catch(() => {});
      const text = readFileSync(file, 'utf8');
      assert.match(text, /\[app\] Quillamar 0\.4\.68 starting/);
      // Without a GPU device the window renders in software; with one, as Qt chooses.
      const gpu = ['/dev/dri', '/dev'].some((d) => existsSync(d) && readdirSync(d).some((f) => /^(renderD\d+|nvidia\d+)$/.test(f)));
      const software = text.includes('[app] no GPU device: the window renders in software');
      assert.equal(software, !gpu && !process.env.QT_QUICK_BACKEND && !process.env.QSG_RHI_BACKEND);
    });

    await t.test('synchronous, asynchronous and unknown commands', async () => {
      assert.deepEqual(await app.invoke('get_app_platform'), { ok: true, value: 'linux' });
      assert.deepEqual(await app.invoke('get_app_version'), { ok: true, value: '0.4.68' });
      const livekit = await app.invoke('get_livekit_url');
      assert.equal(livekit.ok, true);
      assert.equal(typeof livekit.value, 'string');
      const bad = await app.invoke('auth_session_set', {});
      assert.equal(bad.ok, false);
      assert.match(bad.value, /^invalid args `\w+` for command `auth_session_set`: /);
      assert.deepEqual(await app.invoke('voice_set_mute', { muted: 'true' }).then((r) => r.ok), false);
      for (const name of ['no_such_command', 'Get_app_platform', ' get_app_platform']) {
        assert.deepEqual(await app.invoke(name), { ok: false, value: `Command ${name} not found` });
      }
      // A plugin command the page is not granted is refused by the shell.
      const close = await app.invoke('plugin:window|close');
      assert.equal(close.ok, false);
      assert.equal(await app.evaluate('document.visibilityState'), 'visible');
    });

    // The window may render in software (no GPU here): the media features calls use must stay.
    await t.test('WebRTC with Opus, Web Audio and getUserMedia are present', async () => {
      const got = await app.evaluate(`(async () => {
        const pc = new RTCPeerConnection();
        pc.addTransceiver('audio');
        const offer = await pc.createOffer();
        pc.close();
        const ac = new AudioContext();
        const osc = ac.createOscillator();
        osc.connect(ac.destination);
        const gain = ac.createGain().gain.value;
        await ac.close();
        return {
          opusInOffer: /a=rtpmap:\\d+ opus\\/48000\\/2/.test(offer.sdp),
          opusSender: RTCRtpSender.getCapabilities('audio').codecs.some((c) => c.mimeType.toLowerCase() === 'audio/opus'),
          webAudio: gain === 1 && typeof AudioWorkletNode === 'function',
          getUserMedia: typeof navigator.mediaDevices?.getUserMedia === 'function',
        };
      })()`);
      assert.deepEqual(got, { opusInOffer: true, opusSender: true, webAudio: true, getUserMedia: true });
    });

    await t.test('events reach listeners: the mute hot key and the page emit', async () => {
      await app.evaluate(`(async () => {
        window.__seen = [];
        const b = window.__QUILLAMAR__;
        window.__unmute = await b.event.listen('voice-mute-changed', (e) => __seen.push(e));
        await b.event.listen('e2e-ping', (e) => __seen.push(e));
        return true;
      })()`);
      assert.deepEqual(await app.invoke('voice_get_mute'), { ok: true, value: false });
      pressKeys('ctrl+shift+m');
      await app.waitFor('__seen.length >= 1', 10000);
      const [first] = await app.evaluate('__seen');
      assert.equal(first.event, 'voice-mute-changed');
      assert.deepEqual(first.payload, { muted: true });
      assert.equal(typeof first.id, 'number');
      assert.deepEqual(await app.invoke('voice_get_mute'), { ok: true, value: true });

      await app.evaluate('window.__QUILLAMAR__.event.emit("e2e-ping", { n: 7 })');
      await app.waitFor('__seen.length >= 2', 5000);
      assert.deepEqual((await app.evaluate('__seen'))[1].payload, { n: 7 });

      // After unlisten the handler hears nothing more.
      await app.evaluate('__unmute(), true');
      pressKeys('ctrl+shift+m');
      await app.waitFor('window.__QUILLAMAR__.core.invoke("voice_get_mute").then(m => m === false)', 10000);
      // The handler hearing nothing more shows as nothing happening, over a window this long.
      await app.evaluate('new Promise(r => setTimeout(r, 300))');
      assert.equal(await app.evaluate('__seen.length'), 2);
    });

    await t.test('a second launch focuses the running window and exits 0', async () => {
      await app.evaluate('localStorage.setItem("e2e-kept", "taip"), true');
      const second = await runAgain(app.env, ['--from-second-launch']);
      assert.equal(second.code, 0, second.output);
      assert.equal(visibleWindows().length, 1);
      assert.equal(app.proc.exitCode, null);
      assert.deepEqual(await app.invoke('get_app_platform'), { ok: true, value: 'linux' });
    });

    await t.test('window_close ends the program normally', async () => {
      // On a busy machine the app may be gone before the DevTools answer comes back.
      await app.evaluate('window.__QUILLAMAR__.core.invoke("window_close"), true').catch((e) => {
        if (!/WebSocket connection closed/.test(e.message)) throw e;
      });
      const { code } = await app.exited;
      assert.equal(code, 0);
    });

    await t.test('local storage survives a restart', async () => {
      await app.stop({ keepProfile: true });
      app = await launchApp({ profile });
      assert.equal(await app.evaluate('localStorage.getItem("e2e-kept")'), 'taip');
    });
  } finally {
    await app.stop();
    rmSync(profile.root, { recursive: true, force: true });
  }
});

// A loopback HTTP service on a free port that records what reaches it and admits any origin.
async function recordingService() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
    res.end(JSON.stringify({ version: '0.0.1' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { requests, base: `http://127.0.0.1:${server.address().port}`, stop: () => { server.closeAllConnections(); server.close(); } };
}

test('the page runs under its content policy and the local page configuration', { timeout: 180000 }, async (t) => {
  const named = await recordingService();
  const outside = await recordingService();
  const dir = mkdtempSync(join(tmpdir(), 'quillamar-e2e-config-'));
  const local = join(dir, 'config.local.js');
  writeFileSync(local, `if (window.APP_CONFIG) {\n  window.APP_CONFIG.serverUrl = '${named.base}';\n  window.APP_CONFIG.authUrl = '${named.base}';\n}\n`);
  const app = await launchApp({ env: { QUILLAMAR_PAGE_CONFIG_LOCAL: local } });
  try {
    // Violations of the page's own load: recorded from the document's creation on, in a reload.
    const { Page, Log } = app.client;
    const logged = [];
    Log.entryAdded(({ entry }) => logged.push(entry.text));
    await Log.enable();
    await Page.enable();
    await Page.addScriptToEvaluateOnNewDocument({
      source: `window.__violations = []; document.addEventListener('securitypolicyviolation',
        (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`,
    });
    named.requests.length = 0;
    await Page.reload({ ignoreCache: true });
    await app.waitFor('!!(window.__QUILLAMAR__ && window.__violations && document.readyState === "complete")', 20000);

    await t.test('the local configuration is loaded after config.js and names the service the page talks to', async () => {
      assert.deepEqual(await app.evaluate('[APP_CONFIG.serverUrl, APP_CONFIG.authUrl, APP_CONFIG.version]'),
        [named.base, named.base, '0.4.68']);
      const scripts = await app.evaluate('[...document.scripts].map((s) => new URL(s.src || location.href).pathname)');
      const at = scripts.indexOf('/config.js');
      assert.ok(at >= 0, scripts.join(' '));
      assert.equal(scripts[at + 1], '/config.local.js');
      // The update check at start-up goes to the configured service.
      await waitFor(() => named.requests.includes('GET /latest.json'), 'the update check', 10000).catch(() => {});
      assert.ok(named.requests.includes('GET /latest.json'), named.requests.join(', '));
    });

    await t.test('the page loads with no policy violation', async () => {
      assert.equal(await app.evaluate('document.head.firstElementChild.httpEquiv'), 'Content-Security-Policy');
      // No violation shows as nothing reported, over a window this long after the load.
      await app.evaluate('new Promise((r) => setTimeout(r, 500))');
      assert.deepEqual(await app.evaluate('window.__violations'), []);
      assert.deepEqual(logged.filter((l) => /Content Security Policy/i.test(l)), []);
      assert.doesNotMatch(app.log(), /Content Security Policy/i);
    });

    await t.test('an injected inline script, eval and a string function are refused', async () => {
      const result = await app.evaluate(`(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.__injected = true';
        document.head.appendChild(s);
        const a = document.createElement('a');
        a.setAttribute('onclick', 'window.__injected = true');
        document.body.appendChild(a);
        a.click();
        a.remove();
        const refused = (f) => { try { f(); return 'ran'; } catch (e) { return e.name; } };
        // A refused script shows as nothing running, over a window this long.
        await new Promise((r) => setTimeout(r, 100));
        return { injected: window.__injected === true, eval: refused(() => eval('1')),
                 fn: refused(() => new Function('return 1')) };
      })()`);
      assert.deepEqual(result, { injected: false, eval: 'EvalError', fn: 'EvalError' });
      const seen = await app.evaluate('window.__violations.splice(0)');
      assert.ok(seen.filter((v) => v.startsWith('script-src')).length >= 3, seen.join(', '));
    });

    await t.test('connections reach the configured service and no other origin', async () => {
      const fetchFrom = (base) => app.evaluate(`fetch(${JSON.stringify(base + '/probe')}, { cache: 'no-store' })
        .then((r) => r.status, (e) => e.name)`);
      assert.equal(await fetchFrom(named.base), 200);
      assert.ok(named.requests.includes('GET /probe'));
      assert.equal(await fetchFrom(outside.base), 'TypeError');
      assert.deepEqual(outside.requests, []);
      const seen = await app.evaluate('window.__violations.splice(0)');
      assert.deepEqual(seen, [`connect-src ${outside.base}/probe`]);
    });
  } finally {
    await app.stop();
    named.stop();
    outside.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
