// ---------------------------------------------------------------- editing and deleting
// The message menu (edit, delete) and editing a message in place.
import { apiPath, syncApi } from './api.js';
import { $ } from './bridge.js';
import { saveChannelMessageEdit } from './channel-chat.js';
import { currentChannel, currentServer, selectedFriend } from './chats-store.js';
import { el, setChildren } from './dom.js';
import { closeEmojiPicker, showEmojiPicker } from './emoji-picker.js';
import { copyMessageText, reportMessage } from './message-actions.js';
import { channelChatSocket, isOwnMessage } from './messages.js';
import { getAuth } from './session.js';
import { showToast, tr, userErrorText } from './ui.js';

// ---------------------------------------------------------------- message menu: edit and delete

var messageMenuState = null;
var messageMenuOutside = null;

function closeMessageContextMenu() {
  const menu = $('message-context-menu');
  if (menu) {
    menu.classList.add('hidden');
    menu.replaceChildren();
  }
  if (messageMenuState && messageMenuState.row) messageMenuState.row.classList.remove('message-menu-open');
  messageMenuState = null;
  if (messageMenuOutside) {
    document.removeEventListener('click', messageMenuOutside, true);
    messageMenuOutside = null;
  }
}

function placeMessageMenu(menu, anchor) {
  const r = anchor.getBoundingClientRect();
  const w = menu.offsetWidth || 180;
  const h = menu.offsetHeight || 0;
  let left = r.left;
  let top = r.bottom + 4;
  if (left + w > window.innerWidth - 8) left = Math.max(8, r.right - w);
  if (top + h > window.innerHeight - 8) top = Math.max(8, r.top - 4 - h);
  menu.style.left = Math.max(8, left) + 'px';
  menu.style.top = Math.max(8, top) + 'px';
}

// Edit and delete for the user's own messages; copy and report for every message.
function showMessageContextMenu(anchor, row, msg, inDm) {
  closeMessageContextMenu();
  const menu = $('message-context-menu');
  if (!menu || !row) return;
  const own = isOwnMessage(msg);
  const item = (action, text, fn, cls) => el('button', { type: 'button', class: ['context-menu-item', cls], dataset: { action }, on: { click: fn } }, text);
  const entries = [];
  if (own) {
    entries.push(item('edit', tr('edit_message', 'Redaguoti žinutę'), () => {
      const text = row.querySelector('.message-text');
      closeMessageContextMenu();
      startInlineMessageEdit(row, text, msg, inDm);
    }));
  }
  entries.push(item('copy', tr('copy_text', 'Kopijuoti tekstą'), () => copyMessageText(row)));
  entries.push(item('report', tr('report_message', 'Pranešti'), () => reportMessage(row, msg, inDm)));
  if (own) {
    entries.push(el('div', { class: 'context-menu-separator' }));
    entries.push(item('delete', tr('delete_message', 'Ištrinti žinutę'), () => deleteOwnMessage(row, msg, inDm), 'danger'));
  }
  setChildren(menu, entries);
  menu.classList.remove('hidden');
  // The row's mark keeps its actions bar shown, so the button has its place when measured.
  row.classList.add('message-menu-open');
  placeMessageMenu(menu, anchor);
  messageMenuState = { row, msg, inDm: !!inDm, own };
  // Installed after the opening click has passed.
  setTimeout(() => {
    if (!messageMenuState || messageMenuState.row !== row) return;
    messageMenuOutside = (ev) => { if (!menu.contains(ev.target)) closeMessageContextMenu(); };
    document.addEventListener('click', messageMenuOutside, true);
  }, 0);
}

function initMessageContextMenu() {
  document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape' && messageMenuState) closeMessageContextMenu(); });
}

async function deleteOwnMessage(row, msg, inDm) {
  if (!window.confirm(tr('confirm_delete_message', 'Ištrinti šią žinutę?'))) return;
  closeMessageContextMenu();
  const id = msg && msg.id != null ? String(msg.id) : '';
  try {
    if (inDm && id && selectedFriend) {
      await syncApi(apiPath`/api/dms/${selectedFriend.id}/messages/${id}`, { method: 'DELETE' });
    } else if (!inDm && id && currentServer && currentChannel) {
      await syncApi(apiPath`/api/servers/${currentServer.id}/channels/${currentChannel.id}/messages/${id}`, { method: 'DELETE' });
      const sock = channelChatSocket();
      if (sock) sock.send(JSON.stringify({ type: 'chat-message-deleted', messageId: id }));
    }
  } catch (e) {
    showToast(userErrorText(e, 'toast_delete_failed', 'Nepavyko ištrinti'));
    return;
  }
  row.remove();
  showToast(tr('toast_message_deleted', 'Žinutė pašalinta'));
}

// ---------------------------------------------------------------- editing in place

var inlineEdits = [];
var inlineEditKeyHandler = null;

function endInlineEdits(save) {
  const edits = inlineEdits;
  inlineEdits = [];
  if (inlineEditKeyHandler) {
    document.removeEventListener('keydown', inlineEditKeyHandler, true);
    inlineEditKeyHandler = null;
  }
  if (typeof closeEmojiPicker === 'function') closeEmojiPicker();
  for (const e of edits) e.finish(save);
}

function startInlineMessageEdit(row, textEl, msg, inDm) {
  if (!row || !textEl) return;
  const oldText = textEl.textContent.trim();
  const area = el('textarea', { class: 'message-edit-input', rows: '1', maxlength: '2000' });
  area.value = oldText.slice(0, 2000);
  const grow = () => { area.style.height = 'auto'; area.style.height = area.scrollHeight + 'px'; };
  area.addEventListener('input', grow);
  const emojiBtn = el('button', { type: 'button', class: 'message-edit-emoji', title: 'Emoji', on: { click: (ev) => {
    ev.stopPropagation();
    if (typeof showEmojiPicker === 'function') showEmojiPicker(area, emojiBtn);
  } } }, '😊');
  const box = el('div', { class: 'message-edit-box' },
    el('div', { class: 'message-edit-row' }, area, emojiBtn),
    el('div', { class: 'message-edit-hint' }, el('kbd', null, 'Escape'), ' – atšaukti, ', el('kbd', null, 'Enter'), ' – išsaugoti'));
  row.classList.add('message-editing');
  textEl.replaceWith(box);
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
  grow();
  inlineEdits.push({ finish: (save) => {
    const newText = area.value.trim();
    row.classList.remove('message-editing');
    box.replaceWith(textEl);
    if (save && newText && newText !== oldText) saveInlineEdit(row, textEl, msg, inDm, oldText, newText);
  } });
  if (!inlineEditKeyHandler) {
    inlineEditKeyHandler = (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        endInlineEdits(false);
      } else if (ev.key === 'Enter' && !ev.shiftKey && ev.target && ev.target.classList && ev.target.classList.contains('message-edit-input')) {
        ev.preventDefault();
        endInlineEdits(true);
      }
    };
    document.addEventListener('keydown', inlineEditKeyHandler, true);
  }
}

async function saveInlineEdit(row, textEl, msg, inDm, oldText, newText) {
  const id = msg && msg.id != null ? String(msg.id) : '';
  if (inDm && selectedFriend && id) {
    const auth = getAuth();
    if (auth && auth.token) {
      try {
        await syncApi(apiPath`/api/dms/${selectedFriend.id}/messages/${id}`, { method: 'PATCH', body: { text: newText } });
      } catch (e) {
        showToast(userErrorText(e, 'toast_save_failed', 'Nepavyko išsaugoti'));
        return;
      }
    }
    textEl.textContent = newText;
    msg.text = newText;
    showToast(tr('toast_message_edited', 'Žinutė pakeista'));
  } else if (!inDm && currentChannel) {
    // Saved on the service first (which also tells the room); a refusal keeps the old text.
    if (!(await saveChannelMessageEdit(msg, newText))) return;
    textEl.textContent = newText;
    msg.text = newText;
    showToast(tr('toast_message_edited', 'Žinutė pakeista'));
  }
}

export {
  closeMessageContextMenu, initMessageContextMenu, showMessageContextMenu, startInlineMessageEdit,
};
