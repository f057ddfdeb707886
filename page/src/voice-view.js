// ---------------------------------------------------------------- voice channel view
// The voice channel as the user sees it: the view's connect, mute, unmute and disconnect buttons,
// its status texts and member list, the user bar's microphone and headset icons, and the members
// shown under each voice channel of the open server (voice presence). Joining and leaving go
// through window.NativeVoice, which picks LiveKit or the native mesh.
// server id -> { channel id -> [{id, nickname}] }, from "server-voice-presence"; kept until sign-out.
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { renderChannels } from './channels.js';
import { currentChannel, currentServer, serverVoiceSubscribedServerId, setServerVoiceSubscribedServerId } from './chats-store.js';
import { el, setChildren } from './dom.js';
import { pageHooks } from './hooks.js';
import { isVoiceChannel, showEl } from './servers.js';
import { nickname } from './session-store.js';
import { getAuth } from './session.js';
import { showToast, tr } from './ui.js';
import { currentUser } from './user-bar.js';

var serverVoicePresenceByServer = {};

function voiceDriver() {
  return window.NativeVoice || null;
}

function voiceDriverConnected() {
  const nv = voiceDriver();
  return !!(nv && typeof nv.isConnected === 'function' && nv.isConnected());
}

function setVoiceStatusLine(text) {
  const line = $('voice-status');
  if (line) line.textContent = text == null ? '' : String(text);
}

// ---------------------------------------------------------------- member list

// A member whose connection is being restored carries the retry text until its media is back.
function voiceParticipantEl(id, name, own, reconnecting) {
  const letter = name ? name.charAt(0).toUpperCase() : '?';
  return el('div', { class: ['voice-participant', own && 'voice-participant-self', reconnecting && 'voice-participant-reconnecting'], dataset: { userId: id } },
    el('span', { class: 'voice-participant-avatar' }, letter),
    el('span', { class: 'voice-participant-name' }, name + (own ? ' (tu)' : '')),
    reconnecting && el('span', { class: 'voice-participant-state' }, tr('voice_connection_retry', 'Ryšys atstatomas per saugų kanalą...')));
}

function renderVoiceParticipants() {
  const box = $('voice-participants');
  if (!box || !currentChannel || !isVoiceChannel(currentChannel)) return;
  const nv = voiceDriver();
  const peers = nv && Array.isArray(nv.peers) ? nv.peers : [];
  const own = String(nickname || '');
  setChildren(box,
    voiceParticipantEl('me', own, true),
    peers.map((p) => {
      const name = p && p.nickname ? String(p.nickname) : 'Vartotojas';
      const id = p && p.id != null ? String(p.id) : '';
      return voiceParticipantEl(id, name, false, !!id && typeof nv.isReconnecting === 'function' && nv.isReconnecting(id));
    }));
}

// ---------------------------------------------------------------- user bar icons

// Which mute the microphone icon shows: a direct call's while one runs, else the voice channel's.
async function updateUserBarIcons() {
  const nv = voiceDriver();
  if (nv && hasBridge()) {
    try {
      let state = null;
      try { state = await invoke('call_get_state', {}); } catch (_) { state = null; }
      const mirror = (window.__mediaSession && window.__mediaSession.call) || {};
      const lkDm = !!(mirror.active && mirror.livekitDm)
        || !!(window.DmLivekitCall && typeof window.DmLivekitCall.isActive === 'function' && window.DmLivekitCall.isActive());
      const inCall = !!(state && state.active) || !!mirror.active || lkDm
        || !!(window.NativeCall && window.NativeCall.peerId);
      const cmd = inCall && !lkDm ? 'call_get_mute' : 'voice_get_mute';
      nv.isMuted = !!(await invoke(cmd, {}));
    } catch (_) { /* the shown mute stays */ }
  }
  const muted = !!(nv && nv.isMuted);
  const deaf = !!(nv && nv.isHeadsetMuted);
  const show = (id, icon, on) => {
    const btn = $(id);
    if (!btn) return;
    const glyph = btn.querySelector('.material-icons');
    if (glyph) glyph.textContent = icon;
    btn.classList.toggle('muted', on);
  };
  show('user-bar-mic', muted ? 'mic_off' : 'mic', muted);
  show('user-bar-headset', deaf ? 'headset_off' : 'headset', deaf);
}

// ---------------------------------------------------------------- view update

function updateVoiceUI(status) {
  const nv = voiceDriver();
  const connected = status === 'connected' || (status == null && voiceDriverConnected());
  const mic = !!(nv && nv.hasMic);
  const muted = !!(nv && nv.isMuted);
  showEl('voice-join-btn', !connected);
  showEl('voice-mute-btn', connected && mic && !muted);
  showEl('voice-unmute-btn', connected && mic && muted);
  showEl('voice-leave-btn', connected);
  updateUserBarIcons();
  const label = $('voice-status-label');
  if (label) {
    label.textContent = status === 'connected' ? tr('voice_connected', 'Prisijungta')
      : status === 'error' ? tr('toast_error', 'Klaida') : '';
    label.classList.toggle('voice-status-error', status === 'error');
  }
  if (connected) {
    renderVoiceParticipants();
    showEl('voice-no-mic-hint', !mic);
  } else {
    showEl('voice-no-mic-hint', false);
  }
}

// ---------------------------------------------------------------- buttons

function currentVoiceRoomId() {
  if (!currentServer || !currentChannel || !isVoiceChannel(currentChannel)) return '';
  const s = currentServer.id != null ? String(currentServer.id) : '';
  const c = currentChannel.id != null ? String(currentChannel.id) : '';
  return s && c ? s + '_' + c : '';
}

// A voice channel and a direct call do not run at once: the call ends first.
async function endDirectCallForVoice() {
  const call = (window.__mediaSession && window.__mediaSession.call) || {};
  if (call.active && call.livekitDm) {
    if (window.DmLivekitCall && typeof window.DmLivekitCall.disconnect === 'function') {
      try { await window.DmLivekitCall.disconnect(); } catch (_) { /* ignored */ }
    }
  } else if (window.NativeCall && window.NativeCall.peerId && typeof window.NativeCall.endCall === 'function') {
    try { await window.NativeCall.endCall(); } catch (_) { /* ignored */ }
  }
}

async function onVoiceJoinClick() {
  const nv = voiceDriver();
  if (!hasBridge() || !nv || typeof nv.join !== 'function') {
    showToast(tr('toast_use_app_for_calls', 'Balsui naudok Quillamar programą.'));
    return;
  }
  const roomId = currentVoiceRoomId();
  const user = currentUser();
  const userId = user && user.id != null ? String(user.id) : '';
  if (!roomId || !userId) {
    showToast(tr('toast_error', 'Klaida'));
    return;
  }
  await endDirectCallForVoice();
  setVoiceStatusLine(tr('voice_connecting', 'Bandoma prisijungti...'));
  try {
    await nv.join(roomId, userId, nickname);
  } catch (e) {
    setVoiceStatusLine(errorText(e) || tr('voice_connect_failed', 'Nepavyko prisijungti.'));
    updateVoiceUI('error');
    return;
  }
  updateVoiceUI('connected');
  setVoiceStatusLine(nv.hasMic ? tr('voice_connected_talk', 'Prisijungta – galite kalbėti')
    : tr('voice_connected_listen', 'Prisijungta – galite tik klausytis'));
  showEl('voice-no-mic-hint', !nv.hasMic);
  renderVoiceParticipants();
}

async function onVoiceMuteClick() {
  const nv = voiceDriver();
  if (!nv) return;
  await nv.toggleMute();
  updateVoiceUI();
}

async function onVoiceLeaveClick() {
  const nv = voiceDriver();
  if (!nv) return;
  try {
    await nv.leave();
  } catch (e) {
    console.warn('[voice] leave:', errorText(e));
  }
  updateVoiceUI('disconnected');
  setVoiceStatusLine(tr('voice_disconnected_hint', 'Atsijungta. Spausk „Prisijungti" norint vėl prisijungti.'));
  renderVoiceParticipants();
}

// Opening a voice channel shows where the driver stands.
function showVoiceChannelState() {
  const nv = voiceDriver();
  if (voiceDriverConnected()) {
    setVoiceStatusLine(nv.hasMic ? tr('voice_connected_talk', 'Prisijungta – galite kalbėti')
      : tr('voice_connected_listen_no_mic', 'Prisijungta – galite tik klausytis (nėra mikrofono)'));
    updateVoiceUI('connected');
  } else {
    setVoiceStatusLine(tr('voice_connect_hint', 'Spausk „Prisijungti" norint prisijungti prie balso pokalbio.'));
    updateVoiceUI('disconnected');
  }
}

// ---------------------------------------------------------------- driver callbacks

var voiceEventHandlersRegistered = false;
function registerVoiceEventHandlers() {
  const nv = voiceDriver();
  if (voiceEventHandlersRegistered || !hasBridge() || !nv || typeof nv.setupListeners !== 'function') return undefined;
  voiceEventHandlersRegistered = true;
  return nv.setupListeners(
    () => renderVoiceParticipants(),
    () => renderVoiceParticipants(),
    () => renderVoiceParticipants(),
    () => { updateVoiceUI('disconnected'); renderVoiceParticipants(); },
    () => { updateVoiceUI(); updateUserBarIcons(); },
    () => { showToast(tr('voice_connection_retry', 'Ryšys atstatomas per saugų kanalą...')); renderVoiceParticipants(); },
  );
}

// ---------------------------------------------------------------- voice presence

function handleServerVoicePresence(msg) {
  if (!msg || typeof msg !== 'object' || msg.type !== 'server-voice-presence') return;
  const serverId = msg.serverId != null ? String(msg.serverId) : '';
  if (!serverId) return;
  const table = {};
  const chans = msg.channels && typeof msg.channels === 'object' ? msg.channels : {};
  for (const key of Object.keys(chans)) {
    const list = Array.isArray(chans[key]) ? chans[key] : [];
    table[key] = list.map((u) => ({
      id: u && u.id != null ? String(u.id) : '',
      nickname: u && u.nickname != null ? String(u.nickname) : 'User',
    }));
  }
  serverVoicePresenceByServer[serverId] = table;
  if (currentServer && String(currentServer.id) === serverId) renderChannels();
}

function voicePresenceUsersForChannel(serverId, channelId) {
  const table = serverVoicePresenceByServer[String(serverId)];
  const list = table && table[String(channelId)];
  return Array.isArray(list) ? list.slice() : [];
}

function voiceSignaling() {
  const sig = window.DmSignaling;
  if (!sig || typeof sig.isConnected !== 'function' || !sig.isConnected()) return null;
  // Presence messages come back through the signaling transport's presence callback.
  if (typeof sig.onServerVoicePresence !== 'function') sig.onServerVoicePresence = handleServerVoicePresence;
  return sig;
}

function subscribeServerVoiceForCurrentServer() {
  const auth = getAuth();
  if (!auth || !auth.token || !currentServer) return;
  const sig = voiceSignaling();
  if (!sig || typeof sig.sendServerVoiceSubscribe !== 'function') return;
  const serverId = String(currentServer.id);
  if (serverVoiceSubscribedServerId != null && String(serverVoiceSubscribedServerId) !== serverId
    && typeof sig.sendServerVoiceUnsubscribe === 'function') {
    sig.sendServerVoiceUnsubscribe(String(serverVoiceSubscribedServerId));
  }
  sig.sendServerVoiceSubscribe(serverId);
  setServerVoiceSubscribedServerId(serverId);
}

function unsubscribeServerVoice() {
  const sig = window.DmSignaling;
  if (serverVoiceSubscribedServerId != null && sig && typeof sig.sendServerVoiceUnsubscribe === 'function') {
    try { sig.sendServerVoiceUnsubscribe(String(serverVoiceSubscribedServerId)); } catch (_) { /* dropped */ }
  }
  setServerVoiceSubscribedServerId(null);
  serverVoicePresenceByServer = {};
}

(function bindVoiceView() {
  const click = (id, fn) => { const n = $(id); if (n) n.addEventListener('click', () => { fn(); }); };
  click('voice-join-btn', onVoiceJoinClick);
  click('voice-mute-btn', onVoiceMuteClick);
  click('voice-unmute-btn', onVoiceMuteClick);
  click('voice-leave-btn', onVoiceLeaveClick);
})();

pageHooks.provide('registerVoiceEventHandlers', registerVoiceEventHandlers);
pageHooks.provide('renderVoiceControls', () => { if (currentChannel && isVoiceChannel(currentChannel)) updateVoiceUI(); });
pageHooks.provide('subscribeVoicePresence', subscribeServerVoiceForCurrentServer);
pageHooks.provide('unsubscribeVoicePresence', unsubscribeServerVoice);

export {
  handleServerVoicePresence, showVoiceChannelState, subscribeServerVoiceForCurrentServer, updateUserBarIcons,
  updateVoiceUI, voicePresenceUsersForChannel,
};
