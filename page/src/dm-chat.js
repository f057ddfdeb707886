// ---------------------------------------------------------------- direct chats
// One persistent panel per chat inside friends-chat-messages: a chat's history is loaded once,
// pushes go into the panel of their chat even while it is hidden, and switching chats only
// changes which panel is displayed. Group chats share the panels and the drawing.
import { apiPath, syncApi } from './api.js';
import { applyAvatarToElement, cssUrlValue } from './avatars.js';
import { $, errorText } from './bridge.js';
import { mainView, selectedFriend, setFriendsMap, setSelectedFriend, setUnreadCount, unreadByFriendId } from './chats-store.js';
import { stagedImageDm } from './composer.js';
import { clearDmTypingSender, hideDmTypingIndicator, keepUnsentDm, scheduleDmTypingSender, sendDmWithFile, sendFriendsChatMessage } from './dm-send.js';
import { el, setChildren } from './dom.js';
import { getP2PCardsFromStorage, renderP2PCardFromStorage, setP2PCardsAside, takeP2PCardsSetAside } from './file-cards.js';
import { createGroupWelcomeBlockEl } from './groups.js';
import { MESSAGE_FILE_PLACEHOLDERS, appendDateSeparator, applyServerReactionsToDiv, bindMessageActions, createMessageActionsEl, delegateMessageClicks, dmAttachmentMime, drawMessageHistory, finishMessageHistory, formatChatMessageNodes, formatMessageTime, getDateKey, isMessageContinuation, isMessageHistoryPending, isOwnMessage, lastMessageRowOf, messageFileSize, messageFileSource, messageHasFile, planMessageHistory, renderMessageFileEl, scrollMessagesToBottom, signedInUser } from './messages.js';
import { updateChatHeaderRight } from './servers.js';
import { WINDOW_PAGE, drawnMessageIds, finishPageAbove, holdsNewest, nearNewerEdge, nearOlderEdge, putPageAbove, putPageBelow } from './windowed-list.js';
import { isSignedIn } from './session.js';
import { showToast, tr, userErrorText } from './ui.js';
import { updateChatsBadge, updateFriendsBadge } from './user-bar.js';

var DM_TYPING_SHOW_MS = 5000;
var DM_TYPING_SEND_INTERVAL = 2000;
var DM_TYPING_STOP_AFTER_MS = 3000;
var DM_ACK_WAIT_MS = 5000;
var DM_HTTP_SLICE = 300;
var DM_FILE_MAX_BYTES = 15 * 1024 * 1024;
var DM_DATA_URL_MAX_CHARS = 21 * 1024 * 1024;

// ---------------------------------------------------------------- shared state of other areas

// Friend id -> friend record. The friends area replaces it; it may be a Map or a plain object.
function friendFromMap(id) {
  const map = window._friendsMap;
  if (!map || id == null) return null;
  const key = String(id);
  if (map instanceof Map) return map.get(key) || map.get(id) || null;
  return map[key] || null;
}

function putFriendInMap(friend) {
  if (!friend || friend.id == null) return;
  if (!window._friendsMap) setFriendsMap({});
  const map = window._friendsMap;
  if (map instanceof Map) map.set(String(friend.id), friend);
  else map[String(friend.id)] = friend;
}

function callIfPresent(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (e) {
    console.error(name + ' failed:', e);
    return undefined;
  }
}

function chatShownName(f) {
  return (f && (f.displayName || f.username)) || tr('user', 'Vartotojas');
}

function inChatView() {
  return mainView === 'friends' || mainView === 'chats';
}

// ---------------------------------------------------------------- panels

// The panels belong to the account that opened them: after a sign-out and another sign-in on
// the same page, the previous account's panels are dropped before any is shown.
function chatPanelsEl() {
  const box = $('friends-chat-messages');
  if (!box) return null;
  const owner = signedInUserId();
  if ((box.dataset.owner || '') !== owner) {
    box.replaceChildren();
    box.dataset.owner = owner;
  }
  bindOlderPages(box);
  return box;
}

function signedInUserId() {
  const u = signedInUser();
  return u && u.id != null ? String(u.id) : '';
}

// The panel of a chat when one was made earlier, else null. A panel handed out holds its whole
// history: what looks for a row in it, or changes one, finds every row drawn.
function findFriendPanel(friendId) {
  const panel = findFriendPanelAsIs(friendId);
  if (panel) finishMessageHistory(panel);
  return panel;
}

function findFriendPanelAsIs(friendId) {
  const box = chatPanelsEl();
  if (!box || friendId == null) return null;
  const id = String(friendId);
  for (const p of box.children) if (p.classList.contains('friend-chat-panel') && p.dataset.friendId === id) return p;
  return null;
}

function getOrCreateFriendPanel(friendId) {
  const box = chatPanelsEl();
  if (!box) return null;
  const id = String(friendId);
  const found = findFriendPanelAsIs(id);
  if (found) return found;
  const panel = el('div', { class: 'friend-chat-panel hidden', dataset: { friendId: id } });
  box.append(panel);
  return panel;
}

function showActiveFriendPanel(friendId) {
  const box = chatPanelsEl();
  if (!box) return null;
  const panel = getOrCreateFriendPanel(friendId);
  for (const p of box.children) {
    if (p.classList.contains('friend-chat-panel')) p.classList.toggle('hidden', p !== panel);
  }
  return panel;
}

function getActiveFriendPanel() {
  if (!inChatView() || !selectedFriend) return null;
  return findFriendPanel(selectedFriend.id);
}

function panelHint(panel, text, cls) {
  setChildren(panel, el('div', { class: ['chat-panel-hint', cls] }, text));
}

function dropPanelHints(panel) {
  for (const h of panel.querySelectorAll(':scope > .chat-panel-hint')) h.remove();
}

// ---------------------------------------------------------------- drawing a message

// user: the signed-in user, when the caller read it already.
function dmMessageAvatarEl(msg, user) {
  let pic = msg.avatar || '';
  if (!pic) {
    const u = user === undefined ? signedInUser() : user;
    if (isOwnMessage(msg, u)) pic = (u || {}).avatar || '';
  }
  if (!pic && selectedFriend) pic = selectedFriend.avatar || '';
  const letter = String(msg.author || '?').charAt(0).toUpperCase() || '?';
  if (pic) {
    return el('div', { class: 'message-avatar', style: { 'background-image': 'url(' + cssUrlValue(pic) + ')', 'background-size': 'cover', 'background-position': 'center' } });
  }
  return el('div', { class: 'message-avatar' }, letter);
}

function getDmMessageAvatarHtml(msg) {
  return dmMessageAvatarEl(msg || {}).outerHTML;
}

// A direct or group chat row. opts: continuation (bool), withFile (bool, default true), user (the
// signed-in user, when the caller read it already).
function createDmMessageEl(msg, opts) {
  opts = opts || {};
  const withFile = opts.withFile !== false;
  const time = formatMessageTime(msg.timestamp);
  const hasFile = withFile && messageHasFile(msg);
  const text = msg.text == null ? '' : String(msg.text);
  const showText = withFile ? text !== '' && !(hasFile && MESSAGE_FILE_PLACEHOLDERS.includes(text)) : true;
  const row = el('div', {
    class: ['message', opts.continuation && 'message-continuation'],
    dataset: {
      timestamp: msg.timestamp != null ? msg.timestamp : '',
      authorId: msg.authorId != null ? msg.authorId : '',
      author: msg.author != null ? msg.author : '',
      messageId: msg.id != null ? msg.id : null,
      reactions: '{}',
      myReactions: '[]',
    },
  });
  const left = opts.continuation
    ? el('div', { class: 'message-time-placeholder', title: time }, el('span', { class: 'message-time-hover' }, time))
    : dmMessageAvatarEl(msg, opts.user);
  const content = el('div', { class: 'message-content' });
  if (!opts.continuation) {
    content.append(el('div', { class: 'message-header' },
      el('span', { class: 'message-author' }, msg.author ? String(msg.author) : '?'),
      el('span', { class: 'message-time' }, time)));
  }
  if (showText) {
    const p = el('p', { class: 'message-text' });
    p.append(formatChatMessageNodes(text));
    content.append(p);
  }
  if (hasFile) {
    const file = renderMessageFileEl(messageFileSource(msg), dmAttachmentMime(msg), msg.image_filename || '', messageFileSize(msg));
    if (file) content.append(el('div', { class: 'message-file' }, file));
  }
  content.append(...createMessageActionsEl());
  row.append(left, content);
  return row;
}

// opts: me (the signed-in user's id or null, when read already), delegated (see bindMessageActions).
function finishDmRow(row, msg, opts) {
  applyServerReactionsToDiv(row, msg, opts && opts.me);
  bindMessageActions(row, msg, opts);
}

function lastMessageRowIn(panel) {
  const rows = panel.querySelectorAll(':scope > .message');
  return rows.length ? rows[rows.length - 1] : null;
}

// Rows appended one by one, with what they were drawn from: a history that arrives after them
// draws them again among its own rows.
var dmRowsAppended = new WeakMap();

// Appends one message at the end of a panel: a date separator when its day differs from the
// panel's last message, a continuation when it follows the same author's row directly.
function appendRowToPanel(panel, msg, opts) {
  // A message reaches a panel by several roads (push, acknowledgement, catch-up, history): it is
  // drawn once.
  const drawn = msg && msg.id != null ? panelRowById(panel, msg.id) : null;
  if (drawn) return drawn;
  // The panel holds an older part of the chat (rows below were dropped): the message comes with
  // the rows fetched on the way down.
  if (!holdsNewest(panel)) return null;
  dropPanelHints(panel);
  const prev = lastMessageRowOf(panel);
  const lastRow = lastMessageRowIn(panel);
  const lastKey = lastRow ? getDateKey(lastRow.dataset.timestamp) : null;
  const key = getDateKey(msg.timestamp);
  let separated = false;
  if (key && key !== lastKey) {
    appendDateSeparator(panel, msg.timestamp);
    separated = true;
  }
  const continuation = !separated && isMessageContinuation(msg, prev, prev && prev.timestamp);
  const row = createDmMessageEl(msg, { continuation, withFile: opts && opts.withFile });
  panel.append(row);
  finishDmRow(row, msg);
  dmRowsAppended.set(row, { msg, withFile: opts && opts.withFile });
  return row;
}

function panelRowById(panel, messageId) {
  const id = String(messageId);
  for (const row of panel.querySelectorAll(':scope > .message[data-message-id]')) if (row.dataset.messageId === id) return row;
  return null;
}

function scrollRowToCentre(row) {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'center', behavior: 'auto' });
  }));
}

function appendDmMessageToPanel(panel, msg) {
  if (!panel || !msg) return null;
  const row = appendRowToPanel(panel, msg);
  if (row) scrollRowToCentre(row);
  return row;
}

function appendDmMessageToDom(msg) {
  const panel = getActiveFriendPanel();
  return panel ? appendDmMessageToPanel(panel, msg) : null;
}

// The user's own message in the open chat while its panel holds an older part of it: the chat
// goes to its newest page, which has the message.
function showOwnInNewest(panel) {
  if (holdsNewest(panel)) return false;
  loadFriendsChatMessages(0);
  return true;
}

function appendDmMessage(msg) {
  const panel = getActiveFriendPanel();
  if (!panel || !msg || showOwnInNewest(panel)) return null;
  const row = appendRowToPanel(panel, msg);
  scrollMessagesToBottom(chatPanelsEl(), panel);
  return row;
}

// The text variant: the user's own sent text, no file part.
function appendDmTextMessage(msg) {
  const panel = getActiveFriendPanel();
  if (!panel || !msg || showOwnInNewest(panel)) return null;
  const row = appendRowToPanel(panel, msg, { withFile: false });
  scrollMessagesToBottom(chatPanelsEl(), panel);
  return row;
}

function appendGroupMessageToDom(msg) {
  const panel = getActiveFriendPanel();
  if (!panel || !msg || showOwnInNewest(panel)) return null;
  return appendDmMessageToPanel(panel, msg);
}

// The panel scrolled for a chat just opened: to the first unread message when more than one
// arrived and the panel holds them all, else to the bottom.
function scrollOpenedPanel(panel, unread) {
  const rows = panel.querySelectorAll(':scope > .message');
  if (unread > 1 && rows.length >= unread) {
    scrollRowToCentre(rows[rows.length - unread]);
  } else {
    scrollMessagesToBottom(chatPanelsEl(), panel, { now: true });
  }
}

// ---------------------------------------------------------------- history

async function loadFriendsChatMessages(unreadCount) {
  const chat = selectedFriend;
  if (!chat || !isSignedIn()) return;
  const panel = getOrCreateFriendPanel(chat.id);
  if (!panel) return;
  // Live transfer cards step aside while the history is fetched and come back among its rows.
  setP2PCardsAside(panel);
  panelHint(panel, tr('friends_loading', 'Kraunama...'), 'chat-panel-loading');
  beginPanelWork(panel, 'loading');
  const isGroup = !!chat.isGroup;
  try {
    const unreadWanted = (Number(unreadCount) || 0) + 20;
    const limit = Math.min(HISTORY_PAGE_MAX, Math.max(HISTORY_PAGE, unreadWanted));
    const r = await syncApi(chatHistoryPath(chat.id, isGroup) + '?limit=' + limit);
    const messages = r && Array.isArray(r.messages) ? r.messages : [];
    // Older pages come as the view nears the top; the oldest message drawn says where they end.
    const oldest = messages.find((m) => m && m.id != null);
    panel.dataset.olderBefore = r && r.hasMore === true && oldest ? String(oldest.id) : '';
    panel.dataset.newerAfter = '';
    const now = Date.now();
    const items = messages.map((m) => ({ t: Number(m.timestamp) || 0, msg: m }));
    // The panel held only the loading line when the request went: any row in it now came in
    // meanwhile, and the history may have been read before the service stored it.
    const ids = new Set(messages.filter((m) => m && m.id != null).map((m) => String(m.id)));
    for (const row of panel.querySelectorAll(':scope > .message')) {
      const drawn = dmRowsAppended.get(row);
      if (drawn && (drawn.msg.id == null || !ids.has(String(drawn.msg.id)))) {
        items.push({ t: Number(drawn.msg.timestamp) || now, msg: drawn.msg, withFile: drawn.withFile });
      }
    }
    const kept = takeP2PCardsSetAside(chat.id);
    const keptIds = new Set();
    for (const c of kept) {
      if (c.dataset.offerId) keptIds.add(c.dataset.offerId);
      items.push({ t: Number(c.dataset.timestamp) || now, card: c });
    }
    if (!isGroup && typeof getP2PCardsFromStorage === 'function') {
      const stored = getP2PCardsFromStorage() || {};
      const seen = new Set();
      for (const card of Array.isArray(stored[String(chat.id)]) ? stored[String(chat.id)] : []) {
        if (!card || keptIds.has(String(card.id)) || seen.has(String(card.id))) continue;
        seen.add(String(card.id));
        items.push({ t: Number(card.timestamp) || now, stored: card });
      }
    }
    // Stable: equal times keep messages, kept cards, stored cards in that order.
    items.sort((a, b) => a.t - b.t);
    if (!items.length) {
      if (isGroup) {
        setChildren(panel, createGroupWelcomeBlockEl(chat));
        scrollMessagesToBottom(chatPanelsEl(), panel);
      } else {
        panelHint(panel, tr('friends_start_chat', 'Pradėk pokalbį!'), 'chat-panel-empty');
      }
    } else {
      panel.replaceChildren();
      if (isGroup && !panel.dataset.olderBefore) panel.append(createGroupWelcomeBlockEl(chat));
      const user = signedInUser();
      const me = user && user.id != null ? String(user.id) : null;
      delegateMessageClicks(panel);
      const unread = Number(unreadCount) || 0;
      drawMessageHistory(panel, planMessageHistory(items), ({ item, continuation }, into) => {
        if (item.msg) {
          const row = createDmMessageEl(item.msg, { continuation, user, withFile: item.withFile });
          into.append(row);
          finishDmRow(row, item.msg, { me, delegated: true });
        } else if (item.card) {
          into.append(item.card);
        } else {
          const node = typeof renderP2PCardFromStorage === 'function' ? renderP2PCardFromStorage(String(chat.id), item.stored) : null;
          if (node) into.append(node);
        }
      }, { scroller: chatPanelsEl(), atLeast: unread > 1 ? unread + 20 : 0 });
      scrollOpenedPanel(panel, unread);
    }
  } catch (e) {
    panelHint(panel, 'Klaida: ' + userErrorText(e), 'chat-panel-error');
  }
  panel.dataset.loaded = '1';
  endPanelWork(panel);
  // A reconnection while the history was on its way: what came after it is fetched now.
  if (panel.dataset.stale === '1') catchUpChatPanel(String(chat.id), isGroup);
}

// ---------------------------------------------------------------- older pages

// The newest page of a chat is fetched when it opens; older ones, a page at a time, when the view
// nears the top, and newer ones again when it nears a bottom whose rows were dropped (see
// windowed-list.js). Rows go in above the view, which stays where it was.
var HISTORY_PAGE = 100;
var HISTORY_PAGE_MAX = 500;

function chatHistoryPath(id, isGroup) {
  return isGroup ? apiPath`/api/groups/${id}/messages` : apiPath`/api/dms/${id}/messages`;
}

var olderPagesBound = new WeakSet();

function bindOlderPages(box) {
  if (olderPagesBound.has(box)) return;
  olderPagesBound.add(box);
  box.addEventListener('scroll', () => {
    const panel = inChatView() && selectedFriend ? findFriendPanelAsIs(selectedFriend.id) : null;
    if (!panel || panel.classList.contains('hidden')) return;
    if (nearOlderEdge(panel, box)) loadOlderChatPage(panel, selectedFriend);
    else if (nearNewerEdge(panel, box)) loadNewerChatPage(panel, selectedFriend);
  }, { passive: true });
}

function dmRowMaker() {
  const user = signedInUser();
  const me = user && user.id != null ? String(user.id) : null;
  return (msg, continuation) => {
    const row = createDmMessageEl(msg, { continuation, user });
    finishDmRow(row, msg, { me, delegated: true });
    return row;
  };
}

// Fetches the page before the oldest message drawn in the panel and draws it above the rows.
// Answers true once it is in, false when there is nothing to fetch now (no older page, a fetch
// or a first drawing still under way).
async function loadOlderChatPage(panel, chat) {
  const before = panel.dataset.olderBefore;
  if (!before || panel.dataset.olderLoading === '1' || !finishPageAbove(panel, chatPanelsEl()) || isPanelBusy(panel)) return false;
  const isGroup = !!chat.isGroup;
  panel.dataset.olderLoading = '1';
  let r;
  try {
    r = await syncApi(chatHistoryPath(chat.id, isGroup) + '?before=' + encodeURIComponent(before) + '&limit=' + HISTORY_PAGE);
  } catch (e) {
    delete panel.dataset.olderLoading;
    return false;
  }
  delete panel.dataset.olderLoading;
  // Redrawn meanwhile (a new history, another sign-in): this page belongs to rows no longer there.
  if (panel.dataset.olderBefore !== before || !panel.isConnected) return false;
  const drawn = drawnMessageIds(panel);
  const messages = (r && Array.isArray(r.messages) ? r.messages : [])
    .filter((m) => m && (m.id == null || !drawn.has(String(m.id))));
  const oldest = messages.find((m) => m.id != null);
  panel.dataset.olderBefore = r && r.hasMore === true && oldest ? String(oldest.id) : '';
  const head = isGroup && !panel.dataset.olderBefore ? createGroupWelcomeBlockEl(chat) : null;
  putPageAbove(panel, chatPanelsEl(), messages, dmRowMaker(), head);
  return true;
}

// Fetches the page after the newest message the panel holds, once rows below it were dropped, and
// draws it below the rows. Once the chat's newest message is in again, what came meanwhile (the
// pushes the panel let pass while it held an older part) is caught up.
async function loadNewerChatPage(panel, chat) {
  const after = panel.dataset.newerAfter;
  if (!after || panel.dataset.newerLoading === '1' || isPanelBusy(panel)) return false;
  const isGroup = !!chat.isGroup;
  panel.dataset.newerLoading = '1';
  let r;
  try {
    r = await syncApi(chatHistoryPath(chat.id, isGroup) + '?after=' + encodeURIComponent(after) + '&limit=' + WINDOW_PAGE);
  } catch (e) {
    delete panel.dataset.newerLoading;
    return false;
  }
  delete panel.dataset.newerLoading;
  if (panel.dataset.newerAfter !== after || !panel.isConnected) return false;
  const drawn = drawnMessageIds(panel);
  const messages = (r && Array.isArray(r.messages) ? r.messages : [])
    .filter((m) => m && (m.id == null || !drawn.has(String(m.id))));
  const newest = messages.findLast((m) => m.id != null);
  const more = !!(r && r.hasMore === true && newest);
  panel.dataset.newerAfter = more ? String(newest.id) : '';
  putPageBelow(panel, chatPanelsEl(), messages, dmRowMaker());
  if (!more) catchUpChatPanel(String(chat.id), isGroup);
  return true;
}

// ---------------------------------------------------------------- catching up after a reconnect

// While a panel's history loads, the changes pushed for its rows (edits, reactions, deletions)
// wait, since the rows they change are not drawn yet; while it catches up, new messages wait too,
// so that they go in after the ones they followed. Each waiting change is applied afterwards.
var panelWork = new WeakMap();

function isPanelBusy(panel) {
  return panelWork.has(panel) || isMessageHistoryPending(panel);
}

function beginPanelWork(panel, kind) {
  const w = panelWork.get(panel) || { loading: false, catchingUp: false, waiting: [] };
  w[kind] = true;
  panelWork.set(panel, w);
}

function endPanelWork(panel, kind) {
  const w = panelWork.get(panel);
  if (!w) return;
  if (kind) w[kind] = false; else w.loading = false;
  if (w.loading || w.catchingUp) return;
  panelWork.delete(panel);
  for (const apply of w.waiting) {
    try { apply(); } catch (e) { console.warn('pushed change:', e); }
  }
}

// True when the change was put aside for the chat's panel; `apply` runs once the panel is ready.
// isMessage: a new message (which a loading history takes in by itself).
function deferPanelPush(chatId, isMessage, apply) {
  const panel = chatId == null ? null : findFriendPanelAsIs(chatId);
  const w = panel && panelWork.get(panel);
  if (!w || (isMessage && !w.catchingUp)) return false;
  w.waiting.push(apply);
  return true;
}

function newestMessageIdIn(panel) {
  const rows = panel.querySelectorAll(':scope > .message[data-message-id]');
  return rows.length ? rows[rows.length - 1].dataset.messageId : null;
}

function isOpenChat(chatId) {
  return inChatView() && !!selectedFriend && String(selectedFriend.id) === String(chatId);
}

// Fetches what a loaded panel missed, the messages after the newest one it holds, and adds the
// ones it does not hold yet, in order. One run at a time per panel; a call during a run runs once
// more after it.
var chatCatchUps = new Map();

function catchUpChatPanel(chatId, isGroup) {
  const id = String(chatId);
  const running = chatCatchUps.get(id);
  if (running) {
    running.again = true;
    return running.done;
  }
  const run = { again: false, done: null };
  run.done = (async () => {
    try {
      do {
        run.again = false;
        await catchUpOnce(id, isGroup);
      } while (run.again);
    } finally {
      chatCatchUps.delete(id);
    }
  })();
  chatCatchUps.set(id, run);
  return run.done;
}

async function catchUpOnce(id, isGroup) {
  const panel = findFriendPanel(id);
  if (!panel || !isSignedIn()) return;
  const w = panelWork.get(panel);
  if (panel.dataset.loaded !== '1' || (w && w.loading)) {
    panel.dataset.stale = '1';
    return;
  }
  delete panel.dataset.stale;
  // Holding an older part of the chat: what came after it is fetched on the way down.
  if (!holdsNewest(panel)) return;
  const path = isGroup ? apiPath`/api/groups/${id}/messages` : apiPath`/api/dms/${id}/messages`;
  const newest = newestMessageIdIn(panel);
  const listOf = (r) => (r && Array.isArray(r.messages) ? r.messages : []);
  beginPanelWork(panel, 'catchingUp');
  try {
    let messages;
    try {
      messages = listOf(await syncApi(newest ? path + '?after=' + encodeURIComponent(newest) : path));
    } catch (e) {
      // The newest row's message may be gone from the service (deleted meanwhile): the whole
      // history then tells what is missing.
      if (!newest) throw e;
      messages = listOf(await syncApi(path));
    }
    let added = null;
    for (const m of messages) {
      if (!m || typeof m !== 'object' || (m.id != null && panelRowById(panel, m.id))) continue;
      added = appendRowToPanel(panel, m);
    }
    if (isOpenChat(id)) {
      if (added) scrollMessagesToBottom(chatPanelsEl(), panel);
      if (!isGroup) {
        // Read now, on screen: the count the service kept while the socket was down goes.
        setUnreadCount(id, 0);
        updateChatsBadge();
        callIfPresent('updateFriendBadgeIncremental', id);
      }
    }
  } catch (_) {
    // Offline again: the next reconnection or opening tries once more.
    panel.dataset.stale = '1';
  } finally {
    endPanelWork(panel, 'catchingUp');
  }
}

// A socket that carries this user's pushes opened again: the open chat fetches what it missed at
// once, the other loaded chats when they are opened next; so does the open text channel.
function catchUpAfterReconnect() {
  const box = chatPanelsEl();
  if (box) {
    for (const panel of box.children) {
      if (!panel.classList.contains('friend-chat-panel')) continue;
      const id = panel.dataset.friendId;
      if (isOpenChat(id) && panel.dataset.loaded === '1') catchUpChatPanel(id, !!selectedFriend.isGroup);
      else panel.dataset.stale = '1';
    }
  }
  callIfPresent('catchUpOpenChannel');
}

// ---------------------------------------------------------------- opening a chat

function showChatAreaForOpenChat() {
  for (const id of ['empty-state', 'text-channel-view', 'voice-channel-view', 'friends-select-hint']) $(id) && $(id).classList.add('hidden');
  for (const id of ['friends-list-view', 'friends-chat-area', 'friends-chat-messages', 'friends-chat-form']) $(id) && $(id).classList.remove('hidden');
}

// The header's title (the channel title element where the page has one) and picture; the
// view icon gives way to the picture while a chat is open.
function setChatHeader(title, avatarOf, isGroup) {
  for (const id of ['current-channel', 'chat-header-title']) {
    const t = $(id);
    if (!t) continue;
    t.removeAttribute('data-i18n');
    t.textContent = title;
  }
  const pic = $('chat-header-avatar');
  if (!pic) return;
  pic.classList.remove('hidden');
  pic.classList.toggle('header-avatar-group', !!isGroup);
  if (isGroup && !avatarOf.avatar) {
    applyAvatarToElement(pic, null, ' ');
    setChildren(pic, el('span', { class: 'material-icons' }, 'group'));
  } else {
    applyAvatarToElement(pic, avatarOf, String(title).charAt(0).toUpperCase() || '?');
  }
}

function updateFriendsChatInputPlaceholder(isGroup) {
  const input = $('friends-chat-input');
  if (!input) return;
  input.placeholder = isGroup ? tr('write_message_group', 'Rašyti žinutę grupei...') : tr('write_message', 'Rašyk žinutę...');
}

function refreshChatHeaderRight() {
  if (typeof updateChatHeaderRight === 'function') return callIfPresent('updateChatHeaderRight');
  return callIfPresent('updateUserCardSidebar', selectedFriend);
}

function openFriendChat(friend) {
  if (!friend || friend.id == null) return;
  const id = String(friend.id);
  if (selectedFriend && !selectedFriend.isGroup && String(selectedFriend.id) === id) return;
  const search = $('dm-chat-search');
  if (search) search.value = '';
  callIfPresent('applyChatSearch', '');
  const unread = Number(unreadByFriendId[id]) || 0;
  setUnreadCount(id, 0);
  updateChatsBadge();
  callIfPresent('updateFriendBadgeIncremental', id);
  callIfPresent('clearStagedImageDm');
  clearDmTypingSender();
  hideDmTypingIndicator();
  setSelectedFriend(friend);
  showChatAreaForOpenChat();
  setChatHeader(chatShownName(friend), friend, false);
  updateFriendsChatInputPlaceholder(false);
  callIfPresent('updateFriendsSelectionIncremental', id, false);
  callIfPresent('updateChatHeaderStatusDot', !!friend.isOnline);
  callIfPresent('updateCallBarVisibility');
  callIfPresent('applyDmCallScopedUi');
  const panel = showActiveFriendPanel(id);
  if (panel && panel.dataset.loaded === '1') {
    scrollOpenedPanel(panel, unread);
    if (panel.dataset.stale === '1') catchUpChatPanel(id, false);
  } else {
    loadFriendsChatMessages(unread);
  }
  callIfPresent('showPendingFileOffersForFriend', id);
  updateChatsBadge();
  updateFriendsBadge();
  refreshChatHeaderRight();
}

// ---------------------------------------------------------------- the message form

function groupLostError(e) {
  const msg = errorText(e);
  return msg.includes('Nerasta') || msg.includes('Neturite prieigos');
}

async function submitGroupMessage(input, text) {
  const group = selectedFriend;
  if (!text) {
    input.value = '';
    return;
  }
  const post = () => syncApi(apiPath`/api/groups/${group.id}/messages`, { method: 'POST', body: { text } });
  try {
    appendGroupMessageToDom(await post());
    input.value = '';
  } catch (e) {
    if (!groupLostError(e) || !Array.isArray(group.memberIds) || !group.memberIds.length) {
      showToast(userErrorText(e));
      return;
    }
    try {
      await syncApi('/api/groups', { method: 'POST', body: { id: group.id, name: group.name, avatar: group.avatar || null, memberIds: group.memberIds } });
      appendGroupMessageToDom(await post());
      input.value = '';
    } catch (e2) {
      showToast(userErrorText(e2));
    }
  }
}

async function submitFriendsChatForm(ev) {
  if (ev) ev.preventDefault();
  const input = $('friends-chat-input');
  if (!input || !selectedFriend) return;
  const text = input.value.trim();
  if (selectedFriend.isGroup) {
    await submitGroupMessage(input, text);
    return;
  }
  const staged = typeof stagedImageDm !== 'undefined' ? stagedImageDm : null;
  const chatOf = selectedFriend;
  clearDmTypingSender();
  if (staged) {
    input.value = '';
    callIfPresent('clearStagedImageDm');
    const sent = await sendDmWithFile(staged, text);
    // A failed send puts the text and the attachment back, unless the user has started anew.
    if (!sent && selectedFriend === chatOf && !input.value && (typeof stagedImageDm === 'undefined' || !stagedImageDm)) {
      input.value = text;
      callIfPresent('restageDm', staged);
    }
  } else if (text) {
    input.value = '';
    const r = await sendFriendsChatMessage(text);
    // A text that did not go keeps its place in the composer, unless the user has typed anew.
    if (r.unsent) keepUnsentDm(String(chatOf.id), r.unsent);
  }
}

(function bindFriendsChatForm() {
  const form = $('friends-chat-form');
  if (form) form.addEventListener('submit', submitFriendsChatForm);
  const input = $('friends-chat-input');
  if (input) {
    input.addEventListener('input', () => { if (selectedFriend && inChatView()) scheduleDmTypingSender(); });
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing && !ev.defaultPrevented && form) {
        ev.preventDefault();
        form.requestSubmit ? form.requestSubmit() : submitFriendsChatForm();
      }
    });
  }
  const emoji = $('friends-emoji-btn');
  if (emoji) emoji.addEventListener('click', () => { if (selectedFriend) scheduleDmTypingSender(); });
  const search = $('dm-chat-search');
  if (search) search.addEventListener('input', () => callIfPresent('applyChatSearch', search.value));
})();

export {
  DM_ACK_WAIT_MS, DM_DATA_URL_MAX_CHARS, DM_FILE_MAX_BYTES, DM_HTTP_SLICE, DM_TYPING_SEND_INTERVAL,
  DM_TYPING_SHOW_MS, DM_TYPING_STOP_AFTER_MS, appendDmMessage, appendDmMessageToDom, appendDmMessageToPanel,
  appendDmTextMessage, appendRowToPanel, callIfPresent, catchUpAfterReconnect, catchUpChatPanel, chatPanelsEl,
  chatShownName, dropPanelHints, findFriendPanel, friendFromMap, getActiveFriendPanel, getOrCreateFriendPanel,
  loadFriendsChatMessages, openFriendChat, putFriendInMap, setChatHeader, showActiveFriendPanel,
  showChatAreaForOpenChat, signedInUserId, submitFriendsChatForm, updateFriendsChatInputPlaceholder,
};
