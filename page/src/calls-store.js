// The one-to-one call in progress: the incoming call on screen, the peer of an outgoing call, and
// the offer a callee waits for or holds.
// Other modules read the values as live imports and change them only through the actions below;
// subscribeCalls(fn) calls fn(key, value) after each change.
import { changeListeners } from './store.js';

const listeners = changeListeners();
const changed = listeners.changed;
export const subscribeCalls = listeners.subscribe;

export let _incomingCallFromId = null;
export function setIncomingCallFromId(value) {
  _incomingCallFromId = value;
  changed('_incomingCallFromId', value);
  return value;
}

export let _incomingCallVideo = false;
export function setIncomingCallVideo(value) {
  _incomingCallVideo = value;
  changed('_incomingCallVideo', value);
  return value;
}

export let _incomingCallRoomId = null;
export function setIncomingCallRoomId(value) {
  _incomingCallRoomId = value;
  changed('_incomingCallRoomId', value);
  return value;
}

export let _incomingCallLivekitDm = false;
export function setIncomingCallLivekitDm(value) {
  _incomingCallLivekitDm = value;
  changed('_incomingCallLivekitDm', value);
  return value;
}

export let _dmLivekitOutgoingPeerId = null;
export function setDmLivekitOutgoingPeerId(value) {
  _dmLivekitOutgoingPeerId = value;
  changed('_dmLivekitOutgoingPeerId', value);
  return value;
}

export let _nativeCallOutgoingPeerId = null;
export function setNativeCallOutgoingPeerId(value) {
  _nativeCallOutgoingPeerId = value;
  changed('_nativeCallOutgoingPeerId', value);
  return value;
}

export let _nativeCallPendingOffer = null;
export function setNativeCallPendingOffer(value) {
  _nativeCallPendingOffer = value;
  changed('_nativeCallPendingOffer', value);
  return value;
}

export let _nativeCallCalleeWaitingForOffer = null;
export function setNativeCallCalleeWaitingForOffer(value) {
  _nativeCallCalleeWaitingForOffer = value;
  changed('_nativeCallCalleeWaitingForOffer', value);
  return value;
}

export let _nativeCallIcePeerId = null;
export function setNativeCallIcePeerId(value) {
  _nativeCallIcePeerId = value;
  changed('_nativeCallIcePeerId', value);
  return value;
}

// The one-to-one call as the native side and the call window see it, under their window names:
// whether it sends and receives video, the phase its window shows, how the last one ended.
export function setDmCallIsVideo(value) {
  window._dmCallIsVideo = value;
  changed('dmCallIsVideo', value);
}
export function setDmCallRecvRemoteVideo(value) {
  window._dmCallRecvRemoteVideo = value;
  changed('dmCallRecvRemoteVideo', value);
}
export function setDmCallUiPhase(value) {
  window._dmCallUiPhase = value;
  changed('dmCallUiPhase', value);
}
export function setDmCallLastEnd(value) {
  window._dmCallLastEnd = value;
  changed('dmCallLastEnd', value);
}

// Whether the call is being reconnected after its peer dropped.
export let dmCallReconnecting = false;
export function setDmCallReconnecting(value) {
  dmCallReconnecting = value;
  changed('dmCallReconnecting', value);
}
