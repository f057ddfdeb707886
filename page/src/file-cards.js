// The cards that stand in a direct chat for each file sent or received straight between friends,
// their copies in local storage (so that they survive a restart), the progress strip under the
// chat, and the size, speed and remaining-time texts of both.
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { mainView, selectedFriend, setP2pPendingFile } from './chats-store.js';
import { el, setChildren } from './dom.js';
import { showEmojiPicker } from './emoji-picker.js';
import { setCardText } from './file-transfer.js';
import { pageHooks } from './hooks.js';
import { closeMessageContextMenu } from './message-edit.js';
import { addReactionToMessage } from './messages.js';
import { showToast, tr } from './ui.js';

var P2P_CARDS_STORAGE_KEY = 'quillamar_p2p_cards';
var P2P_CARD_FIELDS = ['id', 'type', 'fileName', 'fileSize', 'filePath', 'status', 'timestamp', 'fromId', 'savedPath'];

function getP2PCardsFromStorage() {
  try {
    const v = JSON.parse(localStorage.getItem(P2P_CARDS_STORAGE_KEY));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (_) {
    return {};
  }
}

function writeP2PCards(all) {
  try { localStorage.setItem(P2P_CARDS_STORAGE_KEY, JSON.stringify(all)); } catch (_) { /* storage full or off */ }
}

function saveP2PCardToStorage(friendId, card) {
  friendId = String(friendId);
  const all = getP2PCardsFromStorage();
  const list = Array.isArray(all[friendId]) ? all[friendId] : (all[friendId] = []);
  const entry = {};
  for (const f of P2P_CARD_FIELDS) if (card && card[f] !== undefined) entry[f] = card[f];
  if (entry.id == null) entry.id = 'p2p_' + Date.now();
  if (entry.timestamp == null) entry.timestamp = Date.now();
  const at = list.findIndex((e) => e && e.id === entry.id);
  if (at >= 0) list[at] = entry;
  else list.push(entry);
  writeP2PCards(all);
  return entry;
}

function removeP2PCardFromStorage(friendId, cardId) {
  friendId = String(friendId);
  const all = getP2PCardsFromStorage();
  if (!Array.isArray(all[friendId])) return;
  all[friendId] = all[friendId].filter((e) => !e || e.id !== cardId);
  if (!all[friendId].length) delete all[friendId];
  writeP2PCards(all);
}

// ---------------------------------------------------------------- texts

function formatP2PCardSize(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  return (n / 1024).toFixed(1) + ' KB';
}

function formatP2PToastSize(bytes) {
  const n = Number(bytes) || 0;
  return n < 1024 ? n + ' B' : formatP2PCardSize(n);
}

function formatP2PEta(seconds) {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 1) return '';
  if (seconds < 60) return '~' + Math.round(seconds) + ' s';
  if (seconds < 3600) return '~' + Math.round(seconds / 60) + ' min';
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.round((seconds - hours * 3600) / 60);
  return minutes ? '~' + hours + ' val ' + minutes + ' min' : '~' + hours + ' val';
}

function formatP2PSpeed(bps) {
  if (bps == null || !(bps >= 1)) return '';
  if (bps >= 1048576) return (bps / 1048576).toFixed(1) + ' MB/s';
  if (bps >= 1024) return (bps / 1024).toFixed(1) + ' KB/s';
  return bps + ' B/s';
}

// ---------------------------------------------------------------- cards

function removeCardPart(card, cls) {
  const n = card && card.querySelector('.' + cls);
  if (n) n.remove();
}

function setP2PCardProgress(card, percent) {
  const fill = card && card.querySelector('.p2p-progress-fill-card');
  if (fill) fill.style.width = percent + '%';
}

function p2pProgressBar(hidden) {
  return el('div', { class: ['p2p-progress-bar', hidden && 'hidden'] }, el('div', { class: 'p2p-progress-fill-card', style: { width: '0%' } }));
}

function createP2PSenderCard({ friendId, fileName, fileSize, filePath, timestamp, sizeTail }) {
  const card = el('div', {
    class: 'p2p-file-sending',
    dataset: { friendId, timestamp: timestamp === undefined ? Date.now() : timestamp, filePath, fileName, fileSize },
  },
  getP2PCardActionsHtml(),
  el('div', { class: 'p2p-file-name' }, '📤 ', fileName),
  el('div', { class: 'p2p-file-row' },
    el('span', { class: 'p2p-file-size' }, formatP2PCardSize(fileSize) + ' – ' + (sizeTail || 'siunčiu draugui')),
    el('span', { class: 'p2p-file-stats' }, 'Ruošiama...')),
  p2pProgressBar(false),
  el('span', { class: 'p2p-sender-status' }),
  el('button', { type: 'button', class: 'p2p-cancel-btn', title: 'Atšaukti siuntimą' }, 'Atšaukti'));
  bindP2PCardActions(card, { fileName, friendId });
  return card;
}

function createP2PReceiverCard({ offerId, fromId, fileName, fileSize, timestamp }) {
  const card = el('div', {
    class: 'p2p-file-offer',
    dataset: { offerId, fromId, friendId: fromId, timestamp, fileSize, fileName },
  },
  getP2PCardActionsHtml(),
  el('div', { class: 'p2p-file-name' }, '📄 ', fileName),
  el('div', { class: 'p2p-file-row' },
    el('span', { class: 'p2p-file-size' }, formatP2PCardSize(fileSize) + ' – siunčia draugas'),
    el('span', { class: 'p2p-file-stats' })),
  p2pProgressBar(true),
  el('span', { class: 'p2p-receiver-status' }),
  el('div', { class: 'p2p-receiver-actions' },
    el('button', { type: 'button', class: 'p2p-accept-btn' }, 'Priimti'),
    el('button', { type: 'button', class: 'p2p-reject-btn' }, 'Atmesti')));
  bindP2PCardActions(card, { fileName, friendId: fromId, offerId });
  return card;
}

function savedPathTail(p) {
  return String(p || '').split(/[\\/]/).filter(Boolean).slice(-2).join('/');
}

// The body of a received card; its open and folder buttons need the native side.
function receivedCardChildren(fileName, savedPath) {
  return [
    getP2PCardActionsHtml(),
    el('div', { class: 'p2p-file-name' }, '📄 ', fileName),
    el('div', { class: 'p2p-saved-path', title: savedPath }, 'Išsaugota: ' + savedPathTail(savedPath)),
    hasBridge() && el('button', {
      type: 'button', class: 'p2p-open-btn',
      on: { click: () => invoke('open_file', { path: savedPath }).catch((e) => showToast(errorText(e) || tr('toast_open_failed', 'Nepavyko atidaryti'))) },
    }, 'Atidaryti'),
    hasBridge() && el('button', {
      type: 'button', class: 'p2p-folder-btn', title: 'Rodyti aplanke',
      on: { click: () => invoke('open_folder_containing', { path: savedPath }).catch((e) => showToast(errorText(e) || tr('toast_open_folder_failed', 'Nepavyko atidaryti aplanką'))) },
    }, '📁'),
  ];
}

function transformP2PCardToReceived(card, fileName, savedPath) {
  if (!card) return;
  if (!savedPath) { card.remove(); return; }
  const d = card.dataset;
  saveP2PCardToStorage(d.friendId || d.fromId, {
    id: d.offerId, type: 'receiver', fileName, fileSize: Number(d.fileSize) || 0, fromId: d.fromId,
    status: 'received', savedPath, timestamp: Date.now(),
  });
  card.className = 'p2p-file-received';
  card.dataset.savedPath = savedPath;
  setChildren(card, receivedCardChildren(fileName, savedPath));
  bindP2PCardActions(card, { fileName, friendId: d.friendId || d.fromId, offerId: d.offerId });
}

function renderP2PCardFromStorage(friendId, entry) {
  if (!$('friends-chat-messages') || !entry) return null;
  const card = buildStoredP2PCard(String(friendId), entry);
  bindP2PCardActions(card, { fileName: entry.fileName, friendId: String(friendId), offerId: entry.id });
  return card;
}

function buildStoredP2PCard(friendId, entry) {
  const data = {
    friendId, offerId: entry.id, timestamp: entry.timestamp, filePath: entry.filePath,
    fileName: entry.fileName, fileSize: entry.fileSize,
  };
  const size = formatP2PCardSize(entry.fileSize);
  if (entry.type === 'sender') {
    const sent = entry.status === 'sent';
    const card = el('div', { class: ['p2p-file-sending', sent ? 'p2p-file-sent' : 'p2p-file-interrupted'], dataset: data },
      getP2PCardActionsHtml(),
      el('div', { class: 'p2p-file-name' }, '📤 ', entry.fileName),
      el('div', { class: 'p2p-file-row' },
        el('span', { class: 'p2p-file-size' }, size + (sent ? ' – išsiųsta draugui' : ' – siuntimas nutruko')),
        el('span', { class: 'p2p-file-stats' }, sent ? '100%' : '')),
      el('span', { class: 'p2p-sender-status' }, sent ? 'Išsiųsta' : 'Siuntimas nutruko'));
    if (!sent) appendP2PRetryButtons(card, friendId, entry);
    return card;
  }
  if (entry.status === 'received' && entry.savedPath) {
    return el('div', { class: 'p2p-file-received', dataset: Object.assign(data, { savedPath: entry.savedPath, fromId: entry.fromId || friendId }) },
      receivedCardChildren(entry.fileName, entry.savedPath));
  }
  const rejected = entry.status === 'rejected';
  return el('div', {
    class: ['p2p-file-offer', rejected ? 'p2p-file-rejected' : 'p2p-file-interrupted'],
    dataset: Object.assign(data, { fromId: entry.fromId || friendId }),
  },
  getP2PCardActionsHtml(),
  el('div', { class: 'p2p-file-name' }, '📄 ', entry.fileName),
  el('div', { class: 'p2p-file-row' },
    el('span', { class: 'p2p-file-size' }, size + ' – ' + (rejected ? 'atšauktas' : 'siuntimas nutruko')),
    el('span', { class: 'p2p-file-stats' }, rejected ? 'Siuntėjas atšaukė' : 'Siuntimas nutruko')));
}

// An interrupted send offers to start again (when its file path is known) and to forget the card.
// entry: {id, fileName, fileSize, filePath}.
function appendP2PRetryButtons(card, friendId, entry) {
  if (entry.filePath) {
    card.append(el('button', {
      type: 'button', class: 'p2p-retry-btn', on: { click: () => retryP2PSend(card, friendId, entry) },
    }, 'Bandyti iš naujo'));
  }
  card.append(el('button', {
    type: 'button', class: 'p2p-remove-btn',
    on: { click: () => { card.remove(); removeP2PCardFromStorage(friendId, entry.id); } },
  }, 'Ištrinti'));
}

// Only the native side can read a file by its path again, so a retry needs the bridge and the
// chat the card belongs to; it goes through the size-limit dialog's P2P choice as a new send.
function retryP2PSend(card, friendId, entry) {
  if (!hasBridge() || !(mainView === 'friends' || mainView === 'chats') || !selectedFriend || selectedFriend.id == null) return;
  if (!entry.fileName || !Number(entry.fileSize)) return;
  card.remove();
  removeP2PCardFromStorage(friendId, entry.id);
  setP2pPendingFile({ fileOrPath: entry.filePath, filename: entry.fileName, fileSize: Number(entry.fileSize) });
  const choice = $('dm-file-limit-p2p');
  if (choice) choice.click();
}

// ---------------------------------------------------------------- actions bar and card menu

function getP2PCardActionsHtml() {
  const btn = (cls, glyph, title) => el('button', { type: 'button', class: ['message-action-btn', cls], title }, glyph);
  return el('div', { class: 'p2p-card-actions' },
    btn('p2p-action-reply', '↩', tr('msg_reply', 'Atsakyti')),
    btn('p2p-action-forward', '↪', tr('msg_forward', 'Persiųsti')),
    btn('p2p-action-react', '😊', tr('msg_add_reaction', 'Pridėti reakciją')),
    btn('p2p-action-more', '⋮', tr('msg_more', 'Daugiau')));
}

// cardData: {fileName, friendId, offerId}, taken now; the offer id may come later (a send learns
// it from the native side), so a missing one is read from the card when the menu needs it.
function bindP2PCardActions(card, cardData) {
  const bar = card && card.querySelector(':scope > .p2p-card-actions');
  if (!bar) return;
  const data = Object.assign({}, cardData || {});
  const on = (cls, fn) => {
    const b = bar.querySelector('.' + cls);
    if (b) b.addEventListener('click', (ev) => { ev.stopPropagation(); fn(b); });
  };
  on('p2p-action-reply', () => showToast(tr('toast_reply_soon', 'Atsakyti – netrukus')));
  on('p2p-action-forward', () => showToast(tr('toast_forward_soon', 'Persiųsti – netrukus')));
  on('p2p-action-react', (b) => {
    if (typeof showEmojiPicker !== 'function') return;
    showEmojiPicker(null, b, null, { emojiOnly: true, onEmojiSelect: (emoji) => addReactionToMessage(card, emoji) });
  });
  on('p2p-action-more', (b) => showP2PCardContextMenu(b, card, {
    fileName: data.fileName, friendId: data.friendId, offerId: data.offerId || card.dataset.offerId,
  }));
}

var p2pCardMenuState = null;
var p2pCardMenuOutside = null;

function closeP2PCardContextMenu() {
  const menu = $('p2p-card-context-menu');
  if (menu) {
    menu.classList.add('hidden');
    menu.replaceChildren();
  }
  if (p2pCardMenuState && p2pCardMenuState.card) p2pCardMenuState.card.classList.remove('message-menu-open');
  p2pCardMenuState = null;
  if (p2pCardMenuOutside) {
    document.removeEventListener('click', p2pCardMenuOutside, true);
    p2pCardMenuOutside = null;
  }
}

// 4 px under the button, left edges aligned; right-aligned near the window's right edge, above
// the button near its bottom, and never within 8 px of any edge.
function placeP2PCardMenu(menu, anchor) {
  const r = anchor.getBoundingClientRect();
  const w = menu.offsetWidth || 180;
  const h = menu.offsetHeight || 0;
  let left = r.left;
  let top = r.bottom + 4;
  if (left + w > window.innerWidth - 8) left = r.right - w;
  if (top + h > window.innerHeight - 8) top = r.top - 4 - h;
  menu.style.left = Math.max(8, left) + 'px';
  menu.style.top = Math.max(8, top) + 'px';
}

function copyP2PFileName(name) {
  if (!name) return;
  const done = () => showToast(tr('toast_copied', 'Nukopijuota'));
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    navigator.clipboard.writeText(name).then(done, () => {});
    return;
  }
  const area = el('textarea', { style: { position: 'fixed', left: '-9999px', top: '0' } });
  area.value = name;
  document.body.append(area);
  area.select();
  try { document.execCommand('copy'); } catch (_) { /* no copy command */ }
  area.remove();
  done();
}

function showP2PCardContextMenu(anchor, card, data) {
  if (typeof closeMessageContextMenu === 'function') closeMessageContextMenu();
  closeP2PCardContextMenu();
  const menu = $('p2p-card-context-menu');
  if (!menu || !card || !anchor) return;
  const item = (id, text, fn, cls) => el('button', { type: 'button', id, class: ['context-menu-item', cls], on: { click: fn } }, text);
  setChildren(menu,
    item('p2p-menu-copy', tr('copy_filename', 'Kopijuoti failo pavadinimą'), () => {
      closeP2PCardContextMenu();
      copyP2PFileName(data.fileName);
    }),
    item('p2p-menu-delete', tr('delete_card', 'Ištrinti kortelę'), () => {
      closeP2PCardContextMenu();
      const offerId = data.offerId || card.dataset.offerId;
      card.remove();
      if (offerId) removeP2PCardFromStorage(data.friendId || card.dataset.friendId || card.dataset.fromId, offerId);
      showToast(tr('toast_card_removed', 'Kortelė pašalinta'));
    }, 'danger'));
  menu.classList.remove('hidden');
  card.classList.add('message-menu-open');
  placeP2PCardMenu(menu, anchor);
  p2pCardMenuState = { card };
  // Attached after the opening click has finished, so that click does not close the menu.
  setTimeout(() => {
    if (!p2pCardMenuState || p2pCardMenuState.card !== card) return;
    p2pCardMenuOutside = (ev) => { if (!menu.contains(ev.target)) closeP2PCardContextMenu(); };
    document.addEventListener('click', p2pCardMenuOutside, true);
  }, 0);
}

function initP2PCardContextMenu() {
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && p2pCardMenuState) closeP2PCardContextMenu(); });
}
pageHooks.provide('setupP2pCardContextMenu', initP2PCardContextMenu);

// ---------------------------------------------------------------- cards set aside while a chat reloads

// Live cards leave the panel while its history is fetched and come back among the messages; each
// is kept under the chat it belongs to.
var p2pCardsByFriendId = {};
var P2P_LIVE_CARD_SELECTOR = ':scope > .p2p-file-sending, :scope > .p2p-file-offer, :scope > .p2p-file-received';

function setP2PCardsAside(panel) {
  if (!panel) return;
  for (const card of panel.querySelectorAll(P2P_LIVE_CARD_SELECTOR)) {
    const key = String(card.dataset.friendId || card.dataset.fromId || '');
    card.remove();
    (p2pCardsByFriendId[key] = p2pCardsByFriendId[key] || []).push(card);
  }
}

function takeP2PCardsSetAside(friendId) {
  const key = String(friendId);
  const cards = p2pCardsByFriendId[key] || [];
  p2pCardsByFriendId[key] = [];
  return cards;
}

function p2pCardsSetAside() {
  return Object.values(p2pCardsByFriendId).flat();
}

// ---------------------------------------------------------------- progress

function showP2PProgress(percent, text) {
  const strip = $('p2p-progress-in-chat');
  if (!strip) return;
  strip.classList.remove('hidden');
  const fill = $('p2p-progress-fill');
  if (fill) fill.style.width = percent + '%';
  const stats = $('p2p-progress-stats');
  if (stats) stats.textContent = text || percent + '%';
}

function hideP2PProgress() {
  const strip = $('p2p-progress-in-chat');
  if (strip) strip.classList.add('hidden');
}

// Speed and remaining time measured from the first report that moved any bytes.
function measuredRate(measure, done, total) {
  const now = Date.now();
  if (!measure.start && done > 0) { measure.start = now; measure.bytes = done; }
  const secs = measure.start ? (now - measure.start) / 1000 : 0;
  if (secs <= 0.2) return { speed: 0, eta: '' };
  const speed = (done - measure.bytes) / secs;
  return { speed, eta: done > 0 && done < total && speed > 0 ? formatP2PEta((total - done) / speed) : '' };
}

function showBrowserSendProgress(card, p, measure) {
  setP2PCardProgress(card, p.percent);
  const { speed, eta } = measuredRate(measure, p.sent, p.total);
  const text = [p.percent + '%', speed ? '↑ ' + formatP2PSpeed(speed) : '', eta].filter(Boolean).join(' · ');
  setCardText(card, 'p2p-file-stats', (p.percent >= 100 ? 'Išsiunčiama... ' : 'Siunčiama... ') + text);
  setCardText(card, 'p2p-sender-status', '');
}

function showBrowserReceiveProgress(card, p, measure) {
  if (!card) return;
  const { speed, eta } = measuredRate(measure, p.received, p.total);
  const text = [p.percent + '%', speed ? '↓ ' + formatP2PSpeed(speed) : '', eta].filter(Boolean).join(' · ');
  const line = (p.percent >= 100 ? 'Išsaugoma... ' : 'Gaunama... ') + text;
  setP2PCardProgress(card, p.percent);
  const bar = card.querySelector('.p2p-progress-bar');
  if (bar) bar.classList.remove('hidden');
  setCardText(card, 'p2p-file-stats', line);
  setCardText(card, 'p2p-receiver-status', '');
  showP2PProgress(p.percent, line);
}

// The connection part of a native progress line: relayed when the last candidate type reported
// for the offer was TURN.
function p2pConnectionText(offerId) {
  const types = window._p2pIceTypeByOfferId || {};
  const t = offerId != null ? types[offerId] : null;
  return t && String(t).toUpperCase() === 'TURN' ? 'Per serverį' : 'Tiesioginis';
}

function nativeRateParts(done, total, bps, arrow, offerId) {
  const speed = formatP2PSpeed(bps);
  const eta = bps && total && done < total ? formatP2PEta((total - done) / bps) : '';
  return [speed ? arrow + ' ' + speed : '', eta, p2pConnectionText(offerId)];
}

// payload: {offerId, sent, total, percent, bytesPerSec} of "p2p-send-progress".
function showNativeSendProgress(p, cards) {
  const percent = Number(p.percent) || 0;
  const text = [percent + '%', ...nativeRateParts(Number(p.sent) || 0, Number(p.total) || 0, Number(p.bytesPerSec) || 0, '↑', p.offerId)]
    .filter(Boolean).join(' · ');
  showP2PProgress(percent, text || 'Siunčiama... ' + percent + '%');
  for (const card of cards) {
    if (card.classList.contains('p2p-file-timeout') || card.classList.contains('p2p-file-rejected')) continue;
    setP2PCardProgress(card, percent);
    setCardText(card, 'p2p-file-stats', (percent >= 100 ? 'Išsiunčiama... ' : 'Siunčiama... ') + (text || percent + '%'));
    setCardText(card, 'p2p-sender-status', '');
  }
}

// payload: {offerId, received, total, percent, bytesPerSec} of "p2p-receive-progress".
function showNativeReceiveProgress(card, p) {
  if (!card || card.classList.contains('p2p-file-rejected')) return;
  const percent = Number(p.percent) || 0;
  const text = [percent + '%', ...nativeRateParts(Number(p.received) || 0, Number(p.total) || 0, Number(p.bytesPerSec) || 0, '↓', p.offerId)]
    .filter(Boolean).join(' · ');
  const line = (percent >= 100 ? 'Išsaugoma... ' : 'Gaunama... ') + (text || percent + '%');
  setP2PCardProgress(card, percent);
  const bar = card.querySelector('.p2p-progress-bar');
  if (bar) bar.classList.remove('hidden');
  setCardText(card, 'p2p-file-stats', line);
  setCardText(card, 'p2p-receiver-status', '');
  showP2PProgress(percent, line);
}

// payload: {received, total, percent} of "p2p-receive-interrupted".
function showNativeReceiveInterrupted(card, friendId, p) {
  hideP2PProgress();
  if (!card || card.classList.contains('p2p-file-rejected')) return;
  const d = card.dataset;
  saveP2PCardToStorage(friendId || d.fromId, {
    id: d.offerId, type: 'receiver', fileName: d.fileName, fileSize: Number(d.fileSize) || 0, fromId: d.fromId,
    status: 'interrupted', timestamp: Number(d.timestamp) || undefined,
  });
  setCardText(card, 'p2p-file-stats', 'Siuntimas nutruko (' + (Number(p.percent) || 0) + '% gauta)');
  const size = card.querySelector('.p2p-file-size');
  if (size) size.textContent = size.textContent.split('siunčia draugas').join('siuntimas nutruko');
  const bar = card.querySelector('.p2p-progress-bar');
  if (bar) bar.classList.add('hidden');
  removeCardPart(card, 'p2p-receiver-actions');
  card.classList.add('p2p-file-interrupted');
}

export {
  appendP2PRetryButtons, createP2PReceiverCard, createP2PSenderCard, formatP2PCardSize, formatP2PEta,
  formatP2PSpeed, formatP2PToastSize, getP2PCardsFromStorage, hideP2PProgress, initP2PCardContextMenu,
  p2pCardsByFriendId, p2pCardsSetAside, removeCardPart, removeP2PCardFromStorage, renderP2PCardFromStorage,
  saveP2PCardToStorage, setP2PCardProgress, setP2PCardsAside, showBrowserReceiveProgress,
  showBrowserSendProgress, showNativeReceiveInterrupted, showNativeReceiveProgress, showNativeSendProgress,
  showP2PProgress, takeP2PCardsSetAside, transformP2PCardToReceived,
};
