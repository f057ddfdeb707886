// ---------------------------------------------------------------- the call window
// How a direct call looks: the modal of an incoming or outgoing call, the stage above the
// conversation with the peer, the small widget in the sidebar while another view is open, the
// mark on the peer in the friend and chat lists, and the list for calling a friend.
import { syncApi } from './api.js';
import { applyAvatarToElement, renderAvatar } from './avatars.js';
import { $, hasBridge, invoke } from './bridge.js';
import { formatCallDuration, mirrorCall } from './call-native.js';
import { CallSounds } from './call-sounds.js';
import { _dmLivekitOutgoingPeerId, _incomingCallFromId, _nativeCallOutgoingPeerId, dmCallReconnecting, setDmCallIsVideo, setDmCallRecvRemoteVideo, setDmCallUiPhase, setDmLivekitOutgoingPeerId, setIncomingCallFromId, setIncomingCallLivekitDm, setIncomingCallRoomId, setIncomingCallVideo, setNativeCallCalleeWaitingForOffer, setNativeCallIcePeerId, setNativeCallOutgoingPeerId, setNativeCallPendingOffer } from './calls-store.js';
import { mainView, selectedFriend } from './chats-store.js';
import { _dmVoiceRoomBannerRoomId, _dmVoiceRoomPeerId, acceptIncomingDmCall, dmCallSignaling, finalizeNativeCallHangup, friendCallName, hideDmVoiceRoomBanner, startDmVoiceCallWithPeer, stopDmVideoCall, stopDmVoiceRoomHeartbeat } from './dm-call.js';
import { ownUserId } from './dm-socket.js';
import { el, setChildren } from './dom.js';
import { pageHooks } from './hooks.js';
import { showToast, tr } from './ui.js';
import { currentUser } from './user-bar.js';
import { updateUserBarIcons } from './voice-view.js';

setDmCallUiPhase(null);
var dmCallDurationTimer = null;
var DM_CALL_STAGE_KEY = 'quillamar-dm-call-stage-h';
var DM_CALL_STAGE_MIN = 120;
var DM_CALL_CHAT_MIN = 180;
var DM_CALL_HANDLE = 6;
var DM_CALL_STAGE_FALLBACK_MAX = 720;
var dmInviteFriendsCache = null;

function getDmCallPeerId() {
  const mc = mirrorCall();
  if (mc.active && mc.livekitDm && mc.peerId != null) return String(mc.peerId);
  const nc = window.NativeCall;
  if (nc && nc.peerId) return nc.peerId;
  if (_dmLivekitOutgoingPeerId) return _dmLivekitOutgoingPeerId;
  if (_nativeCallOutgoingPeerId) return _nativeCallOutgoingPeerId;
  if (_incomingCallFromId) return _incomingCallFromId;
  return null;
}

function getActiveCallPeer() {
  const mc = mirrorCall();
  if (mc.active && mc.livekitDm && mc.peerId != null) {
    const f = window._friendsMap[String(mc.peerId)];
    return { peerId: String(mc.peerId), name: (f && (f.displayName || f.username)) || mc.nickname || 'Draugas', source: 'lkdm' };
  }
  const nc = window.NativeCall;
  if (nc && nc.peerId) return { peerId: nc.peerId, name: nc.peerName, source: 'native' };
  return null;
}

function getDmCallConnectedAtMs() {
  const nc = window.NativeCall;
  if (nc && nc.connectedAt) return nc.connectedAt;
  const mc = mirrorCall();
  const at = Number(mc.connectedAtMs);
  if (mc.active && mc.livekitDm && Number.isFinite(at) && at > 0) return at;
  return null;
}

function dmCallShow(id, visible) {
  const n = $(id);
  if (n) n.classList.toggle('hidden', !visible);
}

function viewingDmCallPeer(peerId) {
  return peerId != null && (mainView === 'friends' || mainView === 'chats') && !!selectedFriend &&
    !selectedFriend.isGroup && String(selectedFriend.id) === String(peerId);
}

function dmCallShownName(id, fallback) {
  const f = id != null ? window._friendsMap[String(id)] : null;
  return (f && (f.displayName || f.username)) || fallback || '—';
}

function setCallModalVisible(visible) {
  const m = $('call-modal');
  if (m) m.classList.toggle('visible', !!visible);
}

function setCallModalAvatar(peerId, name) {
  const f = peerId != null ? window._friendsMap[String(peerId)] : null;
  const letter = String(name || '').trim().charAt(0).toUpperCase() || '?';
  applyAvatarToElement($('call-modal-avatar'), f && f.avatar ? f : null, letter);
}

function setCallModalStyle(kind) {
  const m = $('call-modal');
  if (!m) return;
  m.classList.toggle('call-modal-incoming', kind === 'incoming');
  m.classList.toggle('call-modal-outgoing', kind === 'outgoing');
}

function switchRingTones(state) {
  if (state === 'incoming') { CallSounds.stopOutgoingRing(); CallSounds.startRing(); }
  else if (state === 'calling') { CallSounds.stopRing(); CallSounds.startOutgoingRing(); }
  else CallSounds.stopAll();
}

// The widget of a call still ringing at the peer wears the outgoing card's pulse.
function markDmCallWidgetRinging(on) {
  const w = $('call-mini-widget');
  if (w) w.classList.toggle('outgoing-call-card', !!on);
}

function clearFriendCallMarks() {
  for (const n of document.querySelectorAll('.friend-item-active-call')) n.classList.remove('friend-item-active-call');
}

function showCallModal(state, peerName, isVideo, peerId) {
  switchRingTones(state);
  const peerText = $('call-modal-peer');
  if (peerText) peerText.textContent = peerName || '—';
  const title = $('call-modal-title');
  if (state === 'incoming') {
    dmCallShow('call-mini-widget', false);
    hideDmCallStage();
    setCallModalStyle('incoming');
    if (title) title.textContent = isVideo ? tr('call_incoming_video', 'Gaunamas vaizdo skambutis') : tr('call_incoming', 'Gaunamas Skambutis...');
    setCallModalAvatar(peerId, peerName);
    dmCallShow('call-accept-btn', !isVideo);
    dmCallShow('call-accept-voice-only-btn', !!isVideo);
    dmCallShow('call-accept-video-btn', !!isVideo);
    const vo = $('call-accept-voice-only-btn');
    if (vo) vo.title = tr('call_accept_voice_only', 'Tik garsas');
    const wv = $('call-accept-video-btn');
    if (wv) wv.title = tr('call_accept_with_video', 'Su kamera');
    dmCallShow('call-reject-btn', true);
    dmCallShow('call-end-btn', false);
    dmCallShow('call-video-area', !!isVideo);
    setCallModalVisible(true);
    setDmCallUiPhase('incoming');
    applyDmCallScopedUi();
    return;
  }
  if (state === 'calling' || state === 'connecting') {
    if (title) {
      title.textContent = state === 'connecting' ? tr('call_connecting', 'Jungiamasi…')
        : isVideo ? tr('call_calling_video', 'Skambinama (vaizdas)…') : tr('call_calling', 'Skambinama… laukiama atsakymo');
    }
    setCallModalAvatar(peerId, peerName);
    for (const id of ['call-accept-btn', 'call-accept-voice-only-btn', 'call-accept-video-btn', 'call-reject-btn', 'call-video-area']) dmCallShow(id, false);
    dmCallShow('call-end-btn', true);
    setCallModalStyle('outgoing');
    setDmCallUiPhase(state);
    applyDmCallScopedUi();
    return;
  }
  if (state === 'connected') {
    setCallModalVisible(false);
    const st = $('call-sidebar-status-text');
    if (st) st.textContent = tr('connected', 'Prisijungta');
    const mini = $('call-mini-name');
    if (mini) mini.textContent = peerName || '—';
    setDmCallUiPhase('connected');
    applyDmCallScopedUi();
    return;
  }
  // "ended" / "rejected"
  setNativeCallPendingOffer(null);
  setIncomingCallFromId(null);
  setIncomingCallVideo(false);
  setIncomingCallRoomId(null);
  setIncomingCallLivekitDm(false);
  setDmLivekitOutgoingPeerId(null);
  setNativeCallCalleeWaitingForOffer(null);
  setNativeCallOutgoingPeerId(null);
  setNativeCallIcePeerId(null);
  setDmCallUiPhase(null);
  setDmCallIsVideo(false);
  setDmCallRecvRemoteVideo(false);
  stopDmVideoCall();
  clearFriendCallMarks();
  stopDmVoiceRoomHeartbeat();
  stopNativeCallDurationTimer();
  if (hasBridge()) invoke('call_end', {}).catch(() => {});
  if (window.NativeCall) window.NativeCall.clearState();
  setCallModalVisible(false);
  dmCallShow('call-mini-widget', false);
  markDmCallWidgetRinging(false);
  // The next call starts without a microphone dot until it connects.
  for (const id of ['call-bar-mic', 'call-mini-mic']) {
    const n = $(id);
    if (n) { n.classList.remove('active', 'inactive', 'silent'); n.classList.add('hidden'); }
  }
  hideDmCallStage();
  if (typeof updateUserBarIcons === 'function') { try { updateUserBarIcons(); } catch (_) { /* redrawn later */ } }
  updateCallBarVisibility();
}

function markDmCallPeer(peerId) {
  clearFriendCallMarks();
  const phase = window._dmCallUiPhase;
  if (peerId == null || !phase) return;
  for (const list of ['friends-list', 'chats-list']) {
    const box = $(list);
    if (!box) continue;
    for (const item of box.querySelectorAll('[data-friend-id]')) {
      if (item.dataset.friendId === String(peerId)) item.classList.add('friend-item-active-call');
    }
  }
}

// While the call's connection is being restored its status says so instead of the duration.
function dmCallReconnectingText() {
  return tr('call_reset_retry', 'Ryšys atstatomas...');
}

function applyDmCallScopedUi() {
  const peer = getDmCallPeerId();
  const phase = window._dmCallUiPhase;
  const viewing = viewingDmCallPeer(peer);
  markDmCallPeer(phase ? peer : null);
  if (!peer || !phase) {
    hideDmCallStage();
    return;
  }
  if (phase === 'incoming') {
    dmCallShow('call-mini-widget', false);
    hideDmCallStage();
    return;
  }
  const mini = $('call-mini-name');
  const status = $('call-sidebar-status-text');
  if (phase === 'calling' || phase === 'connecting') {
    const modalText = $('call-modal-peer') && $('call-modal-peer').textContent;
    const name = dmCallShownName(peer, modalText || '—');
    if (status) status.textContent = phase === 'calling' ? tr('call_status_calling', 'Skambinama…') : tr('call_connecting', 'Jungiamasi…');
    if (mini) mini.textContent = name;
    markDmCallWidgetRinging(phase === 'calling');
    setCallModalVisible(false);
    if (viewing) {
      dmCallShow('call-mini-widget', false);
      updateCallBarForState(phase, name, peer);
    } else {
      dmCallShow('call-mini-widget', true);
      hideDmCallStage();
    }
    return;
  }
  if (phase === 'connected') {
    const active = getActiveCallPeer();
    const name = (active && active.name) || dmCallShownName(peer, '—');
    if (mini) mini.textContent = name;
    markDmCallWidgetRinging(false);
    if (viewing) {
      dmCallShow('call-mini-widget', false);
      updateCallBarForState('connected', name, peer);
    } else {
      hideDmCallStage();
      dmCallShow('call-mini-widget', true);
      const at = getDmCallConnectedAtMs();
      if (status) {
        status.textContent = dmCallReconnecting ? dmCallReconnectingText()
          : at ? formatCallDuration(Date.now() - at) : tr('connected', 'Prisijungta');
      }
    }
  }
}

function hideDmCallStage() {
  const stack = $('dm-call-stage-stack');
  const stage = $('dm-call-stage');
  for (const n of [stack, stage]) {
    if (!n) continue;
    n.classList.add('hidden');
    n.setAttribute('aria-hidden', 'true');
  }
  const area = $('friends-chat-area');
  if (stage) stage.classList.remove('dm-call-stage-calling');
  if (area) area.classList.remove('dm-call-ui-active');
  document.body.classList.remove('dm-call-stage-active');
}

function updateCallBarForState(state, peerName, peerId) {
  const peer = peerId != null ? String(peerId) : getDmCallPeerId();
  const live = state === 'calling' || state === 'connecting' || state === 'connected';
  const show = live && viewingDmCallPeer(peer) && (state !== 'connected' || !!getActiveCallPeer());
  if (!show) return hideDmCallStage();
  const stack = $('dm-call-stage-stack');
  const stage = $('dm-call-stage');
  for (const n of [stack, stage]) {
    if (!n) continue;
    n.classList.remove('hidden');
    n.setAttribute('aria-hidden', 'false');
  }
  const area = $('friends-chat-area');
  if (area) area.classList.add('dm-call-ui-active');
  document.body.classList.add('dm-call-stage-active');
  // Until the peer answers, the peer's avatar on the stage rings.
  if (stage) stage.classList.toggle('dm-call-stage-calling', state !== 'connected');
  const card = $('user-card-sidebar');
  if (card) card.classList.add('hidden');
  const toggle = $('dm-user-card-toggle-btn');
  if (toggle) toggle.classList.remove('active');
  requestAnimationFrame(() => applyDmCallStageHeightFromStorage());
  const nameEl = $('call-bar-name');
  if (nameEl) nameEl.textContent = (selectedFriend && (selectedFriend.displayName || selectedFriend.username)) || '—';
  const statusEl = $('call-bar-status');
  if (statusEl) {
    let text;
    if (state === 'calling') text = tr('call_bar_calling', 'Skambinama...');
    else if (state === 'connecting') text = tr('toast_connecting', 'Jungiamasi...');
    else {
      const at = getDmCallConnectedAtMs();
      text = dmCallReconnecting ? dmCallReconnectingText()
        : at && getActiveCallPeer() ? formatCallDuration(Date.now() - at) : tr('connected', 'Prisijungta');
    }
    statusEl.textContent = text;
    statusEl.style.color = state === 'connected' && !dmCallReconnecting ? '#22c55e' : 'var(--text-dim)';
  }
  const me = typeof currentUser === 'function' ? currentUser() : null;
  const meName = (me && (me.displayName || me.username)) || '';
  applyAvatarToElement($('dm-call-stage-avatar-me'), me, meName.charAt(0).toUpperCase() || '?');
  const f = peer != null ? window._friendsMap[String(peer)] : null;
  const peerShown = (f && (f.displayName || f.username)) || peerName || '';
  applyAvatarToElement($('dm-call-stage-avatar-peer'), f, String(peerShown).charAt(0).toUpperCase() || '?');
  return undefined;
}

function updateCallBarVisibility() {
  updateDmCallButtons();
  const phase = window._dmCallUiPhase;
  if (phase === 'calling' || phase === 'connecting' || phase === 'connected') {
    updateCallBarForState(phase, null, getDmCallPeerId());
  } else {
    hideDmCallStage();
  }
}

// The conversation's call buttons show while a friend or group conversation is open.
function updateDmCallButtons() {
  const open = (mainView === 'friends' || mainView === 'chats') && !!selectedFriend;
  for (const id of ['dm-voice-call-btn', 'dm-video-call-btn', 'dm-invite-friend-call-btn']) dmCallShow(id, open);
}

async function syncDmCallMicUi() {
  const nc = window.NativeCall;
  const mc = mirrorCall();
  const lkConnected = mc.active && mc.livekitDm && mc.phase === 'connected';
  const connected = (nc && nc.callState === 'connected') || lkConnected;
  let inCall = false;
  if (hasBridge()) {
    try {
      const s = await invoke('call_get_state', {});
      inCall = !!(s && s.active);
    } catch (_) { inCall = false; }
  }
  if (!inCall) inCall = !!mc.active || ['calling', 'connecting', 'connected'].includes(window._dmCallUiPhase);
  let muted = false;
  let voice = false;
  try {
    if (inCall && !(mc.active && mc.livekitDm)) {
      const m = (await invoke('call_poll_dm_mic_ui', {})) || {};
      muted = !!m.muted;
      voice = !!(m.voiceActive !== undefined ? m.voiceActive : m.voice_active);
    } else if (lkConnected) {
      muted = !!(await invoke('voice_get_mute', {}));
      voice = !muted;
    } else {
      muted = !!(await invoke('voice_get_mute', {}));
    }
  } catch (_) { muted = false; voice = false; }
  for (const id of ['call-bar-mic', 'call-mini-mic']) {
    const n = $(id);
    if (!n) continue;
    n.classList.remove('active', 'inactive', 'silent');
    if (!connected) { n.classList.add('hidden'); continue; }
    n.classList.remove('hidden');
    n.classList.add(!muted && voice ? 'active' : muted ? 'inactive' : 'silent');
  }
}

function stopNativeCallDurationTimer() {
  if (dmCallDurationTimer) clearInterval(dmCallDurationTimer);
  dmCallDurationTimer = null;
}

function startNativeCallDurationTimer() {
  stopNativeCallDurationTimer();
  dmCallDurationTimer = setInterval(() => {
    applyDmCallScopedUi();
    syncDmCallMicUi();
  }, 1000);
}

// ---------------------------------------------------------------- stage height

function dmCallStageMax() {
  const area = $('friends-chat-area');
  const stack = $('dm-call-stage-stack');
  if (!area || !stack || stack.classList.contains('hidden')) return DM_CALL_STAGE_FALLBACK_MAX;
  const top = stack.offsetTop - area.offsetTop;
  return Math.max(DM_CALL_STAGE_MIN, area.clientHeight - Math.max(0, top) - DM_CALL_HANDLE - DM_CALL_CHAT_MIN);
}

function clampStage(h, max) {
  return Math.min(max, Math.max(DM_CALL_STAGE_MIN, h));
}

function applyDmCallStageHeightFromStorage() {
  const area = $('friends-chat-area');
  if (!area) return;
  const max = dmCallStageMax();
  let stored = NaN;
  try { stored = parseInt(localStorage.getItem(DM_CALL_STAGE_KEY) || '', 10); } catch (_) { stored = NaN; }
  const h = Number.isFinite(stored) ? stored : Math.round(Math.min(320, max * 0.42));
  area.style.setProperty('--dm-call-stage-h', clampStage(h, max) + 'px');
}

function setupDmCallStageResize() {
  const handle = $('dm-call-chat-resize-handle');
  if (!handle || handle.dataset.bound === '1') return;
  handle.dataset.bound = '1';
  handle.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    const stage = $('dm-call-stage');
    const area = $('friends-chat-area');
    if (!stage || !area) return;
    e.preventDefault();
    const startY = e.clientY;
    const startH = stage.getBoundingClientRect().height;
    const max = dmCallStageMax();
    let h = startH;
    document.body.style.userSelect = 'none';
    const move = (ev) => {
      h = clampStage(startH + (ev.clientY - startY), max);
      area.style.setProperty('--dm-call-stage-h', Math.round(h) + 'px');
    };
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      document.body.style.userSelect = '';
      try { localStorage.setItem(DM_CALL_STAGE_KEY, String(Math.round(h))); } catch (_) { /* not kept */ }
      applyDmCallStageHeightFromStorage();
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
  let resizeTimer = null;
  window.addEventListener('resize', () => {
    if (resizeTimer) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      resizeTimer = null;
      const stack = $('dm-call-stage-stack');
      if (stack && !stack.classList.contains('hidden')) applyDmCallStageHeightFromStorage();
    }, 100);
  });
}

// ---------------------------------------------------------------- calling a friend from a conversation

function closeDmInviteCallModal() {
  const m = $('dm-invite-call-modal');
  if (m) m.classList.remove('visible');
}

function dmInviteCandidates() {
  const me = typeof ownUserId === 'function' ? ownUserId() : '';
  const f = selectedFriend;
  const skip = new Set([me]);
  if (f && f.isGroup) for (const id of f.memberIds || []) skip.add(String(id));
  else if (f) skip.add(String(f.id));
  return (dmInviteFriendsCache || []).filter((x) => x && x.id != null && !skip.has(String(x.id)));
}

function refreshDmInviteCallList() {
  const list = $('dm-invite-call-list');
  if (!list) return;
  const search = $('dm-invite-call-search');
  const q = String(search ? search.value : '').trim().toLowerCase();
  const rows = dmInviteCandidates().filter((x) => !q ||
    String(x.displayName || '').toLowerCase().includes(q) || String(x.username || '').toLowerCase().includes(q));
  if (!rows.length) {
    setChildren(list, el('div', { class: 'modal-hint' }, tr('dm_invite_no_friends', 'Nėra kitų draugų arba nieko nerasta pagal paiešką.')));
    return;
  }
  setChildren(list, rows.map((x) => {
    const start = () => {
      closeDmInviteCallModal();
      startDmVoiceCallWithPeer(String(x.id), x.displayName || x.username || 'Draugas', null, { video: false });
    };
    return el('div', {
      class: 'new-chat-item', tabindex: '0', dataset: { friendId: x.id },
      on: { click: start, keydown: (e) => { if (e.key === 'Enter') start(); } },
    }, renderAvatar(x), el('span', { class: 'new-chat-item-name' }, x.displayName || x.username || 'Vartotojas'),
    el('span', { class: 'new-chat-item-username' }, '@' + (x.username || '')));
  }));
}

async function openDmInviteCallModal() {
  if (!selectedFriend) return;
  const sig = dmCallSignaling();
  if (!sig || !sig.isConnected()) return showToast(tr('toast_p2p_or_wait', 'Junkis prie P2P arba palauk.'));
  if (!window.NativeCall) return showToast(tr('toast_use_app_for_calls', 'Skambučiams naudok Quillamar programą.'));
  const known = Object.values(window._friendsMap || {});
  if (known.length) dmInviteFriendsCache = known;
  else {
    try {
      const r = await syncApi('/api/friends');
      dmInviteFriendsCache = r && Array.isArray(r.friends) ? r.friends : [];
    } catch (_) { dmInviteFriendsCache = []; }
  }
  const search = $('dm-invite-call-search');
  if (search) search.value = '';
  refreshDmInviteCallList();
  const m = $('dm-invite-call-modal');
  if (m) m.classList.add('visible');
  if (search) search.focus();
  return undefined;
}

// ---------------------------------------------------------------- buttons

function onDmCallButton(video) {
  const f = selectedFriend;
  if (!f || !(mainView === 'friends' || mainView === 'chats')) return;
  const sig = dmCallSignaling();
  if (!sig || !sig.isConnected()) {
    showToast(tr('toast_p2p_or_wait', 'Junkis prie P2P arba palauk.'));
    return;
  }
  if (f.isGroup) {
    const me = typeof ownUserId === 'function' ? ownUserId() : '';
    const others = (f.memberIds || []).filter((id) => String(id) !== me);
    showToast(others.length ? tr('toast_group_calls_soon', 'Grupiniai skambučiai – netrukus.') : tr('call_group_no_members', 'Grupėje nėra kitų narių.'));
    return;
  }
  startDmVoiceCallWithPeer(String(f.id), f.displayName || f.username || 'Draugas', null, { video });
}

function bindDmCallWindow() {
  const on = (id, type, fn) => { const n = $(id); if (n) n.addEventListener(type, fn); };
  on('dm-voice-call-btn', 'click', () => onDmCallButton(false));
  on('dm-video-call-btn', 'click', () => onDmCallButton(true));
  on('dm-invite-friend-call-btn', 'click', () => { openDmInviteCallModal(); });
  on('dm-invite-call-close', 'click', closeDmInviteCallModal);
  on('dm-invite-call-modal', 'click', (e) => { if (e.target === e.currentTarget) closeDmInviteCallModal(); });
  on('dm-invite-call-search', 'input', refreshDmInviteCallList);
  on('call-accept-btn', 'click', () => { acceptIncomingDmCall(false); });
  on('call-accept-voice-only-btn', 'click', () => { acceptIncomingDmCall(false); });
  on('call-accept-video-btn', 'click', () => { acceptIncomingDmCall(true); });
  for (const id of ['call-reject-btn', 'call-end-btn', 'call-mini-end', 'call-bar-end']) on(id, 'click', () => { finalizeNativeCallHangup(); });
  on('dm-voice-room-dismiss-btn', 'click', hideDmVoiceRoomBanner);
  on('dm-voice-room-join-btn', 'click', () => {
    const room = _dmVoiceRoomBannerRoomId;
    const peer = _dmVoiceRoomPeerId || (selectedFriend && !selectedFriend.isGroup ? String(selectedFriend.id) : null);
    hideDmVoiceRoomBanner();
    if (peer) startDmVoiceCallWithPeer(peer, friendCallName(peer), room, { video: false });
  });
  on('dm-call-tb-video', 'click', () => {
    const nc = window.NativeCall;
    const v = window.DmVideoCall;
    const live = nc && nc.peerId && (nc.callState === 'connected' || nc.callState === 'connecting');
    if (live && v && typeof v.startVideoOrToggle === 'function') {
      Promise.resolve(v.startVideoOrToggle()).catch(() => {});
    } else {
      showToast(tr('toast_video_coming_soon', 'Tik balso skambučiai.'));
    }
  });
  on('dm-call-tb-share', 'click', () => showToast(tr('toast_screen_share_soon', 'Ekrano bendrinimas – ruošiama.')));
}
bindDmCallWindow();

pageHooks.provide('applyCallViewRules', () => { updateCallBarVisibility(); applyDmCallScopedUi(); });
pageHooks.provide('setupDmCallStageResize', setupDmCallStageResize);

export {
  applyDmCallScopedUi, applyDmCallStageHeightFromStorage, getDmCallPeerId, showCallModal,
  startNativeCallDurationTimer, stopNativeCallDurationTimer, syncDmCallMicUi, updateCallBarForState,
};
