// ---------------------------------------------------------------- camera picture of a direct call
// `window.DmVideoCall`: the camera of a direct call runs in a browser peer connection of its own,
// beside the native audio call, signaled with "dm-video-*" messages through DmSignaling (so they
// too may arrive twice). Either side can add its camera later; the side that does makes the offer.
import { $, hasBridge } from './bridge.js';
import { _nativeCallCalleeWaitingForOffer, _nativeCallOutgoingPeerId, setDmCallIsVideo } from './calls-store.js';
import { listenNative } from './dm-signaling.js';
import { P2PFile } from './file-transfer.js';
import { configuredRelayOnly, relayOnlyFor } from './settings-store.js';
import { showToast, tr } from './ui.js';

var DM_VIDEO_STUN_URL = 'stun:stun.l.google.com:19302';

var DmVideoCall = (function () {
  let pc = null;
  let localStream = null;
  let remoteStream = null;
  let boundPeer = null;
  let isCallerSide = false;
  // Remote candidates waiting for the remote description, with the peer that sent them: the
  // callee's first ones can come before the offer has made a connection at all.
  let pendingCandidates = [];
  let generation = 0;

  const sig = () => window.DmSignaling || null;
  const canRun = () => typeof window.RTCPeerConnection === 'function' && !!sig();
  const hasCamera = () => !!(navigator.mediaDevices && typeof navigator.mediaDevices.getUserMedia === 'function');
  const nativePeer = () => (window.NativeCall ? window.NativeCall.peerId : null);
  const localVideoTrack = () => (localStream ? localStream.getVideoTracks()[0] || null : null);
  const wantsCamera = () => !!window._dmCallIsVideo;
  const expectsVideo = () => !!window._dmCallRecvRemoteVideo;

  function cameraConstraints() {
    const prefs = window.QuillamarVideoPrefs || {};
    const id = typeof prefs.deviceId === 'string' ? prefs.deviceId.trim() : '';
    const video = id && !id.startsWith('__')
      ? { deviceId: { ideal: id }, width: { ideal: 1280 }, height: { ideal: 720 } }
      : { facingMode: 'user', width: { ideal: 1280 }, height: { ideal: 720 } };
    return { video, audio: false };
  }

  async function iceConfig() {
    const cfg = window.APP_CONFIG || {};
    const stunOnly = cfg.p2pStunOnly === true;
    const relayOnly = relayOnlyFor('camera', configuredRelayOnly());
    let creds = null;
    if (!stunOnly && P2PFile && typeof P2PFile.getTurnCredentials === 'function') {
      try { creds = await P2PFile.getTurnCredentials(relayOnly ? { relayOnly: true } : undefined); } catch (_) { creds = null; }
    }
    // The same STUN setting as the page's file transfers: a machine that must reach no outside
    // server names its own.
    const iceServers = [{ urls: cfg.p2pStunUrl || DM_VIDEO_STUN_URL }];
    if (creds && Array.isArray(creds.urls) && creds.urls.length && creds.username && creds.credential) {
      for (const url of creds.urls) iceServers.push({ urls: url, username: creds.username, credential: creds.credential });
    }
    return { iceServers, iceTransportPolicy: relayOnly ? 'relay' : 'all' };
  }

  function send(type, key, value) {
    const s = sig();
    if (s && boundPeer) s.send(boundPeer, { type, [key]: value });
  }

  function candidateInit(c) {
    const cand = typeof c === 'string' ? { candidate: c } : (c && typeof c === 'object' ? c : {});
    const idx = cand.sdpMLineIndex;
    return {
      candidate: typeof cand.candidate === 'string' ? cand.candidate : '',
      sdpMid: cand.sdpMid == null ? null : String(cand.sdpMid),
      sdpMLineIndex: idx == null || idx === '' ? null : Number(idx),
    };
  }

  async function flushCandidates() {
    if (!pc || !pc.remoteDescription) return;
    const mine = pendingCandidates.filter((q) => q.peer === boundPeer);
    pendingCandidates = pendingCandidates.filter((q) => q.peer !== boundPeer);
    for (const q of mine) {
      try { await pc.addIceCandidate(q.init); } catch (_) { /* a doubled or stale candidate */ }
    }
  }

  function makeConnection(config) {
    const conn = new RTCPeerConnection(config);
    conn.ontrack = (ev) => {
      if (conn !== pc) return;
      remoteStream = (ev.streams && ev.streams[0]) || new MediaStream([ev.track]);
      api.bindVideoElements();
    };
    conn.onicecandidate = (ev) => {
      if (conn !== pc) return;
      const c = ev.candidate;
      send('dm-video-ice-candidate', 'candidate', c
        ? { candidate: c.candidate, sdpMid: c.sdpMid == null ? null : c.sdpMid, sdpMLineIndex: c.sdpMLineIndex == null ? null : c.sdpMLineIndex }
        : { candidate: '' });
    };
    return conn;
  }

  async function openCamera() {
    return navigator.mediaDevices.getUserMedia(cameraConstraints());
  }

  function attach(id, stream) {
    const v = $(id);
    if (!v) return;
    if (v.srcObject !== (stream || null)) v.srcObject = stream || null;
  }

  function cameraFailed() {
    showToast(tr('dm_video_camera_failed', 'Nepavyko atidaryti kameros vaizdo skambučiui'));
  }

  const api = {
    get peerId() { return boundPeer; },
    get connection() { return pc; },
    get isCallerSide() { return isCallerSide; },

    async startAsCaller(peerId, options) {
      const force = !!(options && options.force);
      if (!force && !wantsCamera()) return;
      if (!canRun() || !hasCamera()) return;
      const peer = String(peerId);
      if (pc && boundPeer === peer && pc.connectionState !== 'closed' && pc.connectionState !== 'failed' &&
          pc.getSenders().some((s) => s.track && s.track.kind === 'video')) return;
      api.stop();
      const gen = generation;
      boundPeer = peer;
      isCallerSide = true;
      let stream;
      try {
        stream = await openCamera();
      } catch (_) {
        if (gen === generation) { boundPeer = null; isCallerSide = false; }
        if (force) setDmCallIsVideo(false);
        cameraFailed();
        return;
      }
      // A hang-up while the camera opened: nothing runs, nothing is sent.
      if (gen !== generation) { for (const t of stream.getTracks()) t.stop(); return; }
      localStream = stream;
      const config = await iceConfig();
      if (gen !== generation) return;
      pc = makeConnection(config);
      for (const t of stream.getTracks()) pc.addTrack(t, stream);
      const offer = await pc.createOffer();
      if (gen !== generation) return;
      await pc.setLocalDescription(offer);
      if (gen !== generation) return;
      send('dm-video-offer', 'offer', { type: pc.localDescription.type, sdp: pc.localDescription.sdp });
      api.bindVideoElements();
    },

    async startVideoOrToggle() {
      const peer = nativePeer();
      if (!peer) return;
      if (localVideoTrack()) { api.toggleCamera(); return; }
      if (pc && boundPeer === peer && pc.signalingState === 'stable') {
        setDmCallIsVideo(true);
        const gen = generation;
        try {
          const stream = await openCamera();
          if (gen !== generation) { for (const t of stream.getTracks()) t.stop(); return; }
          localStream = stream;
          for (const t of stream.getTracks()) pc.addTrack(t, stream);
          const offer = await pc.createOffer();
          await pc.setLocalDescription(offer);
          send('dm-video-offer', 'offer', { type: pc.localDescription.type, sdp: pc.localDescription.sdp });
          isCallerSide = true;
          api.bindVideoElements();
        } catch (_) {
          setDmCallIsVideo(false);
          cameraFailed();
        }
        return;
      }
      setDmCallIsVideo(true);
      await api.startAsCaller(peer, { force: true });
    },

    toggleCamera() {
      const t = localVideoTrack();
      if (t) t.enabled = !t.enabled;
      api.refreshDmVideoToolbar();
    },

    stop() {
      generation += 1;
      pendingCandidates = [];
      boundPeer = null;
      isCallerSide = false;
      remoteStream = null;
      const btn = $('dm-call-tb-video');
      if (btn) btn.disabled = true;
      const conn = pc;
      pc = null;
      if (conn) { try { conn.close(); } catch (_) { /* closed */ } }
      if (localStream) for (const t of localStream.getTracks()) { try { t.stop(); } catch (_) { /* stopped */ } }
      localStream = null;
      for (const id of ['call-remote-video', 'dm-stage-remote-video', 'call-local-video', 'dm-stage-local-video']) attach(id, null);
      const layer = $('dm-call-video-layer');
      if (layer) layer.classList.add('hidden');
      const stage = $('dm-call-stage');
      if (stage) stage.classList.remove('dm-call-stage-video-active');
    },

    bindVideoElements() {
      attach('call-remote-video', remoteStream);
      attach('dm-stage-remote-video', remoteStream);
      attach('call-local-video', localStream);
      attach('dm-stage-local-video', localStream);
      const anyStream = !!(remoteStream || localStream);
      const showVideo = (wantsCamera() || expectsVideo() || anyStream) && anyStream;
      const layer = $('dm-call-video-layer');
      if (layer) layer.classList.toggle('hidden', !showVideo);
      const stage = $('dm-call-stage');
      if (stage) stage.classList.toggle('dm-call-stage-video-active', showVideo);
      if (window._dmCallUiPhase === 'incoming' && expectsVideo()) {
        const area = $('call-video-area');
        if (area) area.classList.remove('hidden');
      }
      api.refreshDmVideoToolbar();
    },

    refreshDmVideoToolbar() {
      const btn = $('dm-call-tb-video');
      if (!btn) return;
      const icon = btn.querySelector('.material-icons');
      const nc = window.NativeCall;
      const phase = nc ? nc.callState : null;
      if (!nc || !nc.peerId || (phase !== 'connecting' && phase !== 'connected')) {
        if (!localStream && !remoteStream && !pc) {
          btn.disabled = true;
          btn.title = tr('dm_video_tb_disabled', 'Vaizdas – naudok kameros mygtuką viršuje');
          if (icon) icon.textContent = 'videocam_off';
        }
        return;
      }
      btn.disabled = false;
      const t = localVideoTrack();
      if (t) {
        btn.title = tr('dm_video_toggle_camera', 'Įjungti / išjungti kamerą');
        if (icon) icon.textContent = t.enabled ? 'videocam' : 'videocam_off';
      } else {
        btn.title = tr('dm_video_turn_on', 'Įjungti kamerą (matys pašnekovas)');
        if (icon) icon.textContent = 'videocam';
      }
    },

    async handleOffer(fromId, offer) {
      const from = String(fromId);
      const nc = window.NativeCall;
      const liveWith = nc && nc.peerId === from && (nc.callState === 'connecting' || nc.callState === 'connected');
      if (!(wantsCamera() || expectsVideo() || liveWith)) return;
      if (![nativePeer(), _nativeCallCalleeWaitingForOffer, _nativeCallOutgoingPeerId].some((p) => p != null && String(p) === from)) return;
      const sdp = typeof offer === 'string' ? offer : (offer && offer.sdp) || '';
      if (!sdp) return;
      if (!canRun()) return;
      if (pc && boundPeer === from) {
        // Renegotiation on the same connection; a doubled offer is answered again.
        if (pc.signalingState !== 'stable') return;
        const conn = pc;
        await conn.setRemoteDescription({ type: 'offer', sdp });
        if (conn !== pc) return;
        await flushCandidates();
        const answer = await conn.createAnswer();
        await conn.setLocalDescription(answer);
        if (conn !== pc) return;
        send('dm-video-answer', 'answer', { type: conn.localDescription.type, sdp: conn.localDescription.sdp });
        api.bindVideoElements();
        return;
      }
      const early = pendingCandidates.filter((q) => q.peer === from);
      api.stop();
      pendingCandidates = early;
      const gen = generation;
      boundPeer = from;
      isCallerSide = false;
      let stream = null;
      if (wantsCamera() && hasCamera()) {
        try {
          stream = await openCamera();
        } catch (_) {
          if (gen === generation) boundPeer = null;
          cameraFailed();
          return;
        }
        if (gen !== generation) { for (const t of stream.getTracks()) t.stop(); return; }
        localStream = stream;
      }
      const config = await iceConfig();
      if (gen !== generation) return;
      pc = makeConnection(config);
      if (stream) for (const t of stream.getTracks()) pc.addTrack(t, stream);
      const conn = pc;
      await conn.setRemoteDescription({ type: 'offer', sdp });
      if (conn !== pc) return;
      await flushCandidates();
      const answer = await conn.createAnswer();
      await conn.setLocalDescription(answer);
      if (conn !== pc) return;
      send('dm-video-answer', 'answer', { type: conn.localDescription.type, sdp: conn.localDescription.sdp });
      api.bindVideoElements();
    },

    async handleAnswer(fromId, answer) {
      const from = String(fromId);
      if (!pc || !isCallerSide || boundPeer !== from || pc.signalingState !== 'have-local-offer') return;
      const sdp = typeof answer === 'string' ? answer : (answer && answer.sdp) || '';
      if (!sdp) return;
      const conn = pc;
      await conn.setRemoteDescription({ type: 'answer', sdp });
      if (conn !== pc) return;
      await flushCandidates();
      api.bindVideoElements();
    },

    async handleCandidate(fromId, candidate) {
      const from = String(fromId);
      const init = candidateInit(candidate);
      if (!init.candidate) return;
      const expected = [boundPeer, nativePeer(), _nativeCallCalleeWaitingForOffer, _nativeCallOutgoingPeerId];
      if (pc ? boundPeer !== from : !expected.some((p) => p != null && String(p) === from)) return;
      if (!pc || !pc.remoteDescription) {
        pendingCandidates.push({ peer: from, init });
        return;
      }
      try { await pc.addIceCandidate(init); } catch (_) { /* a doubled candidate */ }
    },
  };
  return api;
})();
window.DmVideoCall = DmVideoCall;

(function installDmVideoHandlers() {
  const swallow = (p) => { Promise.resolve(p).catch(() => {}); };
  const s = window.DmSignaling;
  if (s) {
    s.onDmVideoOffer = (from, offer) => swallow(DmVideoCall.handleOffer(from, offer));
    s.onDmVideoAnswer = (from, answer) => swallow(DmVideoCall.handleAnswer(from, answer));
    s.onDmVideoIce = (from, candidate) => swallow(DmVideoCall.handleCandidate(from, candidate));
  }
})();

// The native copies of the camera messages, subscribed once the signaling transport is ready
// (with the call handlers).
var dmVideoNativeListenersSet = false;
function setupDmVideoNativeListeners() {
  if (dmVideoNativeListenersSet || !hasBridge()) return;
  dmVideoNativeListenersSet = true;
  const swallow = (p) => { Promise.resolve(p).catch(() => {}); };
  listenNative('dm-video-webrtc-offer', (p) => { if (p.fromId != null) swallow(DmVideoCall.handleOffer(p.fromId, p.offer)); });
  listenNative('dm-video-webrtc-answer', (p) => { if (p.fromId != null) swallow(DmVideoCall.handleAnswer(p.fromId, p.answer)); });
  listenNative('dm-video-webrtc-ice-candidate', (p) => { if (p.fromId != null) swallow(DmVideoCall.handleCandidate(p.fromId, p.candidate)); });
}

export {
  DmVideoCall, setupDmVideoNativeListeners,
};
