// ---------------------------------------------------------------- composer
// The two composers that take attachments: a server's text channel (message-form) and a direct
// chat (friends-chat-form). A file known by its local path is uploaded by the native side; a file
// the page holds itself (pasted, dropped as browser data, picked without the bridge) travels as a
// data URL or a multipart body, which bounds it to about 15 MiB. A send that fails keeps what the
// user typed and attached, so a retry is one click.
import { apiPath, syncApi } from './api.js';
import { $, errorText, hasBridge, invoke } from './bridge.js';
import { currentChannel, currentServer, lastMessageTimestamp, mainView, selectedFriend, setLastMessageTimestamp, setP2pPendingFile } from './chats-store.js';
import { appendDmMessage } from './dm-chat.js';
import { sendDmWithFile } from './dm-send.js';
import { el } from './dom.js';
import { showEmojiPicker } from './emoji-picker.js';
import { setupP2PNativeListeners } from './file-receive.js';
import { pageHooks } from './hooks.js';
import { appendMessage } from './message-actions.js';
import { channelChatSocket } from './messages.js';
import { isVoiceChannel } from './servers.js';
import { nickname } from './session-store.js';
import { getAuth, isSignedIn } from './session.js';
import { apiBase } from './state.js';
import { showToast, tr, userErrorText } from './ui.js';

var MAX_FILE_BASE64 = 21 * 1024 * 1024;
var MAX_FILE_BYTES = 15 * 1024 * 1024;
var DM_FILE_LIMIT_BYTES = 15 * 1024 * 1024;
var MAX_FILE_SIZE_MB = 15;
var COMPOSER_TEXT_MAX = 2000;
var COMPOSER_ACCEPT = 'image/*,video/*,audio/*,.pdf,.doc,.docx,.xls,.xlsx,.ppt,.pptx,.txt,.zip,.rar';
var COMPOSER_FILE_TEXT = '(failas)';
var CHANNEL_STAGED_HINT = 'Pridėk komentarą ir spausk Siųsti. Shift – įkelti iš karto.';
var stagedImage = null;
var stagedImageDm = null;
// Native drops and pastes carry no modifier keys: Shift held anywhere decides "send at once".
var shiftKeyHeld = false;

function getMaxFileBase64() { return MAX_FILE_BASE64; }
function getMaxFileBytes() { return MAX_FILE_BYTES; }
function getMaxFileSizeMB() { return MAX_FILE_SIZE_MB; }

function fileTooBigText() {
  return tr('toast_file_too_big', 'Failas per didelis (max {MB}MB)', { MB: getMaxFileSizeMB() });
}

function lastPathComponent(p) {
  const parts = String(p == null ? '' : p).split(/[/\\]/);
  return parts[parts.length - 1] || '';
}

// The open text channel, or null (a voice channel is none).
function openTextChannel() {
  return currentServer && currentChannel && !isVoiceChannel(currentChannel) ? currentChannel : null;
}

function inOpenDirectChat() {
  return (mainView === 'friends' || mainView === 'chats') && !!selectedFriend;
}

// Functions of the channel view, called when it is there.
function channelViewCall(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (e) {
    console.error(name + ' failed:', e);
    return undefined;
  }
}

function raiseChannelNewest(ts) {
  const n = Number(ts) || 0;
  if (typeof lastMessageTimestamp === 'number') setLastMessageTimestamp(Math.max(lastMessageTimestamp, n));
}

// ---------------------------------------------------------------- the channel composer

function composerButton(id, cls, title, glyph, titleKey) {
  return el('button', { type: 'button', id, class: ['composer-btn', cls], title, dataset: titleKey ? { i18nTitle: titleKey } : null }, glyph);
}

function stagedBoxEl(id, hint, hintKey) {
  return el('div', { class: 'composer-staged hidden', id },
    el('img', { class: 'composer-staged-img', alt: '' }),
    el('span', { class: 'composer-staged-icon hidden' }, '📄'),
    el('div', { class: 'composer-staged-info' },
      el('span', { class: 'composer-staged-name' }),
      el('span', { class: 'composer-staged-hint', dataset: hintKey ? { i18n: hintKey } : null }, hint)),
    el('button', { type: 'button', class: 'composer-staged-remove', title: tr('remove', 'Pašalinti'), dataset: { i18nTitle: 'remove' } }, '✕'));
}

// Built once: the staged attachment survives a change of channel, so the same form is shown for
// every text channel.
var channelComposerEl = null;

function buildChannelComposer() {
  if (channelComposerEl) return channelComposerEl;
  const found = $('message-form');
  if (found) {
    channelComposerEl = found;
    return found;
  }
  const input = el('input', {
    type: 'text', id: 'message-input', class: 'composer-input', maxlength: String(COMPOSER_TEXT_MAX), autocomplete: 'one-time-code',
    placeholder: tr('write_message_enter', 'Rašyk žinutę... (Enter siunčia)'), dataset: { i18nPlaceholder: 'write_message_enter' },
  });
  channelComposerEl = el('form', { class: 'message-form composer-form', id: 'message-form', autocomplete: 'off' },
    stagedBoxEl('message-form-staged', CHANNEL_STAGED_HINT, null),
    el('div', { class: 'composer-row' },
      composerButton('attach-btn', 'composer-attach', 'Įkelti failą', '+'),
      el('input', { type: 'file', id: 'image-input', class: 'hidden', accept: COMPOSER_ACCEPT }),
      input,
      composerButton('emoji-btn', 'composer-emoji', 'Emoji', '😊'),
      el('button', { type: 'submit', id: 'message-send-btn', class: 'composer-btn composer-send', title: 'Siųsti' }, '➤')));
  bindChannelComposer(channelComposerEl);
  return channelComposerEl;
}

// The channel view asks for the form (the channelComposer hook) when it first shows a text
// channel and places it; this puts it at the end of the view when nobody placed it.
function mountChannelComposer() {
  const form = buildChannelComposer();
  const view = $('text-channel-view');
  if (view && !form.isConnected) view.append(form);
  return form;
}

function bindChannelComposer(form) {
  const input = form.querySelector('#message-input');
  form.addEventListener('submit', (ev) => sendMessage(ev));
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) sendMessage(ev);
  });
  input.addEventListener('input', () => channelViewCall('scheduleChatTypingSender'));
  input.addEventListener('paste', onComposerPaste);
  form.querySelector('#emoji-btn').addEventListener('click', (ev) => {
    ev.stopPropagation();
    openComposerEmoji(input, ev.currentTarget);
    channelViewCall('scheduleChatTypingSender');
  });
  form.querySelector('#attach-btn').addEventListener('click', onChannelAttach);
  const fileInput = form.querySelector('#image-input');
  fileInput.addEventListener('change', () => {
    const file = fileInput.files && fileInput.files[0];
    fileInput.value = '';
    if (file) stageImageFromFile(file, false);
  });
  form.querySelector('.composer-staged-remove').addEventListener('click', () => clearStagedImage());
}

function openComposerEmoji(field, anchor) {
  if (typeof showEmojiPicker === 'function') showEmojiPicker(field, anchor);
}

// ---------------------------------------------------------------- staged boxes

function stagedParts(box) {
  return {
    img: box.querySelector('.composer-staged-img'),
    icon: box.querySelector('.composer-staged-icon'),
    name: box.querySelector('.composer-staged-name'),
    hint: box.querySelector('.composer-staged-hint'),
    info: box.querySelector('.composer-staged-info'),
  };
}

// thumb: an image address, or null for the file icon. nameShown: whether the name and hint show.
function showStagedBox(box, thumb, filename, nameShown) {
  if (!box) return;
  const p = stagedParts(box);
  if (thumb) {
    p.img.src = thumb;
    p.img.classList.remove('hidden');
    p.icon.classList.add('hidden');
  } else {
    p.img.removeAttribute('src');
    p.img.classList.add('hidden');
    p.icon.classList.remove('hidden');
  }
  p.name.textContent = filename || 'failas';
  p.info.classList.toggle('hidden', !nameShown);
  box.classList.remove('hidden');
}

function resetStagedBox(box) {
  if (!box) return;
  const p = stagedParts(box);
  // The attribute, not the resolved .src: resolving a staged data URL of many megabytes costs
  // seconds, and a blob: URL the page made is absolute already.
  const src = p.img.getAttribute('src') || '';
  if (src.startsWith('blob:') && typeof URL.revokeObjectURL === 'function') URL.revokeObjectURL(src);
  p.img.removeAttribute('src');
  p.img.classList.remove('hidden');
  p.icon.classList.add('hidden');
  p.info.classList.remove('hidden');
  p.name.textContent = '';
  box.classList.add('hidden');
}

function showStagedPreview(dataUrl, filename) {
  stagedImage = { base64: String(dataUrl), filename: filename || '' };
  const isImage = String(dataUrl).startsWith('data:image/');
  showStagedBox($('message-form-staged'), isImage ? dataUrl : null, filename, true);
}

async function stageImageFromPath(path, filename) {
  stagedImage = { path: String(path), filename: filename || '' };
  const box = $('message-form-staged');
  showStagedBox(box, null, filename, true);
  try {
    const r = await invoke('read_image_file', { path: String(path) });
    const url = Array.isArray(r) ? r[0] : '';
    // Still the same attachment: a later one may have replaced it while the file was read.
    if (stagedImage && stagedImage.path === String(path) && typeof url === 'string' && url.startsWith('data:image/')) {
      showStagedBox(box, url, filename, true);
    }
  } catch (_) { /* no thumbnail: the file icon stays */ }
}

function clearStagedImage() {
  stagedImage = null;
  resetStagedBox($('message-form-staged'));
}

function showStagedPreviewDm(dataUrl, filename) {
  stagedImageDm = { base64: String(dataUrl), filename: filename || '' };
  const isImage = String(dataUrl).startsWith('data:image/');
  showStagedBox($('friends-chat-staged'), isImage ? dataUrl : null, filename, !isImage);
}

function showStagedPreviewDmForFile(file) {
  if (!file) return;
  const isImage = String(file.type || '').startsWith('image/');
  let thumb = null;
  if (isImage && typeof URL.createObjectURL === 'function') {
    try { thumb = URL.createObjectURL(file); } catch (_) { thumb = null; }
  }
  showStagedBox($('friends-chat-staged'), thumb, file.name, !thumb);
}

function showStagedPreviewDmForPath(path, filename) {
  showStagedBox($('friends-chat-staged'), null, filename || lastPathComponent(path), true);
}

function clearStagedImageDm() {
  stagedImageDm = null;
  resetStagedBox($('friends-chat-staged'));
}

// Puts a direct-chat attachment back after a failed send.
function restageDm(staged) {
  if (!staged) return;
  if (staged.base64) showStagedPreviewDm(staged.base64, staged.filename);
  else if (staged.file) {
    stagedImageDm = staged;
    showStagedPreviewDmForFile(staged.file);
  } else if (staged.path) {
    stagedImageDm = staged;
    showStagedPreviewDmForPath(staged.path, staged.filename);
  }
}

// ---------------------------------------------------------------- the file-limit modal

function showDmFileLimitModal(filename, fileOrPath, fileSize) {
  setP2pPendingFile(filename && fileOrPath ? { fileOrPath, filename, fileSize: fileSize == null ? null : fileSize } : null);
  const modal = $('dm-file-limit-modal');
  const line = $('dm-file-limit-filename');
  if (line) {
    line.textContent = filename ? '"' + filename + '" per didelis (max 15MB).' : 'Šis failas per didelis DM pokalbiui (max 15MB).';
  }
  if (modal) modal.classList.add('visible');
}

function hideDmFileLimitModal() {
  const modal = $('dm-file-limit-modal');
  if (modal) modal.classList.remove('visible');
  setP2pPendingFile(null);
}

// ---------------------------------------------------------------- staging and sending in a channel

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result || ''));
    reader.onerror = () => reject(reader.error || new Error('Nepavyko skaityti'));
    reader.readAsDataURL(file);
  });
}

async function stageImageFromFile(file, directSend) {
  if (!file) return;
  if (directSend && isSignedIn() && openTextChannel()) {
    await sendMessageWithFormData(file);
    return;
  }
  let dataUrl;
  try {
    dataUrl = await readFileAsDataUrl(file);
  } catch (e) {
    showToast(userErrorText(e, 'toast_photo_load_failed', 'Nepavyko įkelti nuotraukos'));
    return;
  }
  await stageImageFromBase64(dataUrl, file.name || '', directSend);
}

async function stageImageFromBase64(dataUrl, filename, directSend) {
  const text = String(dataUrl == null ? '' : dataUrl);
  if (!text || text.length > getMaxFileBase64()) {
    showToast(fileTooBigText());
    return;
  }
  if (directSend) await sendMessage(null, text, filename);
  else showStagedPreview(text, filename);
}

// The toast for a failed channel send.
function channelSendErrorText(e) {
  const msg = errorText(e);
  if (/nukirstas|truncat/i.test(msg)) return tr('toast_request_cut', 'Užklausa nukirsta – bandyk mažesnį failą (max 15MB)');
  if (/Reikia prisijungti|401/.test(msg)) return tr('toast_reconnect', 'Prisijunk iš naujo');
  if (/Failed to fetch|NetworkError|ECONNREFUSED/.test(msg)) return tr('toast_server_unreachable', 'Nepasiekiamas serveris. Patikrink internetą.');
  return msg || tr('toast_send_failed', 'Nepavyko išsiųsti');
}

function relayChannelMessage(message) {
  const sock = channelChatSocket();
  if (!sock || !message) return;
  try { sock.send(JSON.stringify({ type: 'chat-message', message })); } catch (_) { /* socket closing: the service has the message */ }
}

// A channel message the service accepted: relayed to the room, shown, and the composer emptied
// unless the user already started another one.
function channelMessageSent(message, sentText, sentStaged) {
  relayChannelMessage(message);
  appendMessage(message, true);
  raiseChannelNewest(message && message.timestamp);
  const input = $('message-input');
  if (input && input.value.trim() === sentText) input.value = '';
  if (!sentStaged || stagedImage === sentStaged) clearStagedImage();
}

function answeredMessage(r) {
  if (!r || typeof r !== 'object') throw new Error('Serverio klaida');
  if (r.ok === false) throw new Error(r.error || 'Serverio klaida');
  return r;
}

var channelSendBusy = false;

async function sendMessage(ev, imageData, imageFilename) {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  channelViewCall('clearChatTypingSender');
  if (channelSendBusy) return;
  const input = $('message-input');
  const text = input ? input.value.trim() : '';
  const hasPath = !!(stagedImage && stagedImage.path) && isSignedIn() && !imageData;
  const sentStaged = imageData ? null : stagedImage;
  const image = imageData || (!hasPath && stagedImage && stagedImage.base64) || '';
  const filename = imageFilename || (stagedImage && stagedImage.filename) || '';
  const server = currentServer;
  const channel = openTextChannel();
  if ((!text && !image && !hasPath) || !channel) return;
  if (image && image.length > getMaxFileBase64()) {
    showToast(fileTooBigText());
    return;
  }
  if (!isSignedIn()) {
    showToast(tr('toast_reconnect', 'Prisijunk iš naujo'));
    return;
  }
  const body = text || (image || hasPath ? COMPOSER_FILE_TEXT : '');
  channelSendBusy = true;
  try {
    let message;
    if (hasPath) {
      message = await postChannelFileByPath(server, channel, body, stagedImage.path, filename);
    } else {
      message = await postChannelJson(server, channel, body, image, filename);
    }
    if ((image || hasPath) && !message.image_filename && filename) message.image_filename = filename;
    channelMessageSent(message, text, sentStaged);
  } catch (e) {
    // The text and the attachment stay in the composer; the toast says why.
    showToast(channelSendErrorText(e));
  } finally {
    channelSendBusy = false;
  }
}

function postChannelJson(server, channel, text, image, filename) {
  const body = { author: nickname, text };
  if (image) body.image = image;
  if (filename && image) body.image_filename = filename;
  return syncApi(apiPath`/api/servers/${server.id}/channels/${channel.id}/messages`, { method: 'POST', body });
}

async function postChannelFileByPath(server, channel, text, path, filename) {
  const name = filename || lastPathComponent(path) || 'failas';
  try {
    return answeredMessage(await invoke('post_message_with_file', {
      serverId: String(server.id), channelId: String(channel.id), author: nickname, text, imagePath: String(path), imageFilename: name,
    }));
  } catch (e) {
    // The native upload could not read or reach: a small picture can still go as a data URL.
    if (!/image|read|Failed|connection/.test(errorText(e))) throw e;
    let url = '';
    try {
      const r = await invoke('read_image_file', { path: String(path) });
      url = Array.isArray(r) ? String(r[0] || '') : '';
    } catch (_) { throw e; }
    if (!url.startsWith('data:image/') || url.length >= getMaxFileBase64()) throw e;
    return postChannelJson(server, channel, text, url, name);
  }
}

async function sendMessageWithFormData(file) {
  const auth = getAuth();
  const server = currentServer;
  const channel = openTextChannel();
  if (!file || !auth || !auth.token || !channel) return;
  if (file.size > getMaxFileBytes()) {
    showToast(fileTooBigText());
    return;
  }
  const input = $('message-input');
  const text = input ? input.value.trim() : '';
  const form = new FormData();
  form.append('author', nickname);
  form.append('text', text || COMPOSER_FILE_TEXT);
  form.append('image_filename', file.name || 'failas');
  form.append('file', file, file.name || 'failas');
  try {
    const res = await fetch(apiBase() + apiPath`/api/servers/${server.id}/channels/${channel.id}/messages`, {
      method: 'POST', headers: { Authorization: 'Bearer ' + auth.token }, body: form,
    });
    let parsed = {};
    try { parsed = JSON.parse(await res.text()) || {}; } catch (_) { parsed = {}; }
    if (!res.ok) throw new Error((parsed && parsed.error) || 'API klaida');
    channelMessageSent(parsed, text, null);
    channelViewCall('clearChatTypingSender');
  } catch (e) {
    showToast(channelSendErrorText(e));
  }
}

// ---------------------------------------------------------------- attach buttons

async function onChannelAttach() {
  if (hasBridge() && isSignedIn()) {
    let path;
    try {
      path = await invoke('pick_file_for_message', {});
    } catch (_) {
      $('image-input') && $('image-input').click();
      return;
    }
    if (path) await handleNativeFileDrop([path], false);
    return;
  }
  $('image-input') && $('image-input').click();
}

function refuseGroupFile() {
  if (selectedFriend && selectedFriend.isGroup) {
    showToast(tr('toast_group_text_only', 'Grupės pokalbyje siunčiamas tik tekstas'));
    return true;
  }
  return false;
}

async function onDmAttach() {
  if (!selectedFriend || refuseGroupFile()) return;
  if (!hasBridge()) {
    $('friends-image-input') && $('friends-image-input').click();
    return;
  }
  try {
    const path = await invoke('pick_file_for_message', {});
    if (!path) return;
    await stageDmPath(String(path));
  } catch (e) {
    showToast(userErrorText(e, 'toast_failed', 'Nepavyko'));
  }
}

// Stages a local file in the direct chat: a picture as a data URL (thumbnail), anything else by path.
async function stageDmPath(path) {
  const name = lastPathComponent(path) || 'failas';
  let size = null;
  try { size = Number(await invoke('get_file_size', { path })); } catch (_) { size = null; }
  if (size != null && size > DM_FILE_LIMIT_BYTES) {
    showDmFileLimitModal(name, path, size);
    return;
  }
  let url = '';
  try {
    const r = await invoke('read_image_file', { path });
    url = Array.isArray(r) ? String(r[0] || '') : '';
  } catch (_) { url = ''; }
  if (url.startsWith('data:')) {
    if (url.length > getMaxFileBase64()) showDmFileLimitModal(name, path, size);
    else showStagedPreviewDm(url, name);
    return;
  }
  stagedImageDm = { path, filename: name };
  showStagedPreviewDmForPath(path, name);
}

function stageDmFile(file, directSend) {
  if (!file) return;
  const name = file.name || 'nuotrauka';
  if (file.size > DM_FILE_LIMIT_BYTES) {
    showDmFileLimitModal(name, file, file.size);
    return;
  }
  if (directSend) {
    sendDmWithFile({ file, filename: name }, '');
    clearStagedImageDm();
    return;
  }
  stagedImageDm = { file, filename: name };
  showStagedPreviewDmForFile(file);
}

function bindDmComposer() {
  const attach = $('friends-attach-btn');
  if (attach) attach.addEventListener('click', onDmAttach);
  const fileInput = $('friends-image-input');
  if (fileInput) {
    fileInput.addEventListener('change', () => {
      const file = fileInput.files && fileInput.files[0];
      fileInput.value = '';
      if (file && !refuseGroupFile()) stageDmFile(file, false);
    });
  }
  const remove = $('friends-chat-staged') && $('friends-chat-staged').querySelector('.composer-staged-remove');
  if (remove) remove.addEventListener('click', () => clearStagedImageDm());
  const input = $('friends-chat-input');
  if (input) input.addEventListener('paste', onComposerPaste);
  const emoji = $('friends-emoji-btn');
  if (emoji && input) emoji.addEventListener('click', (ev) => { ev.stopPropagation(); openComposerEmoji(input, emoji); });
  const modal = $('dm-file-limit-modal');
  if (modal) {
    modal.addEventListener('click', (ev) => { if (ev.target === modal) hideDmFileLimitModal(); });
    const cancel = $('dm-file-limit-cancel');
    if (cancel) cancel.addEventListener('click', hideDmFileLimitModal);
  }
}

// ---------------------------------------------------------------- paste

function onComposerPaste(ev) {
  const items = ev.clipboardData && ev.clipboardData.items ? [...ev.clipboardData.items] : [];
  const item = items.find((i) => i.kind !== 'string' && String(i.type || '').startsWith('image/'));
  const file = item && item.getAsFile ? item.getAsFile() : null;
  if (!file) return;
  ev.preventDefault();
  if (ev.currentTarget && ev.currentTarget.id === 'message-input') {
    stageImageFromFile(file, shiftKeyHeld);
  } else if (inOpenDirectChat() && !refuseGroupFile()) {
    stageDmFile(file, shiftKeyHeld);
  }
}

// ---------------------------------------------------------------- dropping files

function dropTargetName() {
  if (inOpenDirectChat()) {
    return selectedFriend.isGroup ? (selectedFriend.name || 'DM') : (selectedFriend.displayName || selectedFriend.username || 'DM');
  }
  if (currentChannel && !isVoiceChannel(currentChannel)) return '#' + (currentChannel.name || 'kanalas');
  return null;
}

function showDropOverlay() {
  const overlay = $('drop-overlay-full');
  const name = dropTargetName();
  if (!overlay) return;
  if (name == null) {
    overlay.classList.add('hidden');
    return;
  }
  const title = overlay.querySelector('.drop-overlay-title');
  if (title) title.textContent = tr('drop_overlay_title', 'Įkelti į') + ' ' + name;
  overlay.classList.remove('hidden');
}

function hideDropOverlay() {
  const overlay = $('drop-overlay-full');
  if (overlay) overlay.classList.add('hidden');
}

async function handleNativeFileDrop(paths, directSend) {
  const path = paths && paths.length ? String(paths[0]) : '';
  if (!path) return;
  if (inOpenDirectChat()) {
    if (!isSignedIn() || refuseGroupFile()) return;
    const name = lastPathComponent(path) || 'failas';
    try {
      if (directSend) {
        let size = null;
        try { size = Number(await invoke('get_file_size', { path })); } catch (_) { size = null; }
        if (size != null && size > DM_FILE_LIMIT_BYTES) {
          showDmFileLimitModal(name, path, size);
          return;
        }
        const r = await invoke('post_dm_with_file', { friendId: String(selectedFriend.id), text: '', imagePath: path, imageFilename: name });
        if (r && r.ok !== false) appendDmMessage(r);
        else throw new Error((r && r.error) || 'Klaida');
        return;
      }
      await stageDmPathFromDrop(path, name);
    } catch (e) {
      showToast(userErrorText(e, 'toast_load_failed', 'Nepavyko įkelti'));
    }
    return;
  }
  const server = currentServer;
  const channel = openTextChannel();
  if (!channel) {
    showToast(tr('toast_select_channel', 'Pasirink teksto kanalą'));
    return;
  }
  const name = lastPathComponent(path) || 'nuotrauka';
  if (directSend && isSignedIn()) {
    try {
      const message = answeredMessage(await invoke('post_message_with_file', {
        serverId: String(server.id), channelId: String(channel.id), author: nickname, text: COMPOSER_FILE_TEXT, imagePath: path, imageFilename: name,
      }));
      if (!message.image_filename) message.image_filename = name;
      relayChannelMessage(message);
      appendMessage(message, true);
      raiseChannelNewest(message.timestamp);
    } catch (e) {
      showToast(errorText(e) || tr('toast_load_failed', 'Nepavyko įkelti'));
    }
    return;
  }
  try {
    await stageImageFromPath(path, name);
  } catch (e) {
    showToast(errorText(e) || tr('toast_photo_load_failed', 'Nepavyko įkelti nuotraukos'));
  }
}

// A dropped direct-chat file is staged as a data URL (what the web view can show and send).
async function stageDmPathFromDrop(path, name) {
  let size = null;
  try { size = Number(await invoke('get_file_size', { path })); } catch (_) { size = null; }
  if (size != null && size > DM_FILE_LIMIT_BYTES) {
    showDmFileLimitModal(name, path, size);
    return;
  }
  const r = await invoke('read_image_file', { path });
  const url = Array.isArray(r) ? String(r[0] || '') : '';
  if (!url.startsWith('data:')) {
    showToast(tr('toast_unsupported_file', 'Nepalaikomas failo tipas arba nepavyko nuskaityti'));
    return;
  }
  if (url.length > getMaxFileBase64()) {
    showDmFileLimitModal(name, path, size);
    return;
  }
  showStagedPreviewDm(url, name);
}

function dragHasFiles(ev) {
  const types = ev.dataTransfer && ev.dataTransfer.types ? [...ev.dataTransfer.types] : [];
  return types.includes('Files');
}

function onDocumentDrop(ev) {
  ev.preventDefault();
  hideDropOverlay();
  const files = ev.dataTransfer && ev.dataTransfer.files ? ev.dataTransfer.files : [];
  const file = files.length ? files[0] : null;
  // Dragged text or links: the document takes the drop and ignores it.
  if (!file) return;
  if (inOpenDirectChat()) {
    if (!refuseGroupFile()) stageDmFile(file, !!ev.shiftKey);
  } else if (openTextChannel()) {
    stageImageFromFile(file, !!ev.shiftKey);
  } else {
    showToast(tr('toast_select_text_channel', 'Pasirink teksto kanalą arba draugą'));
  }
}

function bindDocumentDrops() {
  document.addEventListener('dragenter', (ev) => { if (dragHasFiles(ev)) showDropOverlay(); });
  document.addEventListener('dragover', (ev) => {
    ev.preventDefault();
    if (ev.dataTransfer) ev.dataTransfer.dropEffect = 'copy';
    if (dragHasFiles(ev)) showDropOverlay();
  });
  document.addEventListener('dragleave', (ev) => {
    // Only when the pointer leaves the document, not when it passes from one element to another.
    if (!ev.relatedTarget) hideDropOverlay();
  });
  document.addEventListener('drop', onDocumentDrop);
}

var nativeFileDropReady = false;

// The three window functions the drag-and-drop bridge module calls with the shell's drag events.
function setupNativeFileDrop() {
  if (nativeFileDropReady) return;
  nativeFileDropReady = true;
  window.__quillamarShowDropOverlay = showDropOverlay;
  window.__quillamarHideDropOverlay = hideDropOverlay;
  window.__quillamarHandleDroppedPaths = (paths) => {
    hideDropOverlay();
    const list = paths == null ? [] : Array.isArray(paths) ? paths : [paths];
    if (!list.length) return Promise.resolve();
    return handleNativeFileDrop(list, shiftKeyHeld);
  };
  try {
    if (typeof setupP2PNativeListeners === 'function') setupP2PNativeListeners();
  } catch (_) { /* file transfer listeners are optional */ }
}

function bindShiftTracking() {
  // Held from its keydown to its keyup wherever the focus goes: a drag from another program takes
  // the keyboard away from this window while Shift is down, and the drop comes after.
  window.addEventListener('keydown', (ev) => { shiftKeyHeld = ev.key === 'Shift' ? true : !!ev.shiftKey; }, true);
  window.addEventListener('keyup', (ev) => { shiftKeyHeld = ev.key === 'Shift' ? false : !!ev.shiftKey; }, true);
  // A Shift released while the window was in the background never sends its keyup here: the
  // next click or key press tells how it stands.
  window.addEventListener('mousedown', (ev) => { shiftKeyHeld = !!ev.shiftKey; }, true);
}

(function startComposer() {
  bindShiftTracking();
  bindDocumentDrops();
  bindDmComposer();
  if (hasBridge()) {
    try {
      if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => { try { setupNativeFileDrop(); } catch (_) { /* see below */ } });
      else setupNativeFileDrop();
    } catch (_) { /* the page works without native drops */ }
  }
})();

pageHooks.provide('channelComposer', buildChannelComposer);

export {
  channelSendErrorText, clearStagedImage, clearStagedImageDm, getMaxFileBase64, getMaxFileBytes,
  getMaxFileSizeMB, hideDmFileLimitModal, sendMessage, sendMessageWithFormData, showDmFileLimitModal,
  showStagedPreview, showStagedPreviewDm, stageDmFile, stageImageFromBase64, stageImageFromPath, stagedImage,
  stagedImageDm,
};
