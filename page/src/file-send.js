// ---------------------------------------------------------------- sending a file
// The sending side of a transfer: the choice in the file-limit dialog, the page's own send and
// the native one, and cancelling a send.
import { APP_CONFIG, errorText, hasBridge, invoke } from './bridge.js';
import { p2pPendingFile } from './chats-store.js';
import { hideDmFileLimitModal, showDmFileLimitModal } from './composer.js';
import { createP2PSenderCard, getP2PCardsFromStorage, removeCardPart, removeP2PCardFromStorage, saveP2PCardToStorage, setP2PCardProgress, showBrowserSendProgress } from './file-cards.js';
import { p2pNativeEvents } from './file-receive.js';
import { P2PFile, P2P_OFFER_TIMEOUT_MS, cardPart, dmSignaling, forgetSenderCard, inDirectChatView, p2pChatPanel, p2pFileTransferEnabled, randomBase36, rememberSenderCard, replaceInSizeLine, selectedFriendId, setCardText, setupFileTransferHandlers } from './file-transfer.js';
import { getAuth } from './session.js';
import { configuredRelayOnly } from './settings-store.js';
import { configuredAuthUrl } from './state.js';
import { showToast, tr } from './ui.js';

async function startP2PSendFromModal() {
  const pending = p2pPendingFile;
  const friendId = selectedFriendId();
  if (!pending || !friendId || !inDirectChatView()) { hideDmFileLimitModal(); return; }
  if (!pending.fileSize) { showToast(tr('toast_file_size_failed', 'Nepavyko nustatyti failo dydžio')); return; }
  if (hasBridge() && typeof pending.fileOrPath !== 'string') {
    showToast(tr('toast_use_attach_button', 'Dideliems failams naudok prisegimo mygtuką (+), ne failo įvedimą'));
    return;
  }
  hideDmFileLimitModal();
  const stored = getP2PCardsFromStorage()[friendId] || [];
  if (stored.some((e) => e.type === 'receiver' && e.status === 'received' && e.fileName === pending.filename && Number(e.fileSize) === Number(pending.fileSize))) {
    showToast(tr('toast_file_already_received', 'Šis failas jau gautas iš šio draugo'));
    return;
  }
  if (hasBridge() && typeof pending.fileOrPath === 'string') return sendP2PFileNative(friendId, pending);
  const transport = dmSignaling();
  if (!transport.isConnected()) {
    if (!p2pFileTransferEnabled()) {
      showToast('Tiesioginis (P2P) siuntimas išjungtas – kol pirmiausia tvarkome serverio kanalus. Vėliau įjungsime.');
      return;
    }
    const auth = getAuth();
    const me = auth && auth.user && auth.user.id != null ? String(auth.user.id) : '';
    if (!me) {
      showToast(tr('toast_p2p_login_hint', 'P2P ryšys nepasiekiamas. Prisijunk.'));
      showDmFileLimitModal(pending.filename, pending.fileOrPath, pending.fileSize);
      return;
    }
    showToast(tr('toast_p2p_connecting', 'Jungiama prie serverio...'));
    let ok = true;
    try { await transport.connect(me); setupFileTransferHandlers(); } catch (_) { ok = false; }
    if (!ok || !transport.isConnected()) {
      showToast(tr('toast_p2p_unreachable', 'P2P ryšys nepasiekiamas. Patikrink prisijungimą.'));
      showDmFileLimitModal(pending.filename, pending.fileOrPath, pending.fileSize);
      return;
    }
  }
  return sendP2PFileBrowser(friendId, pending);
}

async function sendP2PFileBrowser(friendId, pending) {
  const area = p2pChatPanel(friendId, false);
  if (!area) return null;
  const card = createP2PSenderCard({ friendId, fileName: pending.filename, fileSize: pending.fileSize, sizeTail: 'siunčiu draugui' });
  area.append(card);
  area.scrollTop = area.scrollHeight;
  const measure = { start: 0, bytes: 0 };
  try {
    const offerId = await P2PFile.startSendFile(pending.fileOrPath, pending.filename, pending.fileSize, friendId,
      (p) => {
        if (card.classList.contains('p2p-file-timeout') || card.classList.contains('p2p-file-rejected')) return;
        showBrowserSendProgress(card, p, measure);
      },
      (id) => {
        setP2PCardProgress(card, 100);
        setCardText(card, 'p2p-sender-status', '');
        setCardText(card, 'p2p-file-stats', 'Išsiųsta');
        card.classList.add('p2p-file-sent');
        removeCardPart(card, 'p2p-cancel-btn');
        forgetSenderCard(id);
        showToast(tr('toast_transfer_success', 'Failas sėkmingai išsiųstas'));
      },
      (id) => {
        setCardText(card, 'p2p-sender-status', 'Gavėjas neatsakė');
        card.classList.add('p2p-file-timeout');
        removeCardPart(card, 'p2p-cancel-btn');
        forgetSenderCard(id);
      });
    card.dataset.offerId = offerId;
    rememberSenderCard(offerId, card);
    saveP2PCardToStorage(friendId, {
      id: offerId, type: 'sender', fileName: pending.filename, fileSize: pending.fileSize,
      filePath: typeof pending.fileOrPath === 'string' ? pending.fileOrPath : undefined, status: 'sending', timestamp: Date.now(),
    });
    const cancel = cardPart(card, 'p2p-cancel-btn');
    if (cancel) cancel.addEventListener('click', () => cancelP2PSend(card, friendId, offerId));
    return offerId;
  } catch (e) {
    card.remove();
    showToast(errorText(e) || tr('toast_send_failed', 'Nepavyko išsiųsti'));
    return null;
  }
}

function cancelP2PSend(card, friendId, offerId) {
  P2PFile.abortSend(offerId);
  setCardText(card, 'p2p-file-stats', 'Atšauktas');
  replaceInSizeLine(card, 'siunčiu draugui', 'atšauktas');
  const bar = cardPart(card, 'p2p-progress-bar');
  if (bar) bar.classList.add('hidden');
  card.classList.add('p2p-file-timeout', 'p2p-file-rejected');
  removeCardPart(card, 'p2p-cancel-btn');
  removeP2PCardFromStorage(friendId, offerId);
  forgetSenderCard(offerId);
  showToast(tr('toast_transfer_cancelled', 'Siuntimas atšauktas'));
}

function p2pNativeAuthArgs() {
  const authUrl = configuredAuthUrl() || null;
  let authHost = null;
  if (authUrl) { try { authHost = new URL(authUrl).hostname; } catch (_) { authHost = null; } }
  const auth = getAuth();
  return {
    stunOnly: APP_CONFIG.p2pStunOnly === true, relayOnly: configuredRelayOnly(),
    authHost, authUrl, authToken: auth && auth.token ? auth.token : null,
  };
}

function p2pEvents() {
  if (p2pNativeEvents) return p2pNativeEvents;
  const b = window.__QUILLAMAR__;
  return b && b.event && typeof b.event.listen === 'function' ? b.event : null;
}

// A native start settles on its own "p2p-send-started" or "p2p-send-error" (matched by the client
// send id), or fails after the offer timeout: the start command's answer is not looked at.
// modes: {stunOnly, relayOnly} in place of the configuration's (the relay resend).
function startNativeSend(args, modes) {
  const clientSendId = 's' + Date.now() + '-' + randomBase36(7);
  const events = p2pEvents();
  if (!events) return Promise.reject(new Error('Native event listening is missing'));
  return new Promise((resolve, reject) => {
    let done = false;
    const offs = [];
    const settle = (fn, v) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      for (const off of offs) { try { off(); } catch (_) { /* gone */ } }
      fn(v);
    };
    const timer = setTimeout(() => settle(reject, new Error('P2P timeout')), P2P_OFFER_TIMEOUT_MS);
    const payloadOf = (ev) => (ev && ev.payload !== undefined ? ev.payload : ev) || {};
    Promise.all([
      events.listen('p2p-send-started', (ev) => {
        const p = payloadOf(ev);
        if (p.clientSendId === clientSendId) settle(resolve, p.offerId ? String(p.offerId) : '');
      }),
      events.listen('p2p-send-error', (ev) => {
        const p = payloadOf(ev);
        if (p.clientSendId === clientSendId) settle(reject, new Error(p.error || 'P2P klaida'));
      }),
    ]).then((fns) => { for (const f of fns) if (typeof f === 'function') offs.push(f); if (done) for (const f of offs) f(); },
      (e) => settle(reject, e));
    invoke('p2p_send_start', Object.assign({
      filePath: args.filePath, fileName: args.fileName, fileSize: args.fileSize, targetId: args.targetId,
    }, p2pNativeAuthArgs(), modes || {}, { clientSendId })).catch(() => {});
  });
}

// opts.relay: the resend through a TURN relay after the direct attempt failed; its card has no
// timestamp, and cancelling it leaves the size line, the bar and the stored entry as they are.
async function sendP2PFileNative(friendId, pending, opts) {
  const relay = !!(opts && opts.relay);
  const area = p2pChatPanel(friendId, false);
  if (!area) return null;
  const card = createP2PSenderCard({
    friendId, fileName: pending.filename, fileSize: pending.fileSize, filePath: pending.fileOrPath,
    sizeTail: relay ? 'siunčiu draugui (TURN)' : 'siunčiu draugui', timestamp: relay ? null : undefined,
  });
  area.append(card);
  area.scrollTop = area.scrollHeight;
  try {
    const offerId = await startNativeSend({
      filePath: pending.fileOrPath, fileName: pending.filename, fileSize: pending.fileSize, targetId: friendId,
    }, relay ? { stunOnly: false, relayOnly: true } : null);
    card.dataset.offerId = offerId;
    rememberSenderCard(offerId, card);
    saveP2PCardToStorage(friendId, { id: offerId, type: 'sender', fileName: pending.filename, fileSize: pending.fileSize, filePath: pending.fileOrPath, status: 'sending', timestamp: Date.now() });
    const cancel = cardPart(card, 'p2p-cancel-btn');
    if (cancel && relay) {
      cancel.addEventListener('click', () => {
        invoke('p2p_abort_send', { offerId }).catch(() => {});
        setCardText(card, 'p2p-file-stats', 'Atšauktas');
        card.classList.add('p2p-file-timeout', 'p2p-file-rejected');
        removeCardPart(card, 'p2p-cancel-btn');
        forgetSenderCard(offerId);
        showToast(tr('toast_transfer_cancelled', 'Siuntimas atšauktas'));
      });
    } else if (cancel) {
      cancel.addEventListener('click', () => {
        invoke('p2p_abort_send', { offerId }).catch(() => {});
        setCardText(card, 'p2p-file-stats', 'Atšauktas');
        replaceInSizeLine(card, 'siunčiu draugui', 'atšauktas');
        const bar = cardPart(card, 'p2p-progress-bar');
        if (bar) bar.classList.add('hidden');
        card.classList.add('p2p-file-timeout', 'p2p-file-rejected');
        removeCardPart(card, 'p2p-cancel-btn');
        removeP2PCardFromStorage(friendId, offerId);
        forgetSenderCard(offerId);
        showToast(tr('toast_transfer_cancelled', 'Siuntimas atšauktas'));
      });
    }
    return offerId;
  } catch (e) {
    card.remove();
    showToast(errorText(e) || tr('toast_send_failed', 'Nepavyko išsiųsti'));
    return null;
  }
}

export {
  p2pEvents, p2pNativeAuthArgs, sendP2PFileBrowser, sendP2PFileNative, startP2PSendFromModal,
};
