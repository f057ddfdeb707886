// ---------------------------------------------------------------- receiving a file
// The receiving side of a transfer: the offer's card, accepting it on the native path or in the
// page, the native transfer events, and what happens to the saved file.
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { appendP2PRetryButtons, createP2PReceiverCard, formatP2PToastSize, hideP2PProgress, removeCardPart, removeP2PCardFromStorage, saveP2PCardToStorage, showBrowserReceiveProgress, showNativeReceiveInterrupted, showNativeReceiveProgress, showNativeSendProgress, showP2PProgress, transformP2PCardToReceived } from './file-cards.js';
import { p2pNativeAuthArgs, sendP2PFileNative } from './file-send.js';
import { P2PFile, P2P_CHUNK_SIZE, cardPart, dropHeldFileOffers, findP2PCard, forgetSenderCard, holdFileOffer, inDirectChatView, p2pChatPanel, p2pSenderCardsByOfferId, pendingFileOffersByFriendId, replaceInSizeLine, selectedFriendId, setCardText } from './file-transfer.js';
import { showToast, tr } from './ui.js';
import { updateFriendsBadge } from './user-bar.js';

window._p2pNativeReceives = window._p2pNativeReceives || {};
window._p2pShownOfferIds = window._p2pShownOfferIds || new Set();
window._p2pIceTypeByOfferId = window._p2pIceTypeByOfferId || {};

function showNativeReceiverCard(offer) {
  const { fromId, offerId, fileName, fileSize } = offer;
  const area = p2pChatPanel(fromId, true);
  if (!area) return null;
  const card = createP2PReceiverCard({ offerId, fromId, fileName, fileSize, timestamp: Date.now() });
  window._p2pNativeReceives[offerId] = {
    onProgress: (p) => showNativeReceiveProgress(card, Object.assign({ offerId }, p)),
    onSaveComplete: (savedPath) => onP2PFileSaved(card, fileName, savedPath),
    onSaveCanceled: () => onP2PSaveCanceled(card, fromId, offerId),
    onInterrupted: (p) => showNativeReceiveInterrupted(card, fromId, p),
  };
  area.append(card);
  area.scrollTop = area.scrollHeight;
  saveP2PCardToStorage(fromId, { id: offerId, type: 'receiver', fileName, fileSize, fromId, status: 'pending', timestamp: Date.now() });
  cardPart(card, 'p2p-accept-btn').addEventListener('click', async () => {
    setCardText(card, 'p2p-file-stats', 'Priimama...');
    removeCardPart(card, 'p2p-receiver-actions');
    const bar = cardPart(card, 'p2p-progress-bar');
    if (bar) bar.classList.remove('hidden');
    const sdp = offer.offer || {};
    try {
      await invoke('p2p_receive_accept', Object.assign({
        fromId, offerId, offerSdp: sdp.sdp || '', offerType: sdp.type || 'offer', fileName, fileSize,
      }, p2pNativeAuthArgs()));
      showP2PProgress(0, 'Gaunama...');
    } catch (e) {
      // The native refusal comes as a bare text, not an error object.
      showToast(e instanceof Error && e.message ? e.message : tr('toast_error', 'Klaida'));
      card.remove();
    }
  });
  cardPart(card, 'p2p-reject-btn').addEventListener('click', () => {
    invoke('p2p_receive_reject', { fromId, offerId }).catch(() => {});
    removeP2PCardFromStorage(fromId, offerId);
    card.remove();
  });
  return card;
}

function showP2PReceiverCard(offer) {
  return hasBridge() ? showNativeReceiverCard(offer) : showBrowserReceiverCard(offer);
}

// The native transfer events, once their listeners are set up.
var p2pNativeEvents = null;
var p2pNativeListenersSet = false;
function setupP2PNativeListeners(events) {
  if (p2pNativeListenersSet || !hasBridge() || !events || typeof events.listen !== 'function') return;
  p2pNativeListenersSet = true;
  p2pNativeEvents = events;
  const on = (name, fn) => {
    Promise.resolve(events.listen(name, (ev) => fn((ev && ev.payload !== undefined ? ev.payload : ev) || {}))).catch(() => {});
  };
  on('p2p-file-offer', (p) => {
    if (!p.offer || !p.fileName || !p.offerId) return;
    if (window._p2pShownOfferIds.has(String(p.offerId))) return;
    window._p2pShownOfferIds.add(String(p.offerId));
    handleIncomingFileOffer(p.fromId, p);
  });
  on('p2p-file-reject', (p) => {
    if (!p.offerId) return;
    const sender = p2pSenderCardsByOfferId[p.offerId];
    if (sender && sender.classList.contains('p2p-file-sending')) {
      setCardText(sender, 'p2p-sender-status', 'Gavėjas atmetė');
      sender.classList.add('p2p-file-rejected');
      forgetSenderCard(p.offerId);
      hideP2PProgress();
      showToast(tr('toast_receiver_rejected', 'Gavėjas atmetė failą'));
    }
    const card = findP2PCard(p.offerId);
    if (card && (card.classList.contains('p2p-file-offer') || card.classList.contains('p2p-file-received'))) {
      card.classList.add('p2p-file-interrupted', 'p2p-file-rejected');
      setCardText(card, 'p2p-file-stats', 'Siuntėjas atšaukė');
      replaceInSizeLine(card, 'siunčia draugas', 'atšauktas');
      const bar = cardPart(card, 'p2p-progress-bar');
      if (bar) bar.classList.add('hidden');
      removeCardPart(card, 'p2p-receiver-actions');
      const d = card.dataset;
      saveP2PCardToStorage(d.fromId, { id: d.offerId, type: 'receiver', fileName: d.fileName, fileSize: Number(d.fileSize) || 0, fromId: d.fromId, status: 'rejected' });
      hideP2PProgress();
      showToast(tr('toast_transfer_aborted_short', 'Siuntimas nutruko'));
    }
  });
  on('p2p-file-received', (p) => {
    const card = findP2PCard(p.offerId);
    if (!card || !card.classList.contains('p2p-file-sent')) return;
    if (card.classList.contains('p2p-file-timeout') || card.classList.contains('p2p-file-rejected')) return;
    const fill = card.querySelector('.p2p-progress-fill-card');
    if (!fill || parseFloat(fill.style.width) < 100) return;
    setCardText(card, 'p2p-file-stats', 'Gavėjas gavo ✓');
    setCardText(card, 'p2p-sender-status', '');
    card.classList.add('p2p-file-received-by-peer');
  });
  on('signaling-connect-error', (p) => {
    const text = p.error ? String(p.error) : '';
    console.error('[Signaling WS]', text);
    showToast(tr('toast_error', 'Klaida') + ': ' + (text ? text.slice(0, 120) : 'WebSocket'));
  });
  on('p2p-receive-complete', (p) => {
    const cb = window._p2pNativeReceives[p.offerId];
    if (!cb) return;
    delete window._p2pNativeReceives[p.offerId];
    cb.onSaveComplete(p.path);
  });
  on('p2p-receive-error', (p) => {
    const cb = window._p2pNativeReceives[p.offerId];
    if (!cb) return;
    delete window._p2pNativeReceives[p.offerId];
    cb.onSaveCanceled();
    showToast(p.error || tr('toast_p2p_error', 'P2P klaida'));
  });
  // Every sender card of the offer, or every sender card when the event names none.
  const senderCards = (offerId) => [...document.querySelectorAll('#friends-chat-messages .p2p-file-sending')]
    .filter((c) => !offerId || c.dataset.offerId === String(offerId));
  on('p2p-send-complete', (p) => {
    hideP2PProgress();
    for (const card of senderCards(p.offerId)) {
      if (card.classList.contains('p2p-file-timeout') || card.classList.contains('p2p-file-rejected')) continue;
      card.classList.add('p2p-file-sent');
      removeCardPart(card, 'p2p-cancel-btn');
      setCardText(card, 'p2p-sender-status', '');
      setCardText(card, 'p2p-file-stats', 'Išsiųsta');
      const d = card.dataset;
      saveP2PCardToStorage(selectedFriendId() || d.friendId, { id: d.offerId, type: 'sender', fileName: d.fileName, fileSize: Number(d.fileSize) || 0, status: 'sent', timestamp: Number(d.timestamp) || undefined });
      forgetSenderCard(d.offerId);
    }
    showToast(tr('toast_transfer_success', 'Failas sėkmingai išsiųstas'));
  });
  on('p2p-send-error', (p) => {
    hideP2PProgress();
    for (const card of senderCards(p.offerId)) {
      card.classList.add('p2p-file-interrupted');
      setCardText(card, 'p2p-file-stats', 'Siuntimas nutruko');
      replaceInSizeLine(card, 'siunčiu draugui', 'nutruko');
      const bar = cardPart(card, 'p2p-progress-bar');
      if (bar) bar.classList.add('hidden');
      const d = card.dataset;
      const friendId = selectedFriendId() || d.friendId;
      saveP2PCardToStorage(friendId, { id: d.offerId, type: 'sender', fileName: d.fileName, fileSize: Number(d.fileSize) || 0, filePath: d.filePath, status: 'interrupted', timestamp: Number(d.timestamp) || undefined });
      removeCardPart(card, 'p2p-cancel-btn');
      appendP2PRetryButtons(card, friendId, { id: d.offerId, fileName: d.fileName, fileSize: Number(d.fileSize) || 0, filePath: d.filePath });
    }
    showToast(p.error || tr('toast_transfer_aborted_short', 'Siuntimas nutruko'));
  });
  on('p2p-send-progress', (p) => showNativeSendProgress(p, p.offerId ? senderCards(p.offerId) : []));
  on('p2p-receive-progress', (p) => {
    const cb = window._p2pNativeReceives[p.offerId];
    if (cb && cb.onProgress) cb.onProgress(p);
  });
  on('p2p-receive-interrupted', (p) => {
    const cb = window._p2pNativeReceives[p.offerId];
    const progress = { received: p.received, total: p.total, percent: p.percent };
    if (cb) {
      delete window._p2pNativeReceives[p.offerId];
      if (cb.onInterrupted) cb.onInterrupted(progress);
    }
    hideP2PProgress();
    const card = findP2PCard(p.offerId);
    if (card && card.classList.contains('p2p-file-rejected')) return;
    showToast(tr('toast_transfer_aborted', 'Siuntimas nutruko ({percent}% gauta)', { percent: Number(p.percent) || 0 }));
  });
  on('p2p-ice-state', (p) => {
    const state = p.state == null ? '' : String(p.state);
    console.log('[P2P ICE]', p.offerId, /connected/i.test(state) ? 'P2P ryšys sukurtas' : state);
  });
  on('p2p-connection-failed', (p) => {
    const card = findP2PCard(p.offerId);
    if (card && card.classList.contains('p2p-file-rejected')) return;
    if (card) {
      const status = card.querySelector('.p2p-receiver-status, .p2p-sender-status');
      if (status) status.textContent = 'Ryšys nepavyko';
      replaceInSizeLine(card, 'siunčia draugas', 'ryšys nepavyko');
    }
    hideP2PProgress();
    showToast(tr('toast_p2p_relay_hint', 'P2P ryšys nepavyko. Pabandyk P2P_RELAY_ONLY arba TURN per 443.'));
  });
  on('p2p-connection-connected', (p) => {
    const card = findP2PCard(p.offerId);
    if (!card) return;
    for (const n of card.querySelectorAll('.p2p-file-stats, .p2p-receiver-status, .p2p-sender-status')) {
      if (n.textContent === 'Priimama...') n.textContent = 'Ryšys sukurtas';
    }
  });
  on('p2p-need-relay-fallback', (p) => { resendP2PThroughRelay(p.offerId); });
  on('p2p-ice-candidate-type', (p) => {
    if (p.offerId && p.type) window._p2pIceTypeByOfferId[p.offerId] = String(p.type);
    console.log('[P2P]', p.offerId, 'Kandidatas:', p.type || '?');
  });
  on('p2p-local-ice-candidate', () => {});
  const debug = $('p2p-debug-btn');
  if (debug) {
    debug.addEventListener('click', () => showToast(tr('toast_p2p_devtools_hint',
      'P2P: atidaryk DevTools (Ctrl+Shift+I) ir žiūrėk Console – ICE būsena ir STUN/TURN bus loguojami')));
  }
}

// The native side could not reach the friend directly: the same file goes again, relayed only.
function resendP2PThroughRelay(offerId) {
  if (!offerId) return null;
  const card = p2pSenderCardsByOfferId[offerId] || findP2PCard(offerId);
  if (!card || ['p2p-file-sent', 'p2p-file-timeout', 'p2p-file-rejected'].some((c) => card.classList.contains(c))) return null;
  const d = card.dataset;
  if (!d.filePath || !d.fileName || !d.friendId) return null;
  if (!inDirectChatView() || selectedFriendId() !== String(d.friendId)) return null;
  invoke('p2p_abort_send', { offerId, silent: true }).catch(() => {});
  card.remove();
  forgetSenderCard(offerId);
  return sendP2PFileNative(d.friendId, { fileOrPath: d.filePath, filename: d.fileName, fileSize: Number(d.fileSize) || 0 }, { relay: true });
}

function handleIncomingFileOffer(fromId, msg) {
  if (!msg || !msg.offer || !msg.fileName || !msg.offerId) return;
  fromId = String(fromId);
  const fileSize = Number(msg.fileSize) || 0;
  const offer = { fromId, offer: msg.offer, offerId: String(msg.offerId), fileName: String(msg.fileName), fileSize, totalChunks: Math.ceil(fileSize / P2P_CHUNK_SIZE) };
  if (inDirectChatView() && selectedFriendId() === fromId) {
    showP2PReceiverCard(offer);
    return;
  }
  holdFileOffer(fromId, offer);
  if (typeof updateFriendsBadge === 'function') updateFriendsBadge();
  const friend = (window._friendsMap || {})[fromId] || {};
  showToast(tr('toast_sending_file', '{fromName} siunčia failą: {fileName} ({sizeStr})', {
    fromName: friend.displayName || friend.username || 'Draugas', fileName: offer.fileName, sizeStr: formatP2PToastSize(fileSize),
  }));
}

function showPendingFileOffersForFriend(friendId) {
  friendId = String(friendId);
  const queue = pendingFileOffersByFriendId[friendId];
  if (!queue || !queue.length) return;
  dropHeldFileOffers(friendId);
  if (typeof updateFriendsBadge === 'function') updateFriendsBadge();
  for (const offer of queue) showP2PReceiverCard(offer);
}

async function showBrowserReceiverCard(offer) {
  const { fromId, offerId, fileName, fileSize } = offer;
  const area = p2pChatPanel(fromId, true);
  if (!area) return null;
  let card = null;
  const measure = { start: 0, bytes: 0 };
  let handles;
  try {
    handles = await P2PFile.receiveFile(fromId, offer.offer, offerId, fileName, fileSize, offer.totalChunks,
      (p) => showBrowserReceiveProgress(card, p, measure),
      (savedPath) => onP2PFileSaved(card, fileName, savedPath),
      () => onP2PSaveCanceled(card, fromId, offerId));
  } catch (e) {
    showToast(errorText(e) || tr('toast_error', 'Klaida'));
    return null;
  }
  card = createP2PReceiverCard({ offerId, fromId, fileName, fileSize, timestamp: Date.now() });
  area.append(card);
  area.scrollTop = area.scrollHeight;
  saveP2PCardToStorage(fromId, { id: offerId, type: 'receiver', fileName, fileSize, fromId, status: 'pending', timestamp: Date.now() });
  cardPart(card, 'p2p-accept-btn').addEventListener('click', async () => {
    setCardText(card, 'p2p-file-stats', 'Priimama...');
    removeCardPart(card, 'p2p-receiver-actions');
    const bar = cardPart(card, 'p2p-progress-bar');
    if (bar) bar.classList.remove('hidden');
    try {
      await handles.doAccept();
      showP2PProgress(0, 'Gaunama...');
    } catch (e) {
      showToast(e instanceof Error ? (e.message || tr('toast_error', 'Klaida')) : tr('toast_error', 'Klaida'));
      card.remove();
    }
  });
  cardPart(card, 'p2p-reject-btn').addEventListener('click', () => {
    handles.doReject();
    removeP2PCardFromStorage(fromId, offerId);
    card.remove();
  });
  return card;
}

function onP2PFileSaved(card, fileName, savedPath) {
  hideP2PProgress();
  const base = savedPath ? String(savedPath).split(/[\\/]/).pop() : '';
  showToast(base ? 'Failas išsaugotas: ' + base : 'Failas išsaugotas', 5000);
  transformP2PCardToReceived(card, base || fileName, savedPath);
}

function onP2PSaveCanceled(card, friendId, offerId) {
  hideP2PProgress();
  showToast(tr('toast_save_cancelled', 'Išsaugojimas atšauktas'));
  removeP2PCardFromStorage(friendId, offerId);
  if (card) card.remove();
}

export {
  handleIncomingFileOffer, p2pNativeEvents, setupP2PNativeListeners,
};
