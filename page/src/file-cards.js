// The cards that stand in a direct chat for each file sent or received straight between friends,
// their copies in local storage (so that they survive a restart), the progress strip under the
// chat, and the size, speed and remaining-time texts of both.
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
  return el('div', {
    class: 'p2p-file-sending',
    dataset: { friendId, timestamp: timestamp === undefined ? Date.now() : timestamp, filePath, fileName, fileSize },
  },
  el('div', { class: 'p2p-file-name' }, '📤 ', fileName),
  el('div', { class: 'p2p-file-row' },
    el('span', { class: 'p2p-file-size' }, formatP2PCardSize(fileSize) + ' – ' + (sizeTail || 'siunčiu draugui')),
    el('span', { class: 'p2p-file-stats' }, 'Ruošiama...')),
  p2pProgressBar(false),
  el('span', { class: 'p2p-sender-status' }),
  el('button', { type: 'button', class: 'p2p-cancel-btn', title: 'Atšaukti siuntimą' }, 'Atšaukti'));
}

function createP2PReceiverCard({ offerId, fromId, fileName, fileSize, timestamp }) {
  return el('div', {
    class: 'p2p-file-offer',
    dataset: { offerId, fromId, friendId: fromId, timestamp, fileSize, fileName },
  },
  el('div', { class: 'p2p-file-name' }, '📄 ', fileName),
  el('div', { class: 'p2p-file-row' },
    el('span', { class: 'p2p-file-size' }, formatP2PCardSize(fileSize) + ' – siunčia draugas'),
    el('span', { class: 'p2p-file-stats' })),
  p2pProgressBar(true),
  el('span', { class: 'p2p-receiver-status' }),
  el('div', { class: 'p2p-receiver-actions' },
    el('button', { type: 'button', class: 'p2p-accept-btn' }, 'Priimti'),
    el('button', { type: 'button', class: 'p2p-reject-btn' }, 'Atmesti')));
}

function savedPathTail(p) {
  return String(p || '').split(/[\\/]/).filter(Boolean).slice(-2).join('/');
}

// The body of a received card; its open and folder buttons need the native side.
function receivedCardChildren(fileName, savedPath) {
  return [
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
}

function renderP2PCardFromStorage(friendId, entry) {
  if (!$('friends-chat-messages') || !entry) return null;
  const data = {
    friendId, offerId: entry.id, timestamp: entry.timestamp, filePath: entry.filePath,
    fileName: entry.fileName, fileSize: entry.fileSize,
  };
  const size = formatP2PCardSize(entry.fileSize);
  if (entry.type === 'sender') {
    const sent = entry.status === 'sent';
    const card = el('div', { class: ['p2p-file-sending', sent ? 'p2p-file-sent' : 'p2p-file-interrupted'], dataset: data },
      el('div', { class: 'p2p-file-name' }, '📤 ', entry.fileName),
      el('div', { class: 'p2p-file-row' },
        el('span', { class: 'p2p-file-size' }, size + (sent ? ' – išsiųsta draugui' : ' – siuntimas nutruko')),
        el('span', { class: 'p2p-file-stats' }, sent ? '100%' : '')),
      el('span', { class: 'p2p-sender-status' }, sent ? 'Išsiųsta' : 'Siuntimas nutruko'));
    if (!sent) {
      if (entry.filePath) card.append(el('button', { type: 'button', class: 'p2p-retry-btn' }, 'Bandyti iš naujo'));
      card.append(el('button', {
        type: 'button', class: 'p2p-remove-btn',
        on: { click: () => { card.remove(); removeP2PCardFromStorage(friendId, entry.id); } },
      }, 'Ištrinti'));
    }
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
  el('div', { class: 'p2p-file-name' }, '📄 ', entry.fileName),
  el('div', { class: 'p2p-file-row' },
    el('span', { class: 'p2p-file-size' }, size + ' – ' + (rejected ? 'atšauktas' : 'siuntimas nutruko')),
    el('span', { class: 'p2p-file-stats' }, rejected ? 'Siuntėjas atšaukė' : 'Siuntimas nutruko')));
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

Object.assign(window, {
  getP2PCardsFromStorage, saveP2PCardToStorage, removeP2PCardFromStorage, renderP2PCardFromStorage,
  transformP2PCardToReceived, showP2PProgress, hideP2PProgress, formatP2PEta, formatP2PSpeed,
  formatP2PCardSize, formatP2PToastSize, createP2PSenderCard, createP2PReceiverCard,
});
