// Steps shared by the suites and benches that put two real apps in a call: their private sound
// server (a microphone feed and speakers per side) and sign-up from the page.
import { spawnSync } from 'node:child_process';
import { startPulse } from './pulse.mjs';
import { RATE } from './tones.mjs';

const js = (v) => JSON.stringify(v);

// Sinks out_alpha / out_beta ("Out Alpha", "Out Beta") are the speakers; what is played into
// feed_alpha / feed_beta comes out of the microphones "Voice Alpha" / "Voice Beta". With
// `spareDefaults` neither side's devices are the defaults, so each must be chosen; else A's are.
export async function startCallPulse({ spareDefaults = false } = {}) {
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
  const pa = await startPulse(modules, { awake: ['out_alpha', 'out_beta'] });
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
