// ---------------------------------------------------------------- voice channel driver
// window.NativeVoice: the one object through which the page uses voice channels. A channel runs
// either on the native mesh (voice_channel_join / voice_channel_leave and the native voice events)
// or, when a LiveKit server is configured, in a LiveKit room inside the page. The driver keeps the
// page's side of the state (members, mute, headset, volumes, devices); whether a session exists is
// read from the media-session mirror, which reports both paths.
import { relayOnlyFor } from './settings-store.js';

window.NativeVoice = (function installNativeVoice() {
  'use strict';
  const bridge = window.__QUILLAMAR__;
  const hasNative = !!(bridge && bridge.core && typeof bridge.core.invoke === 'function'
    && bridge.event && typeof bridge.event.listen === 'function');

  const clamp = (v, lo, hi) => {
    const n = Number(v);
    return Number.isFinite(n) ? Math.min(hi, Math.max(lo, n)) : lo;
  };
  const textOf = (e) => {
    if (e == null) return '';
    if (typeof e === 'string') return e;
    if (typeof e.message === 'string') return e.message;
    try { return String(e); } catch (_) { return ''; }
  };
  const voiceActive = () => !!(window.__mediaSession && window.__mediaSession.voice && window.__mediaSession.voice.active);

  if (!hasNative) {
    // Without the shell nothing can carry voice; the settings still keep their choices here.
    return {
      peers: [], hasMic: false, isMuted: false, isHeadsetMuted: false, outputVolume: 1, inputVolume: 1,
      noiseSuppression: true, inputDeviceId: null, outputDeviceId: null, _savedInputLabel: null, _savedOutputLabel: null,
      isConnected: () => false,
      async join() {}, async leave() {},
      setupListeners() {}, setRoom() {}, setOutputVolume() {}, setInputVolume() {},
      toggleMute: () => false, toggleHeadsetMute: () => false,
    };
  }

  const invoke = (name, args) => {
    try {
      return Promise.resolve(bridge.core.invoke(name, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  };

  // Relay, TURN and the voice websocket are the native side's; the page only says where and how.
  const DEFAULT_VOICE_SIGNALING_URL = 'ws://127.0.0.1:8766';
  const LIVEKIT_PRESENCE_REFRESH_MS = 45000;
  const LIVEKIT_MODULE_MISSING = 'LiveKit: modulis be quillamarLivekitConnect (perdiekite klientą arba atnaujinkite voice-livekit.js)';
  const LIVEKIT_BAD_ANSWER = 'LiveKit: neteisingas serverio atsakymas';
  const NOT_APPLICABLE = 'not-applicable';

  const st = {
    peers: [],
    // Members whose connection is being restored: "voice-connection-degraded" until "-restored".
    reconnecting: new Set(),
    unlisten: [],
    hasMic: true,
    isMuted: false,
    isHeadsetMuted: false,
    outputVolume: 1,
    inputVolume: 1,
    noiseSuppression: true,
    livekitMode: false,
    livekit: null,
    callbacks: null,
    livekitLeaving: false,
    joinedRoomId: null,
    presenceTimer: null,
    inputDeviceId: null,
    outputDeviceId: null,
    savedInputLabel: null,
    savedOutputLabel: null,
  };

  const cb = (name, ...args) => {
    const f = st.callbacks && st.callbacks[name];
    if (typeof f === 'function') return f(...args);
    return undefined;
  };

  function syncMirror() {
    if (typeof window.syncMediaSessionFromNative !== 'function') return Promise.resolve();
    return Promise.resolve(window.syncMediaSessionFromNative()).catch(() => {});
  }

  async function readMuteInto() {
    try { st.isMuted = !!(await invoke('voice_get_mute', {})); } catch (_) { /* the old value stays */ }
  }

  // The room id of a server voice channel is "<server id>_<channel id>"; it splits at the first "_".
  function parseRoomId(roomId) {
    const s = String(roomId == null ? '' : roomId);
    const at = s.indexOf('_');
    if (at <= 0 || at === s.length - 1) return null;
    return { serverId: s.slice(0, at), channelId: s.slice(at + 1) };
  }

  function signalingSender(name) {
    const sig = window.DmSignaling;
    return sig && typeof sig[name] === 'function' ? sig[name].bind(sig) : null;
  }

  function refreshLivekitOutput() {
    if (st.livekitMode && st.livekit) {
      try { st.livekit.quillamarLivekitSetOutput(st.isHeadsetMuted, st.outputVolume); } catch (_) { /* ignored */ }
    }
  }

  // ------------------------------------------------------------ LiveKit path

  async function livekitUrl() {
    try {
      const u = await invoke('get_livekit_url', {});
      return typeof u === 'string' ? u.trim() : '';
    } catch (_) {
      return '';
    }
  }

  function bundleUrl() {
    const cfg = window.APP_CONFIG || {};
    const port = window.location && window.location.port;
    if (port === '5173' || port === '5174') return new URL('/src/voice-livekit-bundle.mjs', window.location.href).href;
    const q = cfg.version ? '?v=' + encodeURIComponent(String(cfg.version)) : '';
    return new URL('voice-livekit.js' + q, window.location.href).href;
  }

  const offersConnect = (m) => !!(m && typeof m.quillamarLivekitConnect === 'function');

  // The wrapper normally comes with the page script; a page without it imports the bundle.
  async function loadLivekit() {
    if (st.livekit) return st.livekit;
    if (offersConnect(window.__QUILLAMAR_VOICE_LIVEKIT__)) {
      st.livekit = window.__QUILLAMAR_VOICE_LIVEKIT__;
      return st.livekit;
    }
    const mod = await import(bundleUrl());
    if (offersConnect(mod)) st.livekit = mod;
    else if (offersConnect(window.__QUILLAMAR_VOICE_LIVEKIT__)) st.livekit = window.__QUILLAMAR_VOICE_LIVEKIT__;
    else throw new Error(LIVEKIT_MODULE_MISSING);
    return st.livekit;
  }

  function stopPresence() {
    if (st.presenceTimer != null) {
      clearInterval(st.presenceTimer);
      st.presenceTimer = null;
    }
    const room = parseRoomId(st.joinedRoomId);
    const send = signalingSender('sendServerVoiceLkLeave');
    if (room && send) {
      try { send(room.serverId, room.channelId); } catch (_) { /* dropped */ }
    }
  }

  function startPresence(roomId, nick) {
    const room = parseRoomId(roomId);
    const join = signalingSender('sendServerVoiceLkJoin');
    if (!room || !join) return;
    try { join(room.serverId, room.channelId, nick || 'User'); } catch (_) { /* dropped */ }
    if (st.presenceTimer != null) clearInterval(st.presenceTimer);
    st.presenceTimer = setInterval(() => {
      if (!st.livekitMode) return;
      const refresh = signalingSender('sendServerVoiceLkRefresh');
      if (refresh) {
        try { refresh(room.serverId, room.channelId); } catch (_) { /* dropped */ }
      }
    }, LIVEKIT_PRESENCE_REFRESH_MS);
  }

  // Clearing the record ends LiveKit mode on the page as well.
  async function clearLivekitRecord() {
    try {
      await invoke('livekit_voice_session_set', { active: false, roomId: '', userId: '', nickname: '' });
    } catch (_) { /* ignored */ }
    st.livekitMode = false;
    st.livekitLeaving = false;
  }

  async function onLivekitDisconnected() {
    if (st.livekitLeaving) return;
    stopPresence();
    st.peers = [];
    await clearLivekitRecord();
    await syncMirror();
    cb('onDisconnected');
  }

  // Answers true when the room is joined, NOT_APPLICABLE when this voice channel is not LiveKit's.
  async function livekitJoin(roomId, userId, nick) {
    const url = await livekitUrl();
    if (!url) return NOT_APPLICABLE;
    let answer;
    try {
      answer = await invoke('api_request', {
        path: '/api/livekit-token?room=' + encodeURIComponent(roomId), method: 'GET', body: null, mode: 'auth',
      });
    } catch (e) {
      // The service says it has no LiveKit: the mesh carries this channel.
      if (textOf(e).includes('nesukonfigūruotas')) return NOT_APPLICABLE;
      throw e;
    }
    if (!answer || typeof answer !== 'object' || !answer.url || !answer.token) throw new Error(LIVEKIT_BAD_ANSWER);
    const lk = await loadLivekit();
    st.livekitMode = true;
    st.livekitLeaving = false;
    let res;
    try {
      await invoke('livekit_voice_session_set', { active: true, roomId, userId, nickname: nick || 'User' });
      res = await lk.quillamarLivekitConnect({
        url: answer.url,
        token: answer.token,
        inputDeviceId: st.inputDeviceId || undefined,
        enableMic: true,
        outputVolume: st.outputVolume,
        headsetMuted: st.isHeadsetMuted,
        onPeersChanged: (list) => {
          st.peers = Array.isArray(list) ? list.map((p) => ({ id: String(p.id), nickname: p.nickname })) : [];
          cb('onPeersChanged');
        },
        onDisconnected: () => { onLivekitDisconnected(); },
      });
    } catch (e) {
      await clearLivekitRecord();
      throw e;
    }
    st.hasMic = !(res && res.hasMic === false);
    // The global mute hot key and the room agree from the start.
    await readMuteInto();
    try { lk.quillamarLivekitSetMuted(st.isMuted); } catch (_) { /* ignored */ }
    invoke('voice_set_mute', { muted: st.isMuted }).catch(() => {});
    await syncMirror();
    startPresence(roomId, nick);
    return true;
  }

  async function livekitLeave() {
    stopPresence();
    st.livekitLeaving = true;
    let lk = st.livekit;
    if (!lk) {
      try { lk = await loadLivekit(); } catch (_) { lk = null; }
    }
    if (lk) {
      try { await lk.quillamarLivekitDisconnect(); } catch (_) { /* ignored */ }
    }
    st.peers = [];
    await clearLivekitRecord();
  }

  // ------------------------------------------------------------ mesh path

  async function meshJoin(roomId, userId, nick) {
    const creds = (await invoke('get_webrtc_credentials', {})) || {};
    const relayOnly = relayOnlyFor('voice', creds.relayOnly === true);
    const cfg = window.APP_CONFIG || {};
    await invoke('voice_channel_join', {
      roomId,
      userId,
      nickname: nick || 'User',
      authHost: creds.authHost != null ? creds.authHost : null,
      authUrl: creds.authUrl != null ? creds.authUrl : null,
      authToken: creds.authToken != null ? creds.authToken : null,
      signalingUrl: cfg.signalingUrl || DEFAULT_VOICE_SIGNALING_URL,
      relayOnly,
      stunOnly: creds.stunOnly === true,
    });
    st.peers = [];
    st.hasMic = true;
    await readMuteInto();
    await syncMirror();
  }

  // ------------------------------------------------------------ the object

  async function join(roomId, userId, nick) {
    const room = String(roomId == null ? '' : roomId);
    const user = String(userId == null ? '' : userId);
    st.joinedRoomId = room;
    try {
      // With a LiveKit URL the members of this channel are in the room: no silent mesh, where
      // nobody would hear them.
      const required = (await livekitUrl()) !== '';
      let done;
      try {
        done = await livekitJoin(room, user, nick);
      } catch (e) {
        if (required) throw e;
        console.warn('[voice] LiveKit klaida – bandom mesh:', textOf(e));
        done = NOT_APPLICABLE;
      }
      if (done === true) return;
      await meshJoin(room, user, nick);
    } catch (e) {
      st.joinedRoomId = null;
      throw e;
    }
  }

  async function leave() {
    try {
      if (st.livekitMode) {
        await livekitLeave();
      } else {
        await invoke('voice_channel_leave', {});
        st.peers = [];
      }
    } finally {
      st.joinedRoomId = null;
      await syncMirror();
    }
  }

  const payloadOf = (ev) => {
    const p = ev && ev.payload !== undefined ? ev.payload : ev;
    return p && typeof p === 'object' ? p : {};
  };

  async function setupListeners(onPeersChanged, onUserJoined, onUserLeft, onDisconnected, onMuteChanged, onConnectionDegraded) {
    st.callbacks = { onPeersChanged, onUserJoined, onUserLeft, onDisconnected, onMuteChanged, onConnectionDegraded };
    const earlier = st.unlisten;
    st.unlisten = [];
    for (const off of earlier) {
      try { off(); } catch (_) { /* gone */ }
    }
    const handlers = [
      ['voice-peers-changed', (p) => {
        st.peers = (Array.isArray(p.peers) ? p.peers : []).map((x) => ({ id: x && x.id, nickname: x && x.nickname }));
        const present = new Set(st.peers.map((x) => String(x.id)));
        for (const id of st.reconnecting) if (!present.has(id)) st.reconnecting.delete(id);
        cb('onPeersChanged');
      }],
      ['voice-user-joined', (p) => { cb('onUserJoined', p.userId, p.nickname); }],
      ['voice-user-left', (p) => { cb('onUserLeft', p.userId); }],
      ['voice-disconnected', async () => {
        st.peers = [];
        st.reconnecting.clear();
        await syncMirror();
        cb('onDisconnected');
      }],
      ['voice-mute-changed', (p) => {
        st.isMuted = p.muted === undefined ? false : !!p.muted;
        if (typeof onMuteChanged === 'function') onMuteChanged();
        else cb('onPeersChanged');
      }],
      ['voice-connection-degraded', (p) => {
        if (p.peerId != null) st.reconnecting.add(String(p.peerId));
        cb('onConnectionDegraded', p.peerId, p.state);
      }],
      ['voice-connection-restored', (p) => { if (st.reconnecting.delete(String(p.peerId))) cb('onPeersChanged'); }],
    ];
    for (const [name, fn] of handlers) {
      try {
        // In LiveKit mode the room's own callbacks speak; the native events are the mesh's.
        const off = await bridge.event.listen(name, (ev) => {
          if (st.livekitMode) return undefined;
          return fn(payloadOf(ev));
        });
        if (typeof off === 'function') st.unlisten.push(off);
      } catch (_) { /* that event stays unheard */ }
    }
  }

  async function toggleMute() {
    if (st.livekitMode && st.livekit) {
      st.isMuted = !st.isMuted;
      try { st.livekit.quillamarLivekitSetMuted(st.isMuted); } catch (_) { /* ignored */ }
      try { await invoke('voice_set_mute', { muted: st.isMuted }); } catch (_) { /* ignored */ }
      return st.isMuted;
    }
    try {
      st.isMuted = !!(await invoke('voice_toggle_mute', {}));
    } catch (_) {
      st.isMuted = !st.isMuted;
    }
    return st.isMuted;
  }

  // On the mesh the headset mute is the page's alone: the native playback has no volume of its own.
  function toggleHeadsetMute() {
    st.isHeadsetMuted = !st.isHeadsetMuted;
    st.isMuted = st.isHeadsetMuted;
    refreshLivekitOutput();
    if (st.livekitMode && st.livekit) {
      try { st.livekit.quillamarLivekitSetMuted(st.isMuted); } catch (_) { /* ignored */ }
      invoke('voice_set_mute', { muted: st.isMuted }).catch(() => {});
    }
    return st.isHeadsetMuted;
  }

  const nv = {
    join, leave, setupListeners, toggleMute, toggleHeadsetMute,
    isConnected: voiceActive,
    isReconnecting: (id) => st.reconnecting.has(String(id)),
    setOutputVolume(v) { st.outputVolume = clamp(v, 0, 1); refreshLivekitOutput(); },
    setInputVolume(v) { st.inputVolume = clamp(v, 0, 2); },
    setRoom() {},
  };
  Object.defineProperties(nv, {
    peers: { get: () => st.peers, enumerable: true },
    hasMic: { get: () => st.hasMic, enumerable: true },
    isMuted: { get: () => st.isMuted, set: (v) => { st.isMuted = !!v; }, enumerable: true },
    isHeadsetMuted: { get: () => st.isHeadsetMuted, set: (v) => { st.isHeadsetMuted = !!v; }, enumerable: true },
    outputVolume: { get: () => st.outputVolume, set: (v) => { st.outputVolume = clamp(v, 0, 1); refreshLivekitOutput(); }, enumerable: true },
    inputVolume: { get: () => st.inputVolume, set: (v) => { st.inputVolume = clamp(v, 0, 2); }, enumerable: true },
    noiseSuppression: { get: () => st.noiseSuppression !== false, set: (v) => { st.noiseSuppression = v !== false; }, enumerable: true },
    inputDeviceId: { get: () => st.inputDeviceId, set: (v) => { st.inputDeviceId = v; }, enumerable: true },
    outputDeviceId: { get: () => st.outputDeviceId, set: (v) => { st.outputDeviceId = v; }, enumerable: true },
    _savedInputLabel: { get: () => st.savedInputLabel, set: (v) => { st.savedInputLabel = v; }, enumerable: true },
    _savedOutputLabel: { get: () => st.savedOutputLabel, set: (v) => { st.savedOutputLabel = v; }, enumerable: true },
    livekitMode: { get: () => st.livekitMode, enumerable: true },
    joinedRoomId: { get: () => st.joinedRoomId, enumerable: true },
  });
  return nv;
})();
