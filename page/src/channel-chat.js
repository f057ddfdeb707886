// ---------------------------------------------------------------- the open text channel
// The message list of the open text channel, its cache, the chat socket that carries live
// messages and typing between the members in the channel's room, the typing line, and the plain
// text send that the composer replaces when it is loaded.
import { apiPath, syncApi } from './api.js';
import { cssUrlValue } from './avatars.js';
import { $, APP_CONFIG, errorText } from './bridge.js';
import { currentChannel, currentServer, lastChannelDateKey, lastMessageTimestamp, setLastChannelDateKey, setLastMessageTimestamp } from './chats-store.js';
import { el } from './dom.js';
import { showEmojiPicker } from './emoji-picker.js';
import { pageHooks } from './hooks.js';
import { MESSAGE_FILE_PLACEHOLDERS, applyServerReactionsToDiv, bindMessageActions, createMessageActionsEl, delegateMessageClicks, drawMessageHistory, finishMessageHistory, formatChatMessageNodes, formatMessageTime, getDateKey, isMessageContinuation, isMessageHistoryPending, lastMessageRowOf, maybeAppendDateSeparator, messageFileSize, messageFileSource, messageHasFile, openDmSocket, planMessageHistory, renderMessageFileEl, renderMessageReactions, scrollMessagesToBottom } from './messages.js';
import { inServerTextChannel, isVoiceChannel, ownId, showEl } from './servers.js';
import { nickname } from './session-store.js';
import { getAuth, isSignedIn } from './session.js';
import { DEFAULT_SIGNALING_URL } from './state.js';
import { showToast, tr, userErrorText } from './ui.js';
import { WINDOW_PAGE, WINDOW_ROWS, drawnMessageIds, finishPageAbove, holdsNewest, nearNewerEdge, nearOlderEdge, putPageAbove, putPageBelow } from './windowed-list.js';

var chatWs = null;
// The day of the last row of the channel list (the message view reads it for separators).
var channelMessageCache = new Map();
var channelMessageCacheKeys = [];
var CHANNEL_CACHE_MAX = 30;
var CHAT_TYPING_SEND_INTERVAL = 2000;
var CHAT_TYPING_STOP_AFTER_MS = 3000;
var CHAT_TYPING_SHOW_MS = 5000;
var OWN_ECHO_GRACE_MS = 1500;
var chatTypingSendTimer = null;
var chatTypingStopTimer = null;
var chatTypingHideTimer = null;

function channelCacheKey(serverId, channelId) {
  return String(serverId) + '_' + String(channelId);
}

function openChannelKey() {
  return currentServer && currentChannel && !isVoiceChannel(currentChannel) ? channelCacheKey(currentServer.id, currentChannel.id) : null;
}

function messagesList() {
  return $('messages');
}

function messagesContainer() {
  return $('messages-container');
}

function forgetChannelCache(serverId, channelId) {
  const key = channelCacheKey(serverId, channelId);
  channelMessageCache.delete(key);
  channelMessageCacheKeys = channelMessageCacheKeys.filter((k) => k !== key);
}

// olderBefore: the id of the oldest message held when the service has older ones, else ''.
function putChannelCache(key, messages, lastTs, olderBefore) {
  if (!channelMessageCache.has(key)) channelMessageCacheKeys.push(key);
  channelMessageCache.set(key, { messages, lastTimestamp: lastTs, olderBefore: olderBefore || '' });
  while (channelMessageCacheKeys.length > CHANNEL_CACHE_MAX) channelMessageCache.delete(channelMessageCacheKeys.shift());
}

// ---------------------------------------------------------------- drawing a channel message

// The type of a channel attachment: the record's, the data URL's, else by the name's extension.
var CHANNEL_MIME_BY_EXT = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp', bmp: 'image/bmp',
  heic: 'image/heic', heif: 'image/heif', avif: 'image/avif', mp4: 'video/mp4', webm: 'video/webm', mov: 'video/quicktime',
  zip: 'application/zip', pdf: 'application/pdf',
};

function channelAttachmentMime(msg) {
  if (msg.mime_type) return String(msg.mime_type);
  if (typeof msg.image === 'string' && msg.image.startsWith('data:')) {
    const end = msg.image.indexOf(';');
    if (end > 5) return msg.image.slice(5, end);
  }
  const name = String(msg.image_filename || '');
  if (name) {
    const m = /\.([^.]+)$/.exec(name);
    return (m && CHANNEL_MIME_BY_EXT[m[1].toLowerCase()]) || 'application/octet-stream';
  }
  return 'application/octet-stream';
}

function channelMessageAvatarEl(msg) {
  if (msg.avatar) {
    return el('div', { class: 'message-avatar', style: { 'background-image': 'url(' + cssUrlValue(msg.avatar) + ')', 'background-size': 'cover', 'background-position': 'center' } });
  }
  return el('div', { class: 'message-avatar' }, (String(msg.author || '').charAt(0) || '?').toUpperCase());
}

// A channel attachment that does not load turns into a download link.
function withChannelFileFallback(node, src, name) {
  if (!node) return node;
  if (node.tagName === 'IMG') {
    node.addEventListener('error', () => {
      node.replaceWith(el('div', { class: 'message-file-failed' }, '🖼 ' + (name || 'failas') + ' ',
        el('a', { class: 'message-file-link', href: src, download: name, target: '_blank', rel: 'noopener noreferrer' }, 'Atsisiųsti')));
    }, { once: true });
  } else if (node.tagName === 'VIDEO') {
    node.addEventListener('error', () => {
      node.replaceWith(el('a', { class: 'message-file-link', href: src, download: name, target: '_blank', rel: 'noopener noreferrer' },
        '📄 Atsisiųsti ' + (name || 'failas')));
    }, { once: true });
  }
  return node;
}

// The message each channel row was made from, so a history drawn over rows that came in while
// it loaded can keep them.
var channelRowMessages = new WeakMap();

function createChannelMessageEl(msg, continuation) {
  const time = formatMessageTime(msg.timestamp);
  const hasFile = messageHasFile(msg);
  const text = msg.text == null ? '' : String(msg.text);
  const showText = text !== '' && !(hasFile && MESSAGE_FILE_PLACEHOLDERS.includes(text));
  const row = el('div', {
    class: ['message', continuation && 'message-continuation'],
    dataset: {
      timestamp: msg.timestamp != null ? msg.timestamp : '',
      authorId: msg.authorId != null ? msg.authorId : '',
      author: msg.author != null ? msg.author : '',
      messageId: msg.id != null ? msg.id : null,
      reactions: '{}',
      myReactions: '[]',
    },
  });
  const left = continuation
    ? el('div', { class: 'message-time-placeholder', title: time }, el('span', { class: 'message-time-hover' }, time))
    : channelMessageAvatarEl(msg);
  const content = el('div', { class: 'message-content' });
  if (!continuation) {
    content.append(el('div', { class: 'message-header' },
      el('span', { class: 'message-author' }, msg.author ? String(msg.author) : 'Anonimas'),
      el('span', { class: 'message-time' }, time)));
  }
  if (showText) content.append(el('p', { class: 'message-text' }, formatChatMessageNodes(text)));
  if (hasFile) {
    const src = messageFileSource(msg);
    const name = msg.image_filename ? String(msg.image_filename) : '';
    const file = withChannelFileFallback(renderMessageFileEl(src, channelAttachmentMime(msg), name, messageFileSize(msg)), src, name);
    if (file) content.append(el('div', { class: 'message-file' }, file));
  }
  content.append(...createMessageActionsEl());
  row.append(left, content);
  channelRowMessages.set(row, msg);
  return row;
}

// Looks a row up in the whole list: the older rows of a history still being drawn go in first.
function findChannelRow(messageId) {
  const list = messagesList();
  if (!list || messageId == null) return null;
  finishMessageHistory(list);
  for (const row of list.querySelectorAll('.message[data-message-id]')) if (row.dataset.messageId === String(messageId)) return row;
  return null;
}

// One row at the end of the open channel's list: drawn by the message view when it is loaded,
// else here.
function appendChannelRow(msg, scroll) {
  if (pageHooks.isProvided('appendChannelMessage')) return pageHooks.call('appendChannelMessage', msg, scroll);
  return appendPlainChannelMessage(msg, scroll);
}

function appendPlainChannelMessage(msg, scroll) {
  const list = messagesList();
  if (!list || !msg) return null;
  const prev = lastMessageRowOf(list);
  const startKey = lastChannelDateKey != null ? lastChannelDateKey : (prev ? getDateKey(prev.timestamp) || null : null);
  const before = list.lastElementChild;
  setLastChannelDateKey(maybeAppendDateSeparator(list, msg.timestamp, startKey));
  const separated = list.lastElementChild !== before;
  const continuation = !separated && isMessageContinuation(msg, prev, prev && prev.timestamp);
  const row = createChannelMessageEl(msg, continuation);
  list.append(row);
  bindMessageActions(row, msg);
  if (scroll !== false) {
    const box = messagesContainer();
    if (box) box.scrollTop = box.scrollHeight;
  }
  return row;
}

// One channel row, not placed yet: the message view's when it is loaded, else the plain one.
function channelMessageRowEl(msg, continuation, opts) {
  const view = pageHooks.providedAt('appendChannelMessage');
  if (view) return view.row(msg, continuation, opts);
  const row = createChannelMessageEl(msg, continuation);
  bindMessageActions(row, msg, opts);
  return row;
}

// Fills the emptied list with a channel's history, newest screenful first (see drawMessageHistory),
// and scrolls to its last message. Rows appended later go after it, as if drawn one by one.
function drawChannelHistory(list, messages) {
  list.replaceChildren();
  delete list.dataset.newerAfter;
  setLastChannelDateKey(null);
  // A message view that appends rows but builds none for a whole history draws them one by one.
  const view = pageHooks.providedAt('appendChannelMessage');
  if (view && typeof view.row !== 'function') {
    for (const m of messages) appendChannelRow(m, false);
    scrollMessagesToBottom(messagesContainer(), list);
    return;
  }
  delegateMessageClicks(list);
  const items = messages.map((m) => ({ t: Number(m.timestamp) || 0, msg: m }));
  drawMessageHistory(list, planMessageHistory(items), ({ item, continuation }, into) => {
    into.append(channelMessageRowEl(item.msg, continuation, { delegated: true }));
  }, { scroller: messagesContainer() });
  let key = null;
  for (const { t } of items) key = getDateKey(t) || key;
  setLastChannelDateKey(key);
  scrollMessagesToBottom(messagesContainer(), list, { now: true });
}

function welcomeRowEl() {
  return el('div', { class: 'message message-welcome' }, el('div', { class: 'message-content' },
    el('p', { class: 'message-text nav-hint' }, tr('friends_start_chat', 'Pradėk pokalbį!'))));
}

function dimLine(text) {
  return el('div', { class: 'chat-panel-hint' }, text);
}

// ---------------------------------------------------------------- loading

async function showTextChannel(ch) {
  ensureChannelComposer();
  bindChannelOlderPages();
  showEl('voice-channel-view', false);
  showEl('voice-controls', false);
  showEl('text-channel-view', true);
  disconnectChatWebSocket();
  hideChannelTypingIndicator();
  const key = channelCacheKey(currentServer.id, ch.id);
  const cached = channelMessageCache.get(key);
  const list = messagesList();
  if (cached && cached.messages.length && list) {
    setLastMessageTimestamp(cached.lastTimestamp);
    drawChannelHistory(list, cached.messages);
    list.dataset.olderBefore = cached.olderBefore || '';
    loadMessages({ fromCache: true });
  } else {
    await loadMessages();
  }
  if (openChannelKey() !== key) return;
  if (isSignedIn()) connectChatWebSocket();
}

async function loadMessages(opts) {
  const fromCache = !!(opts && opts.fromCache);
  const key = openChannelKey();
  if (!key) return;
  const server = currentServer;
  const channel = currentChannel;
  const list = messagesList();
  if (!list) return;
  if (!fromCache) {
    list.replaceChildren(dimLine(tr('messages_loading', 'Kraunama...')));
    delete list.dataset.newerAfter;
  }
  let answer = [];
  let olderBefore = '';
  try {
    if (isSignedIn()) {
      const r = await syncApi(apiPath`/api/servers/${server.id}/channels/${channel.id}/messages` + '?limit=' + CHANNEL_PAGE);
      answer = r && Array.isArray(r.messages) ? r.messages : [];
      const oldest = answer.find((m) => m && m.id != null);
      olderBefore = r && r.hasMore === true && oldest ? String(oldest.id) : '';
    }
  } catch (e) {
    if (!fromCache && openChannelKey() === key) {
      list.replaceChildren(dimLine(tr('messages_load_error', 'Klaida įkeliant žinutes')));
      scrollMessagesToBottom(messagesContainer(), list);
    }
    return;
  }
  const shown = openChannelKey() === key;
  // A message sent or pushed while the history loaded is in the list already; the answer may have
  // been read before the service stored it.
  if (shown && !fromCache) answer = withRowsArrivedMeanwhile(list, answer);
  let newest = shown ? lastMessageTimestamp : (channelMessageCache.get(key) || {}).lastTimestamp || 0;
  // More came while the channel was away than a page holds: the page is drawn afresh, no gap left
  // between the cached rows and it.
  const gap = fromCache && olderBefore && (Number(answer[0] && answer[0].timestamp) || 0) > newest;
  const fresh = !fromCache || gap;
  if (shown) {
    if (fresh) list.dataset.olderBefore = olderBefore;
    if (fresh) {
      setLastMessageTimestamp(0);
      newest = 0;
      setLastChannelDateKey(null);
      if (answer.length) {
        drawChannelHistory(list, answer);
      } else {
        list.replaceChildren(welcomeRowEl());
      }
    } else {
      const fresh = answer.filter((m) => (Number(m.timestamp) || 0) > lastMessageTimestamp);
      if (fresh.length) {
        for (const w of list.querySelectorAll('.message-welcome')) w.remove();
        for (const m of fresh) if (m.id == null || !findChannelRow(m.id)) appendChannelRow(m, true);
      }
    }
  }
  if (answer.length) {
    for (const m of answer) newest = Math.max(newest, Number(m.timestamp) || 0);
    if (shown) setLastMessageTimestamp(Math.max(lastMessageTimestamp, newest));
    const cached = channelMessageCache.get(key);
    // A refresh of a cached channel keeps the older pages it held.
    const held = !fresh && cached ? cached.messages.concat(answer.filter((m) => (Number(m.timestamp) || 0) > (cached.lastTimestamp || 0))) : answer;
    putChannelCache(key, held, shown ? lastMessageTimestamp : newest, !fresh && cached ? cached.olderBefore : olderBefore);
  }
  // Appended rows, and a restore from the cache, end at the newest message; so does every fresh load.
  if (shown && (fromCache || !answer.length)) scrollMessagesToBottom(messagesContainer(), list);
}

// The open channel drawn afresh from its newest page (a list that held an older part of it).
function showChannelNewest() {
  if (openChannelKey()) loadMessages();
}

// ---------------------------------------------------------------- older pages

// A channel opens on its newest CHANNEL_PAGE messages; the page before the oldest row comes when the
// view nears the top, drawn above it with the view kept in place (see windowed-list.js).
var CHANNEL_PAGE = 100;
var channelOlderBound = new WeakSet();

function bindChannelOlderPages() {
  const box = messagesContainer();
  if (!box || channelOlderBound.has(box)) return;
  channelOlderBound.add(box);
  box.addEventListener('scroll', () => {
    const list = messagesList();
    if (nearOlderEdge(list, box)) loadOlderChannelPage();
    else if (nearNewerEdge(list, box)) loadNewerChannelPage();
  }, { passive: true });
}

// Rows for a page of the open channel, or null when the message view builds none by itself.
function channelRowMaker() {
  const view = pageHooks.providedAt('appendChannelMessage');
  if (view && typeof view.row !== 'function') return null;
  return (msg, continuation) => channelMessageRowEl(msg, continuation, { delegated: true });
}

async function loadOlderChannelPage() {
  const list = messagesList();
  const key = openChannelKey();
  const before = list && list.dataset.olderBefore;
  if (!key || !before || list.dataset.olderLoading === '1' || !finishPageAbove(list, messagesContainer())) return false;
  // A message view that builds no rows by itself draws none above either.
  const makeRow = channelRowMaker();
  if (!makeRow) return false;
  const server = currentServer;
  const channel = currentChannel;
  list.dataset.olderLoading = '1';
  let r;
  try {
    r = await syncApi(apiPath`/api/servers/${server.id}/channels/${channel.id}/messages` + '?before=' + encodeURIComponent(before) + '&limit=' + CHANNEL_PAGE);
  } catch (e) {
    delete list.dataset.olderLoading;
    return false;
  }
  delete list.dataset.olderLoading;
  // Another channel opened, or this one drawn afresh, meanwhile.
  if (openChannelKey() !== key || list.dataset.olderBefore !== before) return false;
  const drawn = drawnMessageIds(list);
  const older = (r && Array.isArray(r.messages) ? r.messages : []).filter((m) => m && (m.id == null || !drawn.has(String(m.id))));
  const oldest = older.find((m) => m.id != null);
  list.dataset.olderBefore = r && r.hasMore === true && oldest ? String(oldest.id) : '';
  putPageAbove(list, messagesContainer(), older, makeRow, null);
  // The cache holds the channel's newest messages, no more than a list keeps at once: the page
  // goes in while it joins on and there is room.
  const cached = channelMessageCache.get(key);
  const first = cached && cached.messages.find((m) => m && m.id != null);
  if (cached && first && String(first.id) === before && cached.messages.length + older.length <= WINDOW_ROWS) {
    putChannelCache(key, older.concat(cached.messages), cached.lastTimestamp, list.dataset.olderBefore);
  }
  return true;
}

// Fetches the page after the newest row of the open channel, once rows below it were dropped,
// and draws it below; once the newest message is in again, what came meanwhile is caught up.
async function loadNewerChannelPage() {
  const list = messagesList();
  const key = openChannelKey();
  const after = list && list.dataset.newerAfter;
  if (!key || !after || list.dataset.newerLoading === '1' || isMessageHistoryPending(list)) return false;
  const makeRow = channelRowMaker();
  if (!makeRow) return false;
  const server = currentServer;
  const channel = currentChannel;
  list.dataset.newerLoading = '1';
  let r;
  try {
    r = await syncApi(apiPath`/api/servers/${server.id}/channels/${channel.id}/messages` + '?after=' + encodeURIComponent(after) + '&limit=' + WINDOW_PAGE);
  } catch (e) {
    delete list.dataset.newerLoading;
    return false;
  }
  delete list.dataset.newerLoading;
  if (openChannelKey() !== key || list.dataset.newerAfter !== after) return false;
  const drawn = drawnMessageIds(list);
  const newer = (r && Array.isArray(r.messages) ? r.messages : []).filter((m) => m && (m.id == null || !drawn.has(String(m.id))));
  const newest = newer.findLast((m) => m.id != null);
  const more = !!(r && r.hasMore === true && newest);
  list.dataset.newerAfter = more ? String(newest.id) : '';
  putPageBelow(list, messagesContainer(), newer, makeRow);
  if (!more) {
    // Rows appended from now on go on from the last one drawn.
    let day = null;
    for (const m of newer) day = getDateKey(m.timestamp) || day;
    if (day) setLastChannelDateKey(day);
    catchUpOpenChannel();
  }
  return true;
}

function withRowsArrivedMeanwhile(list, answer) {
  const known = new Set(answer.filter((m) => m && m.id != null).map((m) => String(m.id)));
  const extra = [];
  for (const row of list.querySelectorAll('.message[data-message-id]')) {
    const m = channelRowMessages.get(row);
    if (m && !known.has(String(m.id))) extra.push(m);
  }
  if (!extra.length) return answer;
  // The sort is stable: equal times keep the answer's messages first, then the rows' order.
  const stamp = (m) => Number(m && m.timestamp) || 0;
  return answer.concat(extra).sort((x, y) => stamp(x) - stamp(y));
}

// ---------------------------------------------------------------- the chat socket

function getSignalingUrl() {
  return (APP_CONFIG && APP_CONFIG.signalingUrl) || DEFAULT_SIGNALING_URL;
}

function ownDisplayName() {
  const u = (getAuth() || {}).user || {};
  return u.displayName || u.username || nickname || 'Vartotojas';
}

// A chat socket that closes by itself while its channel stays open is opened again after a wait
// that doubles up to 30 s; every open after the first fetches what the channel missed.
var CHAT_WS_RECONNECT_MIN_MS = 3000;
var CHAT_WS_RECONNECT_MAX_MS = 30000;
var chatWsReconnectDelay = CHAT_WS_RECONNECT_MIN_MS;
var chatWsReconnectTimer = null;

function connectChatWebSocket(reconnecting) {
  const auth = getAuth();
  if (!currentServer || !currentChannel || isVoiceChannel(currentChannel) || !auth || !auth.token) return;
  disconnectChatWebSocket();
  if (reconnecting !== true) chatWsReconnectDelay = CHAT_WS_RECONNECT_MIN_MS;
  const room = 'chat:' + String(currentServer.id) + ':' + String(currentChannel.id);
  const key = openChannelKey();
  let ws;
  try {
    ws = new WebSocket(getSignalingUrl());
  } catch (_) {
    chatWs = null;
    return;
  }
  chatWs = ws;
  const current = () => chatWs === ws;
  ws.onopen = () => {
    if (!current()) return;
    const u = auth.user || {};
    try { ws.send(JSON.stringify({ type: 'chat-join', room, userId: u.id != null ? String(u.id) : '', displayName: ownDisplayName() })); } catch (_) { /* closing */ }
    chatWsReconnectDelay = CHAT_WS_RECONNECT_MIN_MS;
    if (reconnecting === true) catchUpOpenChannel();
  };
  ws.onmessage = (ev) => {
    if (!current() || openChannelKey() !== key) return;
    let data;
    try { data = JSON.parse(typeof ev.data === 'string' ? ev.data : String(ev.data)); } catch (_) { return; }
    if (data && typeof data === 'object') onChatSocketMessage(data);
  };
  const gone = () => {
    if (!current()) return;
    chatWs = null;
    hideChannelTypingIndicator();
    if (openChannelKey() !== key || !isSignedIn()) return;
    if (chatWsReconnectTimer) clearTimeout(chatWsReconnectTimer);
    const wait = chatWsReconnectDelay;
    chatWsReconnectDelay = Math.min(CHAT_WS_RECONNECT_MAX_MS, chatWsReconnectDelay * 2);
    chatWsReconnectTimer = setTimeout(() => {
      chatWsReconnectTimer = null;
      if (openChannelKey() === key && !chatWs) connectChatWebSocket(true);
    }, wait);
  };
  ws.onerror = gone;
  ws.onclose = gone;
}

function disconnectChatWebSocket() {
  const ws = chatWs;
  chatWs = null;
  if (chatWsReconnectTimer) clearTimeout(chatWsReconnectTimer);
  chatWsReconnectTimer = null;
  if (ws) {
    try { ws.close(); } catch (_) { /* already closed */ }
  }
  clearChatTypingSender();
}

// While the open channel catches up, live messages wait, so that they go in after the ones
// they followed.
var channelCatchUp = null;

function appendLiveMessage(msg) {
  if (!msg || typeof msg !== 'object') return;
  if (channelCatchUp && channelCatchUp.key === openChannelKey()) {
    channelCatchUp.waiting.push(msg);
    return;
  }
  if (msg.id != null && findChannelRow(msg.id)) return;
  // The list holds an older part of the channel: the message comes on the way down.
  if (!holdsNewest(messagesList())) return;
  appendChannelRow(msg, true);
  setLastMessageTimestamp(Math.max(lastMessageTimestamp, Number(msg.timestamp) || 0));
}

// Fetches the messages after the newest row of the open channel and adds those it lacks, in
// order; called when a socket that carries the channel's pushes opens again.
async function catchUpOpenChannel() {
  const key = openChannelKey();
  const list = messagesList();
  if (!key || !list || !isSignedIn() || (channelCatchUp && channelCatchUp.key === key)) return;
  // Holding an older part of the channel: what came after it is fetched on the way down.
  if (!holdsNewest(list)) return;
  finishMessageHistory(list);
  const rows = list.querySelectorAll('.message[data-message-id]');
  const newest = rows.length ? rows[rows.length - 1].dataset.messageId : null;
  const path = apiPath`/api/servers/${currentServer.id}/channels/${currentChannel.id}/messages`;
  const run = { key, waiting: [] };
  channelCatchUp = run;
  let messages = null;
  try {
    let r;
    try {
      r = await syncApi(newest ? path + '?after=' + encodeURIComponent(newest) : path);
    } catch (e) {
      // The newest row's message may have been deleted meanwhile: the whole list then.
      if (!newest) throw e;
      r = await syncApi(path);
    }
    messages = r && Array.isArray(r.messages) ? r.messages : [];
  } catch (_) {
    messages = null;
  } finally {
    if (channelCatchUp === run) channelCatchUp = null;
  }
  if (openChannelKey() !== key) return;
  const fresh = (messages || []).concat(run.waiting).filter((m) => m && typeof m === 'object' && (m.id == null || !findChannelRow(m.id)));
  if (fresh.length) for (const w of list.querySelectorAll('.message-welcome')) w.remove();
  for (const m of fresh) appendLiveMessage(m);
}

function applyChannelEdit(messageId, text) {
  const row = findChannelRow(messageId);
  const textEl = row && row.querySelector('.message-text');
  if (textEl && text != null) textEl.replaceChildren(formatChatMessageNodes(String(text)));
}

function onChatSocketMessage(data) {
  switch (data.type) {
    case 'chat-message':
      if (data.message && typeof data.message === 'object') appendLiveMessage(data.message);
      return;
    case 'chat-message-deleted': {
      if (data.messageId == null) return;
      const row = findChannelRow(data.messageId);
      if (row) row.remove();
      return;
    }
    case 'edit-message':
      if (data.messageId != null && typeof data.text === 'string') applyChannelEdit(data.messageId, data.text);
      return;
    case 'chat-typing':
      if ('displayName' in data) showChannelTypingIndicator(data.displayName);
      return;
    default:
  }
}

// The same changes pushed by the service on the direct-message socket, for the open channel.
function onChannelPush(data) {
  if (!currentServer || !currentChannel || String(currentServer.id) !== String(data.serverId) ||
      String(currentChannel.id) !== String(data.channelId) || isVoiceChannel(currentChannel)) return;
  if (data.type === 'channel_message') {
    const m = data.message;
    if (!m || typeof m !== 'object') return;
    // The service sends the user's own messages back too, and that copy can overtake the answer
    // to the post: the composer draws its own message from the answer, so an own copy waits a
    // moment and is drawn only when no row holds it by then (a message sent from another window).
    if (m.authorId != null && String(m.authorId) === ownId()) {
      const key = openChannelKey();
      setTimeout(() => { if (openChannelKey() === key) appendLiveMessage(m); }, OWN_ECHO_GRACE_MS);
      return;
    }
    appendLiveMessage(m);
  } else if (data.type === 'channel_typing') {
    if (data.fromUserId == null || String(data.fromUserId) !== ownId()) showChannelTypingIndicator(data.displayName);
  } else if (data.type === 'channel_reaction') {
    const row = data.messageId != null && findChannelRow(data.messageId);
    if (!row || !data.reactions || typeof data.reactions !== 'object') return;
    applyServerReactionsToDiv(row, { reactions: data.reactions });
    renderMessageReactions(row);
  } else if (data.type === 'channel_message_deleted') {
    const row = data.messageId != null && findChannelRow(data.messageId);
    if (row) row.remove();
  } else if (data.type === 'channel_message_edited') {
    const text = data.message && typeof data.message.text === 'string' ? data.message.text : data.text;
    if (data.messageId != null && typeof text === 'string') applyChannelEdit(data.messageId, text);
  }
}

function chatSocketOpen() {
  return !!chatWs && chatWs.readyState === 1 ? chatWs : null;
}

function sendOnChatSocket(obj) {
  const ws = chatSocketOpen();
  if (!ws) return false;
  try {
    ws.send(JSON.stringify(obj));
    return true;
  } catch (_) {
    return false;
  }
}

// ---------------------------------------------------------------- typing

// The service relays typing between a channel's members on the direct-message socket; the
// room of the chat socket gets it too when one is open.
function typingPathOpen() {
  return !!chatSocketOpen() || !!openDmSocket();
}

function sendChatTypingIfNeeded() {
  if (!typingPathOpen() || !inServerTextChannel()) return;
  sendOnChatSocket({ type: 'chat-typing' });
  const dm = openDmSocket();
  if (dm) {
    try { dm.send(JSON.stringify({ type: 'channel_typing', serverId: String(currentServer.id), channelId: String(currentChannel.id) })); } catch (_) { /* closing */ }
  }
}

function clearChatTypingSender() {
  if (chatTypingSendTimer) clearInterval(chatTypingSendTimer);
  if (chatTypingStopTimer) clearTimeout(chatTypingStopTimer);
  chatTypingSendTimer = null;
  chatTypingStopTimer = null;
}

function scheduleChatTypingSender() {
  if (!typingPathOpen() || !inServerTextChannel()) return;
  clearChatTypingSender();
  sendChatTypingIfNeeded();
  chatTypingSendTimer = setInterval(sendChatTypingIfNeeded, CHAT_TYPING_SEND_INTERVAL);
  chatTypingStopTimer = setTimeout(clearChatTypingSender, CHAT_TYPING_STOP_AFTER_MS);
}

function showChannelTypingIndicator(displayName) {
  const box = $('typing-indicator');
  const name = $('typing-name');
  if (!box) return;
  if (name) name.textContent = displayName ? String(displayName) : tr('user', 'Vartotojas');
  box.classList.remove('hidden');
  if (chatTypingHideTimer) clearTimeout(chatTypingHideTimer);
  chatTypingHideTimer = setTimeout(hideChannelTypingIndicator, CHAT_TYPING_SHOW_MS);
}

function hideChannelTypingIndicator() {
  if (chatTypingHideTimer) clearTimeout(chatTypingHideTimer);
  chatTypingHideTimer = null;
  const box = $('typing-indicator');
  if (box) box.classList.add('hidden');
}

// ---------------------------------------------------------------- sending and editing

// Raised after the user's own send, so a reload after a restore does not draw it twice.
function noteSentChannelMessage(msg) {
  setLastMessageTimestamp(Math.max(lastMessageTimestamp, Number(msg && msg.timestamp) || 0));
}

// The text-only send: posts under the nickname, relays the answer to the room, and keeps the
// typed text in the field when the service refuses it.
async function sendPlainChannelMessage(ev) {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  clearChatTypingSender();
  const input = $('message-input');
  if (!input || !currentServer || !currentChannel || isVoiceChannel(currentChannel)) return;
  const text = input.value.trim();
  if (!text) return;
  if (!isSignedIn()) {
    showToast(tr('toast_reconnect', 'Prisijunk iš naujo'));
    return;
  }
  const server = currentServer;
  const channel = currentChannel;
  input.value = '';
  let msg;
  try {
    msg = await syncApi(apiPath`/api/servers/${server.id}/channels/${channel.id}/messages`, { method: 'POST', body: { author: nickname, text } });
  } catch (e) {
    if (!input.value) input.value = text;
    const why = errorText(e);
    showToast(/Reikia prisijungti|401/.test(why) ? tr('toast_reconnect', 'Prisijunk iš naujo')
      : tr('toast_send_failed', 'Nepavyko išsiųsti') + ': ' + userErrorText(e, 'toast_send_failed', 'Nepavyko išsiųsti'));
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  sendOnChatSocket({ type: 'chat-message', message: msg });
  if (openChannelKey() === channelCacheKey(server.id, channel.id) && (msg.id == null || !findChannelRow(msg.id))) {
    // Sent from a list that holds an older part of the channel: the newest page, with it, instead.
    if (!holdsNewest(messagesList())) {
      showChannelNewest();
      return;
    }
    appendChannelRow(msg, true);
    noteSentChannelMessage(msg);
  }
}

// The composer under the list: the full one when it is loaded, else a text field with emoji and
// send buttons that sends text only. Made when the first text channel opens, once every module
// of the page has loaded.
function ensureChannelComposer() {
  const view = $('text-channel-view');
  if (!view || $('message-form')) return;
  if (pageHooks.isProvided('channelComposer')) {
    const form = pageHooks.call('channelComposer');
    if (form && !form.isConnected) view.append(form);
    if (form) return;
  }
  const input = el('input', {
    type: 'text', id: 'message-input', class: 'friends-chat-input', maxlength: '2000', autocomplete: 'one-time-code',
    placeholder: tr('write_message_enter', 'Rašyk žinutę... (Enter siunčia)'), 'data-i18n-placeholder': 'write_message_enter',
    on: {
      input: () => scheduleChatTypingSender(),
      keydown: (ev) => {
        if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) sendPlainChannelMessage(ev);
      },
    },
  });
  const emoji = el('button', { type: 'button', class: 'icon-btn', id: 'emoji-btn', title: 'Emoji', on: { click: (ev) => {
    ev.stopPropagation();
    if (typeof showEmojiPicker === 'function') showEmojiPicker(input, emoji);
    scheduleChatTypingSender();
  } } }, el('span', { class: 'material-icons' }, 'sentiment_satisfied'));
  const form = el('form', { class: 'message-form', id: 'message-form', autocomplete: 'off', on: { submit: sendPlainChannelMessage } },
    el('div', { class: 'friends-chat-composer' }, input, emoji,
      el('button', { type: 'submit', class: 'icon-btn', id: 'message-send-btn', title: 'Siųsti' }, el('span', { class: 'material-icons' }, 'send'))));
  view.append(form);
}

// Saves an edit of the user's own channel message on the service, then tells the room. Answers
// whether it was saved; a refusal is shown and the row keeps its old text.
async function saveChannelMessageEdit(msg, text) {
  const id = msg && msg.id != null ? String(msg.id) : '';
  if (!currentServer || !currentChannel || !id) {
    showToast(tr('toast_save_failed', 'Nepavyko išsaugoti'));
    return false;
  }
  try {
    await syncApi(apiPath`/api/servers/${currentServer.id}/channels/${currentChannel.id}/messages/${id}`, { method: 'PATCH', body: { text } });
  } catch (e) {
    showToast(tr('toast_save_failed', 'Nepavyko išsaugoti') + ': ' + userErrorText(e));
    return false;
  }
  sendOnChatSocket({ type: 'edit-message', messageId: id, text });
  return true;
}

// The message view's own appendMessage stands when it is loaded.

export {
  channelAttachmentMime, channelMessageAvatarEl, chatWs, createChannelMessageEl, disconnectChatWebSocket,
  forgetChannelCache, onChannelPush, saveChannelMessageEdit, showChannelNewest, showTextChannel,
};
