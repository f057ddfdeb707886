// ---------------------------------------------------------------- native one-to-one call driver
// `window.NativeCall`: the page's only door to the native one-to-one call. It keeps no call state
// of its own beyond the peer's display name: whether a call exists, with whom and in which phase
// is read from the media-session mirror, refreshed after every command and on every call event.
import { $, errorText, invoke } from './bridge.js';
import { onNativeCallIceState } from './dm-call.js';
import { listenNative } from './dm-signaling.js';
import { relayOnlyFor, storedSwitch } from './settings-store.js';

var NATIVE_CALL_ANSWER_WAIT_MS = 10000;
var NATIVE_CALL_ANSWER_PAUSE_MS = 35;
var NATIVE_CALL_ICE_WAIT_MS = 12000;
var NATIVE_CALL_ICE_PAUSE_MS = 30;
// The native call may not exist yet, or still belong to the previous peer, when a signaling
// message overtakes the page's own command: these refusals are worth another try.
var NATIVE_CALL_ANSWER_RETRY = ['Nėra aktyvaus', 'nesutampa', 'peer_id', 'not active', 'no active', 'aktyvaus skambučio'];
var NATIVE_CALL_ICE_RETRY = ['aktyvaus skambučio', 'Nėra aktyvaus', 'no active', 'Not active'];

function refreshMediaSession() {
  if (typeof window.syncMediaSessionFromNative !== 'function') return Promise.resolve();
  return Promise.resolve(window.syncMediaSessionFromNative()).catch(() => {});
}

function mirrorCall() {
  const ms = window.__mediaSession;
  return ms && ms.call && typeof ms.call === 'object' ? ms.call : { active: false };
}

function iceCandidateKind(line) {
  if (typeof line !== 'string' || !line) return 'empty';
  const l = line.toLowerCase();
  if (l.includes('typ relay')) return 'RELAY';
  if (l.includes('typ srflx')) return 'SRFLX';
  if (l.includes('typ host')) return 'HOST';
  return 'OTHER';
}

function cutCandidateLine(line) {
  const s = typeof line === 'string' ? line : '';
  return s.length > 140 ? s.slice(0, 140) + '…' : s;
}

function formatCallDuration(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const min = Math.floor(total / 60);
  const sec = String(total % 60).padStart(2, '0');
  return min + ':' + sec;
}

async function credsForWebrtc() {
  try {
    const c = (await invoke('get_webrtc_credentials', {})) || {};
    return {
      authHost: c.authHost != null ? c.authHost : null,
      authUrl: c.authUrl != null ? c.authUrl : null,
      authToken: c.authToken != null ? c.authToken : null,
      relayOnly: relayOnlyFor('call', !!c.relayOnly),
      stunOnly: !!c.stunOnly,
    };
  } catch (_) {
    return { authHost: null, authUrl: null, authToken: null, relayOnly: relayOnlyFor('callWithoutCredentials', false), stunOnly: false };
  }
}

function matchesAny(text, patterns) {
  const low = String(text).toLowerCase();
  return patterns.some((p) => low.includes(p.toLowerCase()));
}

function pause(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Retries one command while the native side says that the call is not there (yet).
async function invokeWhileNoCall(name, args, { waitMs, pauseMs, patterns, refreshAfter }) {
  const deadline = Date.now() + waitMs;
  while (Date.now() < deadline) {
    await refreshMediaSession();
    try {
      await invoke(name, args);
      if (refreshAfter) await refreshMediaSession();
      return;
    } catch (e) {
      const msg = errorText(e);
      if (!matchesAny(msg, patterns)) {
        console.warn('[NativeCall]', name, msg);
        return;
      }
    }
    await pause(pauseMs);
  }
}

function createNativeCall() {
  let displayName = null;
  let removers = [];

  async function openCall(command, peerId, peerName, extra) {
    await invoke('call_end', {}).catch(() => {});
    displayName = null;
    await refreshMediaSession();
    const creds = await credsForWebrtc();
    displayName = peerName || 'Draugas';
    const result = await invoke(command, Object.assign({
      peerId: String(peerId), authHost: creds.authHost, authUrl: creds.authUrl, authToken: creds.authToken,
      relayOnly: creds.relayOnly, stunOnly: creds.stunOnly,
    }, extra || {}));
    if (window.NativeVoice) {
      try { window.NativeVoice.isMuted = !!(await invoke('call_get_mute', {})); } catch (_) { /* flag stays */ }
    }
    await refreshMediaSession();
    return result;
  }

  const nc = {
    get peerId() { const c = mirrorCall(); return c.active && c.peerId != null ? String(c.peerId) : null; },
    get peerName() { return displayName; },
    get callState() { const c = mirrorCall(); return c.active ? (c.phase || null) : null; },
    get connectedAt() {
      const c = mirrorCall();
      const at = Number(c.connectedAtMs);
      return c.active && c.connectedAtMs != null && Number.isFinite(at) && at > 0 ? at : null;
    },

    startCall(peerId, peerName) { return openCall('call_start', peerId, peerName); },
    handleOffer(peerId, offerSdp, peerName) {
      return openCall('call_handle_offer', peerId, peerName, { offerSdp: String(offerSdp) });
    },
    handleAnswer(peerId, answerSdp) {
      return invokeWhileNoCall('call_handle_answer', { peerId: String(peerId), answerSdp: String(answerSdp) }, {
        waitMs: NATIVE_CALL_ANSWER_WAIT_MS, pauseMs: NATIVE_CALL_ANSWER_PAUSE_MS, patterns: NATIVE_CALL_ANSWER_RETRY, refreshAfter: true,
      });
    },
    addIceCandidate(peerId, candidate, sdpMid, sdpMLineIndex) {
      if (storedSwitch('quillamar_debug_ice')) {
        const line = typeof candidate === 'string' ? candidate : '';
        console.log('[ICE IN]', iceCandidateKind(line), 'peer', String(peerId), line ? cutCandidateLine(line) : '(end)');
      }
      return invokeWhileNoCall('call_add_ice', {
        peerId: String(peerId),
        candidate: candidate == null ? '' : String(candidate),
        sdpMid: sdpMid == null || sdpMid === '' ? null : String(sdpMid),
        sdpMlineIndex: sdpMLineIndex === undefined ? null : sdpMLineIndex,
      }, { waitMs: NATIVE_CALL_ICE_WAIT_MS, pauseMs: NATIVE_CALL_ICE_PAUSE_MS, patterns: NATIVE_CALL_ICE_RETRY });
    },
    async remotePartyAccepted() {
      await invoke('call_remote_party_accepted', {}).catch(() => {});
      await refreshMediaSession();
    },
    async endCall() {
      await invoke('call_end', {}).catch(() => {});
      displayName = null;
      await refreshMediaSession();
    },
    clearState() {
      displayName = null;
      refreshMediaSession();
    },
    formatDuration: formatCallDuration,
    setIceRouteUi(label) {
      const text = label == null ? '' : String(label).trim();
      for (const id of ['call-bar-route', 'call-mini-ice-route']) {
        const node = $(id);
        if (!node) continue;
        node.textContent = text;
        node.classList.toggle('hidden', !text);
      }
    },
    setupListeners(onIceCandidate, onConnected, onEnded) {
      for (const off of removers) off();
      removers = [
        listenNative('call-ice-candidate', (p) => {
          if (storedSwitch('quillamar_debug_ice')) {
            const line = typeof p.candidate === 'string' ? p.candidate : '';
            console.log('[ICE OUT]', line ? iceCandidateKind(line) : 'end-of-candidates', 'peer', p.peerId, cutCandidateLine(line));
          }
          if (typeof onIceCandidate === 'function') {
            onIceCandidate(p.peerId, { candidate: p.candidate, sdpMid: p.sdpMid, sdpMLineIndex: p.sdpMLineIndex });
          }
        }),
        listenNative('call-phase-changed', () => { refreshMediaSession(); }),
        listenNative('call-ice-state', (p) => {
          console.log('[DM Call ICE]', p.state, 'peer', p.peerId);
          if (typeof onNativeCallIceState === 'function') onNativeCallIceState(p.peerId, p.state);
        }),
        listenNative('call-ice-route', (p) => { if (typeof p.label === 'string') nc.setIceRouteUi(p.label); }),
        listenNative('call-connected', async (p) => {
          await refreshMediaSession();
          if (typeof onConnected === 'function') onConnected(p.peerId);
        }),
        listenNative('call-ended', async (p) => {
          const reason = p.reason == null ? '' : String(p.reason);
          console.log('[DM Call ended]', reason, 'peer', p.peerId);
          nc.setIceRouteUi('');
          displayName = null;
          await refreshMediaSession();
          if (typeof onEnded !== 'function') return;
          try { await onEnded(p.peerId, reason); } catch (_) { /* the hang-up reports its own failures */ }
        }),
      ];
    },
  };
  nc.forceResetCall = nc.endCall;
  return nc;
}

(function publishNativeCall() {
  const b = window.__QUILLAMAR__;
  const ok = b && b.core && typeof b.core.invoke === 'function' && b.event && typeof b.event.listen === 'function';
  if (ok) window.NativeCall = createNativeCall();
})();

export {
  NATIVE_CALL_ANSWER_PAUSE_MS, NATIVE_CALL_ICE_WAIT_MS, createNativeCall, formatCallDuration, mirrorCall,
  pause, refreshMediaSession,
};
