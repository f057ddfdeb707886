// ---------------------------------------------------------------- call-signaling transport
// `DmSignaling`: the one way the page sends and receives the signaling of direct calls, of the
// camera connection, of DM voice rooms and of voice-channel presence. Inside the app the messages
// travel through the native signaling socket; call messages also go a second time through the
// direct-message socket (the signaling server does not always reach the other user), so receivers
// see most of them twice. Without the bridge the page keeps a signaling socket of its own.
import { errorText, hasBridge, invoke } from './bridge.js';
import { catchUpAfterReconnect } from './dm-chat.js';
import { setupFileTransferHandlers } from './file-transfer.js';
import { pageHooks } from './hooks.js';
import { currentUser } from './user-bar.js';

var DM_RELAY_MSG_TYPES = [
  'call-invite', 'call-accept', 'call-reject', 'webrtc-offer', 'webrtc-answer', 'webrtc-ice-candidate',
  'dm-video-offer', 'dm-video-answer', 'dm-video-ice-candidate', 'p2p-offer', 'p2p-answer', 'p2p-ice-candidate',
];
var DM_SIGNALING_FILE_TYPES = ['file-offer', 'file-accept', 'file-reject', 'file-received'];
var DM_SIGNALING_RECONNECT_MIN_MS = 2000;
var DM_SIGNALING_RECONNECT_MAX_MS = 30000;
var DM_ROOM_QUERY_WAIT_MS = 2000;
var DM_SIGNALING_DEFAULT_URL = 'ws://127.0.0.1:8766';

function nativeEvents() {
  const b = window.__QUILLAMAR__;
  return b && b.event && typeof b.event.listen === 'function' ? b.event : null;
}

// Subscribes to one native event; the handler gets the payload. Answers the remover (which also
// works while the subscription is still being made).
function listenNative(name, fn) {
  const events = nativeEvents();
  if (!events) return () => {};
  let off = null;
  let gone = false;
  Promise.resolve(events.listen(name, (ev) => {
    if (gone) return;
    fn((ev && ev.payload !== undefined ? ev.payload : ev) || {});
  })).then((f) => {
    off = typeof f === 'function' ? f : null;
    if (gone && off) off();
  }, () => {});
  return () => {
    gone = true;
    if (off) { try { off(); } catch (_) { /* already removed */ } }
  };
}

function createCallSignaling() {
  let userId = null;
  let transport = null;
  let ws = null;
  let nativeOffs = [];
  let roomListenersReady = false;
  let reconnectTimer = null;
  let reconnectDelay = DM_SIGNALING_RECONNECT_MIN_MS;
  let pendingRoomQuery = null;
  const NATIVE = { native: true, isOpen: () => true };

  const fileTransferOn = () => !!window.APP_CONFIG && window.APP_CONFIG.p2pEnabled === true;
  const idText = (v) => (v == null ? '' : String(v));
  const call = (slot, ...args) => {
    const fn = s[slot];
    if (typeof fn === 'function') return fn(...args);
    return undefined;
  };

  function resolveRoomQuery(roomId) {
    const q = pendingRoomQuery;
    pendingRoomQuery = null;
    if (q) { clearTimeout(q.timer); q.resolve(roomId); }
  }

  function relay(targetId, msg) {
    if (!DM_RELAY_MSG_TYPES.includes(msg.type)) return;
    if (typeof window._quillamarRelayDmSignaling !== 'function') return;
    window._quillamarRelayDmSignaling(String(targetId), Object.assign({}, msg));
  }

  function sendNoTarget(msg) {
    if (transport === NATIVE || hasBridge()) {
      invoke('call_signaling_send_json', { msg }).catch(() => {});
    } else if (ws && ws.readyState === 1) {
      try { ws.send(JSON.stringify(msg)); } catch (_) { /* closing */ }
    }
  }

  function subscribeRooms() {
    for (const off of nativeOffs) off();
    nativeOffs = [
      listenNative('voice-room-updated', (p) => {
        call('onVoiceRoomUpdated', p.roomId, Array.isArray(p.members) ? p.members : [], p.hostId,
          Array.isArray(p.invitees) ? p.invitees : []);
      }),
      listenNative('voice-room-expired', (p) => { if (p.roomId != null) call('onVoiceRoomExpired', p.roomId); }),
      listenNative('voice-room-peer-wants-join', (p) => call('onVoiceRoomPeerWantsJoin', p.roomId, p.fromId)),
      listenNative('voice-room-error', (p) => call('onVoiceRoomError', p.roomId, p.error)),
      listenNative('voice-room-found', (p) => resolveRoomQuery(p.roomId != null && p.roomId !== '' ? String(p.roomId) : null)),
      listenNative('server-voice-presence', (p) => call('onServerVoicePresence', p)),
    ];
    roomListenersReady = true;
  }

  function openOwnSocket(id) {
    return new Promise((resolve, reject) => {
      let sock;
      try {
        sock = new WebSocket((window.APP_CONFIG && window.APP_CONFIG.signalingUrl) || DM_SIGNALING_DEFAULT_URL);
      } catch (e) {
        reject(e);
        return;
      }
      ws = sock;
      transport = sock;
      let settled = false;
      sock.onopen = () => {
        try { sock.send(JSON.stringify({ type: 'signaling-register', userId: id })); } catch (_) { /* closing */ }
      };
      sock.onerror = (e) => {
        if (settled) return;
        settled = true;
        if (ws === sock) { ws = null; transport = null; userId = null; }
        reject(e instanceof Error ? e : new Error('WebSocket'));
      };
      sock.onmessage = (ev) => {
        let msg;
        try { msg = JSON.parse(typeof ev.data === 'string' ? ev.data : String(ev.data)); } catch (_) { return; }
        if (!msg || typeof msg !== 'object') return;
        if (msg.type === 'signaling-registered' || msg.type === 'p2p-registered') {
          if (!settled) {
            settled = true;
            // A registration after a lost connection: the chats on screen fetch what they missed.
            if (reconnectDelay !== DM_SIGNALING_RECONNECT_MIN_MS && typeof catchUpAfterReconnect === 'function') catchUpAfterReconnect();
            reconnectDelay = DM_SIGNALING_RECONNECT_MIN_MS;
            resolve();
          }
          return;
        }
        s.handleMessage(msg);
      };
      sock.onclose = () => {
        if (ws !== sock) return;
        const closedFor = userId;
        ws = null;
        transport = null;
        userId = null;
        if (!settled) { settled = true; reject(new Error('WebSocket')); }
        const me = typeof currentUser === 'function' ? currentUser() : null;
        if (closedFor && me && String(me.id) === closedFor) {
          const wait = reconnectDelay;
          reconnectDelay = Math.min(DM_SIGNALING_RECONNECT_MAX_MS, reconnectDelay * 2);
          reconnectTimer = setTimeout(() => {
            reconnectTimer = null;
            s.connect(closedFor).then(() => {
              if (typeof setupFileTransferHandlers === 'function') setupFileTransferHandlers();
            }, () => {});
          }, wait);
        }
      };
    });
  }

  const s = {
    onCallInvite: null, onCallAccept: null, onCallReject: null, onWebrtcOffer: null, onWebrtcAnswer: null,
    onIceCandidate: null, onDmVideoOffer: null, onDmVideoAnswer: null, onDmVideoIce: null, onFileOffer: null,
    onFileAccept: null, onFileReject: null, onFileReceived: null, onVoiceRoomUpdated: null, onVoiceRoomExpired: null,
    onVoiceRoomPeerWantsJoin: null, onVoiceRoomError: null, onServerVoicePresence: null,

    get userId() { return userId; },

    connect(id) {
      id = idText(id);
      if (!id) return Promise.resolve();
      if (hasBridge()) {
        if (userId === id && transport === NATIVE) return Promise.resolve();
        s.disconnect();
        userId = id;
        transport = NATIVE;
        subscribeRooms();
        return Promise.resolve();
      }
      if (userId === id && ws && ws.readyState <= 1) return Promise.resolve();
      s.disconnect();
      userId = id;
      return openOwnSocket(id);
    },

    disconnect() {
      if (reconnectTimer) clearTimeout(reconnectTimer);
      reconnectTimer = null;
      for (const off of nativeOffs) off();
      nativeOffs = [];
      roomListenersReady = false;
      if (transport === NATIVE) transport = null;
      const sock = ws;
      ws = null;
      transport = null;
      if (sock) { try { sock.close(); } catch (_) { /* already closed */ } }
      userId = null;
    },

    isConnected() {
      if (transport === NATIVE) return !!userId;
      return !!ws && ws.readyState === 1;
    },

    get roomListenersReady() { return roomListenersReady; },

    send(targetId, msg) {
      if (!msg || typeof msg !== 'object') return;
      if (DM_SIGNALING_FILE_TYPES.includes(msg.type) && !fileTransferOn()) return;
      const target = idText(targetId);
      if (!target) return;
      if (transport === NATIVE || (hasBridge() && !ws)) {
        invoke('call_send_signaling', { targetId: target, msg: Object.assign({}, msg) }).catch((e) => {
          if (DM_RELAY_MSG_TYPES.includes(msg.type)) {
            console.warn('[DmSignaling] call_send_signaling nepavyko (SDP/ICE nebuvo išsiųsta):', msg.type, errorText(e));
          }
        });
      } else if (ws && ws.readyState === 1) {
        try { ws.send(JSON.stringify(Object.assign({}, msg, { targetId: target }))); } catch (_) { /* closing */ }
      }
      relay(target, msg);
    },

    handleMessage(msg) {
      if (!msg || typeof msg !== 'object') return;
      const from = msg.fromId != null ? String(msg.fromId) : (msg.fromUserId != null ? String(msg.fromUserId) : '');
      switch (msg.type) {
        case 'webrtc-offer': case 'p2p-offer': return call('onWebrtcOffer', from, msg.offer);
        case 'webrtc-answer': case 'p2p-answer': return call('onWebrtcAnswer', from, msg.answer);
        case 'webrtc-ice-candidate': case 'p2p-ice-candidate': return call('onIceCandidate', from, msg.candidate, msg);
        case 'dm-video-offer': return call('onDmVideoOffer', from, msg.offer);
        case 'dm-video-answer': return call('onDmVideoAnswer', from, msg.answer);
        case 'dm-video-ice-candidate': return call('onDmVideoIce', from, msg.candidate);
        case 'file-offer': return call('onFileOffer', from, msg);
        case 'file-accept': return call('onFileAccept', from, msg);
        case 'file-reject': return call('onFileReject', from, msg);
        case 'file-received': return call('onFileReceived', from, msg);
        case 'call-invite': return call('onCallInvite', from, !!msg.video, msg.roomId, !!msg.livekitDm);
        case 'call-accept': return call('onCallAccept', from, !!msg.video);
        case 'call-reject': return call('onCallReject', from);
        case 'voice-room-updated':
          return call('onVoiceRoomUpdated', msg.roomId, Array.isArray(msg.members) ? msg.members : [], msg.hostId,
            Array.isArray(msg.invitees) ? msg.invitees : []);
        case 'voice-room-expired': return call('onVoiceRoomExpired', msg.roomId);
        case 'voice-room-peer-wants-join': return call('onVoiceRoomPeerWantsJoin', msg.roomId, from);
        case 'voice-room-error': return call('onVoiceRoomError', msg.roomId, msg.error);
        case 'voice-room-found': return resolveRoomQuery(msg.roomId != null && msg.roomId !== '' ? String(msg.roomId) : null);
        case 'server-voice-presence': return call('onServerVoicePresence', msg);
        default: return undefined;
      }
    },

    sendCallInvite(target, video, roomId, livekitDm) {
      const msg = { type: 'call-invite', video: !!video };
      if (roomId) msg.roomId = String(roomId);
      if (livekitDm) msg.livekitDm = true;
      s.send(target, msg);
    },
    sendCallAccept(target, video) { s.send(target, { type: 'call-accept', video: !!video }); },
    sendCallReject(target) { s.send(target, { type: 'call-reject' }); },
    sendWebrtcOffer(target, offer) { s.send(target, { type: 'webrtc-offer', offer }); },
    sendWebrtcAnswer(target, answer) { s.send(target, { type: 'webrtc-answer', answer }); },
    sendIceCandidate(target, candidate) { s.send(target, { type: 'webrtc-ice-candidate', candidate }); },
    sendFileOffer(target, fields) { s.send(target, Object.assign({ type: 'file-offer' }, fields)); },
    sendFileAccept(target, fields) { s.send(target, Object.assign({ type: 'file-accept' }, fields)); },
    sendFileReject(target, offerId) { s.send(target, { type: 'file-reject', offerId }); },
    sendFileReceived(target, offerId) { s.send(target, { type: 'file-received', offerId }); },

    sendVoiceRoomRegister(roomId, peerUserId) {
      if (!idText(roomId)) return;
      sendNoTarget({ type: 'voice-room-register', roomId: String(roomId), peerUserId: idText(peerUserId) });
    },
    sendVoiceRoomRefresh(roomId) { if (idText(roomId)) sendNoTarget({ type: 'voice-room-refresh', roomId: String(roomId) }); },
    sendVoiceRoomLeave(roomId) { if (idText(roomId)) sendNoTarget({ type: 'voice-room-leave', roomId: String(roomId) }); },
    sendVoiceRoomRequestJoin(roomId) { if (idText(roomId)) sendNoTarget({ type: 'voice-room-request-join', roomId: String(roomId) }); },
    queryVoiceRoomForDm(peerUserId) {
      resolveRoomQuery(null);
      if (!idText(peerUserId)) return Promise.resolve(null);
      return new Promise((resolve) => {
        const q = { resolve, timer: null };
        q.timer = setTimeout(() => { if (pendingRoomQuery === q) resolveRoomQuery(null); }, DM_ROOM_QUERY_WAIT_MS);
        pendingRoomQuery = q;
        sendNoTarget({ type: 'voice-room-query-dm', peerUserId: String(peerUserId) });
      });
    },
    sendServerVoiceSubscribe(serverId) { if (idText(serverId)) sendNoTarget({ type: 'server-voice-subscribe', serverId: String(serverId) }); },
    sendServerVoiceUnsubscribe(serverId) { if (idText(serverId)) sendNoTarget({ type: 'server-voice-unsubscribe', serverId: String(serverId) }); },
    sendServerVoiceLkJoin(serverId, channelId, nickname) {
      if (!idText(serverId)) return;
      sendNoTarget({ type: 'server-voice-lk-join', serverId: String(serverId), channelId: idText(channelId), nickname: idText(nickname) || 'User' });
    },
    sendServerVoiceLkLeave(serverId, channelId) {
      if (idText(serverId)) sendNoTarget({ type: 'server-voice-lk-leave', serverId: String(serverId), channelId: idText(channelId) });
    },
    sendServerVoiceLkRefresh(serverId, channelId) {
      if (idText(serverId)) sendNoTarget({ type: 'server-voice-lk-refresh', serverId: String(serverId), channelId: idText(channelId) });
    },
  };
  return s;
}

window.DmSignaling = createCallSignaling();

pageHooks.provide('connectCallSignaling', (userId) => window.DmSignaling.connect(userId));
pageHooks.provide('disconnectCallSignaling', () => window.DmSignaling.disconnect());

export {
  DM_RELAY_MSG_TYPES, DM_ROOM_QUERY_WAIT_MS, listenNative,
};
