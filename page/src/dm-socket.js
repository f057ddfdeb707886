// ---------------------------------------------------------------- direct-message socket
// One websocket to the service while signed in. The service pushes what concerns this user
// (direct and group messages, edits, reactions, typing, friend changes, versions, relayed call
// signaling); the page sends its hello, direct messages, typing, reactions and a second copy of
// each call-signaling message over it.
import { syncApi } from './api.js';
import { $, invoke } from './bridge.js';
import { renderChatsList, restoreClearedChat } from './chats-list.js';
import { clearUnreadCounts, mainView, selectedFriend, setFriendsMap, setUnreadCount, unreadByFriendId } from './chats-store.js';
import { findFriendPanel } from './dm-chat.js';
import { DM_RELAY_MSG_TYPES } from './dm-signaling.js';
import { renderFriendsList, updateFriendBadgeIncremental, updateFriendOnlineStatus } from './friends.js';
import { pageHooks } from './hooks.js';
import { formatChatMessageText, setFormattedMessageText } from './messages.js';
import { getAuth, isSignedIn } from './session.js';
import { DEFAULT_AUTH_URL, configuredAuthUrl } from './state.js';
import { tr } from './ui.js';
import { currentUser, updateChatsBadge, updateFriendsBadge } from './user-bar.js';

var dmWs = null;
var dmWsReconnectDelay = 3000;
var dmWsReconnectTimer = null;
// Whether a socket of this sign-in has opened before: the next open is a reconnection.
var dmWsOpenedBefore = false;
var DM_WS_RECONNECT_MIN_MS = 3000;
var DM_WS_RECONNECT_MAX_MS = 30000;

// Call-signaling messages waiting for the socket to open: {targetId, msg, t}. Bounded in count
// and age, since a call offer older than the ringing time is of no use to the other side.
var _dmSignalingRelayQueue = [];
var DM_SIGNALING_RELAY_MAX = 320;
var DM_SIGNALING_RELAY_MAX_AGE_MS = 50000;

function ownUserId() {
  const u = currentUser();
  return u && u.id != null ? String(u.id) : '';
}

// Calls a function another area of the page defines, when that area is loaded.
function callPageFunction(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

function dmSocketUrl(token) {
  const base = (configuredAuthUrl() || DEFAULT_AUTH_URL).replace(/^http/, 'ws').replace(/\/$/, '');
  return base + '/ws?token=' + encodeURIComponent(token);
}

function isSocketOpen(ws) {
  return !!ws && ws.readyState === 1;
}

function inDirectView() {
  return mainView === 'friends' || mainView === 'chats';
}

// True while the direct chat with this user is on screen.
function isDmChatOpen(userId) {
  return inDirectView() && !!selectedFriend && !selectedFriend.isGroup && userId != null &&
    String(selectedFriend.id) === String(userId);
}

// The panel of a chat opened earlier; the direct chats area knows its panels best.
function findChatPanel(id) {
  if (typeof findFriendPanel === 'function') return findFriendPanel(id);
  const host = $('friends-chat-messages');
  if (!host || id == null) return null;
  for (const panel of host.querySelectorAll('.friend-chat-panel')) {
    if (panel.dataset.friendId === String(id)) return panel;
  }
  return null;
}

function findMessageRow(root, messageId) {
  if (!root) return null;
  for (const row of root.querySelectorAll('[data-message-id]')) {
    if (row.dataset.messageId === String(messageId)) return row;
  }
  return null;
}

function updateUserBarStatus(isOnline) {
  const dot = $('user-bar-status-dot');
  if (!dot) return;
  const online = isSignedIn() && !!isOnline;
  dot.classList.remove('online', 'status-online', 'status-offline');
  dot.classList.add(online ? 'status-online' : 'status-offline');
  dot.title = !isSignedIn() ? tr('user_status_signed_out', 'Neprisijungęs') : online ? 'Online' : 'Offline';
}

function connectDmWebSocket() {
  const auth = getAuth();
  if (!auth || !auth.token) return;
  disconnectDmWebSocket(false);
  // A reconnection that was waiting would replace the socket opened now.
  if (dmWsReconnectTimer) clearTimeout(dmWsReconnectTimer);
  dmWsReconnectTimer = null;
  let ws;
  try {
    ws = new WebSocket(dmSocketUrl(auth.token));
  } catch (e) {
    dmWs = null;
    updateUserBarStatus(false);
    return;
  }
  dmWs = ws;
  // Events of a socket that was closed on purpose, or replaced by a newer one, change nothing.
  const stale = () => ws.__quillamarRetired === true || (dmWs !== null && dmWs !== ws);
  ws.onopen = () => {
    if (stale()) return;
    dmWsReconnectDelay = DM_WS_RECONNECT_MIN_MS;
    invoke('get_app_version', {}).then((v) => {
      if (dmWs !== ws || !isSocketOpen(ws)) return;
      try { ws.send(JSON.stringify({ type: 'hello', version: v ? String(v) : '0.0.0' })); } catch (_) { /* closing */ }
    }, () => { /* no version without the bridge: no hello */ });
    flushDmSignalingRelayQueue();
    syncUnreadDms();
    updateUserBarStatus(true);
    // What was pushed while there was no socket is fetched by the chats on screen, and, after a
    // lost connection, the friend requests and the sidebar list of the view.
    callPageFunction('catchUpAfterReconnect');
    if (dmWsOpenedBefore) {
      updateFriendsBadge();
      if (mainView === 'friends') renderFriendsList();
      else if (mainView === 'chats') renderChatsList();
    }
    dmWsOpenedBefore = true;
  };
  ws.onmessage = (ev) => {
    if (dmWs !== ws) return;
    let data;
    try { data = JSON.parse(typeof ev.data === 'string' ? ev.data : String(ev.data)); } catch (_) { return; }
    if (!data || typeof data !== 'object') return;
    try { handleDmSocketMessage(data); } catch (e) { console.warn('dm socket handler:', e); }
  };
  // An error is followed by a close event, which schedules the reconnection.
  ws.onerror = () => {
    if (stale()) return;
    dmWs = null;
    updateUserBarStatus(false);
  };
  ws.onclose = () => {
    if (stale()) return;
    ws.__quillamarRetired = true;
    dmWs = null;
    updateUserBarStatus(false);
    scheduleDmReconnect();
  };
}

function scheduleDmReconnect() {
  const a = getAuth();
  if (!a || !a.token) return;
  if (dmWsReconnectTimer) clearTimeout(dmWsReconnectTimer);
  const wait = dmWsReconnectDelay;
  dmWsReconnectDelay = Math.min(DM_WS_RECONNECT_MAX_MS, dmWsReconnectDelay * 2);
  dmWsReconnectTimer = setTimeout(() => {
    dmWsReconnectTimer = null;
    connectDmWebSocket();
  }, wait);
}

function disconnectDmWebSocket(clearRelayQueue) {
  const ws = dmWs;
  dmWs = null;
  if (ws) {
    ws.__quillamarRetired = true;
    try { ws.close(); } catch (_) { /* already closed */ }
  }
  if (clearRelayQueue !== false) {
    _dmSignalingRelayQueue.length = 0;
    if (dmWsReconnectTimer) clearTimeout(dmWsReconnectTimer);
    dmWsReconnectTimer = null;
  }
}

// Sign-out: the socket closes, queued call signaling is dropped, the unread counts go.
function onDmSignedOut() {
  disconnectDmWebSocket(true);
  dmWsReconnectDelay = DM_WS_RECONNECT_MIN_MS;
  dmWsOpenedBefore = false;
  clearUnreadCounts();
  setFriendsMap({});
  updateUserBarStatus(false);
}

// ---------------------------------------------------------------- pushed messages

// The other party of a change pushed for a direct chat: the friend when the change is the user's
// own (made in another window), else its sender.
function otherPartyOf(data, me) {
  return data.fromUserId != null && String(data.fromUserId) === me ? data.friendId : data.fromUserId;
}

// A change for a chat whose panel is loading or catching up waits for it (see deferPanelPush).
function deferredForPanel(chatId, isMessage, data) {
  return callPageFunction('deferPanelPush', chatId, isMessage, () => handleDmSocketMessage(data)) === true;
}

function handleDmSocketMessage(data) {
  const me = ownUserId();
  switch (data.type) {
    case 'dm_message':
      if (data.fromUserId != null && deferredForPanel(String(data.fromUserId), true, data)) return;
      return onPushedDm(data, me);
    case 'dm_message_deleted': {
      if (data.messageId == null || (data.friendId == null && data.fromUserId == null)) return;
      const other = otherPartyOf(data, me);
      if (deferredForPanel(other, false, data)) return;
      const row = findMessageRow(findChatPanel(other), data.messageId);
      if (row) row.remove();
      return;
    }
    // Edits and reactions reach every panel of the chat, open or not: a panel is never loaded
    // again, so one missed here would stay wrong.
    case 'dm_message_edited': {
      if (data.messageId == null || !data.message) return;
      const other = otherPartyOf(data, me);
      if (other == null || deferredForPanel(other, false, data)) return;
      const row = findMessageRow(findChatPanel(other), data.messageId);
      const textEl = row && row.querySelector('.message-text');
      if (textEl) fillFormattedMessageText(textEl, data.message.text);
      return;
    }
    case 'dm_reaction': {
      if (data.messageId == null || !data.reactions || typeof data.reactions !== 'object') return;
      const other = otherPartyOf(data, me);
      if (other == null || deferredForPanel(other, false, data)) return;
      const row = findMessageRow(findChatPanel(other), data.messageId);
      if (!row) return;
      const counts = {};
      const mine = [];
      for (const [emoji, ids] of Object.entries(data.reactions)) {
        const list = Array.isArray(ids) ? ids : [];
        counts[emoji] = list.length;
        if (list.some((id) => String(id) === me)) mine.push(emoji);
      }
      callPageFunction('setMessageReactions', row, counts);
      callPageFunction('setMyReactions', row, mine);
      callPageFunction('renderMessageReactions', row);
      if (isDmChatOpen(other) && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'center', behavior: 'instant' });
      return;
    }
    case 'dm_typing':
      if (data.fromUserId == null || !isDmChatOpen(data.fromUserId)) return;
      callPageFunction('showDmTypingIndicator', data.displayName || tr('user', 'Vartotojas'));
      return;
    case 'group_message': {
      if (data.groupId == null || !data.message) return;
      if (data.message.authorId != null && String(data.message.authorId) === me) return;
      if (deferredForPanel(String(data.groupId), true, data)) return;
      const panel = findChatPanel(data.groupId);
      if (panel) callPageFunction('appendDmMessageToPanel', panel, data.message);
      return;
    }
    case 'groups_changed': return renderChatsList();
    // A request came, went or was answered on either side: the badge, and the friends list with
    // its requests (or the chats list) of the view on screen.
    case 'friend_requests_changed':
      updateFriendsBadge();
      if (mainView === 'friends') return renderFriendsList();
      if (mainView === 'chats') return renderChatsList();
      return undefined;
    case 'dm_signaling': {
      if (data.fromUserId == null || !data.body || typeof data.body !== 'object') return;
      const transport = window.DmSignaling;
      if (!transport || typeof transport.handleMessage !== 'function') return;
      // Only the call messages take this path; a room, presence or error message here came from
      // a user, not from the service.
      if (!(DM_RELAY_MSG_TYPES || []).includes(data.body.type)) {
        console.warn('[DmSocket] dm_signaling of a type that is not relayed dropped:', String(data.body.type).slice(0, 64));
        return;
      }
      transport.handleMessage(Object.assign({}, data.body, { fromId: String(data.fromUserId) }));
      return;
    }
    case 'friend_online':
    case 'friend_offline':
      if (data.userId == null) return;
      // A call with this friend hears of it whatever the view.
      callPageFunction('onDmCallPeerPresence', String(data.userId), data.type === 'friend_online');
      if (!inDirectView()) return;
      updateFriendOnlineStatus(String(data.userId), data.type === 'friend_online');
      return;
    case 'new_version': return callPageFunction('showUpdateFromPush', data);
    // Servers, channels and members that changed: the server area redraws what it shows.
    default: return callPageFunction('onServerPush', data);
  }
}

function onPushedDm(data, me) {
  if (data.fromUserId == null || !data.message || typeof data.message !== 'object') return;
  const from = String(data.fromUserId);
  if (from === me) return;
  if (isDmChatOpen(from)) {
    callPageFunction('hideDmTypingIndicator');
    callPageFunction('appendDmMessageToDom', data.message);
    return;
  }
  setUnreadCount(from, (Number(unreadByFriendId[from]) || 0) + 1);
  if (restoreClearedChat(from) && mainView === 'chats') renderChatsList();
  updateChatsBadge();
  updateFriendsBadge();
  if (inDirectView()) updateFriendBadgeIncremental(from);
  const panel = findChatPanel(from);
  if (panel) callPageFunction('appendDmMessageToPanel', panel, data.message);
}

// The formatter answers markup built from escaped text; a node is used as it is. Without the
// message view loaded, the text is shown plain.
function fillFormattedMessageText(node, text) {
  const plain = text == null ? '' : String(text);
  if (typeof setFormattedMessageText === 'function') return setFormattedMessageText(node, plain);
  if (typeof formatChatMessageText !== 'function') {
    node.textContent = plain;
    return;
  }
  const out = formatChatMessageText(plain);
  if (out && typeof out === 'object' && typeof out.nodeType === 'number') {
    node.replaceChildren(out);
  } else {
    const doc = new DOMParser().parseFromString('<body>' + String(out == null ? '' : out) + '</body>', 'text/html');
    node.replaceChildren(...doc.body.childNodes);
  }
}

// ---------------------------------------------------------------- call-signaling relay

function pruneDmSignalingRelayQueue() {
  const now = Date.now();
  while (_dmSignalingRelayQueue.length && now - _dmSignalingRelayQueue[0].t > DM_SIGNALING_RELAY_MAX_AGE_MS) {
    _dmSignalingRelayQueue.shift();
  }
}

function queueDmSignaling(targetId, msg) {
  if (_dmSignalingRelayQueue.length >= DM_SIGNALING_RELAY_MAX) return;
  _dmSignalingRelayQueue.push({ targetId: String(targetId), msg: Object.assign({}, msg), t: Date.now() });
}

function relayDmSignalingViaAuthWs(targetId, msg) {
  pruneDmSignalingRelayQueue();
  if (!isSocketOpen(dmWs)) return queueDmSignaling(targetId, msg);
  try {
    dmWs.send(JSON.stringify({ type: 'dm_signaling', targetId: String(targetId), body: msg }));
  } catch (_) {
    queueDmSignaling(targetId, msg);
  }
  return undefined;
}

function flushDmSignalingRelayQueue() {
  pruneDmSignalingRelayQueue();
  while (_dmSignalingRelayQueue.length) {
    if (!isSocketOpen(dmWs)) return;
    const item = _dmSignalingRelayQueue.shift();
    try {
      dmWs.send(JSON.stringify({ type: 'dm_signaling', targetId: item.targetId, body: item.msg }));
    } catch (_) {
      _dmSignalingRelayQueue.unshift(item);
      return;
    }
  }
}
window._quillamarRelayDmSignaling = relayDmSignalingViaAuthWs;

// ---------------------------------------------------------------- unread counts

async function syncUnreadDms() {
  if (!isSignedIn()) return;
  let answer;
  try {
    answer = await syncApi('/api/dms/unread');
  } catch (_) {
    return;
  }
  const unread = answer && answer.unread && typeof answer.unread === 'object' ? answer.unread : {};
  const ids = Object.keys(unread);
  // Counts only grow here: a message pushed since the service counted must not be lost, and
  // opening a chat is what sets its count back to zero.
  // The chat on screen is being read: its count stays at zero.
  for (const id of ids) {
    if (isDmChatOpen(id)) continue;
    setUnreadCount(id, Math.max(Number(unreadByFriendId[id]) || 0, Number(unread[id]) || 0));
  }
  updateChatsBadge();
  updateFriendsBadge();
  if (mainView === 'friends') for (const id of ids) updateFriendBadgeIncremental(id);
}

pageHooks.provide('fetchUnreadCounts', syncUnreadDms);
pageHooks.provide('connectDmSocket', connectDmWebSocket);
pageHooks.provide('closeDmSocket', () => {
  disconnectDmWebSocket(true);
  updateUserBarStatus(false);
});
pageHooks.provide('signedOut', onDmSignedOut);

export {
  _dmSignalingRelayQueue, callPageFunction, connectDmWebSocket, disconnectDmWebSocket, dmWs,
  flushDmSignalingRelayQueue, handleDmSocketMessage, inDirectView, ownUserId, relayDmSignalingViaAuthWs,
  syncUnreadDms,
};
