// ---------------------------------------------------------------- voice and video settings
// The page's audio and video choices: one record written to the native preferences file (which
// the call audio reads by device label at every capture or playback start) and to local storage.
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { syncDmCallMicUi } from './call-window.js';
import { el, setChildren } from './dom.js';
import { pageHooks } from './hooks.js';
import { openSettingsModal } from './settings.js';
import { playMuteSound, showToast, tr } from './ui.js';
import { updateUserBarIcons, updateVoiceUI } from './voice-view.js';

var AUDIO_STORAGE_KEY = 'quillamar_audio';
var NATIVE_ID_PREFIX = 'qm-native:';
var CAMERA_INDEX_PREFIX = '__qm_cam_';
var NO_VIDEO_VALUE = '__no_video__';
var MIC_TEST_BAR_COUNT = 28;

if (!window.QuillamarVideoPrefs) window.QuillamarVideoPrefs = { deviceId: null, _savedLabel: null, effect: 'none', previewAlways: false };
// The page's own audio processing choices (echo cancellation), kept with the audio settings.
const QuillamarAudioWebPrefs = { echoCancellation: true };

function voiceHolder() {
  return window.NativeVoice;
}

const prefText = (v) => (typeof v === 'string' && v !== '' ? v : null);
const clampPref = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

async function loadAudioPrefs() {
  let rec = null;
  try {
    const r = await invoke('load_audio_prefs', {});
    if (r && typeof r === 'object' && !Array.isArray(r)) rec = r;
  } catch (_) { /* no native answer: the local copy below */ }
  if (!rec) {
    try {
      const parsed = JSON.parse(localStorage.getItem(AUDIO_STORAGE_KEY));
      if (parsed && typeof parsed === 'object') rec = parsed;
    } catch (_) { /* unreadable: defaults */ }
  }
  if (!rec) return;
  const nv = voiceHolder();
  const vp = window.QuillamarVideoPrefs;
  const pick = (k) => prefText(rec[k]);
  if (pick('inputDeviceId')) nv.inputDeviceId = pick('inputDeviceId');
  if (pick('outputDeviceId')) nv.outputDeviceId = pick('outputDeviceId');
  if (pick('inputDeviceLabel')) nv._savedInputLabel = pick('inputDeviceLabel');
  if (pick('outputDeviceLabel')) nv._savedOutputLabel = pick('outputDeviceLabel');
  if (pick('videoDeviceId')) vp.deviceId = pick('videoDeviceId');
  if (pick('videoDeviceLabel')) vp._savedLabel = pick('videoDeviceLabel');
  if (typeof rec.outputVolume === 'number' && Number.isFinite(rec.outputVolume)) nv.outputVolume = clampPref(rec.outputVolume, 0, 1);
  if (typeof rec.inputVolume === 'number' && Number.isFinite(rec.inputVolume)) nv.inputVolume = clampPref(rec.inputVolume, 0, 2);
  if (typeof rec.noiseSuppression === 'boolean') nv.noiseSuppression = rec.noiseSuppression;
  if (typeof rec.videoPreviewAlways === 'boolean') vp.previewAlways = rec.videoPreviewAlways;
  if (typeof rec.echoCancellation === 'boolean') QuillamarAudioWebPrefs.echoCancellation = rec.echoCancellation;
  if (rec.videoEffect === 'blur' || rec.videoEffect === 'none') vp.effect = rec.videoEffect;
}

function storableVideoId(id) {
  const s = prefText(id);
  if (!s || s.startsWith(CAMERA_INDEX_PREFIX) || s === NO_VIDEO_VALUE) return null;
  return s;
}

function buildAudioPrefs() {
  const nv = voiceHolder();
  const vp = window.QuillamarVideoPrefs;
  const rec = {
    inputDeviceId: prefText(nv.inputDeviceId),
    outputDeviceId: prefText(nv.outputDeviceId),
    outputVolume: nv.outputVolume,
    inputVolume: nv.inputVolume,
    noiseSuppression: nv.noiseSuppression !== false,
    videoDeviceId: storableVideoId(vp.deviceId),
    videoDeviceLabel: prefText(vp._savedLabel),
    videoEffect: vp.effect === 'blur' ? 'blur' : 'none',
    videoPreviewAlways: !!vp.previewAlways,
    echoCancellation: QuillamarAudioWebPrefs.echoCancellation !== false,
  };
  if (prefText(nv._savedInputLabel)) rec.inputDeviceLabel = nv._savedInputLabel;
  if (prefText(nv._savedOutputLabel)) rec.outputDeviceLabel = nv._savedOutputLabel;
  return rec;
}

function saveAudioPrefs(extra) {
  const rec = Object.assign(buildAudioPrefs(), extra || {});
  invoke('save_audio_prefs', { prefs: rec }).catch(() => {});
  try { localStorage.setItem(AUDIO_STORAGE_KEY, JSON.stringify(rec)); } catch (_) { /* not kept locally */ }
  return rec;
}

function saveAudioPrefsExtended(inputLabel, outputLabel) {
  const nv = voiceHolder();
  nv._savedInputLabel = prefText(inputLabel);
  nv._savedOutputLabel = prefText(outputLabel);
  return saveAudioPrefs({ inputDeviceLabel: nv._savedInputLabel, outputDeviceLabel: nv._savedOutputLabel });
}

// ---------------------------------------------------------------- device lists

const INPUT_WORD = 'Įvesties įrenginys';
const OUTPUT_WORD = 'Išvesties įrenginys';

function hasDeviceEnumeration() {
  return !!(navigator.mediaDevices && typeof navigator.mediaDevices.enumerateDevices === 'function');
}

function mergeNativeWithWebDevices(natives, webs, word) {
  const taken = new Set();
  return natives.map((d, i) => {
    const label = String(d.label || '').trim() || word + ' ' + (i + 1);
    const nativeId = String(d.device_id || d.deviceId || '').trim();
    const match = webs.find((w) => {
      const wl = String(w.label || '').trim();
      const id = String(w.deviceId || '');
      return wl && id && !taken.has(id) && (wl === label || wl.includes(label) || label.includes(wl));
    });
    if (match) taken.add(match.deviceId);
    const id = match ? match.deviceId : NATIVE_ID_PREFIX + i + ':' + encodeURIComponent(nativeId || label);
    return { deviceId: id, label };
  });
}

function webList(devices, word) {
  return devices.map((d, i) => ({ deviceId: d.deviceId, label: String(d.label || '').trim() || word + ' ' + (i + 1) }));
}

async function enumerateAudioDevices() {
  let natives = [];
  try {
    const list = await invoke('get_native_audio_devices', {});
    if (Array.isArray(list)) natives = list;
  } catch (_) { /* the web view's lists alone */ }
  const nativeIn = natives.filter((d) => d && d.kind === 'audioinput');
  const nativeOut = natives.filter((d) => d && d.kind === 'audiooutput');
  let webIn = [];
  let webOut = [];
  if (hasDeviceEnumeration()) {
    try {
      // The web view hides device labels until the microphone has been opened once.
      const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      s.getTracks().forEach((t) => t.stop());
    } catch (_) { /* labels may stay empty */ }
    try {
      const all = await navigator.mediaDevices.enumerateDevices();
      webIn = all.filter((d) => d.kind === 'audioinput');
      webOut = all.filter((d) => d.kind === 'audiooutput');
    } catch (_) { webIn = []; webOut = []; }
  }
  if (nativeIn.length || nativeOut.length) {
    return {
      input: nativeIn.length ? mergeNativeWithWebDevices(nativeIn, webIn, INPUT_WORD) : webList(webIn, INPUT_WORD),
      output: nativeOut.length ? mergeNativeWithWebDevices(nativeOut, webOut, OUTPUT_WORD) : webList(webOut, OUTPUT_WORD),
    };
  }
  return { input: webList(webIn, INPUT_WORD), output: webList(webOut, OUTPUT_WORD) };
}

async function enumerateVideoDevices(opts) {
  opts = opts || {};
  const out = [];
  if (!hasDeviceEnumeration()) return out;
  try {
    const listCams = async () => (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
    let cams = await listCams();
    const trackLabels = {};
    let singleLabel = null;
    if (!opts.skipMediaUnlock && (!cams.length || cams.some((c) => !c.deviceId))) {
      try {
        const s = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
        const tracks = s.getVideoTracks();
        for (const t of tracks) {
          const id = t.getSettings ? t.getSettings().deviceId : null;
          if (id) trackLabels[id] = t.label;
        }
        if (tracks.length === 1) singleLabel = tracks[0].label;
        s.getTracks().forEach((t) => t.stop());
        cams = await listCams();
      } catch (_) { /* no camera to open */ }
    }
    cams.forEach((c, i) => {
      const id = String(c.deviceId || '').trim();
      const label = String(c.label || '').trim() || (id && trackLabels[id]) || (cams.length === 1 && singleLabel) || 'Camera ' + (i + 1);
      out.push({ deviceId: id || CAMERA_INDEX_PREFIX + i, label });
    });
  } catch (_) { /* what was gathered */ }
  return out;
}

function updateSliderFill(slider) {
  if (slider) slider.style.setProperty('--slider-percent', slider.value + '%');
}

// ---------------------------------------------------------------- the quick popup

var audioPopupType = null;
var audioPopupOutsideBound = false;

function audioPopupOutside(e) {
  const popup = $('audio-popup');
  const t = e.target;
  if (popup && popup.contains(t)) return;
  if (['user-bar-mic-dots', 'user-bar-headset-dots'].some((id) => $(id) && $(id).contains(t))) return;
  hideAudioPopup();
}

function hideAudioPopup() {
  const popup = $('audio-popup');
  if (popup) {
    popup.classList.remove('visible');
    popup.classList.add('hidden');
  }
  document.removeEventListener('click', audioPopupOutside);
  audioPopupOutsideBound = false;
}

function showAudioPopup(type, anchor) {
  const popup = $('audio-popup');
  if (!popup) return;
  audioPopupType = type;
  popup.dataset.type = type;
  $('audio-popup-device-label').textContent = type === 'input' ? 'Įvesties įrenginys' : 'Išvesties įrenginys';
  $('audio-popup-volume-label').textContent = type === 'input' ? 'Įvesties garsumas' : 'Išvesties garsumas';
  $('audio-popup-device-list') && $('audio-popup-device-list').classList.add('hidden');
  const r = anchor ? anchor.getBoundingClientRect() : { left: 0, top: 0, bottom: 0 };
  popup.style.left = Math.min(r.left, window.innerWidth - 280) + 'px';
  popup.classList.remove('hidden');
  popup.classList.add('visible');
  // It opens above the button, 10 px clear of it; with no room there (the user bar at the top of
  // the window) it opens below.
  const above = r.top - 10 - popup.offsetHeight;
  popup.style.top = (above >= 8 ? above : r.bottom + 6) + 'px';
  const done = populateAudioPopup(type);
  if (!audioPopupOutsideBound) {
    audioPopupOutsideBound = true;
    setTimeout(() => document.addEventListener('click', audioPopupOutside), 0);
  }
  return done;
}

async function populateAudioPopup(type) {
  const lists = await enumerateAudioDevices();
  const list = type === 'input' ? lists.input : lists.output;
  const nv = voiceHolder();
  const slider = $('audio-popup-slider');
  if (slider) {
    slider.value = String(Math.round((type === 'input' ? nv.inputVolume : nv.outputVolume) * 100));
    updateSliderFill(slider);
  }
  const name = $('audio-popup-device-name');
  const inner = $('audio-popup-device-list-inner');
  if (!inner) return;
  if (!list.length) {
    if (name) name.textContent = 'Įrenginių nerasta';
    setChildren(inner, el('div', { class: 'audio-popup-device-row inert' }, 'Įrenginių nerasta. Patikrink, ar įrenginiai prijungti.'));
    return;
  }
  const idKey = type === 'input' ? 'inputDeviceId' : 'outputDeviceId';
  if (nv[idKey] && !list.some((d) => d.deviceId === nv[idKey])) {
    nv[idKey] = null;
    saveAudioPrefs();
  }
  const word = type === 'input' ? INPUT_WORD : OUTPUT_WORD;
  const display = (d, i) => d.label || word + ' ' + (i + 1);
  const current = list.findIndex((d) => d.deviceId === nv[idKey]);
  const at = current >= 0 ? current : 0;
  if (name) name.textContent = display(list[at], at);
  setChildren(inner, list.map((d, i) => el('button', {
    class: ['audio-popup-device-row', i === at && 'selected'], type: 'button',
    dataset: { deviceId: d.deviceId, label: display(d, i) },
    on: { click: (e) => { e.stopPropagation(); selectAudioDevice(type, d.deviceId, display(d, i)); } },
  }, el('span', { class: 'audio-popup-radio' }), el('span', { class: 'audio-popup-row-name' }, display(d, i)))));
}

function selectAudioDevice(type, id, label) {
  const nv = voiceHolder();
  const text = String(label || '').trim() || null;
  if (type === 'input') {
    nv.inputDeviceId = id || null;
    nv._savedInputLabel = text;
  } else {
    nv.outputDeviceId = id || null;
    nv._savedOutputLabel = text;
  }
  const name = $('audio-popup-device-name');
  if (name) name.textContent = text || 'Numatytasis';
  $('audio-popup-device-list') && $('audio-popup-device-list').classList.add('hidden');
  const inner = $('audio-popup-device-list-inner');
  if (inner) inner.querySelectorAll('.audio-popup-device-row').forEach((r) => r.classList.toggle('selected', r.dataset.deviceId === String(id)));
  saveAudioPrefs();
}

// ---------------------------------------------------------------- the voice-and-video tab

function fillDeviceSelect(select, list, storedId, emptyValue, emptyText, fallback) {
  if (!select) return;
  if (!list.length) {
    setChildren(select, el('option', { value: emptyValue }, emptyText));
    select.value = emptyValue;
    return;
  }
  setChildren(select, list.map((d, i) => el('option', { value: d.deviceId }, d.label || fallback + ' ' + (i + 1))));
  select.value = list.some((d) => d.deviceId === storedId) ? storedId : list[0].deviceId;
}

// Keeps a stored id that is still listed, else finds the device again by its saved label.
function repairStoredId(list, id, label) {
  if (id && list.some((d) => d.deviceId === id)) return { id, changed: false };
  const want = String(label || '').trim();
  const byLabel = want ? list.find((d) => String(d.label || '').trim() === want) : null;
  if (byLabel) return { id: byLabel.deviceId, changed: true };
  return { id: null, changed: id != null };
}

function selectedOptionText(select) {
  const opt = select && select.options[select.selectedIndex];
  return opt ? String(opt.textContent || '').trim() : '';
}

function applyVideoEffectUi() {
  const effect = window.QuillamarVideoPrefs.effect === 'blur' ? 'blur' : 'none';
  document.querySelectorAll('[data-video-effect]').forEach((card) => {
    const on = card.getAttribute('data-video-effect') === effect;
    card.classList.toggle('selected', on);
    card.setAttribute('aria-pressed', on ? 'true' : 'false');
  });
  const frame = $('settings-camera-preview-inner');
  if (frame) frame.classList.toggle('effect-blur', effect === 'blur');
}

async function populateSettingsVoicePanel() {
  const nv = voiceHolder();
  const vp = window.QuillamarVideoPrefs;
  const lists = await enumerateAudioDevices();
  const inFix = repairStoredId(lists.input, nv.inputDeviceId, nv._savedInputLabel);
  nv.inputDeviceId = inFix.id;
  if (inFix.changed) saveAudioPrefs();
  const outFix = repairStoredId(lists.output, nv.outputDeviceId, nv._savedOutputLabel);
  nv.outputDeviceId = outFix.id;
  if (outFix.changed) saveAudioPrefs();
  fillDeviceSelect($('settings-input-device'), lists.input, nv.inputDeviceId, '', 'Įrenginių nerasta', INPUT_WORD);
  fillDeviceSelect($('settings-output-device'), lists.output, nv.outputDeviceId, '', 'Įrenginių nerasta', OUTPUT_WORD);
  const inVol = $('settings-input-volume');
  const outVol = $('settings-output-volume');
  if (inVol) { inVol.value = String(Math.round(nv.inputVolume * 100)); updateSliderFill(inVol); }
  if (outVol) { outVol.value = String(Math.round(nv.outputVolume * 100)); updateSliderFill(outVol); }
  if ($('settings-noise-suppression')) $('settings-noise-suppression').checked = nv.noiseSuppression !== false;
  if ($('settings-echo-cancellation')) $('settings-echo-cancellation').checked = QuillamarAudioWebPrefs.echoCancellation !== false;
  if ($('settings-camera-preview-always')) $('settings-camera-preview-always').checked = !!vp.previewAlways;
  const cams = await enumerateVideoDevices();
  const camFix = repairStoredId(cams, vp.deviceId, vp._savedLabel);
  vp.deviceId = camFix.id;
  if (camFix.changed) saveAudioPrefs();
  const camSelect = $('settings-video-device');
  fillDeviceSelect(camSelect, cams, vp.deviceId, NO_VIDEO_VALUE, tr('settings_video_no_devices', 'Kamerų nerasta'), 'Camera');
  if (camSelect && cams.length) {
    vp.deviceId = camSelect.value;
    vp._savedLabel = selectedOptionText(camSelect) || null;
  }
  applyVideoEffectUi();
  stopVideoPreview();
  const link = $('settings-camera-system-link');
  if (link) link.classList.toggle('hidden', !/windows|win32|win64/i.test(navigator.userAgent || ''));
}

function saveSettingsVoiceStateBeforeClose() {
  const nv = voiceHolder();
  const vp = window.QuillamarVideoPrefs;
  const ns = $('settings-noise-suppression');
  const ec = $('settings-echo-cancellation');
  const pa = $('settings-camera-preview-always');
  if (ns) nv.noiseSuppression = ns.checked;
  if (ec) QuillamarAudioWebPrefs.echoCancellation = ec.checked;
  if (pa) vp.previewAlways = pa.checked;
  const inSel = $('settings-input-device');
  const outSel = $('settings-output-device');
  const camSel = $('settings-video-device');
  // A list holding only its no-device entry stands for no device: the saved label stays.
  const real = (sel) => !!(sel && sel.value);
  if (real(inSel)) nv.inputDeviceId = inSel.value;
  if (real(outSel)) nv.outputDeviceId = outSel.value;
  if (camSel) vp.deviceId = camSel.value || null;
  const inLabel = real(inSel) ? selectedOptionText(inSel) : nv._savedInputLabel;
  const outLabel = real(outSel) ? selectedOptionText(outSel) : nv._savedOutputLabel;
  if (camSel && camSel.value && camSel.value !== NO_VIDEO_VALUE) vp._savedLabel = selectedOptionText(camSel) || vp._savedLabel;
  return saveAudioPrefsExtended(inLabel, outLabel);
}

// ---------------------------------------------------------------- microphone test

var micTestStream = null;
var micTestFrame = null;
var micTestContext = null;
var micTestAnalyser = null;

function settingsMicAudioProcessing() {
  return {
    echoCancellation: QuillamarAudioWebPrefs.echoCancellation !== false,
    noiseSuppression: voiceHolder().noiseSuppression !== false,
    autoGainControl: true,
  };
}

async function getUserMediaForSettingsInputDevice() {
  const md = navigator.mediaDevices;
  const sel = $('settings-input-device');
  const value = sel ? sel.value : '';
  const text = selectedOptionText(sel);
  const processing = settingsMicAudioProcessing();
  const byDefault = () => md.getUserMedia({ audio: processing, video: false });
  const byId = (id) => md.getUserMedia({ audio: Object.assign({ deviceId: { ideal: id } }, processing), video: false });
  if (!value) return byDefault();
  if (!value.startsWith(NATIVE_ID_PREFIX)) return byId(value).catch(byDefault);
  if (text) {
    try {
      const all = await md.enumerateDevices();
      const hit = all.find((d) => {
        const l = String(d.label || '').trim();
        return d.kind === 'audioinput' && l && (l === text || l.includes(text) || text.includes(l));
      });
      if (hit) return await byId(hit.deviceId).catch(byDefault);
    } catch (_) { /* the default microphone */ }
  }
  return byDefault();
}

function ensureMicTestBars() {
  const box = $('settings-mic-test-bars');
  if (!box || box.children.length) return;
  for (let i = 0; i < MIC_TEST_BAR_COUNT; i++) box.append(el('span', { class: 'settings-mic-test-bar', style: { height: '8%' } }));
}

function stopMicTest() {
  if (micTestStream) micTestStream.getTracks().forEach((t) => t.stop());
  micTestStream = null;
  if (micTestFrame != null) cancelAnimationFrame(micTestFrame);
  micTestFrame = null;
  if (micTestContext) { try { micTestContext.close(); } catch (_) { /* already closed */ } }
  micTestContext = null;
  micTestAnalyser = null;
  const btn = $('settings-mic-test-btn');
  if (btn) {
    btn.classList.remove('testing');
    btn.textContent = tr('mic_test_start', 'Tikrinti mikrofoną');
  }
  $('settings-mic-test-meter') && $('settings-mic-test-meter').classList.add('hidden');
  const box = $('settings-mic-test-bars');
  if (box) for (const b of box.children) b.style.height = '8%';
}

// Bar heights in percent from the analyser's 128 byte magnitudes: bar i shows bins 4i..4i+3.
function micMeterHeights(bins, bars) {
  const step = Math.max(1, Math.floor(bins.length / bars));
  const out = [];
  for (let i = 0; i < bars; i++) {
    let sum = 0;
    for (let j = 0; j < step; j++) sum += bins[i * step + j] || 0;
    out.push(Math.max(8, Math.min(100, (sum / step / 255) * 100)));
  }
  return out;
}

async function toggleMicTest() {
  if (micTestStream) return stopMicTest();
  let stream = null;
  try {
    stream = await getUserMediaForSettingsInputDevice();
  } catch (_) {
    try { stream = await navigator.mediaDevices.getUserMedia({ audio: settingsMicAudioProcessing(), video: false }); } catch (__) { stream = null; }
  }
  if (!stream) {
    showToast(tr('toast_error', 'Klaida'));
    return undefined;
  }
  micTestStream = stream;
  ensureMicTestBars();
  const btn = $('settings-mic-test-btn');
  if (btn) {
    btn.classList.add('testing');
    btn.textContent = tr('mic_test_stop', 'Baigti tikrinimą');
  }
  $('settings-mic-test-meter') && $('settings-mic-test-meter').classList.remove('hidden');
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    micTestContext = new Ctx();
    micTestAnalyser = micTestContext.createAnalyser();
    micTestAnalyser.fftSize = 256;
    micTestAnalyser.smoothingTimeConstant = 0.6;
    // The source goes to the analyser only, so the test plays nothing back.
    micTestContext.createMediaStreamSource(stream).connect(micTestAnalyser);
  } catch (_) {
    return undefined;
  }
  const bins = new Uint8Array(micTestAnalyser.frequencyBinCount);
  const tick = () => {
    if (!micTestAnalyser) return;
    const box = $('settings-mic-test-bars');
    if (box && box.children.length) {
      micTestAnalyser.getByteFrequencyData(bins);
      const heights = micMeterHeights(bins, box.children.length);
      for (let i = 0; i < heights.length; i++) box.children[i].style.height = heights[i] + '%';
    }
    micTestFrame = requestAnimationFrame(tick);
  };
  micTestFrame = requestAnimationFrame(tick);
  return undefined;
}

// ---------------------------------------------------------------- test sound

// A short two-tone chime on the chosen output. A device the web view lists is played through its
// own sink; a native-only device has no page sink, so the chime goes to the default output.
var testSoundPlaying = null;

function outputSinkFor(value) {
  return value && !String(value).startsWith(NATIVE_ID_PREFIX) ? String(value) : '';
}

// 16-bit mono PCM at 48 kHz as a WAV file: 660 Hz then 880 Hz, 0.3 s each, with short fades.
function testChimeWav(volume) {
  const rate = 48000;
  const tone = Math.round(rate * 0.3);
  const gap = Math.round(rate * 0.05);
  const n = 2 * tone + gap;
  const buf = new ArrayBuffer(44 + n * 2);
  const v = new DataView(buf);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, 'RIFF'); v.setUint32(4, 36 + n * 2, true); text(8, 'WAVE'); text(12, 'fmt ');
  v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, rate, true);
  v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true); text(36, 'data'); v.setUint32(40, n * 2, true);
  const amp = 0.3 * clampPref(volume, 0, 1) * 32767;
  for (let i = 0; i < n; i++) {
    const second = i >= tone + gap;
    const k = second ? i - tone - gap : i;
    let x = 0;
    if (k < tone && (second || i < tone)) {
      const fade = Math.min(1, k / 480, (tone - k) / 480);
      x = Math.sin((2 * Math.PI * (second ? 880 : 660) * k) / rate) * amp * fade;
    }
    v.setInt16(44 + i * 2, Math.round(x), true);
  }
  return new Blob([buf], { type: 'audio/wav' });
}

async function playOutputTestSound() {
  if (testSoundPlaying) return testSoundPlaying;
  const sel = $('settings-output-device');
  const sink = outputSinkFor(sel ? sel.value : voiceHolder().outputDeviceId);
  const run = (async () => {
    const url = URL.createObjectURL(testChimeWav(voiceHolder().outputVolume));
    try {
      const audio = new Audio(url);
      if (sink && typeof audio.setSinkId === 'function') await audio.setSinkId(sink);
      await new Promise((resolve, reject) => {
        audio.onended = resolve;
        audio.onerror = () => reject(new Error('test sound failed'));
        audio.play().catch(reject);
      });
    } finally {
      URL.revokeObjectURL(url);
    }
  })();
  testSoundPlaying = run;
  try {
    await run;
  } catch (_) {
    showToast(tr('toast_error', 'Klaida'));
  } finally {
    testSoundPlaying = null;
  }
  return undefined;
}

// ---------------------------------------------------------------- camera preview

var _videoPreviewStream = null;

async function getUserMediaForSettingsVideoDevice(value) {
  const md = navigator.mediaDevices;
  if (value.startsWith(CAMERA_INDEX_PREFIX)) {
    const cams = await enumerateVideoDevices({ skipMediaUnlock: true });
    const cam = cams[Number(value.slice(CAMERA_INDEX_PREFIX.length))];
    const id = cam && !cam.deviceId.startsWith(CAMERA_INDEX_PREFIX) ? cam.deviceId : null;
    return md.getUserMedia({ video: id ? { deviceId: { ideal: id } } : true, audio: false });
  }
  return md.getUserMedia({ video: { deviceId: { ideal: value } }, audio: false });
}

function syncPreviewPlaceholder() {
  const video = $('settings-camera-video');
  const ph = $('settings-camera-placeholder');
  const s = video && video.srcObject;
  const live = !!(s && typeof s.getVideoTracks === 'function' && s.getVideoTracks().some((t) => t.readyState === 'live'));
  if (video) video.classList.toggle('hidden', !live);
  if (ph) ph.classList.toggle('hidden', live);
}

async function refillSettingsVideoSelectAfterStream(stream) {
  const track = stream.getVideoTracks()[0];
  const label = track ? track.label : '';
  const runningId = track && track.getSettings ? track.getSettings().deviceId : null;
  const cams = await enumerateVideoDevices({ skipMediaUnlock: true });
  const sel = $('settings-video-device');
  if (!cams.length || !sel) return;
  setChildren(sel, cams.map((c, i) => el('option', { value: c.deviceId },
    (c.label && !/^Camera \d+$/.test(c.label) ? c.label : '') ||
      ((c.deviceId === runningId || cams.length === 1) && label) || 'Camera ' + (i + 1))));
  const at = cams.findIndex((c) => c.deviceId === runningId);
  sel.value = cams[at >= 0 ? at : 0].deviceId;
  window.QuillamarVideoPrefs.deviceId = sel.value;
  window.QuillamarVideoPrefs._savedLabel = selectedOptionText(sel) || null;
  saveAudioPrefs();
}

async function startVideoPreview() {
  const video = $('settings-camera-video');
  if (!video || !navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== 'function') {
    showToast(tr('toast_error', 'Klaida'));
    return;
  }
  stopVideoPreview();
  const sel = $('settings-video-device');
  const value = sel ? sel.value : '';
  let stream = null;
  try {
    if (!value || value === NO_VIDEO_VALUE) {
      stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
    } else {
      stream = await getUserMediaForSettingsVideoDevice(value).catch(() => navigator.mediaDevices.getUserMedia({ video: true, audio: false }));
    }
  } catch (e) {
    showToast(e && e.name === 'NotAllowedError'
      ? tr('settings_camera_permission_denied', 'Prieiga prie kameros neleidžiama')
      : tr('settings_video_no_devices', 'Kamerų nerasta'));
    return;
  }
  _videoPreviewStream = stream;
  video.srcObject = stream;
  try { await video.play(); } catch (_) { /* autoplay starts it */ }
  applyVideoEffectUi();
  syncPreviewPlaceholder();
  try { await refillSettingsVideoSelectAfterStream(stream); } catch (_) { /* list stays */ }
  const btn = $('settings-camera-test-btn');
  if (btn) {
    btn.classList.add('testing');
    btn.textContent = tr('settings_camera_test_stop', 'Baigti kameros tikrinimą');
  }
}

function stopVideoPreview() {
  if (_videoPreviewStream) _videoPreviewStream.getTracks().forEach((t) => t.stop());
  _videoPreviewStream = null;
  const video = $('settings-camera-video');
  if (video) video.srcObject = null;
  syncPreviewPlaceholder();
  const btn = $('settings-camera-test-btn');
  if (btn) {
    btn.classList.remove('testing');
    btn.textContent = tr('settings_camera_test_btn', 'Tikrinti kamerą');
  }
}

function toggleVideoPreview() {
  return _videoPreviewStream ? stopVideoPreview() : startVideoPreview();
}

// ---------------------------------------------------------------- user bar buttons

async function onUserBarMic() {
  const nv = voiceHolder();
  const ms = window.__mediaSession || {};
  const call = ms.call || {};
  const refresh = () => { if (typeof updateUserBarIcons === 'function') return updateUserBarIcons(); return undefined; };
  const syncCall = async () => { if (typeof syncDmCallMicUi === 'function') { try { await syncDmCallMicUi(); } catch (_) { /* ignored */ } } };
  if (typeof nv.isConnected === 'function' && nv.isConnected()) {
    await nv.toggleMute();
    playMuteSound();
    if (typeof updateVoiceUI === 'function') updateVoiceUI();
    await refresh();
  } else if (hasBridge() && call.active && call.livekitDm && window.DmLivekitCall) {
    try { nv.isMuted = !!(await window.DmLivekitCall.toggleMute()); } catch (_) { /* flag stays */ }
    playMuteSound();
    await refresh();
    await syncCall();
  } else if (hasBridge() && window.NativeCall && window.NativeCall.peerId) {
    try { nv.isMuted = !!(await invoke('call_toggle_mute', {})); } catch (_) { /* flag stays */ }
    playMuteSound();
    await refresh();
    await syncCall();
  } else {
    playMuteSound();
    showToast(tr('toast_join_voice', 'Prisijunk prie balso kanalo'));
  }
}

function bindVoiceSettings() {
  const on = (id, type, fn) => { const n = $(id); if (n) n.addEventListener(type, fn); };
  on('user-bar-mic', 'click', () => { onUserBarMic(); });
  on('user-bar-headset', 'click', () => {
    voiceHolder().toggleHeadsetMute();
    playMuteSound();
    if (typeof updateUserBarIcons === 'function') updateUserBarIcons();
  });
  on('user-bar-mic-dots', 'click', (e) => { e.stopPropagation(); showAudioPopup('input', e.currentTarget); });
  on('user-bar-headset-dots', 'click', (e) => { e.stopPropagation(); showAudioPopup('output', e.currentTarget); });
  on('audio-popup-device-btn', 'click', (e) => {
    e.stopPropagation();
    $('audio-popup-device-list') && $('audio-popup-device-list').classList.toggle('hidden');
  });
  on('audio-popup-slider', 'input', (e) => {
    const s = e.currentTarget;
    updateSliderFill(s);
    const v = Number(s.value) / 100;
    if (audioPopupType === 'input') voiceHolder().setInputVolume(v);
    else voiceHolder().setOutputVolume(v);
    saveAudioPrefs();
  });
  on('audio-popup-voice-settings', 'click', () => {
    hideAudioPopup();
    if (typeof openSettingsModal === 'function') openSettingsModal('voice');
  });
  on('settings-input-device', 'change', (e) => {
    stopMicTest();
    voiceHolder().inputDeviceId = e.currentTarget.value || null;
    voiceHolder()._savedInputLabel = selectedOptionText(e.currentTarget) || null;
    saveAudioPrefs();
  });
  on('settings-output-device', 'change', (e) => {
    voiceHolder().outputDeviceId = e.currentTarget.value || null;
    voiceHolder()._savedOutputLabel = selectedOptionText(e.currentTarget) || null;
    saveAudioPrefs();
  });
  on('settings-input-volume', 'input', (e) => { updateSliderFill(e.currentTarget); voiceHolder().setInputVolume(Number(e.currentTarget.value) / 100); saveAudioPrefs(); });
  on('settings-output-volume', 'input', (e) => { updateSliderFill(e.currentTarget); voiceHolder().setOutputVolume(Number(e.currentTarget.value) / 100); saveAudioPrefs(); });
  on('settings-noise-suppression', 'change', (e) => { voiceHolder().noiseSuppression = e.currentTarget.checked; saveAudioPrefs(); });
  on('settings-echo-cancellation', 'change', (e) => { QuillamarAudioWebPrefs.echoCancellation = e.currentTarget.checked; saveAudioPrefs(); });
  on('settings-camera-preview-always', 'change', (e) => { window.QuillamarVideoPrefs.previewAlways = e.currentTarget.checked; saveAudioPrefs(); });
  on('settings-video-device', 'change', (e) => {
    const vp = window.QuillamarVideoPrefs;
    vp.deviceId = e.currentTarget.value || null;
    vp._savedLabel = selectedOptionText(e.currentTarget) || null;
    saveAudioPrefs();
    if (_videoPreviewStream) startVideoPreview();
  });
  document.querySelectorAll('[data-video-effect]').forEach((card) => card.addEventListener('click', () => {
    window.QuillamarVideoPrefs.effect = card.getAttribute('data-video-effect') === 'blur' ? 'blur' : 'none';
    applyVideoEffectUi();
    saveAudioPrefs();
  }));
  on('settings-mic-test-btn', 'click', () => { toggleMicTest(); });
  on('settings-output-test-btn', 'click', () => { playOutputTestSound(); });
  on('settings-camera-test-btn', 'click', () => { toggleVideoPreview(); });
  on('settings-camera-system-link', 'click', () => {
    invoke('open_url_in_browser', { url: 'ms-settings:privacy-webcam' })
      .catch((e) => showToast(errorText(e) || tr('toast_error', 'Klaida')));
  });
}
bindVoiceSettings();

pageHooks.provide('loadAudioPrefs', loadAudioPrefs);
pageHooks.provide('fillVoiceSettingsPanel', () => populateSettingsVoicePanel());
pageHooks.provide('onMediaDevicesChanged', () => {
  const popup = $('audio-popup');
  if (popup && popup.classList.contains('visible') && audioPopupType) populateAudioPopup(audioPopupType);
  const active = document.querySelector('.settings-panel.active');
  const modal = $('settings-modal');
  if (modal && modal.classList.contains('visible') && active && active.id === 'settings-panel-voice') populateSettingsVoicePanel();
});

export {
  loadAudioPrefs, mergeNativeWithWebDevices, micMeterHeights, playOutputTestSound, populateSettingsVoicePanel,
  saveAudioPrefs, saveSettingsVoiceStateBeforeClose, showAudioPopup, stopMicTest, stopVideoPreview,
};
