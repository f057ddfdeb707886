// ---------------------------------------------------------------- message view
// How every message list of the page draws a message: text with links and emoji, attachments,
// date separators, continuation rows, the actions bar, reactions, and editing or deleting the
// user's own messages. Rows are built as DOM nodes; the HTML forms (formatChatMessageText,
// renderMessageFile, getMessageActionsHtml) come from the same nodes, so markup text and the
// drawn rows cannot disagree.
import { chatWs } from './channel-chat.js';
import { selectedFriend } from './chats-store.js';
import { dmWs } from './dm-socket.js';
import { el, setChildren } from './dom.js';
import { showEmojiPicker } from './emoji-picker.js';
import { pageHooks } from './hooks.js';
import { openImagePreview } from './image-preview.js';
import { sendMessageReaction } from './message-actions.js';
import { initMessageContextMenu, showMessageContextMenu } from './message-edit.js';
import { getAuth } from './session.js';
import { apiBase } from './state.js';
import { tr } from './ui.js';

var CONTINUATION_MAX_GAP_MS = 600000;
var MESSAGE_FILE_PLACEHOLDERS = ['(nuotrauka)', '(failas)'];

function escapeHtml(text) {
  return String(text == null ? '' : text).replace(/[&<>"']/g, (c) =>
    ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

var CHAT_EMOJI_RE = /[\p{Emoji_Presentation}\p{Extended_Pictographic}]/u;
var CHAT_SKIN_TONE_RE = /^[\u{1F3FB}-\u{1F3FF}]$/u;
// A link runs to the first blank or character that escaping would turn into an entity.
var CHAT_LINK_RE = /https?:\/\/[^\s<>&"']+/gi;

// Made once and kept while Intl.Segmenter stays the same: a segmenter per message was most of the
// time spent formatting a long history.
var chatSegmenter = null;

function chatGraphemeSegmenter() {
  if (typeof Intl === 'undefined' || typeof Intl.Segmenter !== 'function') return null;
  if (!chatSegmenter || chatSegmenter.of !== Intl.Segmenter) {
    chatSegmenter = { of: Intl.Segmenter, seg: new Intl.Segmenter(undefined, { granularity: 'grapheme' }) };
  }
  return chatSegmenter.seg;
}

function chatGraphemes(text) {
  const segmenter = chatGraphemeSegmenter();
  if (segmenter) return Array.from(segmenter.segment(text), (s) => ({ s: s.segment, whole: true }));
  // Without grapheme segmentation: one emoji code point with at most one skin-tone modifier.
  const chars = Array.from(text);
  const out = [];
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (CHAT_EMOJI_RE.test(c) && !CHAT_SKIN_TONE_RE.test(c) && i + 1 < chars.length && CHAT_SKIN_TONE_RE.test(chars[i + 1])) {
      out.push({ s: c + chars[i + 1], whole: false });
      i++;
    } else {
      out.push({ s: c, whole: false });
    }
  }
  return out;
}

// The message text as a list of pieces: {text}, {emoji} and {link}, in order.
function chatTextPieces(text) {
  const pieces = [];
  let run = '';
  const flush = () => {
    if (!run) return;
    let at = 0;
    for (const m of run.matchAll(CHAT_LINK_RE)) {
      if (m.index > at) pieces.push({ text: run.slice(at, m.index) });
      pieces.push({ link: m[0] });
      at = m.index + m[0].length;
    }
    if (at < run.length) pieces.push({ text: run.slice(at) });
    run = '';
  };
  // Most texts hold no emoji at all: no need to walk them grapheme by grapheme.
  if (!CHAT_EMOJI_RE.test(text)) {
    run = text;
    flush();
    return pieces;
  }
  for (const g of chatGraphemes(text)) {
    const isEmoji = g.whole ? CHAT_EMOJI_RE.test(g.s) : (CHAT_EMOJI_RE.test(g.s) && !CHAT_SKIN_TONE_RE.test(g.s));
    if (isEmoji) {
      flush();
      pieces.push({ emoji: g.s });
    } else {
      run += g.s;
    }
  }
  flush();
  return pieces;
}

function chatPieceNode(p) {
  if (p.emoji != null) return el('span', { class: 'chat-emoji' }, p.emoji);
  if (p.link != null) return el('a', { class: 'chat-link', href: p.link, target: '_blank', rel: 'noopener noreferrer' }, p.link);
  return document.createTextNode(p.text);
}

// The message text as nodes: what a row shows.
function formatChatMessageNodes(text) {
  const frag = document.createDocumentFragment();
  appendFormattedMessageText(frag, text);
  return frag;
}

// Appends the formatted text to a node: a plain text is one text node.
function appendFormattedMessageText(node, text) {
  const s = String(text == null ? '' : text);
  if (!s) return node;
  let pieces;
  try {
    pieces = chatTextPieces(s);
  } catch (_) {
    pieces = [{ text: s }];
  }
  if (pieces.length === 1 && pieces[0].text != null) node.append(pieces[0].text);
  else for (const p of pieces) node.append(chatPieceNode(p));
  return node;
}

// The same as HTML text, for callers that compose markup.
function formatChatMessageText(text) {
  const s = String(text == null ? '' : text);
  if (!s) return '';
  try {
    return chatTextPieces(s).map((p) => {
      if (p.emoji != null) return '<span class="chat-emoji">' + escapeHtml(p.emoji) + '</span>';
      if (p.link != null) {
        const u = escapeHtml(p.link);
        return '<a class="chat-link" href="' + u + '" target="_blank" rel="noopener noreferrer">' + u + '</a>';
      }
      return escapeHtml(p.text);
    }).join('');
  } catch (_) {
    return escapeHtml(s);
  }
}

// Replaces an element's content with the formatted text (an edit pushed by the service).
function setFormattedMessageText(node, text) {
  if (!node) return;
  node.replaceChildren(formatChatMessageNodes(text));
}

// ---------------------------------------------------------------- attachments

function isUsableFileSource(src) {
  return /^(data:|https?:\/\/)/i.test(String(src || ''));
}

// A picture or video takes its room before it loads: its own size where the message's attachment
// data gives one (the engine keeps that shape within the row's bounds), else a fixed box, given
// up for the natural size once it has loaded, with the view kept where it was when the row is
// above it (a row changing height above the view would move what the user looks at).
var MESSAGE_MEDIA_SCROLLERS = '#friends-chat-messages, #messages-container';

function attachmentSize(size) {
  const w = Number(size && size.width);
  const h = Number(size && size.height);
  return Number.isInteger(w) && Number.isInteger(h) && w > 0 && h > 0 && w <= 65535 && h <= 65535 ? { width: w, height: h } : null;
}

function keepViewWhileMediaSettles(node) {
  const box = node.closest ? node.closest(MESSAGE_MEDIA_SCROLLERS) : null;
  if (!box || !box.clientHeight) {
    node.classList.remove('message-media-pending');
    return;
  }
  const above = node.getBoundingClientRect().top < box.getBoundingClientRect().top;
  const height = box.scrollHeight;
  const top = box.scrollTop;
  node.classList.remove('message-media-pending');
  if (above) box.scrollTop = top + (box.scrollHeight - height);
}

function reserveMediaRoom(node, size, loadEvent) {
  const known = attachmentSize(size);
  if (known) {
    node.setAttribute('width', String(known.width));
    node.setAttribute('height', String(known.height));
    return node;
  }
  node.classList.add('message-media-pending');
  node.addEventListener(loadEvent, () => keepViewWhileMediaSettles(node), { once: true });
  node.addEventListener('error', () => node.classList.remove('message-media-pending'), { once: true });
  return node;
}

// size: {width, height} of the attachment when its message gives them.
function renderMessageFileEl(src, mime, fileName, size) {
  if (!isUsableFileSource(src)) return null;
  const type = String(mime || '').toLowerCase();
  const name = String(fileName || '');
  if (type.startsWith('image/')) {
    const img = el('img', { class: 'message-image', src, alt: 'Nuotrauka', title: 'Spausk peržiūrėti', loading: 'lazy', decoding: 'async', dataset: { filename: name } });
    img.addEventListener('click', () => {
      if (typeof openImagePreview === 'function') openImagePreview(src, name);
    });
    return reserveMediaRoom(img, size, 'load');
  }
  if (type.startsWith('video/')) return reserveMediaRoom(el('video', { class: 'message-video', src, controls: true, preload: 'metadata', title: name }), size, 'loadedmetadata');
  if (type.startsWith('audio/')) return el('audio', { class: 'message-audio', src, controls: true, preload: 'metadata', title: name });
  return el('a', { class: 'message-file-link', href: src, download: name, target: '_blank', rel: 'noopener noreferrer' },
    name ? '📄 ' + name : 'Atsisiųsti');
}

function renderMessageFile(src, mime, fileName, size) {
  const node = renderMessageFileEl(src, mime, fileName, size);
  return node ? node.outerHTML : '';
}

// The type of a direct or group chat attachment: the record's own, else pictures by extension;
// other files show as download links.
function dmAttachmentMime(msg) {
  if (msg.mime_type) return String(msg.mime_type);
  const m = /\.([a-z0-9]+)$/i.exec(String(msg.image_filename || ''));
  if (!m) return '';
  const ext = m[1].toLowerCase();
  if (ext === 'jpg' || ext === 'jpeg') return 'image/jpeg';
  return ['png', 'gif', 'webp', 'bmp'].includes(ext) ? 'image/' + ext : '';
}

// The attachment's size as a message gives it ({width, height} or image_width/image_height).
function messageFileSize(msg) {
  if (!msg) return null;
  return attachmentSize({ width: msg.width ?? msg.image_width, height: msg.height ?? msg.image_height });
}

function messageHasFile(msg) {
  return !!(msg && (msg.image || msg.imageId));
}

// The service hands a file only to those who may read its message; an <img> or <video> cannot
// send a header, so the session's token goes in the query.
function messageFileSource(msg) {
  if (msg.imageId) {
    const auth = typeof getAuth === 'function' ? getAuth() : null;
    const token = auth && auth.token ? '?token=' + encodeURIComponent(String(auth.token)) : '';
    return apiBase() + '/img/' + encodeURIComponent(String(msg.imageId)) + token;
  }
  return msg.image || '';
}

// ---------------------------------------------------------------- dates and continuation

function getDateKey(ts) {
  const n = Number(ts);
  if (!ts || !Number.isFinite(n) || n === 0) return '';
  const d = new Date(n);
  return d.getFullYear() + '-' + d.getMonth() + '-' + d.getDate();
}

// Made once: toLocaleDateString/toLocaleTimeString build a new formatter on every call, which was
// most of the time spent drawing a long history.
const messageDateFormat = new Intl.DateTimeFormat('lt-LT', { year: 'numeric', month: 'long', day: 'numeric' });
const messageTimeFormat = new Intl.DateTimeFormat('lt-LT', { hour: '2-digit', minute: '2-digit', hour12: false });

function formatMessageDate(ts) {
  const n = Number(ts);
  if (!ts || !Number.isFinite(n) || n === 0) return '';
  return messageDateFormat.format(new Date(n));
}

function formatMessageTime(ts) {
  const n = Number(ts);
  if (!ts || !Number.isFinite(n)) return '';
  return messageTimeFormat.format(new Date(n));
}

function appendDateSeparator(list, ts) {
  const text = formatMessageDate(ts);
  if (!text || !list) return null;
  const sep = el('div', { class: 'date-separator', dataset: { dateKey: getDateKey(ts) } }, el('span', { class: 'date-separator-text' }, text));
  list.append(sep);
  return sep;
}

function maybeAppendDateSeparator(list, ts, lastKey) {
  const key = getDateKey(ts);
  if (key && key !== lastKey) {
    appendDateSeparator(list, ts);
    return key;
  }
  return lastKey;
}

function isSameAuthor(m, p) {
  if (!m || !p) return false;
  const a = m.authorId != null ? String(m.authorId) : '';
  const b = p.authorId != null ? String(p.authorId) : '';
  if (a && b) return a === b;
  return String(m.author || '').toLowerCase() === String(p.author || '').toLowerCase();
}

function isMessageContinuation(m, prev, prevTime) {
  if (!prev || !isSameAuthor(m, prev)) return false;
  const p = parseInt(prevTime, 10) || 0;
  const t = Number(m && m.timestamp) || 0;
  if (p === 0 || t === 0) return true;
  if (t - p > CONTINUATION_MAX_GAP_MS) return false;
  return getDateKey(t) === getDateKey(p);
}

// The list's last element when it is a message row, as {authorId, author, timestamp}.
function lastMessageRowOf(list) {
  const last = list && list.lastElementChild;
  if (!last || !last.classList.contains('message')) return null;
  return { row: last, authorId: last.dataset.authorId || '', author: last.dataset.author || '', timestamp: last.dataset.timestamp || '' };
}

// ---------------------------------------------------------------- own messages

function signedInUser() {
  const a = getAuth();
  return a && a.user && typeof a.user === 'object' ? a.user : null;
}

// By user id only: two users may share a display name.
// user: the signed-in user when the caller has read it already (a history drawn at once).
function isOwnMessage(msg, user) {
  const u = user === undefined ? signedInUser() : user;
  if (!u || !msg || u.id == null || msg.authorId == null || String(u.id) === '') return false;
  return String(msg.authorId) === String(u.id);
}

// ---------------------------------------------------------------- actions bar and reactions

// Every row gets a copy of one built pair of nodes, rebuilt only when the titles' language changed.
let messageActionsTemplate = null;

function createMessageActionsEl() {
  const titles = [tr('msg_reply', 'Atsakyti'), tr('msg_forward', 'Persiųsti'), tr('msg_add_reaction', 'Pridėti reakciją'),
    tr('msg_more', 'Daugiau')];
  const key = titles.join('\n');
  if (!messageActionsTemplate || messageActionsTemplate.key !== key) {
    const btn = (cls, glyph, title) => el('button', { type: 'button', class: ['message-action-btn', cls], title }, glyph);
    messageActionsTemplate = {
      key,
      nodes: [
        el('div', { class: 'message-actions' },
          btn('message-action-reply', '↩', titles[0]),
          btn('message-action-forward', '↪', titles[1]),
          btn('message-action-react', '😊', titles[2]),
          btn('message-action-more', '⋮', titles[3])),
        el('div', { class: 'message-reactions' }),
      ],
    };
  }
  return messageActionsTemplate.nodes.map((n) => n.cloneNode(true));
}

function getMessageActionsHtml() {
  return createMessageActionsEl().map((n) => n.outerHTML).join('');
}

function readJsonAttr(row, name, fallback, check) {
  try {
    const v = JSON.parse(row.dataset[name] || '');
    return check(v) ? v : fallback;
  } catch (_) {
    return fallback;
  }
}

function getMessageReactions(row) {
  return readJsonAttr(row, 'reactions', {}, (v) => v && typeof v === 'object' && !Array.isArray(v));
}

function setMessageReactions(row, counts) {
  row.dataset.reactions = JSON.stringify(counts && typeof counts === 'object' ? counts : {});
}

function getMyReactions(row) {
  return readJsonAttr(row, 'myReactions', [], Array.isArray);
}

function setMyReactions(row, list) {
  row.dataset.myReactions = JSON.stringify(Array.isArray(list) ? list : []);
}

// Counts and own reactions from the service's map of emoji to the ids that reacted.
// me: the signed-in user's id when the caller has it at hand (a whole history is drawn for one).
function reactionStateFrom(reactions, me) {
  const counts = {};
  const mine = [];
  if (me === undefined) {
    const u = signedInUser();
    me = u && u.id != null ? String(u.id) : null;
  }
  for (const [emoji, ids] of Object.entries(reactions)) {
    const list = Array.isArray(ids) ? ids : [];
    counts[emoji] = list.length;
    if (me != null && list.some((id) => String(id) === me)) mine.push(emoji);
  }
  return { counts, mine };
}

function hasEntries(obj) {
  for (const _ in obj) return true;
  return false;
}

function applyServerReactionsToDiv(row, msg, me) {
  if (!row || !msg || !msg.reactions || typeof msg.reactions !== 'object' || Array.isArray(msg.reactions)) return;
  // A row starts with none (its data attributes say so): most messages have none to apply.
  if (!hasEntries(msg.reactions) && row.dataset.reactions === '{}' && row.dataset.myReactions === '[]') return;
  const { counts, mine } = reactionStateFrom(msg.reactions, me);
  setMessageReactions(row, counts);
  setMyReactions(row, mine);
}

function openReactionPicker(anchor, row) {
  if (typeof showEmojiPicker === 'function') {
    showEmojiPicker(null, anchor, null, { emojiOnly: true, onEmojiSelect: (emoji) => addReactionToMessage(row, emoji) });
  }
}

function renderMessageReactions(row) {
  if (!row) return;
  let box = row.querySelector('.message-reactions');
  if (!box) {
    box = el('div', { class: 'message-reactions' });
    (row.querySelector('.message-content') || row).append(box);
  }
  const counts = getMessageReactions(row);
  const mine = getMyReactions(row);
  const buttons = Object.keys(counts).map((emoji) => el('button', {
    type: 'button',
    class: ['message-reaction', mine.includes(emoji) && 'own'],
    title: emoji + ' ' + counts[emoji],
    dataset: { emoji },
  }, el('span', { class: 'message-reaction-emoji' }, emoji), el('span', { class: 'message-reaction-count' }, String(counts[emoji]))));
  if (buttons.length) {
    buttons.push(el('button', { type: 'button', class: 'message-reaction-add', title: tr('msg_add_reaction', 'Pridėti reakciją') }, '😊'));
    takeMessageClicks(row);
  }
  setChildren(box, buttons);
}

function addReactionToMessage(row, emoji) {
  const mine = getMyReactions(row);
  if (mine.includes(emoji)) return;
  const counts = getMessageReactions(row);
  counts[emoji] = (Number(counts[emoji]) || 0) + 1;
  setMessageReactions(row, counts);
  setMyReactions(row, mine.concat([emoji]));
  renderMessageReactions(row);
  sendMessageReaction(row, emoji, true);
}

function toggleReactionOnMessage(row, emoji) {
  const mine = getMyReactions(row);
  if (!mine.includes(emoji)) return addReactionToMessage(row, emoji);
  const counts = getMessageReactions(row);
  const n = (counts[emoji] == null ? 1 : Number(counts[emoji]) || 0) - 1;
  if (n <= 0) delete counts[emoji];
  else counts[emoji] = n;
  setMessageReactions(row, counts);
  setMyReactions(row, mine.filter((e) => e !== emoji));
  renderMessageReactions(row);
  sendMessageReaction(row, emoji, false);
  return undefined;
}

// The direct-message socket when it is open; it belongs to the socket area of the page.
function openDmSocket() {
  const ws = dmWs;
  return ws && ws.readyState === 1 ? ws : null;
}

// The open text channel's chat socket when it is open; it belongs to the channel area.
function channelChatSocket() {
  const ws = typeof chatWs !== 'undefined' ? chatWs : null;
  return ws && ws.readyState === 1 ? ws : null;
}

function rowInDirectChat(row) {
  return !!(row && row.closest && row.closest('#friends-chat-messages'));
}

function sendDmReaction(row, emoji, add) {
  const id = row && row.dataset.messageId;
  const ws = openDmSocket();
  if (!id || !selectedFriend || !ws || !rowInDirectChat(row)) return false;
  try {
    ws.send(JSON.stringify({ type: 'dm_reaction', friendId: String(selectedFriend.id), messageId: id, emoji, add: !!add }));
    return true;
  } catch (_) {
    return false;
  }
}

// The clicks of a row's actions bar and reaction buttons are taken by one listener, on the row or,
// for a whole history, on the list that holds the rows; a row's record is kept beside it.
var messageRecords = new WeakMap();
var delegatingLists = new WeakSet();

function onMessageListClick(ev) {
  const target = ev.target && ev.target.closest ? ev.target.closest('button') : null;
  const row = target && target.closest('.message');
  if (!row || !ev.currentTarget.contains(row)) return;
  const msg = messageRecords.get(row);
  if (target.classList.contains('message-action-react') || target.classList.contains('message-reaction-add')) {
    ev.stopPropagation();
    openReactionPicker(target, row);
  } else if (target.classList.contains('message-action-more')) {
    if (!msg) return;
    ev.stopPropagation();
    showMessageContextMenu(target, row, msg, rowInDirectChat(row));
  } else if (target.classList.contains('message-reaction') && target.dataset.emoji != null) {
    ev.stopPropagation();
    toggleReactionOnMessage(row, target.dataset.emoji);
  }
}

// Rows drawn into `list` from now on need no listener of their own.
function delegateMessageClicks(list) {
  if (!list || delegatingLists.has(list)) return;
  delegatingLists.add(list);
  list.addEventListener('click', onMessageListClick);
}

function takeMessageClicks(row) {
  for (let n = row; n; n = n.parentElement) if (delegatingLists.has(n)) return;
  delegateMessageClicks(row);
}

// opts.delegated: the row goes into a list that delegateMessageClicks took.
function bindMessageActions(row, msg, opts) {
  if (!row) return;
  messageRecords.set(row, msg);
  if (row.dataset.reactions !== '{}' || row.querySelector('.message-reactions > *')) renderMessageReactions(row);
  if (!(opts && opts.delegated)) takeMessageClicks(row);
}

// ---------------------------------------------------------------- drawing a history

// A history is drawn from its end: the rows of the last screenfuls go in at once, so that the chat
// opens on its last message after little work, and the older rows follow in slices, one after
// each painted frame, each put above the rows drawn so far without moving what the user sees.
// The rows of those slices go in blocks of HISTORY_CHUNK_ROWS, each rendered only while near the
// view (styles.css: .message-history-chunk). Blocks, not rows: the engine checks every element
// it may skip on every frame, and a row each made every frame of a scroll through a few thousand
// rows cost far more than a frame has; a block of rows is laid out at once when it comes near.
var HISTORY_FIRST_ROWS = 60;   // when the box's height is not known
var HISTORY_ROW_MIN_PX = 24;   // no row is lower: a one-line continuation row
var HISTORY_SLICE_ROWS = 300;
var HISTORY_CHUNK_ROWS = 150;
var HISTORY_ROW_GUESS_PX = 46; // a row's height when none was measured yet
var historyDraws = new WeakMap();  // list -> its draw while older rows are still to come

// The entries of a history in display order: where a date separator goes before an entry, and
// whether a message row continues the row before it. items: [{ t, msg } | { t, ...other }] in time
// order; an entry without a message (a file card) ends a run of continuation rows.
function planMessageHistory(items) {
  let lastKey = null;
  let prev = null;
  return items.map((item) => {
    let separator = null;
    if (item.t) {
      const key = getDateKey(item.t);
      if (key !== lastKey) {
        separator = item.t;
        lastKey = key;
      }
    }
    let continuation = false;
    if (item.msg) {
      continuation = isMessageContinuation(item.msg, prev, prev && prev.timestamp);
      prev = item.msg;
    } else {
      prev = null;
    }
    return { item, separator, continuation };
  });
}

// Draws planned entries at the end of `list`. drawEntry(entry, fragment) appends the entry's own
// node(s); date separators are drawn here. opts: scroller (the scrolling box whose view is kept
// while older rows go in above; its height says how many rows fill it), atLeast (entries to draw
// at once at the least), onDone (called once every entry is in).
function drawMessageHistory(list, plan, drawEntry, opts) {
  opts = opts || {};
  historyDraws.delete(list);
  const height = opts.scroller ? opts.scroller.clientHeight : 0;
  // A screenful of the lowest rows and a few more: the view is full however low the rows are.
  const screen = height > 0 ? Math.ceil(height / HISTORY_ROW_MIN_PX) + 10 : HISTORY_FIRST_ROWS;
  const first = Math.max(screen, Number(opts.atLeast) || 0);
  const start = Math.max(0, plan.length - first);
  const tail = drawHistoryRange(plan, start, plan.length, drawEntry);
  // Older slices go in right after this mark, which stays above them until the last one is in.
  const mark = start > 0 ? document.createComment('older messages') : null;
  if (mark) tail.prepend(mark);
  list.append(tail);
  if (!mark) {
    if (opts.onDone) opts.onDone();
    return;
  }
  const draw = { list, plan, drawEntry, start, mark, scroller: opts.scroller || null, onDone: opts.onDone || null, rowPx: 0, slice: HISTORY_SLICE_ROWS, chunk: HISTORY_CHUNK_ROWS };
  historyDraws.set(list, draw);
  requestAnimationFrame(() => setTimeout(() => drawHistorySlice(draw, false), 0));
}

// Draws planned entries (a page of older ones) above the rows of `list`, without moving what the
// user sees: the newest `opts.slice` entries at once, right above the rows there, and the rest a
// slice after each painted frame, in blocks of opts.chunk entries, each sized by opts.rowPx per
// entry until it is first rendered. Building a whole page of rows and laying it out in one frame is
// more than a frame has room for; the newest slice is the one the view comes to first. Until the
// last is in, the list's history counts as pending (isMessageHistoryPending; finishMessageHistory
// draws the rest at once), then opts.onDone is called.
function drawHistoryAbove(list, plan, drawEntry, opts) {
  const mark = document.createComment('older messages');
  list.insertBefore(mark, list.firstChild);
  const chunk = Math.max(1, Number(opts.chunk) || HISTORY_CHUNK_ROWS);
  const slice = Math.max(1, Number(opts.slice) || chunk);
  const draw = { list, plan, drawEntry, start: plan.length, mark, scroller: opts.scroller || null, onDone: opts.onDone || null, rowPx: opts.rowPx || 0, slice, chunk, dated: true };
  historyDraws.set(list, draw);
  drawHistorySlice(draw, false);
}

// For the entries [from, to) of `plan` about to go in (as `frag`) above the rows of `list`: the day
// they end on goes on in the rows below, which keep one separator for it, above; and the first of
// them is under its day's date even while older entries of that day are still to come.
function keepDatedAbove(list, plan, from, to, frag) {
  const dayOf = (i) => getDateKey(plan[i].item.t);
  let end = to - 1;
  while (end >= from && !plan[end].item.t) end--;
  const next = list.querySelector('.date-separator, .message');
  if (end >= from && next && next.classList.contains('date-separator') && next.dataset.dateKey === dayOf(end)) next.remove();
  const first = plan[from];
  if (first && !first.separator && first.item.t && frag.firstChild) {
    const sep = appendDateSeparator(document.createDocumentFragment(), first.item.t);
    if (sep) frag.firstChild.prepend(sep);
  }
}

function drawHistoryRange(plan, from, to, drawEntry) {
  const frag = document.createDocumentFragment();
  for (let i = from; i < to; i++) {
    const entry = plan[i];
    if (entry.separator) appendDateSeparator(frag, entry.separator);
    drawEntry(entry, frag);
  }
  return frag;
}

// The entries [from, to) in blocks of `perBlock` entries, each sized, until it is first rendered,
// as rowPx per entry.
function drawHistoryChunks(plan, from, to, drawEntry, rowPx, perBlock) {
  const frag = document.createDocumentFragment();
  // Counted from `to`, so that a short block is the oldest one.
  for (let end = to; end > from; end -= perBlock) {
    const start = Math.max(from, end - perBlock);
    const chunk = el('div', { class: 'message-history-chunk', style: { 'contain-intrinsic-size': 'auto ' + Math.round((end - start) * rowPx) + 'px' } },
      drawHistoryRange(plan, start, end, drawEntry));
    frag.prepend(chunk);
  }
  return frag;
}

// The mean height of the rows of `list` so far (a guess while it has none or is not laid out).
function historyRowPx(list) {
  const rows = list.querySelectorAll('.message').length;
  const height = rows ? list.offsetHeight : 0;
  return height > 0 ? Math.max(HISTORY_ROW_MIN_PX, height / rows) : HISTORY_ROW_GUESS_PX;
}

// One block (as drawHistoryChunks makes) holding `content`, `entries` entries drawn near the rows
// of `list`: sized, until it is first rendered, by rowPx per entry (by default the mean height of
// the list's rows so far).
function historyBlockEl(content, entries, list, rowPx) {
  const px = rowPx || historyRowPx(list);
  return el('div', { class: 'message-history-chunk', style: { 'contain-intrinsic-size': 'auto ' + Math.round(entries * px) + 'px' } }, content);
}

// The mean height of the rows drawn so far, once, while the box is shown: they are all rendered.
function measuredHistoryRowPx(draw) {
  if (draw.rowPx) return draw.rowPx;
  const drawn = draw.plan.length - draw.start;
  const height = draw.scroller && draw.scroller.clientHeight ? draw.list.offsetHeight : 0;
  if (height > 0 && drawn > 0) draw.rowPx = Math.max(HISTORY_ROW_MIN_PX, height / drawn);
  return draw.rowPx || HISTORY_ROW_GUESS_PX;
}

function drawHistorySlice(draw, all) {
  const { list, mark } = draw;
  if (historyDraws.get(list) !== draw) return;
  // Emptied or redrawn meanwhile (the mark went with the rows), or no longer on the page.
  if (mark.parentNode !== list || (!list.isConnected && !all)) {
    historyDraws.delete(list);
    return;
  }
  const from = all ? 0 : Math.max(0, draw.start - draw.slice);
  const frag = drawHistoryChunks(draw.plan, from, draw.start, draw.drawEntry, measuredHistoryRowPx(draw), draw.chunk);
  keepScrollWhile(draw.scroller, () => {
    if (draw.dated) keepDatedAbove(list, draw.plan, from, draw.start, frag);
    list.insertBefore(frag, mark.nextSibling);
  });
  draw.start = from;
  if (from > 0) {
    requestAnimationFrame(() => setTimeout(() => drawHistorySlice(draw, false), 0));
    return;
  }
  historyDraws.delete(list);
  mark.remove();
  if (draw.onDone) draw.onDone();
}

// Draws at once whatever of the list's history is still to come: for code about to look for, or
// change, any of its rows.
function finishMessageHistory(list) {
  const draw = list && historyDraws.get(list);
  if (draw) drawHistorySlice(draw, true);
}

function isMessageHistoryPending(list) {
  return !!(list && historyDraws.has(list));
}

// Runs change() (which adds content above the view) and scrolls back to where the view was,
// measured from the bottom. A box that is not shown has nothing to keep.
function keepScrollWhile(scroller, change) {
  if (!scroller || !scroller.clientHeight) {
    change();
    return;
  }
  const fromBottom = scroller.scrollHeight - scroller.scrollTop;
  change();
  const top = scroller.scrollHeight - fromBottom;
  if (scroller.scrollTop !== top) scroller.scrollTop = top;
}

// ---------------------------------------------------------------- scrolling

function lastMessageRowEl(list) {
  for (let n = list && list.lastElementChild; n; n = n.previousElementSibling) if (n.classList.contains('message')) return n;
  return null;
}

// Scrolls to the list's last message once the next frames are drawn, and again a little later, for
// what changes height late (pictures, fonts); opts.now: at once as well. The later scrolls are
// left out once the user has moved the view (wheel, touch, pointer or key in the box).
var SCROLL_USER_EVENTS = ['wheel', 'touchstart', 'pointerdown', 'keydown'];

function scrollMessagesToBottom(container, list, opts) {
  if (!container) return;
  let moved = false;
  const onUser = () => { moved = true; };
  for (const type of SCROLL_USER_EVENTS) container.addEventListener(type, onUser, { passive: true });
  const run = () => {
    if (moved) return;
    const last = lastMessageRowEl(list) || (list && list.lastElementChild) || container.lastElementChild;
    if (last && typeof last.scrollIntoView === 'function') last.scrollIntoView({ block: 'end', behavior: 'auto' });
    else container.scrollTop = container.scrollHeight;
  };
  if (opts && opts.now) run();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    run();
    setTimeout(() => {
      run();
      for (const type of SCROLL_USER_EVENTS) container.removeEventListener(type, onUser);
    }, 50);
  }));
}

// A menu handed over by a script that loaded before this one is kept.
if (!pageHooks.isProvided('setupMessageContextMenu')) pageHooks.provide('setupMessageContextMenu', initMessageContextMenu);

export {
  HISTORY_CHUNK_ROWS, MESSAGE_FILE_PLACEHOLDERS, addReactionToMessage, appendDateSeparator,
  applyServerReactionsToDiv, bindMessageActions, channelChatSocket, createMessageActionsEl,
  delegateMessageClicks, dmAttachmentMime, drawHistoryAbove, drawMessageHistory, finishMessageHistory, formatChatMessageNodes,
  formatChatMessageText, formatMessageDate, formatMessageTime, getDateKey, getMessageReactions,
  getMyReactions, historyBlockEl, historyRowPx, isMessageContinuation, isMessageHistoryPending, keepScrollWhile, isOwnMessage, lastMessageRowOf, maybeAppendDateSeparator,
  messageFileSize, messageFileSource, messageHasFile, openDmSocket, planMessageHistory, renderMessageFileEl,
  renderMessageReactions, rowInDirectChat, scrollMessagesToBottom, sendDmReaction, setFormattedMessageText,
  setMessageReactions, setMyReactions, signedInUser, toggleReactionOnMessage,
};
