// ---------------------------------------------------------------- sending in a direct chat
// Sending text (in slices, with the refused ones kept to send again), sending a file, and the
// typing notices.
import { apiPath, syncApi } from './api.js';
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { selectedFriend } from './chats-store.js';
import { DM_ACK_WAIT_MS, DM_DATA_URL_MAX_CHARS, DM_FILE_MAX_BYTES, DM_HTTP_SLICE, DM_TYPING_SEND_INTERVAL, DM_TYPING_SHOW_MS, DM_TYPING_STOP_AFTER_MS, appendDmMessage, appendDmTextMessage, appendRowToPanel, callIfPresent, catchUpChatPanel, chatPanelsEl, dropPanelHints, getOrCreateFriendPanel, signedInUserId } from './dm-chat.js';
import { el } from './dom.js';
import { openDmSocket, scrollMessagesToBottom } from './messages.js';
import { getAuth } from './session.js';
import { apiBase } from './state.js';
import { showToast, tr, userErrorText } from './ui.js';

// ---------------------------------------------------------------- sending text

// Splits text into slices of at most `size` UTF-16 code units, never between the two halves of a
// surrogate pair.
function sliceUtf16(text, size) {
  const out = [];
  let i = 0;
  while (i < text.length) {
    let end = Math.min(text.length, i + size);
    if (end < text.length && end > i + 1) {
      const c = text.charCodeAt(end - 1);
      if (c >= 0xd800 && c <= 0xdbff) end -= 1;
    }
    out.push(text.slice(i, end));
    i = end;
  }
  return out;
}

function httpSendErrorText(e) {
  const msg = errorText(e);
  if (/nukirstas|truncat|client_max_body/i.test(msg)) {
    return tr('toast_connection_limit', 'Ryšio limitas. Perkrauk programą – WebSocket turėtų išspręsti.');
  }
  return userErrorText(e);
}

// Waits for the service's answer to one send_dm: {message} when it stored it (dm_sent), {error}
// when it refused it (an error frame for send_dm), null when nothing came within the wait.
// Sends that wait at once take the answers in the order they were sent: each event is taken by
// the first listener still waiting, and a dm_sent only by a send of the same text (another window
// of the same user hears its acknowledgements too).
var dmAckTakenEvents = new WeakSet();
function awaitDmSent(ws, text) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (m) => {
      if (done) return;
      done = true;
      ws.removeEventListener('message', onMessage);
      clearTimeout(timer);
      resolve(m);
    };
    const onMessage = (ev) => {
      if (done || dmAckTakenEvents.has(ev)) return;
      let data;
      try { data = JSON.parse(ev.data); } catch (_) { return; }
      if (!data) return;
      if (data.type === 'dm_sent' && data.message && (data.message.text == null || String(data.message.text) === text)) {
        dmAckTakenEvents.add(ev);
        finish({ message: data.message });
      } else if (data.type === 'error' && data.for === 'send_dm') {
        dmAckTakenEvents.add(ev);
        finish({ error: String(data.error || '') });
      }
    };
    const timer = setTimeout(() => finish(null), DM_ACK_WAIT_MS);
    ws.addEventListener('message', onMessage);
  });
}

function sendFailedText(why) {
  const head = tr('toast_send_failed', 'Nepavyko išsiųsti');
  return why ? head + ': ' + why : head;
}

// Whether the chat's panel shows an own message with this text that it did not show before.
function ownRowAppeared(panel, text, before) {
  const me = signedInUserId();
  for (const row of panel.querySelectorAll(':scope > .message[data-message-id]')) {
    if (before.has(row.dataset.messageId) || row.dataset.authorId !== me) continue;
    const p = row.querySelector('.message-text');
    if (p && p.textContent === text) return true;
  }
  return false;
}

// Answers {ok, unsent}: unsent is the part of the text that did not reach the service (empty
// when everything went).
async function sendFriendsChatMessage(text) {
  const chat = selectedFriend;
  const body = String(text == null ? '' : text).trim();
  if (!chat || chat.isGroup || !body) return { ok: false, unsent: '' };
  const friendId = String(chat.id);
  const ws = openDmSocket();
  if (ws) {
    const panel = getOrCreateFriendPanel(friendId);
    const before = new Set([...panel.querySelectorAll(':scope > .message[data-message-id]')].map((r) => r.dataset.messageId));
    const ack = awaitDmSent(ws, body);
    try {
      ws.send(JSON.stringify({ type: 'send_dm', friendId, text: body }));
    } catch (e) {
      showToast(userErrorText(e, 'toast_send_failed', 'Nepavyko išsiųsti'));
      return { ok: false, unsent: body };
    }
    const answer = await ack;
    if (answer && answer.message) {
      if (selectedFriend && String(selectedFriend.id) === friendId) appendDmTextMessage(answer.message);
      else appendRowToPanel(panel, answer.message, { withFile: false });
      return { ok: true, unsent: '' };
    }
    if (answer && 'error' in answer) {
      showToast(sendFailedText(answer.error));
      return { ok: false, unsent: body };
    }
    // No answer: the socket may have gone with the message, or after it. What the service holds
    // tells which.
    await catchUpChatPanel(friendId, false);
    if (ownRowAppeared(panel, body, before)) return { ok: true, unsent: '' };
    showToast(sendFailedText(''));
    return { ok: false, unsent: body };
  }
  callIfPresent('connectDmWebSocket');
  const slices = sliceUtf16(body, DM_HTTP_SLICE);
  for (let i = 0; i < slices.length; i++) {
    try {
      const message = await syncApi(apiPath`/api/dms/${friendId}/messages`, { method: 'POST', body: { text: slices[i] } });
      if (selectedFriend && String(selectedFriend.id) === friendId) appendDmTextMessage(message);
      else appendRowToPanel(getOrCreateFriendPanel(friendId), message, { withFile: false });
    } catch (e) {
      showToast(httpSendErrorText(e));
      return { ok: false, unsent: slices.slice(i).join('') };
    }
  }
  return { ok: true, unsent: '' };
}

// A text that did not go and has no room in the composer (the user typed anew): shown in its
// chat as not sent, with a button that sends it again.
function showUnsentDm(friendId, text) {
  const panel = getOrCreateFriendPanel(friendId);
  if (!panel) return null;
  dropPanelHints(panel);
  const retry = el('button', { type: 'button', class: 'message-unsent-retry' }, tr('send', 'Siųsti'));
  const row = el('div', { class: 'message message-unsent', dataset: { authorId: signedInUserId(), timestamp: '' } },
    el('div', { class: 'message-content' },
      el('p', { class: 'message-text' }, text),
      el('div', { class: 'message-unsent-note' }, tr('toast_send_failed', 'Nepavyko išsiųsti'), ' ', retry)));
  retry.addEventListener('click', async (ev) => {
    ev.stopPropagation();
    if (!selectedFriend || String(selectedFriend.id) !== String(friendId)) return;
    row.remove();
    const r = await sendFriendsChatMessage(text);
    if (r.unsent) keepUnsentDm(friendId, r.unsent);
  });
  panel.append(row);
  scrollMessagesToBottom(chatPanelsEl(), panel);
  return row;
}

// Puts a text that did not go back into the composer when the chat is still open and the field
// empty; otherwise into the chat as not sent.
function keepUnsentDm(friendId, text) {
  const input = $('friends-chat-input');
  if (input && !input.value && selectedFriend && !selectedFriend.isGroup && String(selectedFriend.id) === String(friendId)) {
    input.value = text;
    return;
  }
  showUnsentDm(friendId, text);
}

// ---------------------------------------------------------------- sending a file

function dataUrlToBlob(dataUrl) {
  const m = /^data:([^;,]*)(;base64)?,(.*)$/s.exec(String(dataUrl));
  if (!m) return null;
  const type = m[1] || 'application/octet-stream';
  const raw = m[2] ? atob(m[3]) : decodeURIComponent(m[3]);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i) & 0xff;
  return new Blob([bytes], { type });
}

// Answers whether the service took the message.
async function sendDmWithFile(staged, text) {
  const chat = selectedFriend;
  const auth = getAuth();
  if (!chat || !staged || !auth || !auth.token) return false;
  const friendId = String(chat.id);
  const comment = String(text == null ? '' : text).trim() || '(failas)';
  const tooBig = () => { showToast(tr('toast_file_too_big', 'Failas per didelis (max {MB}MB)', { MB: 15 })); return false; };
  try {
    if (staged.path && hasBridge()) {
      const r = await invoke('post_dm_with_file', { friendId, text: comment, imagePath: String(staged.path), imageFilename: staged.filename || 'failas' });
      if (r && r.ok !== false) appendDmMessage(r);
      else throw new Error((r && r.error) || 'Klaida');
      return true;
    }
    const form = new FormData();
    form.append('text', comment);
    if (staged.file) {
      if (staged.file.size > DM_FILE_MAX_BYTES) return tooBig();
      const name = staged.filename || staged.file.name || 'failas';
      form.append('file', staged.file, name);
      form.append('image_filename', name);
    } else if (staged.base64) {
      if (String(staged.base64).length > DM_DATA_URL_MAX_CHARS) return tooBig();
      const blob = dataUrlToBlob(staged.base64);
      if (!blob) return false;
      const name = staged.filename || 'failas';
      form.append('file', blob, name);
      form.append('image_filename', name);
    } else {
      return false;
    }
    const res = await fetch(apiBase() + apiPath`/api/dms/${friendId}/messages`, {
      method: 'POST', headers: { Authorization: 'Bearer ' + auth.token }, body: form,
    });
    let parsed = {};
    try { parsed = JSON.parse(await res.text()) || {}; } catch (_) { parsed = {}; }
    if (!res.ok) throw new Error((parsed && parsed.error) || 'API klaida');
    appendDmMessage(parsed);
    return true;
  } catch (e) {
    showToast(userErrorText(e, 'toast_send_failed', 'Nepavyko išsiųsti'));
  }
  return false;
}

// ---------------------------------------------------------------- typing notices
var dmTypingSendTimer = null;
var dmTypingStopTimer = null;
var dmTypingHideTimer = null;

function sendDmTypingNotice() {
  const ws = openDmSocket();
  if (!selectedFriend || !ws) return;
  try { ws.send(JSON.stringify({ type: 'dm_typing', friendId: String(selectedFriend.id) })); } catch (_) { /* socket closing */ }
}

function clearDmTypingSender() {
  if (dmTypingSendTimer) clearInterval(dmTypingSendTimer);
  if (dmTypingStopTimer) clearTimeout(dmTypingStopTimer);
  dmTypingSendTimer = null;
  dmTypingStopTimer = null;
}

function scheduleDmTypingSender() {
  if (!selectedFriend || !openDmSocket()) return;
  clearDmTypingSender();
  sendDmTypingNotice();
  dmTypingSendTimer = setInterval(sendDmTypingNotice, DM_TYPING_SEND_INTERVAL);
  dmTypingStopTimer = setTimeout(clearDmTypingSender, DM_TYPING_STOP_AFTER_MS);
}

function showDmTypingIndicator(displayName) {
  const line = $('dm-typing-indicator');
  const name = $('dm-typing-name');
  if (name) name.textContent = displayName ? String(displayName) : tr('user', 'Vartotojas');
  if (line) line.classList.remove('hidden');
  if (dmTypingHideTimer) clearTimeout(dmTypingHideTimer);
  dmTypingHideTimer = setTimeout(hideDmTypingIndicator, DM_TYPING_SHOW_MS);
}

function hideDmTypingIndicator() {
  if (dmTypingHideTimer) clearTimeout(dmTypingHideTimer);
  dmTypingHideTimer = null;
  const line = $('dm-typing-indicator');
  if (line) line.classList.add('hidden');
}

export {
  clearDmTypingSender, hideDmTypingIndicator, keepUnsentDm, scheduleDmTypingSender, sendDmWithFile,
  sendFriendsChatMessage, showDmTypingIndicator,
};
