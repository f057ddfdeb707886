// The foundation on the real app: the bridge answers synchronous and asynchronous commands and
// unknown names, events reach listeners (the mute hot key and the page's own emit), the window is
// sized from the monitor and shown, a second launch hands over and exits 0, and the page's local
// storage survives a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, makeProfile, runAgain, visibleWindows, windowGeometry, pressKeys } from './app.mjs';
import { rmSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';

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
      for (let i = 0; i < 50 && !(existsSync(file) && readFileSync(file, 'utf8').includes('starting')); i++) {
        await new Promise((r) => setTimeout(r, 100));
      }
      const text = readFileSync(file, 'utf8');
      assert.match(text, /\[app\] Quillamar 0\.4\.68 starting/);
      // Without a GPU device the window renders in software; with one, as Qt chooses.
      const gpu = ['/dev/dri', '/dev'].some((d) => existsSync(d) && readdirSync(d).some((f) => /^(renderD\d+|nvidia\d+)$/.test(f)));
      const software = text.includes('[app] no GPU device: the window renders in software');
      assert.equal(software, !gpu && !process.env.QT_QUICK_BACKEND && !process.env.QSG_RHI_BACKEND);
    });

    await t.test('synchronous, asynchronous and unknown commands', async () => {
      assert.deepEqual(await app.invoke('get_app_platform'), { ok: true, value: 'windows' });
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
      await app.evaluate('new Promise(r => setTimeout(r, 300))');
      assert.equal(await app.evaluate('__seen.length'), 2);
    });

    await t.test('a second launch focuses the running window and exits 0', async () => {
      await app.evaluate('localStorage.setItem("e2e-kept", "taip"), true');
      const second = await runAgain(app.env, ['--from-second-launch']);
      assert.equal(second.code, 0, second.output);
      assert.equal(visibleWindows().length, 1);
      assert.equal(app.proc.exitCode, null);
      assert.deepEqual(await app.invoke('get_app_platform'), { ok: true, value: 'windows' });
    });

    await t.test('window_close ends the program normally', async () => {
      await app.evaluate('window.__QUILLAMAR__.core.invoke("window_close"), true');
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
