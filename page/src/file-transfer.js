// Direct file transfer between two friends over a WebRTC data channel, for the page running
// without the native bridge: the signaling transport's file-message filter, the transfer engine
// `P2PFile`, and the flows that start, offer, accept, reject and cancel a transfer.
// The cards, their stored copies and the progress strip live in file-cards.js.
import { configuredRelayOnly, relayOnlyFor } from './settings-store.js';
import { setupNativeCallHandlers } from './call-sounds.js';
import { $, APP_CONFIG, errorText, hasBridge, invoke } from './bridge.js';
import { mainView, p2pPendingFile, selectedFriend } from './chats-store.js';
import { hideDmFileLimitModal, showDmFileLimitModal } from './composer.js';
import { getActiveFriendPanel, getOrCreateFriendPanel } from './dm-chat.js';
import { el } from './dom.js';
import { appendP2PRetryButtons, createP2PReceiverCard, createP2PSenderCard, formatP2PToastSize, getP2PCardsFromStorage, hideP2PProgress, p2pCardsSetAside, removeCardPart, removeP2PCardFromStorage, saveP2PCardToStorage, setP2PCardProgress, showBrowserReceiveProgress, showBrowserSendProgress, showNativeReceiveInterrupted, showNativeReceiveProgress, showNativeSendProgress, showP2PProgress, transformP2PCardToReceived } from './file-cards.js';
import { pageHooks } from './hooks.js';
import { getAuth } from './session.js';
import { DEFAULT_AUTH_URL, DEFAULT_SIGNALING_URL, configuredAuthUrl } from './state.js';
import { showToast, tr } from './ui.js';
import { updateFriendsBadge } from './user-bar.js';

var FILE_TRANSFER_MSG_TYPES = ['file-offer', 'file-accept', 'file-reject', 'file-received'];
var P2P_CHUNK_SIZE = 16384;
var P2P_BUFFER_THRESHOLD = 4 * 1024 * 1024;
var P2P_DRAIN_WAIT_MS = 30000;
var P2P_READ_WINDOW_CHUNKS = 64;
var P2P_OFFER_TIMEOUT_MS = 60000;
var P2P_PUBLIC_STUN_URL = 'stun:stun.l.google.com:19302';

function p2pFileTransferEnabled() {
  return !!window.APP_CONFIG && window.APP_CONFIG.p2pEnabled === true;
}

function randomBase36(n) {
  return Math.random().toString(36).slice(2, 2 + n);
}

// ---------------------------------------------------------------- signaling transport

// The page's signaling transport. A page that already has one (the calls area) keeps it; this one
// only carries what the transfer needs. Incoming messages reach the handler slots through
// handleMessage, fed by the direct-message socket's relayed copies or by the page's own socket.
function createDmSignaling() {
  let ws = null;
  let userId = '';
  const t = {
    onFileOffer: null, onFileAccept: null, onFileReject: null, onFileReceived: null, onIceCandidate: null,
    isConnected() {
      if (hasBridge()) return !!userId;
      return !!ws && ws.readyState === 1;
    },
    connect(id) {
      id = id == null ? '' : String(id);
      if (!id) return Promise.resolve();
      userId = id;
      if (hasBridge()) return Promise.resolve();
      return new Promise((resolve, reject) => {
        let sock;
        try { sock = new WebSocket(APP_CONFIG.signalingUrl || DEFAULT_SIGNALING_URL); } catch (e) { reject(e); return; }
        ws = sock;
        sock.onopen = () => sock.send(JSON.stringify({ type: 'signaling-register', userId: id }));
        sock.onerror = () => reject(new Error('WebSocket'));
        sock.onmessage = (ev) => {
          let msg;
          try { msg = JSON.parse(ev.data); } catch (_) { return; }
          if (!msg || typeof msg !== 'object') return;
          if (msg.type === 'signaling-registered' || msg.type === 'p2p-registered') { resolve(); return; }
          t.handleMessage(msg);
        };
        sock.onclose = () => { if (ws === sock) ws = null; };
      });
    },
    disconnect() {
      userId = '';
      if (ws) { try { ws.close(); } catch (_) { /* already closed */ } }
      ws = null;
    },
    send(targetId, msg) {
      if (!msg || typeof msg !== 'object') return;
      if (FILE_TRANSFER_MSG_TYPES.includes(msg.type) && !p2pFileTransferEnabled()) return;
      targetId = targetId == null ? '' : String(targetId);
      if (!targetId) return;
      if (hasBridge()) {
        invoke('call_send_signaling', { targetId, msg }).catch(() => {});
      } else if (ws && ws.readyState === 1) {
        ws.send(JSON.stringify(Object.assign({}, msg, { targetId })));
      }
      if (msg.type === 'webrtc-ice-candidate' && typeof window._quillamarRelayDmSignaling === 'function') {
        window._quillamarRelayDmSignaling(targetId, Object.assign({}, msg));
      }
    },
    handleMessage(msg) {
      if (!msg || typeof msg !== 'object') return;
      const from = msg.fromId != null ? String(msg.fromId) : (msg.fromUserId != null ? String(msg.fromUserId) : '');
      const slot = {
        'file-offer': 'onFileOffer', 'file-accept': 'onFileAccept', 'file-reject': 'onFileReject',
        'file-received': 'onFileReceived',
      }[msg.type];
      if (slot) {
        if (typeof t[slot] === 'function') t[slot](from, msg);
      } else if (msg.type === 'webrtc-ice-candidate' || msg.type === 'p2p-ice-candidate') {
        if (typeof t.onIceCandidate === 'function') t.onIceCandidate(from, msg.candidate, msg);
      }
    },
    sendFileOffer(targetId, payload) { t.send(targetId, Object.assign({ type: 'file-offer' }, payload)); },
    sendFileAccept(targetId, payload) { t.send(targetId, Object.assign({ type: 'file-accept' }, payload)); },
    sendFileReject(targetId, offerId) { t.send(targetId, { type: 'file-reject', offerId }); },
    sendFileReceived(targetId, offerId) { t.send(targetId, { type: 'file-received', offerId }); },
    sendIceCandidate(targetId, candidate) { t.send(targetId, { type: 'webrtc-ice-candidate', candidate }); },
  };
  return t;
}

function dmSignaling() {
  return window.DmSignaling;
}

// ---------------------------------------------------------------- transfer engine

var P2PFile = {
  CHUNK_SIZE: P2P_CHUNK_SIZE,
  _pendingOffers: null,
  _pendingReceivers: null,

  offers() { return this._pendingOffers || (this._pendingOffers = new Map()); },
  receivers() { return this._pendingReceivers || (this._pendingReceivers = new Map()); },

  async getTurnCredentials(opts) {
    let base = configuredAuthUrl() || DEFAULT_AUTH_URL;
    let configured = configuredRelayOnly();
    let token = null;
    if (hasBridge()) {
      try {
        const c = await invoke('get_webrtc_credentials', {});
        if (c && c.authToken) token = c.authToken;
        if (c && c.authUrl) base = String(c.authUrl).replace(/\/$/, '');
        if (c && typeof c.relayOnly === 'boolean') configured = c.relayOnly;
      } catch (_) { /* fall back to the page's own sign-in */ }
    }
    const relayOnly = relayOnlyFor('transfer', configured, opts && opts.relayOnly);
    if (!token) {
      const auth = getAuth();
      token = auth && auth.token ? auth.token : null;
    }
    if (!token) throw new Error('Reikia prisijungti');
    const path = '/api/turn-credentials?relay_only=' + (relayOnly ? '1' : '0');
    const pick = (v) => ({ urls: (v && v.urls) || [], username: v && v.username, credential: v && v.credential });
    if (hasBridge()) {
      try {
        return pick(await invoke('api_request', { path, method: 'GET', body: null, mode: 'auth' }));
      } catch (e) {
        console.warn('[P2P] api_request turn-credentials:', errorText(e));
      }
    }
    const res = await fetch(base + path, { headers: { Authorization: 'Bearer ' + token } });
    let body = {};
    try { body = JSON.parse(await res.text()); } catch (_) { body = {}; }
    if (!body || typeof body !== 'object') body = {};
    if (!res.ok) throw new Error(body.error || 'TURN klaida');
    return pick(body);
  },

  async iceConfig(side) {
    const skipTurn = APP_CONFIG.p2pStunOnly === true;
    let creds = null;
    if (!skipTurn) {
      try {
        creds = await this.getTurnCredentials();
      } catch (e) {
        if (side === 'sender') console.warn('[P2P] TURN nepavyko:', errorText(e));
        else console.warn('P2P: TURN credentials nepavyko, bandau tik su STUN:', errorText(e));
      }
    }
    const iceServers = [{ urls: APP_CONFIG.p2pStunUrl || P2P_PUBLIC_STUN_URL }];
    const auth = configuredAuthUrl();
    if (auth) {
      try { iceServers.push({ urls: 'stun:' + new URL(auth).hostname + ':3478' }); } catch (_) { /* not a URL */ }
    }
    if (!skipTurn && creds && creds.urls.length && creds.username && creds.credential) {
      for (const u of creds.urls) iceServers.push({ urls: u, username: creds.username, credential: creds.credential });
    }
    return { iceServers, iceTransportPolicy: configuredRelayOnly() ? 'relay' : 'all' };
  },

  newOfferId() {
    return 'f' + Date.now() + '-' + randomBase36(7);
  },

  watchCandidateErrors(pc, label) {
    pc.onicecandidateerror = (ev) => {
      const text = (ev && (ev.errorText || ev.errorCode)) != null ? String(ev.errorText || ev.errorCode) : '';
      if (/host lookup|stun/i.test(text)) return;
      console.warn(label, text);
    };
  },

  async startSendFile(file, filename, fileSize, targetId, onProgress, onSendComplete, onOfferTimeout) {
    const pc = new RTCPeerConnection(await this.iceConfig('sender'));
    const dc = pc.createDataChannel('file', { ordered: true });
    dc.binaryType = 'arraybuffer';
    const offerId = this.newOfferId();
    const pending = {
      pc, dc, fileOrPath: file, filename, fileSize, targetId, onProgress, iceQueue: [],
      aborted: false, timeoutId: null, receivedAnswer: false,
    };
    dc.onopen = () => this.runSend(offerId, pending, onSendComplete);
    pc.onicecandidate = (ev) => {
      if (ev.candidate) dmSignaling().sendIceCandidate(targetId, ev.candidate.toJSON());
    };
    this.watchCandidateErrors(pc, 'P2P ICE:');
    pc.onconnectionstatechange = () => {
      if (pc.connectionState !== 'failed') return;
      const p = this.offers().get(offerId);
      if (p && !p.aborted) showToast('P2P ryšys nepavyko. Patikrink tinklą arba firewall.');
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const desc = pc.localDescription;
    dmSignaling().sendFileOffer(targetId, { offer: { type: desc.type, sdp: desc.sdp }, fileName: filename, fileSize, offerId });
    pending.timeoutId = setTimeout(() => {
      const p = this.offers().get(offerId);
      if (!p) return;
      try { p.pc.close(); } catch (_) { /* closed */ }
      p.timeoutId = null;
      this.offers().delete(offerId);
      if (typeof onOfferTimeout === 'function') onOfferTimeout(offerId);
      showP2POfflineToast();
    }, P2P_OFFER_TIMEOUT_MS);
    this.offers().set(offerId, pending);
    return offerId;
  },

  async runSend(offerId, pending, onSendComplete) {
    const { dc, fileSize } = pending;
    const finish = () => {
      if (pending.timeoutId) clearTimeout(pending.timeoutId);
      pending.timeoutId = null;
      if (this.offers().get(offerId) === pending) this.offers().delete(offerId);
    };
    try {
      if (pending.aborted) return;
      const totalChunks = Math.ceil(fileSize / P2P_CHUNK_SIZE);
      dc.send(JSON.stringify({ type: 'meta', fileName: pending.filename, fileSize, totalChunks }));
      // Each read of a file slice is a round trip to the browser's blob store, so slices are
      // read a window at a time; memory stays bounded by one window, never the whole file.
      let window0 = -1;
      let windowBytes = null;
      const readChunk = async (i) => {
        const w = Math.floor(i / P2P_READ_WINDOW_CHUNKS);
        if (w !== window0) {
          const from = w * P2P_READ_WINDOW_CHUNKS * P2P_CHUNK_SIZE;
          windowBytes = await pending.fileOrPath.slice(from, Math.min(from + P2P_READ_WINDOW_CHUNKS * P2P_CHUNK_SIZE, fileSize)).arrayBuffer();
          window0 = w;
        }
        const at = (i % P2P_READ_WINDOW_CHUNKS) * P2P_CHUNK_SIZE;
        return windowBytes.slice(at, Math.min(at + P2P_CHUNK_SIZE, windowBytes.byteLength));
      };
      let sent = 0;
      let completed = true;
      for (let i = 0; i < totalChunks; i++) {
        if (pending.aborted) { completed = false; break; }
        const bytes = await readChunk(i);
        if (pending.aborted || dc.readyState !== 'open') { completed = false; break; }
        await this.sendChunk(dc, bytes);
        sent += bytes.byteLength;
        if (typeof pending.onProgress === 'function') {
          pending.onProgress({ sent, total: fileSize, percent: Math.round((sent * 100) / fileSize) });
        }
      }
      // Closing only after the queue drained keeps the close from overtaking the last chunks.
      if (completed) await this.waitForDrain(dc, 0);
      try { dc.close(); } catch (_) { /* closed */ }
      finish();
      if (completed && typeof onSendComplete === 'function') onSendComplete(offerId);
    } catch (e) {
      console.error('P2P send error:', e);
      finish();
      showToast('Siuntimas nutrūko: ' + (errorText(e) || 'ryšys uždarytas'));
    }
  },

  async sendChunk(dc, bytes) {
    while (dc.readyState === 'open') {
      try {
        if (dc.bufferedAmount > P2P_BUFFER_THRESHOLD) await this.waitForDrain(dc, P2P_BUFFER_THRESHOLD);
        dc.send(bytes);
        return;
      } catch (e) {
        if (!/queue|full|buffer/i.test(errorText(e))) throw e;
        await this.waitForDrain(dc, P2P_BUFFER_THRESHOLD);
      }
    }
  },

  waitForDrain(dc, threshold) {
    if (dc.bufferedAmount <= threshold || dc.readyState !== 'open') return Promise.resolve();
    return new Promise((resolve) => {
      let timer = null;
      const done = () => {
        clearTimeout(timer);
        dc.removeEventListener('bufferedamountlow', done);
        dc.removeEventListener('close', done);
        resolve();
      };
      dc.bufferedAmountLowThreshold = threshold;
      dc.addEventListener('bufferedamountlow', done);
      dc.addEventListener('close', done);
      timer = setTimeout(done, P2P_DRAIN_WAIT_MS);
    });
  },

  abortSend(offerId) {
    const p = this.offers().get(offerId);
    if (!p) return;
    p.aborted = true;
    try { p.pc.close(); } catch (_) { /* closed */ }
    this.offers().delete(offerId);
  },

  async handleFileAccept(offerId, answer) {
    const p = this.offers().get(offerId);
    if (!p || !p.pc) return;
    p.receivedAnswer = true;
    if (p.timeoutId) clearTimeout(p.timeoutId);
    p.timeoutId = null;
    try {
      await p.pc.setRemoteDescription(answer);
    } catch (e) {
      console.error('P2P setRemoteDesc:', e);
      this.offers().delete(offerId);
      return;
    }
    const queue = p.iceQueue.splice(0);
    for (const c of queue) {
      try { await p.pc.addIceCandidate(c); } catch (e) { console.warn('P2P addIceSender:', e); }
    }
  },

  handleFileReject(offerId) {
    const p = this.offers().get(offerId);
    if (!p) return;
    if (p.timeoutId) clearTimeout(p.timeoutId);
    try { p.pc.close(); } catch (_) { /* closed */ }
    this.offers().delete(offerId);
  },

  addIceCandidateSender(fromId, candidate, offerId) {
    let p = offerId ? this.offers().get(offerId) : null;
    if (!offerId) {
      for (const v of this.offers().values()) if (String(v.targetId) === String(fromId)) { p = v; break; }
    }
    if (!p || !candidate) return;
    if (p.pc.remoteDescription) p.pc.addIceCandidate(candidate).catch((e) => console.warn('P2P addIceSender:', e));
    else p.iceQueue.push(candidate);
  },

  addIceCandidateReceiver(fromId, candidate) {
    const r = this.receivers().get(String(fromId));
    if (!r || !candidate) return;
    if (r.pc.remoteDescription) r.pc.addIceCandidate(candidate).catch((e) => console.warn('P2P addIceReceiver:', e));
    else r.iceQueue.push(candidate);
  },

  async receiveFile(fromId, offer, offerId, fileName, fileSize, totalChunks, onProgress, onSaveComplete, onSaveCanceled) {
    fromId = String(fromId);
    const pc = new RTCPeerConnection(await this.iceConfig('receiver'));
    const entry = { pc, offerId, iceQueue: [] };
    this.receivers().set(fromId, entry);
    pc.onicecandidate = (ev) => {
      if (ev.candidate) dmSignaling().sendIceCandidate(fromId, ev.candidate.toJSON());
    };
    this.watchCandidateErrors(pc, 'P2P ICE (gavėjas):');
    pc.ondatachannel = (ev) => {
      const dc = ev.channel;
      dc.binaryType = 'arraybuffer';
      const parts = [];
      let received = 0;
      dc.onmessage = (m) => {
        if (typeof m.data === 'string') {
          try { JSON.parse(m.data); } catch (_) { /* not JSON: ignored */ }
          return;
        }
        parts.push(m.data);
        received += m.data.byteLength;
        if (typeof onProgress === 'function') {
          onProgress({ received, total: fileSize, percent: Math.round((received * 100) / fileSize) });
        }
      };
      dc.onclose = () => {
        try { pc.close(); } catch (_) { /* closed */ }
        if (this.receivers().get(fromId) === entry) this.receivers().delete(fromId);
        if (received < fileSize) {
          showToast('Siuntimas nutrūko. Failas neišsaugotas.');
          return;
        }
        const blob = new Blob(parts);
        const url = URL.createObjectURL(blob);
        const a = el('a', { href: url, download: fileName });
        document.body.append(a);
        a.click();
        a.remove();
        URL.revokeObjectURL(url);
        dmSignaling().sendFileReceived(fromId, offerId);
        if (typeof onSaveComplete === 'function') onSaveComplete('');
      };
    };
    const doAccept = async () => {
      await pc.setRemoteDescription(offer);
      const queue = entry.iceQueue.splice(0);
      for (const c of queue) {
        try { await pc.addIceCandidate(c); } catch (e) { console.warn('P2P addIceReceiver:', e); }
      }
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      const d = pc.localDescription;
      dmSignaling().sendFileAccept(fromId, { offerId, answer: { type: d.type, sdp: d.sdp } });
    };
    const doReject = () => {
      dmSignaling().sendFileReject(fromId, offerId);
      try { pc.close(); } catch (_) { /* closed */ }
    };
    return { doAccept, doReject };
  },
};

// ---------------------------------------------------------------- offers and their flows

var pendingFileOffersByFriendId = {};
var p2pSenderCardsByOfferId = {};

function showP2POfflineToast() {
  hideP2PProgress();
  showToast(tr('toast_receiver_offline', 'Gavėjas neprisijungęs'), 6000);
  if (p2pPendingFile) showDmFileLimitModal(p2pPendingFile.filename, p2pPendingFile.fileOrPath, p2pPendingFile.fileSize);
}

function inDirectChatView() {
  return mainView === 'friends' || mainView === 'chats';
}

function selectedFriendId() {
  return selectedFriend && selectedFriend.id != null ? String(selectedFriend.id) : '';
}

// The chat's own message panel inside the messages area: the open chat's for a send, the
// offering friend's (made when missing) for an incoming offer.
function p2pChatPanel(friendId, create) {
  if (create) return typeof getOrCreateFriendPanel === 'function' ? getOrCreateFriendPanel(friendId) : $('friends-chat-messages');
  if (typeof getActiveFriendPanel !== 'function') return $('friends-chat-messages');
  const panel = getActiveFriendPanel();
  return panel && panel.dataset.friendId === String(friendId) ? panel : null;
}

// The card of a transfer in the chat area, or among the cards set aside while a chat reloads.
function findP2PCard(offerId) {
  if (!offerId) return null;
  const area = $('friends-chat-messages');
  const shown = area ? [...area.querySelectorAll('[data-offer-id]')] : [];
  for (const c of shown.concat(p2pCardsSetAside())) if (c.dataset.offerId === String(offerId)) return c;
  return null;
}

function cardPart(card, cls) {
  return card ? card.querySelector('.' + cls) : null;
}

function setCardText(card, cls, text) {
  const n = cardPart(card, cls);
  if (n) n.textContent = text;
}

function replaceInSizeLine(card, from, to) {
  const n = cardPart(card, 'p2p-file-size');
  if (n) n.textContent = n.textContent.split(from).join(to);
}

// The P2P choice of the size-limit dialog. Only the browser path sends from here: inside the app
// the native transfer is switched off and its commands refuse.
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
        delete p2pSenderCardsByOfferId[id];
        showToast(tr('toast_transfer_success', 'Failas sėkmingai išsiųstas'));
      },
      (id) => {
        setCardText(card, 'p2p-sender-status', 'Gavėjas neatsakė');
        card.classList.add('p2p-file-timeout');
        removeCardPart(card, 'p2p-cancel-btn');
        delete p2pSenderCardsByOfferId[id];
      });
    card.dataset.offerId = offerId;
    p2pSenderCardsByOfferId[offerId] = card;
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
  delete p2pSenderCardsByOfferId[offerId];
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

var p2pNativeEvents = null;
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
    p2pSenderCardsByOfferId[offerId] = card;
    saveP2PCardToStorage(friendId, { id: offerId, type: 'sender', fileName: pending.filename, fileSize: pending.fileSize, filePath: pending.fileOrPath, status: 'sending', timestamp: Date.now() });
    const cancel = cardPart(card, 'p2p-cancel-btn');
    if (cancel && relay) {
      cancel.addEventListener('click', () => {
        invoke('p2p_abort_send', { offerId }).catch(() => {});
        setCardText(card, 'p2p-file-stats', 'Atšauktas');
        card.classList.add('p2p-file-timeout', 'p2p-file-rejected');
        removeCardPart(card, 'p2p-cancel-btn');
        delete p2pSenderCardsByOfferId[offerId];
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
        delete p2pSenderCardsByOfferId[offerId];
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
      delete p2pSenderCardsByOfferId[p.offerId];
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
      delete p2pSenderCardsByOfferId[d.offerId];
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
  delete p2pSenderCardsByOfferId[offerId];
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
  (pendingFileOffersByFriendId[fromId] = pendingFileOffersByFriendId[fromId] || []).push(offer);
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
  delete pendingFileOffersByFriendId[friendId];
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

function setupFileTransferHandlers() {
  const t = dmSignaling();
  if (!t) return;
  setupNativeCallHandlers();
  if (hasBridge()) {
    t.onFileOffer = null;
    t.onFileAccept = null;
    t.onFileReject = null;
    t.onFileReceived = null;
    return;
  }
  t.onFileOffer = (fromId, msg) => handleIncomingFileOffer(fromId, msg);
  t.onFileAccept = (fromId, msg) => P2PFile.handleFileAccept(msg.offerId, msg.answer);
  t.onFileReject = (fromId, msg) => {
    P2PFile.handleFileReject(msg.offerId);
    const card = p2pSenderCardsByOfferId[msg.offerId];
    if (card) {
      setCardText(card, 'p2p-sender-status', 'Gavėjas atmetė');
      card.classList.add('p2p-file-rejected');
      delete p2pSenderCardsByOfferId[msg.offerId];
    }
    hideP2PProgress();
    showToast(tr('toast_receiver_rejected', 'Gavėjas atmetė failą'));
  };
  const callCandidate = t.onIceCandidate && t.onIceCandidate.isFileTransfer ? null : t.onIceCandidate;
  const onCandidate = (fromId, candidate, msg) => {
    if (typeof callCandidate === 'function') callCandidate(fromId, candidate, msg);
    P2PFile.addIceCandidateSender(fromId, candidate);
    P2PFile.addIceCandidateReceiver(fromId, candidate);
  };
  onCandidate.isFileTransfer = true;
  t.onIceCandidate = onCandidate;
  t.onFileReceived = (fromId, msg) => {
    const card = findP2PCard(msg.offerId);
    if (card && card.classList.contains('p2p-file-sent')) {
      setCardText(card, 'p2p-sender-status', 'Gavėjas gavo ✓');
      card.classList.add('p2p-file-received-by-peer');
    }
  };
}

// The dialog itself (its cancel and backdrop) belongs to the composer; the P2P choice starts here.
function setupDmFileLimitModal() {
  const choice = $('dm-file-limit-p2p');
  if (choice) choice.addEventListener('click', () => { startP2PSendFromModal(); });
}

pageHooks.provide('setupP2pHandlers', () => {
  if (hasBridge()) setupP2PNativeListeners(p2pEvents());
  else {
    const auth = getAuth();
    const me = auth && auth.user && auth.user.id != null ? String(auth.user.id) : '';
    const t = dmSignaling();
    if (me && !t.isConnected()) t.connect(me).then(setupFileTransferHandlers, () => {});
  }
  setupFileTransferHandlers();
});

setupDmFileLimitModal();

export {
  P2PFile, P2P_OFFER_TIMEOUT_MS, handleIncomingFileOffer, pendingFileOffersByFriendId, sendP2PFileBrowser,
  sendP2PFileNative, setCardText, setupFileTransferHandlers, setupP2PNativeListeners,
};
