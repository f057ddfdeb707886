// Direct file transfer between two friends over a WebRTC data channel, for the page running
// without the native bridge: the signaling transport's file-message filter, the transfer engine
// `P2PFile`, and the flows that start, offer, accept, reject and cancel a transfer.
// The cards, their stored copies and the progress strip live in file-cards.js.
import { $, APP_CONFIG, errorText, hasBridge, invoke } from './bridge.js';
import { mainView, p2pPendingFile, selectedFriend } from './chats-store.js';
import { showDmFileLimitModal } from './composer.js';
import { setupNativeCallHandlers } from './dm-call.js';
import { getActiveFriendPanel, getOrCreateFriendPanel } from './dm-chat.js';
import { el } from './dom.js';
import { hideP2PProgress, p2pCardsSetAside } from './file-cards.js';
import { handleIncomingFileOffer, setupP2PNativeListeners } from './file-receive.js';
import { p2pEvents, startP2PSendFromModal } from './file-send.js';
import { pageHooks } from './hooks.js';
import { getAuth } from './session.js';
import { configuredRelayOnly, relayOnlyFor } from './settings-store.js';
import { DEFAULT_AUTH_URL, DEFAULT_SIGNALING_URL, configuredAuthUrl } from './state.js';
import { showToast, tr } from './ui.js';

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
// The sender card of an outgoing offer, from its offer id on.
function rememberSenderCard(offerId, card) {
  p2pSenderCardsByOfferId[offerId] = card;
}
function forgetSenderCard(offerId) {
  delete p2pSenderCardsByOfferId[offerId];
}
// An offer that came while its chat was not open, until the chat opens.
function holdFileOffer(friendId, offer) {
  (pendingFileOffersByFriendId[friendId] = pendingFileOffersByFriendId[friendId] || []).push(offer);
}
function dropHeldFileOffers(friendId) {
  delete pendingFileOffersByFriendId[friendId];
}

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
      forgetSenderCard(msg.offerId);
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
  P2PFile, P2P_CHUNK_SIZE, P2P_OFFER_TIMEOUT_MS, cardPart, dmSignaling, dropHeldFileOffers, findP2PCard,
  forgetSenderCard, holdFileOffer, inDirectChatView, p2pChatPanel, p2pFileTransferEnabled,
  p2pSenderCardsByOfferId, pendingFileOffersByFriendId, randomBase36, rememberSenderCard, replaceInSizeLine,
  selectedFriendId, setCardText, setupFileTransferHandlers,
};
