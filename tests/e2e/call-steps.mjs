// Steps shared by the suites and benches that put two real apps in a call: their private sound
// server (a microphone feed and speakers per side) and sign-up from the page.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startPulse } from './pulse.mjs';
import { RATE } from './tones.mjs';

const js = (v) => JSON.stringify(v);

// Sinks out_alpha / out_beta ("Out Alpha", "Out Beta") are the speakers; what is played into
// feed_alpha / feed_beta comes out of the microphones "Voice Alpha" / "Voice Beta". With
// `spareDefaults` neither side's devices are the defaults, so each must be chosen; else A's are.
// `shm`: as startPulse's.
export async function startCallPulse({ spareDefaults = false, shm = false } = {}) {
  const modules = [];
  for (const side of ['Alpha', 'Beta']) {
    const s = side.toLowerCase();
    modules.push(
      `load-module module-null-sink sink_name=out_${s} rate=${RATE} sink_properties=device.description="Out\\ ${side}"`,
      `load-module module-null-sink sink_name=feed_${s} rate=${RATE} channels=1 sink_properties=device.description="Feed\\ ${side}"`,
      `load-module module-remap-source source_name=voice_${s} master=feed_${s}.monitor channels=1 source_properties=device.description="Voice\\ ${side}"`,
    );
  }
  if (spareDefaults) modules.push('load-module module-null-sink sink_name=spare', 'set-default-sink spare', 'set-default-source spare.monitor');
  else modules.push('set-default-sink out_alpha', 'set-default-source voice_alpha');
  const pa = await startPulse(modules, { awake: ['out_alpha', 'out_beta'], shm });
  const pactl = (...args) => spawnSync('pactl', args, { env: pa.env, encoding: 'utf8' }).stdout || '';
  // Sound streams held by the app's own native process (the call's capture and playback); the
  // web view's processes are left out: its audio context for ring tones is not a call device.
  pa.nativeStreams = () => {
    const ids = [];
    for (const block of pactl('list', 'clients').split(/^Client #/m).slice(1)) {
      if (/application\.process\.binary = "quillamar"/.test(block)) ids.push(block.split('\n')[0].trim());
    }
    let n = 0;
    for (const kind of ['sink-inputs', 'source-outputs']) {
      n += pactl('list', 'short', kind).split('\n').filter(Boolean).filter((r) => ids.includes(r.split('\t')[2])).length;
    }
    return n;
  };
  return pa;
}

// The page's call events from now on, kept in window.__callEvents as [name, payload].
export const recordCallEvents = (app) => app.evaluate(`(() => {
  window.__callEvents = [];
  for (const n of ['call-connected', 'call-ended', 'call-ice-route', 'call-phase-changed', 'dm-call-invite'])
    window.__QUILLAMAR__.event.listen(n, (e) => window.__callEvents.push([n, e.payload]));
  return true;
})()`);
// The payloads of one of them so far.
export const callEvents = (app, name) => app.evaluate(`window.__callEvents.filter((e) => e[0] === ${js(name)}).map((e) => e[1])`);
// The native side's call record.
export const mediaCall = async (app) => (await app.invoke('get_media_session_state')).value.call;

// Registers a new user from the page's sign-up form and waits until the app is signed in.
export async function registerFromPage(app, name) {
  await app.waitFor(`(() => { const e = document.getElementById('auth-overlay'); return !!e && getComputedStyle(e).display !== 'none'; })()`, 30000);
  await app.evaluate(`(() => {
    document.getElementById('show-register').click();
    const set = (id, v) => { document.getElementById(id).value = v; };
    set('reg-email', ${js(name + '@example.lt')}); set('reg-username', ${js(name)});
    set('reg-displayName', ${js(name)}); set('reg-password', 'slaptas1');
    document.querySelector('#register-form [type=submit]').click();
    return true;
  })()`);
  await app.waitFor(`(() => { const e = document.getElementById('auth-overlay'); return !!e && getComputedStyle(e).display === 'none'; })()`, 30000);
}

// The two sides of a call on startCallPulse's devices: A signs up as "caller_a" and B as
// "callee_b", from the page, and each picks its own microphone and speakers (and `prefs`).
export async function signUpCallPair(a, b, prefs = {}) {
  await registerFromPage(a, 'caller_a');
  await registerFromPage(b, 'callee_b');
  for (const [app, side] of [[a, 'Alpha'], [b, 'Beta']]) {
    const saved = await app.invoke('save_audio_prefs', { prefs: { inputDeviceLabel: `Voice ${side}`, outputDeviceLabel: `Out ${side}`, ...prefs } });
    assert.equal(saved.ok, true, js(saved));
  }
}

// A and B of signUpCallPair made friends (a request each way), as the service relays call
// messages between friends only.
export async function befriendCallPair(svc, a, b) {
  const users = await svc.control('users');
  const ua = users.find((u) => u.username === 'caller_a');
  const ub = users.find((u) => u.username === 'callee_b');
  for (const [app, other] of [[a, ub], [b, ua]]) {
    const r = await app.invoke('api_request', { path: '/api/friends', method: 'POST', body: js({ friendId: String(other.id) }), mode: 'auth' });
    assert.equal(r.ok, true, js(r));
  }
}

// Until the page's signaling connection is up (it comes up after sign-in).
export const signalingUp = (app) => app.waitFor('!!(window.DmSignaling && window.DmSignaling.isConnected && window.DmSignaling.isConnected())', 20000);
