// The voice channel view in headless Chromium: the stub bridge's native side gains a voice session
// slot and its events, the page joins a voice channel on the mesh, two members arrive, the user
// mutes from the user bar. Laid out by the browser: the buttons on screen, the member list, the
// user bar icon. Screenshot: $QUILLAMAR_APP_BUILD/screenshots/voice-channel.png.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ROOT, launchChromium, startPageServer, waitFor } from './page-browser.mjs';

const shots = path.join(process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app'), 'screenshots');

// Runs after the stub bridge: voice commands on a one-session slot, events the test can fire.
const NATIVE_VOICE = `(() => {
  const b = window.__QUILLAMAR__;
  const listeners = {};
  let voice = null;
  let muted = false;
  b.event.listen = async (name, fn) => { (listeners[name] = listeners[name] || []).push(fn); return () => {}; };
  window.__fireNative = async (name, payload) => { for (const fn of listeners[name] || []) await fn({ event: name, payload }); };
  const inner = b.core.invoke.bind(b.core);
  const voiceCommands = {
    get_media_session_state: () => ({ call: { active: false }, voice: voice ? { active: true, ...voice } : { active: false } }),
    voice_channel_join: (a) => { if (voice) throw 'Jau prisijungęs prie kanalo'; voice = { roomId: a.roomId, userId: a.userId, nickname: a.nickname }; return null; },
    voice_channel_leave: () => { voice = null; return null; },
    voice_get_mute: () => muted,
    voice_toggle_mute: () => (muted = !muted),
    get_webrtc_credentials: () => ({ authHost: null, authUrl: null, authToken: null, relayOnly: false, stunOnly: false }),
  };
  b.core.invoke = (name, args = {}) => (voiceCommands[name] ? Promise.resolve().then(() => voiceCommands[name](args)) : inner(name, args));
})();`;

test('the voice channel view in Chromium: join, members, mute from the user bar', { timeout: 60000 }, async (t) => {
  // No service: the view needs none, and the page stays signed out under its overlay, hidden here.
  const page = await startPageServer('http://127.0.0.1:9');
  t.after(() => page.stop());
  const br = await launchChromium();
  t.after(() => br.close());
  await br.client.Page.addScriptToEvaluateOnNewDocument({ source: NATIVE_VOICE });
  const ev = br.evaluate;
  const visible = (id) => ev(`(() => { const e = document.getElementById(${JSON.stringify(id)}); return !!e && getComputedStyle(e).display !== 'none' && e.getBoundingClientRect().width > 0; })()`);
  const onScreen = async () => {
    const ids = ['voice-join-btn', 'voice-mute-btn', 'voice-unmute-btn', 'voice-leave-btn'];
    const out = [];
    for (const id of ids) if (await visible(id)) out.push(id);
    return out;
  };
  await br.navigate(page.url);
  await ev('window.__startPromise.then(() => true)');
  await ev(`(() => {
    hideAuthOverlay();
    localStorage.setItem('quillamar_auth', JSON.stringify({ user: { id: 'u1', username: 'ona', displayName: 'Ona' }, authUrl: '' }));
    nickname = 'Ona';
    mainView = 'server';
    currentServer = { id: 's1', name: 'Pirmas' };
    channels = [{ id: 'v1', name: 'kalbam', channel_type: 'voice' }, { id: 'c1', name: 'bendras', channel_type: 'text' }];
    renderChannels();
    return selectChannel(channels[0]).then(() => true);
  })()`);
  assert.deepEqual(await onScreen(), ['voice-join-btn']);
  await ev(`document.getElementById('voice-join-btn').click()`);
  await waitFor(async () => (await onScreen()).join() === 'voice-mute-btn,voice-leave-btn', 'connected buttons');
  assert.equal(await ev('NativeVoice.isConnected()'), true);
  await ev(`__fireNative('voice-peers-changed', { peers: [{ id: 'u2', nickname: 'Jonas' }, { id: 'u3', nickname: 'Žydrė' }] }).then(() => true)`);
  assert.deepEqual(await ev(`[...document.querySelectorAll('#voice-participants .voice-participant-name')].map((n) => n.textContent)`),
    ['Ona (tu)', 'Jonas', 'Žydrė']);
  await ev(`document.getElementById('user-bar-mic').click()`);
  await waitFor(async () => (await ev(`document.querySelector('#user-bar-mic .material-icons').textContent`)) === 'mic_off', 'muted icon');
  assert.deepEqual(await onScreen(), ['voice-unmute-btn', 'voice-leave-btn']);
  await ev(`document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))).then(() => true)`);
  await br.screenshot(path.join(shots, 'voice-channel.png'));
});
