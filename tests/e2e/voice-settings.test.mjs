// End to end in the real app: the voice-and-video tab with sound devices and a camera that this
// test makes. A private PulseAudio daemon offers two null sinks, "Desk Speakers" (the default) and
// "Headset", and a virtual microphone; choosing the headset and playing the test sound must reach
// the headset's monitor and not the speakers'. The camera preview plays the web view's fake camera
// (Chromium's fake-device switches, set for this app run only). Screenshots go to
// $QUILLAMAR_APP_BUILD/screenshots/.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import fs from 'node:fs';
import { spawn, spawnSync } from 'node:child_process';
import { ROOT } from './page-browser.mjs';
import { launchApp, appBinary } from './app.mjs';
import { startPulse } from './pulse.mjs';

const shots = path.join(process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app'), 'screenshots');
const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const startDeskPulse = () => startPulse([
  'load-module module-null-sink sink_name=desk rate=48000 sink_properties=device.description="Desk\\ Speakers"',
  'load-module module-null-sink sink_name=headset rate=48000 sink_properties=device.description="Headset"',
  'load-module module-null-sink sink_name=micfeed rate=48000 channels=1 sink_properties=device.description="Mic\\ Feed"',
  'load-module module-remap-source source_name=vmic master=micfeed.monitor channels=1 source_properties=device.description="Virtual\\ Mic"',
  'set-default-sink desk',
  'set-default-source vmic',
]);

// Records a sink's monitor as 16-bit mono at 48 kHz until stopped; answers the RMS of what came.
function recordMonitor(pa, sink) {
  const chunks = [];
  const proc = spawn('parec', ['-d', sink + '.monitor', '--raw', '--format=s16le', '--channels=1', '--rate=48000', '--latency-msec=20'],
    { env: pa.env, stdio: ['ignore', 'pipe', 'ignore'] });
  proc.stdout.on('data', (c) => chunks.push(c));
  return async () => {
    proc.kill('SIGTERM');
    await new Promise((r) => proc.on('exit', r));
    const b = Buffer.concat(chunks);
    let sum = 0;
    const n = Math.floor(b.length / 2);
    for (let i = 0; i < n; i++) sum += b.readInt16LE(i * 2) ** 2;
    return { rms: n ? Math.sqrt(sum / n) : 0, samples: n };
  };
}

test('the real app: the test sound plays on the chosen headset; the camera preview plays', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 180000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  assert.equal(spawnSync('pulseaudio', ['--version']).status, 0, 'pulseaudio missing (scripts/deps/audio.apt)');
  const pa = await startDeskPulse();
  t.after(() => pa.stop());
  // Chromium's fake devices replace the real ones, sound devices included: the camera part runs
  // in a second app run of its own.
  let app = await launchApp({ env: { PULSE_SERVER: pa.server } });
  t.after(() => app.stop());
  const ev = (e) => app.evaluate(e);
  const shot = async (name) => {
    await ev('document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))');
    fs.mkdirSync(shots, { recursive: true });
    await app.screenshot(path.join(shots, name));
  };

  await ev(`document.getElementById('user-bar-settings').click()`);
  await ev(`document.querySelector('.settings-tab[data-panel="voice"]').click()`);
  await app.waitFor(`[...document.getElementById('settings-output-device').options].some((o) => o.textContent === 'Headset')`, 20000);
  const outputs = await ev(`[...document.getElementById('settings-output-device').options].map((o) => o.textContent)`);
  assert.ok(outputs.includes('Desk Speakers') && outputs.includes('Headset'), outputs.join(', '));
  // The labels are those of the device layer.
  const native = await app.invoke('get_native_audio_devices');
  assert.deepEqual(native.value.filter((d) => d.kind === 'audiooutput').map((d) => d.label).sort(), ['Desk Speakers', 'Headset', 'Mic Feed']);

  await ev(`(() => {
    const s = document.getElementById('settings-output-device');
    s.value = [...s.options].find((o) => o.textContent === 'Headset').value;
    s.dispatchEvent(new Event('change', { bubbles: true }));
  })()`);
  const saved = await app.invoke('load_audio_prefs');
  assert.equal(saved.value.outputDeviceLabel, 'Headset', 'the native file names the headset');

  const stopHeadset = recordMonitor(pa, 'headset');
  const stopDesk = recordMonitor(pa, 'desk');
  // The recordings' lengths are what is measured: a lead-in, then the test sound and its tail.
  await sleep(300);
  await ev('playOutputTestSound()');
  await sleep(300); // the recording's tail (see above)
  const headset = await stopHeadset();
  const desk = await stopDesk();
  t.diagnostic(`test sound RMS: headset ${headset.rms.toFixed(1)} (${headset.samples} samples), desk speakers ${desk.rms.toFixed(1)} (${desk.samples} samples)`);
  assert.ok(headset.samples > 24000, 'the headset monitor was recorded');
  assert.ok(headset.rms > 500, 'the test sound reached the headset');
  assert.ok(desk.rms < 50, 'and not the speakers');

  // The camera: the fake device is listed and its preview plays in the frame.
  await app.stop();
  app = await launchApp({ env: { PULSE_SERVER: pa.server, QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream' } });
  await ev(`document.getElementById('user-bar-settings').click()`);
  await ev(`document.querySelector('.settings-tab[data-panel="voice"]').click()`);
  await app.waitFor(`document.getElementById('settings-video-device').options.length > 0 && document.getElementById('settings-video-device').value !== '__no_video__'`, 20000);
  await ev(`document.getElementById('settings-camera-test-btn').click()`);
  await app.waitFor(`(() => { const v = document.getElementById('settings-camera-video'); return v.readyState >= 2 && v.videoWidth > 0 && !v.classList.contains('hidden'); })()`, 20000);
  assert.equal(await ev(`document.getElementById('settings-camera-placeholder').classList.contains('hidden')`), true);
  assert.equal(await ev(`document.getElementById('settings-camera-test-btn').classList.contains('testing')`), true);
  await ev(`document.getElementById('settings-camera-preview-inner').scrollIntoView()`);
  await shot('app-settings-camera-preview.png');
  await ev(`document.querySelector('[data-video-effect="blur"]').click()`);
  assert.equal(await ev(`document.getElementById('settings-camera-preview-inner').classList.contains('effect-blur')`), true);
  assert.equal((await app.invoke('load_audio_prefs')).value.videoEffect, 'blur');
  await shot('app-settings-camera-blur.png');
  await ev(`document.getElementById('settings-close').click()`);
  assert.equal(await ev(`document.getElementById('settings-camera-video').srcObject`), null, 'closing stops the preview');
});
