// ---------------------------------------------------------------- LiveKit wrapper
// The four operations through which voice channels and voice-only direct calls use a LiveKit room:
// connect, disconnect, microphone mute and output volume. The client library is the page's global
// LivekitClient; every remote audio track plays in a hidden audio element of its own.
import { loadLivekitClient } from './dm-livekit-call.js';

(function installVoiceLivekit() {
  'use strict';
  let room = null;
  const remoteAudio = new Map();

  const clampVolume = (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 1;
  };

  // The client library is a page asset of its own (assets/livekit-client.js, which sets
  // window.LivekitClient), loaded the first time a room is needed.
  const LIVEKIT_CLIENT_ASSET = 'assets/livekit-client.js';
  let loading = null;

  function loadClientAsset() {
    if (!loading) {
      loading = new Promise((resolve, reject) => {
        const s = document.createElement('script');
        const v = (window.APP_CONFIG && window.APP_CONFIG.version) || '0';
        s.src = '/' + LIVEKIT_CLIENT_ASSET + '?v=' + encodeURIComponent(v);
        s.async = true;
        s.onload = () => resolve(window.LivekitClient);
        s.onerror = () => reject(new Error('LiveKit: nepavyko įkelti kliento'));
        document.head.appendChild(s);
      }).catch((e) => {
        loading = null;
        throw e;
      });
    }
    return loading;
  }

  async function client() {
    let lib = window.LivekitClient;
    if (!lib) lib = await (typeof loadLivekitClient === 'function' ? loadLivekitClient() : loadClientAsset());
    if (!lib || typeof lib.Room !== 'function') throw new Error('LiveKit: trūksta LivekitClient');
    return lib;
  }

  function audioKey(participant, publication, track) {
    const pid = participant && participant.sid != null ? String(participant.sid) : '';
    const tid = (publication && publication.trackSid) || (track && track.sid) || 'a';
    return pid + '_' + String(tid);
  }

  function dropElement(node) {
    try { node.remove(); } catch (_) { /* already gone */ }
  }

  async function quillamarLivekitDisconnect() {
    const r = room;
    room = null;
    if (r) {
      try { r.removeAllListeners(); } catch (_) { /* ignored */ }
      try { await r.disconnect(); } catch (_) { /* ignored */ }
    }
    for (const node of remoteAudio.values()) dropElement(node);
    remoteAudio.clear();
  }

  async function quillamarLivekitConnect({
    url, token, onPeersChanged, onDisconnected, inputDeviceId, enableMic = true, outputVolume = 1, headsetMuted = false,
  } = {}) {
    await quillamarLivekitDisconnect();
    const lib = await client();
    const Ev = lib.RoomEvent || {};
    const r = new lib.Room({ adaptiveStream: true, dynacast: true });
    // Members who arrive later play at the volume given here until the next output change.
    const volume = headsetMuted === true ? 0 : clampVolume(outputVolume);
    const report = () => {
      const list = [];
      const parts = r.remoteParticipants;
      const values = parts && typeof parts.values === 'function' ? parts.values() : [];
      for (const p of values) {
        const id = String(p.identity);
        list.push({ id, nickname: p.name || id });
      }
      if (typeof onPeersChanged === 'function') onPeersChanged(list);
    };
    r.on(Ev.ParticipantConnected, report);
    r.on(Ev.ParticipantDisconnected, report);
    r.on(Ev.Disconnected, () => { if (typeof onDisconnected === 'function') onDisconnected(); });
    r.on(Ev.TrackSubscribed, (track, publication, participant) => {
      if (!track || track.kind !== 'audio') return;
      const node = track.attach();
      node.autoplay = true;
      node.setAttribute('data-livekit-remote', '1');
      node.style.display = 'none';
      node.volume = volume;
      document.body.appendChild(node);
      remoteAudio.set(audioKey(participant, publication, track), node);
    });
    r.on(Ev.TrackUnsubscribed, (track, publication, participant) => {
      const key = audioKey(participant, publication, track);
      const node = remoteAudio.get(key);
      if (node) {
        dropElement(node);
        remoteAudio.delete(key);
      }
      try { track.detach(); } catch (_) { /* ignored */ }
    });
    await r.connect(url, token);
    room = r;
    let hasMic = false;
    const lp = r.localParticipant;
    if (enableMic) {
      try {
        await lp.setMicrophoneEnabled(true, inputDeviceId ? { deviceId: inputDeviceId } : undefined);
        hasMic = true;
      } catch (_) {
        try { await lp.setMicrophoneEnabled(false); } catch (__) { /* ignored */ }
        hasMic = false;
      }
    } else {
      try { await lp.setMicrophoneEnabled(false); } catch (_) { /* ignored */ }
    }
    report();
    return { ok: true, hasMic };
  }

  function quillamarLivekitSetMuted(muted) {
    if (!room) return;
    try {
      Promise.resolve(room.localParticipant.setMicrophoneEnabled(!muted)).catch(() => {});
    } catch (_) { /* ignored */ }
  }

  function quillamarLivekitSetOutput(headsetMuted, volume) {
    const v = headsetMuted ? 0 : clampVolume(volume === undefined ? 1 : volume);
    for (const node of remoteAudio.values()) node.volume = v;
  }

  window.__QUILLAMAR_VOICE_LIVEKIT__ = {
    quillamarLivekitConnect, quillamarLivekitDisconnect, quillamarLivekitSetMuted, quillamarLivekitSetOutput,
  };
})();
