// ---------------------------------------------------------------- voice-only direct call through LiveKit
// `window.DmLivekitCall`: with a LiveKit server configured, a voice-only direct call joins a
// LiveKit room for the two users instead of the native call, through the same page-side client
// wrapper as the voice channels. The call is reported to the native side so that the
// media-session state, and with it the call window, shows it like a native call.
import { errorText, hasBridge, invoke } from './bridge.js';
import { mirrorCall, refreshMediaSession } from './call-native.js';
import { finalizeNativeCallHangup } from './dm-call.js';
import { currentUser } from './user-bar.js';

var DM_LIVEKIT_DEV_PORTS = ['5173', '5174'];
var LIVEKIT_CLIENT_ASSET = 'assets/livekit-client.js';
var livekitClientLoading = null;

// The LiveKit client library (window.LivekitClient) is a page asset of its own, loaded the first
// time a LiveKit path needs it.
function loadLivekitClient() {
  if (window.LivekitClient) return Promise.resolve(window.LivekitClient);
  if (livekitClientLoading) return livekitClientLoading;
  livekitClientLoading = new Promise((resolve, reject) => {
    const s = document.createElement('script');
    const v = (window.APP_CONFIG && window.APP_CONFIG.version) || '0';
    s.src = '/' + LIVEKIT_CLIENT_ASSET + '?v=' + encodeURIComponent(v);
    s.async = true;
    s.onload = () => (window.LivekitClient ? resolve(window.LivekitClient) : reject(new Error('LiveKit: trūksta LivekitClient')));
    s.onerror = () => reject(new Error('LiveKit: nepavyko įkelti kliento'));
    document.head.appendChild(s);
  }).catch((e) => {
    livekitClientLoading = null;
    throw e;
  });
  return livekitClientLoading;
}

function createDmLivekitCall() {
  let module = null;
  let leaving = false;
  let connected = false;

  function report(record) {
    return invoke('livekit_dm_call_session_set', record).catch(() => {});
  }

  const cleared = () => ({ active: false, peerId: '', nickname: '', isCaller: false, phase: 'connecting', connectedAtMs: 0 });

  async function clearRecord() {
    await report(cleared());
    await refreshMediaSession();
  }

  async function loadModule() {
    if (module) return module;
    let mod = null;
    const wrapper = window.__QUILLAMAR_VOICE_LIVEKIT__;
    if (!wrapper || typeof wrapper.quillamarLivekitConnect !== 'function') {
      const dev = DM_LIVEKIT_DEV_PORTS.includes(String(location.port));
      const v = (window.APP_CONFIG && window.APP_CONFIG.version) || '0';
      try {
        mod = await import(dev ? '/page/src/voice-livekit.js' : '/voice-livekit.js?v=' + encodeURIComponent(v));
      } catch (_) {
        mod = null;
      }
    }
    const connectFn = (mod && mod.quillamarLivekitConnect) ||
      (window.__QUILLAMAR_VOICE_LIVEKIT__ && window.__QUILLAMAR_VOICE_LIVEKIT__.quillamarLivekitConnect);
    if (typeof connectFn !== 'function') throw new Error('LiveKit: trūksta quillamarLivekitConnect');
    const w = window.__QUILLAMAR_VOICE_LIVEKIT__ || {};
    module = {
      connect: connectFn,
      setMuted: (mod && mod.quillamarLivekitSetMuted) || w.quillamarLivekitSetMuted,
      disconnect: (mod && mod.quillamarLivekitDisconnect) || w.quillamarLivekitDisconnect,
    };
    return module;
  }

  async function onRoomLost() {
    // Our own leave (or one that already finished) is no loss of the room.
    if (leaving || !connected) return;
    connected = false;
    if (typeof finalizeNativeCallHangup === 'function') {
      await finalizeNativeCallHangup();
    } else {
      await clearRecord();
    }
  }

  const call = {
    get isActive() {
      const c = mirrorCall();
      return connected || !!(c.active && c.livekitDm);
    },

    async connect(peerId, peerName, isCaller) {
      let url = '';
      try { url = String((await invoke('get_livekit_url', {})) || '').trim(); } catch (_) { url = ''; }
      if (!url) throw 'LiveKit URL nesukonfigūruotas';
      const me = typeof currentUser === 'function' ? currentUser() : null;
      if (!me || me.id == null) throw 'Nėra prisijungimo';
      leaving = false;
      connected = false;
      if (window.NativeCall) window.NativeCall.setIceRouteUi('');
      const peer = String(peerId);
      const nickname = peerName || 'Draugas';
      const record = (phase, at) => ({ active: true, peerId: peer, nickname, isCaller: !!isCaller, phase, connectedAtMs: at });
      await report(record('connecting', 0));
      await refreshMediaSession();
      let answer;
      try {
        answer = await invoke('api_request', {
          path: '/api/livekit-token-dm?peer=' + encodeURIComponent(peer), method: 'GET', body: null, mode: 'auth',
        });
      } catch (e) {
        await clearRecord();
        throw e;
      }
      if (!answer || !answer.url || !answer.token) {
        await clearRecord();
        throw 'LiveKit: neteisingas serverio atsakymas';
      }
      let mod;
      try {
        mod = await loadModule();
      } catch (e) {
        await clearRecord();
        throw errorText(e);
      }
      let muted = false;
      try { muted = !!(await invoke('voice_get_mute', {})); } catch (_) { muted = false; }
      const nv = window.NativeVoice;
      try {
        await mod.connect({
          url: answer.url,
          token: answer.token,
          inputDeviceId: nv && nv.inputDeviceId ? nv.inputDeviceId : null,
          enableMic: true,
          outputVolume: nv && typeof nv.outputVolume === 'number' ? nv.outputVolume : 1,
          headsetMuted: !!(nv && nv.isHeadsetMuted),
          onPeersChanged: () => {},
          onDisconnected: () => { onRoomLost(); },
        });
      } catch (e) {
        await clearRecord();
        throw errorText(e) || 'LiveKit';
      }
      try { if (typeof mod.setMuted === 'function') await mod.setMuted(muted); } catch (_) { /* stays as it was */ }
      await invoke('voice_set_mute', { muted }).catch(() => {});
      await report(record('connected', Date.now()));
      connected = true;
      await refreshMediaSession();
    },

    async disconnect() {
      leaving = true;
      connected = false;
      try {
        const mod = module || (await loadModule());
        if (mod && typeof mod.disconnect === 'function') await mod.disconnect();
      } catch (_) { /* nothing connected */ }
      leaving = false;
      await clearRecord();
    },

    async toggleMute() {
      if (!module) {
        try { return !!(await invoke('voice_toggle_mute', {})); } catch (_) { return false; }
      }
      let muted = false;
      try { muted = !!(await invoke('voice_get_mute', {})); } catch (_) { muted = false; }
      const next = !muted;
      try { if (typeof module.setMuted === 'function') await module.setMuted(next); } catch (_) { /* the flag still changes */ }
      await invoke('voice_set_mute', { muted: next }).catch(() => {});
      if (window.NativeVoice) window.NativeVoice.isMuted = next;
      return next;
    },
  };
  return call;
}

window.DmLivekitCall = hasBridge()
  ? createDmLivekitCall()
  : { isActive: false, connect: async () => {}, disconnect: async () => {}, toggleMute: async () => false };

export {
  loadLivekitClient,
};
