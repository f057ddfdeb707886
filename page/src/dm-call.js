// ---------------------------------------------------------------- direct calls
// The page's side of a direct call between two friends: its flow, the voice room it may become
// and the signaling handlers it installs.
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { mirrorCall, pause, refreshMediaSession } from './call-native.js';
import { applyDmCallScopedUi, showCallModal, startNativeCallDurationTimer, stopNativeCallDurationTimer, syncDmCallMicUi } from './call-window.js';
import { _dmLivekitOutgoingPeerId, _incomingCallFromId, _incomingCallLivekitDm, _incomingCallRoomId, _incomingCallVideo, _nativeCallCalleeWaitingForOffer, _nativeCallIcePeerId, _nativeCallOutgoingPeerId, _nativeCallPendingOffer, dmCallReconnecting, setDmCallIsVideo, setDmCallLastEnd, setDmCallReconnecting, setDmCallRecvRemoteVideo, setDmLivekitOutgoingPeerId, setIncomingCallFromId, setIncomingCallLivekitDm, setIncomingCallRoomId, setIncomingCallVideo, setNativeCallCalleeWaitingForOffer, setNativeCallIcePeerId, setNativeCallOutgoingPeerId, setNativeCallPendingOffer } from './calls-store.js';
import { mainView, selectedFriend } from './chats-store.js';
import { listenNative } from './dm-signaling.js';
import { ownUserId } from './dm-socket.js';
import { setupDmVideoNativeListeners } from './dm-video-call.js';
import { showToast, tr } from './ui.js';
import { handleServerVoicePresence, updateUserBarIcons, updateVoiceUI } from './voice-view.js';

// ---------------------------------------------------------------- direct-call flow

// The page's side of a direct call between two friends: invitation, acceptance and rejection
// through DmSignaling, the caller's offer held until the callee accepts, the callee answering only
// the offer of the call it accepted, and one hang-up for every phase. Every call message may
// arrive twice (native signaling and the direct-message socket), in either order.
// The caller gathers as soon as its call starts, so its candidates reach us while we still ring;
// they are kept with the invitation and handed on when it is accepted. Without them a callee that
// may only use a relay never learns where to open its relay's permission, and the call can't connect.
var _incomingCallCandidates = [];
var INCOMING_CALL_CANDIDATES_MAX = 32;
var _nativeCallOfferHandling = null;
var _dmVoiceRoomId = null;
var _dmVoiceRoomPeerId = null;
var _dmVoiceRoomHeartbeat = null;
var _dmVoiceRoomBannerRoomId = null;
var _dmCallLastAccept = { key: '', at: 0 };
var DM_CALL_ACCEPT_DEDUP_MS = 10000;
var DM_CALL_OFFER_RETRY_MS = 50;
var DM_CALL_OFFER_RETRY_MAX = 1200;
var DM_CALL_VIDEO_START_DELAY_MS = 450;
var DM_VOICE_ROOM_REFRESH_MS = 30000;
// The connection of the native call while it is being restored (ICE "Disconnected"), and whether
// the service has reported the peer offline meanwhile.
setDmCallReconnecting(false);
var _dmCallPeerOffline = null;
setDmCallIsVideo(false);
setDmCallRecvRemoteVideo(false);

function sameId(a, b) {
  return a != null && b != null && String(a) === String(b);
}

function friendCallName(id) {
  const f = id != null ? window._friendsMap && window._friendsMap[String(id)] : null;
  return (f && (f.displayName || f.username)) || 'Draugas';
}

function dmCallSignaling() {
  return window.DmSignaling || null;
}

function livekitCall(op) {
  const lk = window.DmLivekitCall;
  return lk && (!op || typeof lk[op] === 'function') ? lk : null;
}

function stopDmVideoCall() {
  const v = window.DmVideoCall;
  if (v && typeof v.stop === 'function') { try { v.stop(); } catch (_) { /* already stopped */ } }
}

function newDmVoiceRoomId() {
  if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
  return 'vr' + Date.now() + Math.random().toString(36).slice(2, 11);
}

function stopDmVoiceRoomHeartbeat() {
  if (_dmVoiceRoomHeartbeat) clearInterval(_dmVoiceRoomHeartbeat);
  _dmVoiceRoomHeartbeat = null;
}

function startDmVoiceRoomHeartbeat() {
  stopDmVoiceRoomHeartbeat();
  const sig = dmCallSignaling();
  if (!_dmVoiceRoomId || !sig) return;
  sig.sendVoiceRoomRefresh(_dmVoiceRoomId);
  _dmVoiceRoomHeartbeat = setInterval(() => {
    if (!_dmVoiceRoomId) return stopDmVoiceRoomHeartbeat();
    const s = dmCallSignaling();
    if (s) s.sendVoiceRoomRefresh(_dmVoiceRoomId);
    return undefined;
  }, DM_VOICE_ROOM_REFRESH_MS);
}

async function leaveVoiceChannelIfConnectedForDmCall() {
  const nv = window.NativeVoice;
  try {
    if (!nv || typeof nv.isConnected !== 'function' || !nv.isConnected()) return;
    if (typeof window.leaveVoiceChannel === 'function') await window.leaveVoiceChannel();
    else if (typeof nv.leave === 'function') await nv.leave();
    else await invoke('voice_channel_leave', {});
    if (typeof updateVoiceUI === 'function') updateVoiceUI('disconnected');
  } catch (_) { /* the call goes ahead */ }
}

function callFailureText(e) {
  return errorText(e) || tr('toast_error', 'Klaida');
}

function isBusyRefusal(e) {
  return /jau vyksta|already/i.test(errorText(e));
}

async function resetNativeCallAfterBusy() {
  await invoke('call_end', {}).catch(() => {});
  if (window.NativeCall) window.NativeCall.clearState();
}

// The acceptance is taken once per invitation: its doubled copy (both signaling paths) is dropped,
// but a new invitation to the same friend, however soon after the last call, waits for its own.
function forgetLastAccept() {
  _dmCallLastAccept = { key: '', at: 0 };
}

async function startDmVoiceCallWithPeer(peerId, peerName, reuseRoomId, options) {
  const video = !!(options && options.video);
  setDmCallIsVideo(video);
  const sig = dmCallSignaling();
  if (!sig || !sig.isConnected()) return showToast(tr('toast_p2p_or_wait', 'Junkis prie P2P arba palauk.'));
  const nc = window.NativeCall;
  if (!hasBridge() || !nc) return showToast(tr('toast_use_app_for_calls', 'Skambučiams naudok Quillamar programą.'));
  const id = String(peerId);
  const name = peerName || friendCallName(id);
  let useLivekit = false;
  if (!video && !reuseRoomId) {
    try {
      const url = await invoke('get_livekit_url', {});
      useLivekit = typeof url === 'string' && url.trim() !== '';
    } catch (_) { useLivekit = false; }
  }
  const mc = mirrorCall();
  const mirrorBusy = mc.active && (mc.livekitDm || ['calling', 'connecting', 'connected'].includes(mc.phase)) ? mc.peerId : null;
  const others = [nc.peerId, _nativeCallOutgoingPeerId, _incomingCallFromId, _dmLivekitOutgoingPeerId, mirrorBusy];
  if (others.some((o) => o != null && String(o) !== id)) {
    return showToast(tr('toast_end_call_before_invite', 'Pabaik dabartinį skambutį arba atsakyk į įeinantį, kad skambintum kitam draugui.'));
  }
  await leaveVoiceChannelIfConnectedForDmCall();
  const same = tr('toast_call_in_progress_same', 'Šiam kontaktui skambutis jau vyksta.');
  if (useLivekit) {
    if (sameId(_dmLivekitOutgoingPeerId, id) || (mc.active && mc.livekitDm && sameId(mc.peerId, id))) return showToast(same);
    forgetLastAccept();
    setDmLivekitOutgoingPeerId(id);
    setNativeCallOutgoingPeerId(id);
    setNativeCallIcePeerId(id);
    showCallModal('calling', name, false, id);
    await invoke('livekit_dm_call_session_set', {
      active: true, peerId: id, nickname: peerName || 'Draugas', isCaller: true, phase: 'calling', connectedAtMs: 0,
    }).catch(() => {});
    await refreshMediaSession();
    sig.sendCallInvite(id, false, null, true);
    return undefined;
  }
  if (sameId(_nativeCallOutgoingPeerId, id) || sameId(nc.peerId, id)) return showToast(same);
  forgetLastAccept();
  setNativeCallOutgoingPeerId(id);
  setNativeCallIcePeerId(id);
  showCallModal('calling', name, video, id);
  let room = reuseRoomId ? String(reuseRoomId) : null;
  if (!room) room = await sig.queryVoiceRoomForDm(id);
  if (!room) room = newDmVoiceRoomId();
  _dmVoiceRoomId = room;
  _dmVoiceRoomPeerId = id;
  sig.sendVoiceRoomRegister(room, id);
  sig.sendCallInvite(id, video, room);
  startDmVoiceRoomHeartbeat();
  try {
    const offer = await nc.startCall(id, name);
    // A hang-up while the offer was being made leaves nothing to hold; an acceptance that came
    // meanwhile has it sent now rather than on its next retry.
    if (sameId(_nativeCallOutgoingPeerId, id)) {
      setNativeCallPendingOffer({ peerId: id, offer });
      if (_dmCallLastAccept.key === id + ':accept') tryFlushNativeOutgoingOffer(id);
    }
  } catch (e) {
    setNativeCallOutgoingPeerId(null);
    setNativeCallIcePeerId(null);
    if (isBusyRefusal(e)) {
      await resetNativeCallAfterBusy();
      showCallModal('ended');
      showToast(tr('call_reset_retry', 'Būsena atstatyta. Bandyk skambinti dar kartą.'));
    } else {
      showCallModal('ended');
      showToast(callFailureText(e));
    }
  }
  return undefined;
}

// The peers that the call in progress (any phase: ringing, calling, connecting, connected) has
// with this page; none when it is idle.
function dmCallPeers() {
  const mc = mirrorCall();
  const nc = window.NativeCall;
  return [mc.active ? mc.peerId : null, _dmLivekitOutgoingPeerId, nc && nc.peerId, _nativeCallOutgoingPeerId,
    _nativeCallCalleeWaitingForOffer, _nativeCallIcePeerId, _incomingCallFromId].filter((p) => p != null && p !== '');
}

// A call message from anyone but the peer of the call in progress changes nothing.
function fromOutsideCurrentCall(from) {
  return window._dmCallUiPhase != null && !dmCallPeers().some((p) => sameId(p, from));
}

function handleNativeCallInvite(fromId, isVideo, roomId, livekitDm) {
  if (fromId == null || fromId === '') return;
  const from = String(fromId);
  if (sameId(_incomingCallFromId, from)) return;
  if (fromOutsideCurrentCall(from)) {
    console.warn('[DmCall] invitation from a user outside the call in progress dropped:', from);
    return;
  }
  setIncomingCallFromId(from);
  _incomingCallCandidates = [];
  setIncomingCallVideo(!!isVideo);
  setIncomingCallRoomId(roomId ? String(roomId) : null);
  setIncomingCallLivekitDm(!!livekitDm && !isVideo);
  setDmCallRecvRemoteVideo(!!isVideo);
  setDmCallIsVideo(false);
  if (_incomingCallRoomId) {
    _dmVoiceRoomId = _incomingCallRoomId;
    _dmVoiceRoomPeerId = from;
    const sig = dmCallSignaling();
    if (sig) sig.sendVoiceRoomRegister(_incomingCallRoomId, from);
  }
  showCallModal('incoming', friendCallName(from), !!isVideo, from);
}

async function connectLivekitDmCall(peerId, isCaller) {
  const lk = livekitCall('connect');
  const name = friendCallName(peerId);
  try {
    if (!lk) throw new Error(tr('toast_error', 'Klaida'));
    await lk.connect(peerId, name, isCaller);
    showCallModal('connected', name, false, peerId);
    startNativeCallDurationTimer();
    await refreshMediaSession();
    syncDmCallMicUi();
  } catch (e) {
    showToast(callFailureText(e));
    // The failed connect has cleared the call's record already: the peer is named here.
    await hangUpDmCall(String(peerId));
  }
}

async function acceptIncomingDmCall(withLocalVideo) {
  const from = _incomingCallFromId;
  if (!from) return;
  const hadVideo = _incomingCallVideo;
  const room = _incomingCallRoomId;
  const viaLivekit = _incomingCallLivekitDm;
  const early = _incomingCallCandidates;
  _incomingCallCandidates = [];
  setIncomingCallFromId(null);
  setIncomingCallVideo(false);
  setIncomingCallRoomId(null);
  setIncomingCallLivekitDm(false);
  setDmCallIsVideo(hadVideo && !!withLocalVideo);
  setDmCallRecvRemoteVideo(hadVideo);
  const sig = dmCallSignaling();
  const name = friendCallName(from);
  if (viaLivekit && livekitCall('connect') && hasBridge()) {
    sig.sendCallAccept(from, false);
    showCallModal('connecting', name, false, from);
    setNativeCallIcePeerId(from);
    await connectLivekitDmCall(from, false);
    return;
  }
  if (!hasBridge() || !window.NativeCall) {
    sig.sendCallReject(from);
    showToast(tr('toast_use_app_for_calls', 'Skambučiams naudok Quillamar programą.'));
    showCallModal('ended');
    return;
  }
  setNativeCallCalleeWaitingForOffer(from);
  setNativeCallIcePeerId(from);
  if (room) {
    _dmVoiceRoomId = room;
    _dmVoiceRoomPeerId = from;
  }
  sig.sendCallAccept(from, window._dmCallIsVideo);
  // Each waits, within its own retry time, for the native call that the offer will create.
  for (const c of early) onDmCallRemoteCandidate(from, c);
  startDmVoiceRoomHeartbeat();
  showCallModal('connecting', name, window._dmCallIsVideo, from);
}

// Caller side: the held offer goes out once the callee has accepted.
function tryFlushNativeOutgoingOffer(sender) {
  const held = _nativeCallPendingOffer;
  if (!held || !sameId(held.peerId, sender)) return false;
  setNativeCallPendingOffer(null);
  setNativeCallOutgoingPeerId(null);
  const nc = window.NativeCall;
  if (nc) nc.remotePartyAccepted();
  showCallModal('connecting', friendCallName(sender), window._dmCallIsVideo, sender);
  dmCallSignaling().sendWebrtcOffer(sender, held.offer);
  if (window._dmCallIsVideo) {
    setTimeout(() => {
      const v = window.DmVideoCall;
      if (!v || typeof v.startAsCaller !== 'function') return;
      Promise.resolve().then(() => v.startAsCaller(sender, {})).catch((e) => console.warn('[DmVideoCall]', errorText(e)));
    }, DM_CALL_VIDEO_START_DELAY_MS);
  }
  return true;
}

function onDmCallAccepted(fromId) {
  const from = String(fromId);
  const key = from + ':accept';
  const now = Date.now();
  if (_dmCallLastAccept.key === key && now - _dmCallLastAccept.at < DM_CALL_ACCEPT_DEDUP_MS) return;
  _dmCallLastAccept = { key, at: now };
  if (sameId(_dmLivekitOutgoingPeerId, from)) {
    setDmLivekitOutgoingPeerId(null);
    setNativeCallOutgoingPeerId(null);
    connectLivekitDmCall(from, true);
    return;
  }
  if (tryFlushNativeOutgoingOffer(from)) return;
  // The offer is still being made: try again until it is there or the call went elsewhere.
  let attempts = 0;
  const retry = () => {
    if (!sameId(_nativeCallOutgoingPeerId, from) || attempts >= DM_CALL_OFFER_RETRY_MAX) return;
    attempts += 1;
    if (!tryFlushNativeOutgoingOffer(from)) setTimeout(retry, DM_CALL_OFFER_RETRY_MS);
  };
  if (sameId(_nativeCallOutgoingPeerId, from)) setTimeout(retry, DM_CALL_OFFER_RETRY_MS);
}

function sdpText(v) {
  if (typeof v === 'string') return v;
  return v && typeof v.sdp === 'string' ? v.sdp : '';
}

async function onDmCallOffer(fromId, offer) {
  const from = String(fromId);
  if (!sameId(_nativeCallCalleeWaitingForOffer, from) || sameId(_nativeCallOfferHandling, from)) return;
  const sdp = sdpText(offer);
  if (!sdp) return;
  // Marked before the first wait, so the relayed copy of this offer finds it taken.
  _nativeCallOfferHandling = from;
  const nc = window.NativeCall;
  const sig = dmCallSignaling();
  const name = friendCallName(from);
  try {
    await leaveVoiceChannelIfConnectedForDmCall();
    const answer = await nc.handleOffer(from, sdp, name);
    for (let i = 0; i < 100 && !sameId(nc.peerId, from); i++) {
      await refreshMediaSession();
      if (sameId(nc.peerId, from)) break;
      await pause(20);
    }
    if (answer && answer.sdp) {
      sig.sendWebrtcAnswer(from, { type: 'answer', sdp: answer.sdp });
      showCallModal('connecting', name, window._dmCallIsVideo, from);
    }
  } catch (e) {
    if (isBusyRefusal(e)) {
      await resetNativeCallAfterBusy();
      showToast(tr('call_reset_retry', 'Būsena atstatyta. Bandyk skambinti dar kartą.'));
    } else {
      showToast(callFailureText(e));
    }
    sig.sendCallReject(from);
    showCallModal('ended');
    setNativeCallIcePeerId(null);
  } finally {
    setNativeCallCalleeWaitingForOffer(null);
    _nativeCallOfferHandling = null;
  }
}

function onDmCallAnswer(fromId, answer) {
  const nc = window.NativeCall;
  if (!nc || !sameId(nc.peerId, fromId)) return;
  const sdp = sdpText(answer);
  if (!sdp) return;
  nc.handleAnswer(String(fromId), sdp).catch((e) => showToast(callFailureText(e)));
}

// Remote candidates of the call's peer go to the native call whatever its phase: the native side
// queues those that come before the remote description (RFC 8838 §4), so none is lost here.
function isDmCallIcePeer(from) {
  const nc = window.NativeCall;
  return [nc && nc.peerId, _nativeCallOutgoingPeerId, _nativeCallCalleeWaitingForOffer, _nativeCallIcePeerId].some((p) => sameId(p, from));
}

function onDmCallRemoteCandidate(fromId, candidate) {
  const from = String(fromId);
  if (!isDmCallIcePeer(from)) {
    if (!sameId(_incomingCallFromId, from) || _incomingCallCandidates.length >= INCOMING_CALL_CANDIDATES_MAX) return false;
    _incomingCallCandidates.push(candidate);
    return true;
  }
  const c = typeof candidate === 'string' ? { candidate } : (candidate && typeof candidate === 'object' ? candidate : {});
  Promise.resolve(window.NativeCall.addIceCandidate(from, c.candidate, c.sdpMid, c.sdpMLineIndex)).catch(() => {});
  return true;
}

async function livekitSessionCleared() {
  await invoke('livekit_dm_call_session_set', {
    active: false, peerId: '', nickname: '', isCaller: false, phase: 'connecting', connectedAtMs: 0,
  }).catch(() => {});
  await refreshMediaSession();
}

async function onDmCallRejected(fromId) {
  const from = String(fromId);
  const mc = mirrorCall();
  const nc = window.NativeCall;
  const lkPeer = mc.active && mc.livekitDm ? mc.peerId : null;
  const inCall = [lkPeer, _dmLivekitOutgoingPeerId, nc && nc.peerId, _nativeCallOutgoingPeerId, _nativeCallIcePeerId, _incomingCallFromId]
    .some((p) => sameId(p, from));
  if (!inCall) {
    if (window._dmCallUiPhase != null) console.warn('[DmCall] rejection from a user outside the call in progress dropped:', from);
    return;
  }
  const wasLivekit = sameId(_dmLivekitOutgoingPeerId, from) || sameId(lkPeer, from);
  setNativeCallPendingOffer(null);
  setNativeCallOutgoingPeerId(null);
  setNativeCallIcePeerId(null);
  setDmLivekitOutgoingPeerId(null);
  const lk = window.DmLivekitCall;
  const connected = (nc && nc.callState === 'connected') || (mc.active && mc.livekitDm && mc.phase === 'connected') ||
    (lk && lk.isActive && window._dmCallUiPhase === 'connected');
  if (connected) {
    clearDmCallReconnecting();
    const text = tr('toast_call_ended_remote', 'Kitas baigė skambutį');
    showToast(text);
    setDmCallLastEnd({ peerId: from, reason: 'remote', text });
    await finalizeNativeCallHangup();
    return;
  }
  if (wasLivekit) await livekitSessionCleared();
  showToast(tr('toast_call_rejected', 'Skambutis atmestas'));
  showCallModal('rejected');
}

async function finalizeNativeCallHangup() {
  return hangUpDmCall(null);
}

// endedPeer: the peer of a native call that has just ended on its own (its record is gone, so
// the usual places no longer name the peer, who must still be told).
async function hangUpDmCall(endedPeer) {
  setDmCallIsVideo(false);
  setDmCallRecvRemoteVideo(false);
  const mc = mirrorCall();
  const lkPeer = mc.active && mc.livekitDm && mc.peerId != null ? String(mc.peerId) : null;
  const lk = livekitCall('disconnect');
  if (lk && ((mc.active && mc.livekitDm) || lk.isActive)) {
    try { await lk.disconnect(); } catch (_) { /* already gone */ }
  }
  setDmLivekitOutgoingPeerId(null);
  setIncomingCallLivekitDm(false);
  stopDmVideoCall();
  stopDmVoiceRoomHeartbeat();
  const sig = dmCallSignaling();
  const nc = window.NativeCall;
  const tell = (peer, room) => {
    if (!sig) return;
    sig.sendCallReject(peer);
    if (room) sig.sendVoiceRoomLeave(room);
  };
  if (_incomingCallFromId) {
    tell(_incomingCallFromId, _incomingCallRoomId);
    setIncomingCallFromId(null);
    setIncomingCallVideo(false);
    setIncomingCallRoomId(null);
  } else if (nc && nc.peerId) {
    tell(nc.peerId, _dmVoiceRoomId);
  } else if (_nativeCallOutgoingPeerId) {
    tell(_nativeCallOutgoingPeerId, _dmVoiceRoomId);
  } else if (lkPeer) {
    tell(lkPeer, null);
  } else if (endedPeer) {
    tell(endedPeer, _dmVoiceRoomId);
  }
  setNativeCallPendingOffer(null);
  setNativeCallCalleeWaitingForOffer(null);
  _nativeCallOfferHandling = null;
  setNativeCallOutgoingPeerId(null);
  setNativeCallIcePeerId(null);
  if (hasBridge()) await invoke('call_end', {}).catch(() => {});
  if (nc) nc.clearState();
  await refreshMediaSession();
  showCallModal('ended');
}

function onNativeCallConnected(peerId) {
  const id = peerId != null ? String(peerId) : (window.NativeCall && window.NativeCall.peerId);
  const name = (window.NativeCall && window.NativeCall.peerName) || friendCallName(id);
  showCallModal('connected', name, !!(window._dmCallIsVideo || window._dmCallRecvRemoteVideo), id);
  const v = window.DmVideoCall;
  if (v && typeof v.bindVideoElements === 'function') { try { v.bindVideoElements(); } catch (_) { /* no video */ } }
  startNativeCallDurationTimer();
  syncDmCallMicUi();
}

// The text the user reads when a native call ends, by the end's reason; null for the page's own
// hang-up. A closed connection is the other side hanging up (its app closes the connection as it
// goes); only a failed one is the network's doing.
function callEndReasonText(reason) {
  const r = String(reason == null ? '' : reason);
  if (r === 'ended') return null;
  if (/^(PC:\s*)?Closed$/.test(r)) return tr('toast_call_ended_remote', 'Kitas baigė skambutį');
  if (r === 'ICE timeout') return tr('call_ended_not_connected', 'Skambučio sujungti nepavyko – ryšys neužsimezgė.');
  if (r === 'peer-offline') return tr('call_ended_peer_offline', 'Skambutis baigtas: pašnekovas atsijungė.');
  return tr('call_ended_network_hint', 'Skambutis nutrūko dėl tinklo problemų.');
}

function clearDmCallReconnecting() {
  setDmCallReconnecting(false);
  _dmCallPeerOffline = null;
}

// Ends the native call from this side with a reason the user reads.
async function endDmCallWithReason(peerId, reason) {
  clearDmCallReconnecting();
  stopNativeCallDurationTimer();
  const text = callEndReasonText(reason);
  if (text) showToast(text, 8000);
  setDmCallLastEnd({ peerId: peerId != null ? String(peerId) : null, reason: String(reason), text });
  await hangUpDmCall(peerId != null ? String(peerId) : null);
}

function refreshDmCallStatus() {
  if (typeof applyDmCallScopedUi === 'function') { try { applyDmCallScopedUi(); } catch (_) { /* redrawn by the timer */ } }
}

// ICE states of the native call: "Disconnected" shows the connection being restored until the
// media comes back; a peer the service reports offline meanwhile ends the call.
function onNativeCallIceState(peerId, state) {
  const nc = window.NativeCall;
  if (!nc || !sameId(nc.peerId, peerId)) return;
  if (state === 'Disconnected') {
    setDmCallReconnecting(true);
    refreshDmCallStatus();
    if (_dmCallPeerOffline && sameId(_dmCallPeerOffline, peerId)) endDmCallWithReason(peerId, 'peer-offline');
  } else if (state === 'Connected' || state === 'Completed') {
    if (dmCallReconnecting) {
      setDmCallReconnecting(false);
      refreshDmCallStatus();
    }
  }
}

function onDmCallPeerPresence(userId, online) {
  const nc = window.NativeCall;
  if (!nc || !sameId(nc.peerId, userId)) return;
  if (online) {
    if (sameId(_dmCallPeerOffline, userId)) _dmCallPeerOffline = null;
    return;
  }
  _dmCallPeerOffline = String(userId);
  if (dmCallReconnecting) endDmCallWithReason(userId, 'peer-offline');
}

async function onNativeCallEnded(peerId, reason) {
  clearDmCallReconnecting();
  stopNativeCallDurationTimer();
  const text = callEndReasonText(reason);
  if (text) showToast(text, 8000);
  if (text) setDmCallLastEnd({ peerId: peerId != null ? String(peerId) : null, reason: String(reason), text });
  // "ended" comes from this page's own call_end, whose hang-up has told the peer already.
  const own = String(reason || '') === 'ended';
  await hangUpDmCall(!own && peerId != null ? String(peerId) : null);
}

// ---------------------------------------------------------------- DM voice room

function hideDmVoiceRoomBanner() {
  const b = $('dm-voice-room-banner');
  if (b) b.classList.add('hidden');
  _dmVoiceRoomBannerRoomId = null;
}

function showDmVoiceRoomBanner(roomId, text) {
  const b = $('dm-voice-room-banner');
  const t = $('dm-voice-room-banner-text');
  if (t) t.textContent = text;
  if (b) b.classList.remove('hidden');
  _dmVoiceRoomBannerRoomId = roomId != null ? String(roomId) : null;
}

function installDmVoiceRoomHandlers(sig) {
  sig.onVoiceRoomPeerWantsJoin = (roomId, fromId) => {
    if (roomId == null || fromId == null) return;
    _dmVoiceRoomId = String(roomId);
    _dmVoiceRoomPeerId = String(fromId);
    const text = tr('call_room_wants_join', '{name} nori prisijungti prie pokalbio.', { name: friendCallName(fromId) });
    showDmVoiceRoomBanner(roomId, text);
    showToast(text);
  };
  sig.onVoiceRoomExpired = (roomId) => {
    if (sameId(_dmVoiceRoomBannerRoomId, roomId)) hideDmVoiceRoomBanner();
    if (sameId(_dmVoiceRoomId, roomId)) { _dmVoiceRoomId = null; _dmVoiceRoomPeerId = null; }
  };
  sig.onVoiceRoomUpdated = (roomId, members, hostId, invitees) => {
    const me = typeof ownUserId === 'function' ? ownUserId() : '';
    const f = selectedFriend;
    if (!me || !f || f.isGroup || !(mainView === 'friends' || mainView === 'chats')) return;
    const ids = ((invitees && invitees.length ? invitees : members) || []).map((m) => String(m && typeof m === 'object' ? m.id : m));
    if (!ids.includes(me) || !ids.includes(String(f.id))) return;
    if (window.NativeCall && window.NativeCall.peerId) { hideDmVoiceRoomBanner(); return; }
    const memberIds = (members || []).map((m) => String(m && typeof m === 'object' ? m.id : m));
    if (memberIds.length === 1 && memberIds[0] === String(f.id)) {
      showDmVoiceRoomBanner(roomId, tr('call_room_waiting', "{name} laukia voice room'e – gali prisijungti.", { name: friendCallName(f.id) }));
    }
  };
  sig.onVoiceRoomError = (roomId, error) => { console.warn('[DmVoiceRoom]', roomId, error); };
  sig.onServerVoicePresence = (msg) => {
    if (typeof window.onServerVoicePresence === 'function') window.onServerVoicePresence(msg);
    else if (typeof handleServerVoicePresence === 'function') handleServerVoicePresence(msg);
  };
}

// ---------------------------------------------------------------- handlers

var dmCallNativeEventsSet = false;
function setupDmCallNativeEvents() {
  if (dmCallNativeEventsSet || !hasBridge()) return;
  dmCallNativeEventsSet = true;
  const sig = () => dmCallSignaling() || {};
  const run = (slot, ...args) => { const fn = sig()[slot]; if (typeof fn === 'function') fn(...args); };
  listenNative('dm-call-invite', (p) => {
    if (p.fromId != null) handleNativeCallInvite(String(p.fromId), !!p.video, p.roomId, !!p.livekitDm);
  });
  listenNative('dm-call-accept', (p) => { if (p.fromId != null) run('onCallAccept', String(p.fromId), !!p.video); });
  listenNative('dm-call-reject', (p) => { if (p.fromId != null) run('onCallReject', String(p.fromId)); });
  listenNative('dm-webrtc-offer', (p) => { if (p.fromId != null && p.offer != null) run('onWebrtcOffer', String(p.fromId), p.offer); });
  listenNative('dm-webrtc-answer', (p) => { if (p.fromId != null && p.answer != null) run('onWebrtcAnswer', String(p.fromId), p.answer); });
  listenNative('dm-webrtc-ice-candidate', (p) => { if (p.fromId != null) run('onIceCandidate', String(p.fromId), p.candidate); });
  listenNative('call-mute-changed', () => {
    if (typeof updateUserBarIcons === 'function') { try { updateUserBarIcons(); } catch (_) { /* redrawn later */ } }
    syncDmCallMicUi();
  });
}

function setupNativeCallHandlers() {
  const sig = dmCallSignaling();
  if (!sig) return;
  sig.onCallInvite = (fromId, video, roomId, livekitDm) => handleNativeCallInvite(fromId, video, roomId, livekitDm);
  installDmVoiceRoomHandlers(sig);
  const nc = window.NativeCall;
  if (!hasBridge() || !nc) {
    sig.onCallReject = () => {
      showToast(tr('toast_call_rejected', 'Skambutis atmestas'));
      showCallModal('rejected');
    };
    return;
  }
  nc.setupListeners((peerId, c) => { if (peerId != null) sig.sendIceCandidate(String(peerId), c); }, onNativeCallConnected, onNativeCallEnded);
  sig.onCallAccept = (fromId) => onDmCallAccepted(fromId);
  sig.onCallReject = (fromId) => onDmCallRejected(fromId);
  sig.onWebrtcOffer = (fromId, offer) => onDmCallOffer(fromId, offer);
  sig.onWebrtcAnswer = (fromId, answer) => onDmCallAnswer(fromId, answer);
  sig.onIceCandidate = (fromId, candidate) => onDmCallRemoteCandidate(fromId, candidate);
  setupDmCallNativeEvents();
  if (typeof setupDmVideoNativeListeners === 'function') setupDmVideoNativeListeners();
}

export {
  _dmVoiceRoomBannerRoomId, _dmVoiceRoomPeerId, acceptIncomingDmCall, dmCallSignaling,
  finalizeNativeCallHangup, friendCallName, hideDmVoiceRoomBanner, onNativeCallIceState,
  setupNativeCallHandlers, showDmVoiceRoomBanner, startDmVoiceCallWithPeer, stopDmVideoCall,
  stopDmVoiceRoomHeartbeat,
};
