// ---------------------------------------------------------------- channels of the open server
// The channel lists (voice above text), opening a channel, and creating, renaming and deleting
// channels. A change is shown only after the service accepted it; a refusal stays on screen as
// a refusal (the dialog keeps the typed name and says why).
import { apiPath, syncApi } from './api.js';
import { $ } from './bridge.js';
import { disconnectChatWebSocket, forgetChannelCache, showTextChannel } from './channel-chat.js';
import { channels, currentChannel, currentServer, setChannels, setCurrentChannel, updateChannelAt } from './chats-store.js';
import { el, setChildren } from './dom.js';
import { applyChatSearch, isVoiceChannel, ownId, showEl, showEmptyState, updateHeader } from './servers.js';
import { isSignedIn } from './session.js';
import { channelListsAwaited } from './state.js';
import { showToast, tr, userErrorText } from './ui.js';
import { showVoiceChannelState, voicePresenceUsersForChannel } from './voice-view.js';

var channelModalState = null;   // {mode: 'create' | 'rename', channel}
var channelMenuTarget = null;

function channelKind(ch) {
  return String((ch && ch.channel_type) || '').toLowerCase();
}

function channelById(id, kind) {
  return channels.find((c) => String(c.id) === String(id) && channelKind(c) === kind) || null;
}

function isOpenChannel(id, kind) {
  return !!currentChannel && String(currentChannel.id) === String(id) && channelKind(currentChannel) === kind;
}

// The owner manages the server's channels; a server record without an owner leaves the check to
// the service.
function canManageChannels() {
  if (!currentServer || !isSignedIn()) return false;
  const owner = currentServer.ownerId != null ? currentServer.ownerId : currentServer.owner_id;
  return owner == null || String(owner) === ownId();
}

function voicePresenceLine(ch) {
  const users = typeof voicePresenceUsersForChannel === 'function' && currentServer
    ? voicePresenceUsersForChannel(String(currentServer.id), String(ch.id)) || [] : [];
  if (!users.length) return null;
  const me = ownId();
  const names = users.map((u) => String(u.nickname || '') + (me && String(u.id) === me ? ' (tu)' : ''));
  return el('div', { class: 'voice-channel-users', title: names.join(', ') },
    names.map((n) => el('div', { class: 'voice-channel-user' }, n)));
}

function channelRowEl(ch, kind) {
  const glyph = kind === 'voice' ? '🔊 ' : '💬 ';
  const row = el('div', {
    class: ['nav-item', 'channel-item', isOpenChannel(ch.id, kind) && 'active'],
    dataset: { channelId: ch.id, channelType: kind },
  }, el('span', { class: 'channel-item-name' }, glyph + String(ch.name || '')));
  if (kind === 'voice') {
    const line = voicePresenceLine(ch);
    if (line) row.append(line);
  }
  row.addEventListener('click', (ev) => {
    ev.stopPropagation();
    const c = channelById(row.dataset.channelId, row.dataset.channelType);
    if (c) selectChannel(c);
  });
  row.addEventListener('contextmenu', (ev) => {
    ev.preventDefault();
    ev.stopPropagation();
    const c = channelById(row.dataset.channelId, row.dataset.channelType);
    if (c) openChannelMenu(ev, c);
  });
  return row;
}

function channelGroupEl(kind, list) {
  const head = el('div', { class: 'friends-section-title channel-group-title' },
    el('span', null, kind === 'voice' ? tr('channel_type_voice', 'Balsas') : tr('channel_type_text', 'Tekstas')));
  if (canManageChannels()) {
    head.append(el('button', {
      type: 'button', class: 'icon-btn channel-add-btn', title: tr('create_channel', 'Sukurti kanalą'), dataset: { channelType: kind },
      on: { click: (ev) => { ev.stopPropagation(); openChannelModal('create', null, kind); } },
    }, el('span', { class: 'material-icons' }, 'add')));
  }
  return el('div', { class: ['channel-group', 'channel-group-' + kind], dataset: { channelType: kind } },
    head, list.map((c) => channelRowEl(c, kind)));
}

function renderChannels() {
  const nav = $('channels-nav');
  if (!nav) return;
  const text = channels.filter((c) => channelKind(c) === 'text');
  const voice = channels.filter((c) => channelKind(c) === 'voice');
  const groups = [];
  if (voice.length) groups.push(channelGroupEl('voice', voice));
  if (text.length) groups.push(channelGroupEl('text', text));
  // An owner of a server without channels still needs a way to add the first one.
  if (!groups.length && canManageChannels()) groups.push(channelGroupEl('text', []));
  setChildren(nav, groups);
}

function markSelectedChannelRow() {
  const nav = $('channels-nav');
  if (!nav) return;
  for (const row of nav.querySelectorAll('.channel-item')) {
    row.classList.toggle('active', isOpenChannel(row.dataset.channelId, row.dataset.channelType));
  }
}

// ---------------------------------------------------------------- opening a channel

async function selectChannel(ch) {
  if (!ch) return;
  if (currentServer && isOpenChannel(ch.id, channelKind(ch))) return;
  setCurrentChannel(ch);
  const search = $('dm-chat-search');
  if (search) search.value = '';
  applyChatSearch('');
  markSelectedChannelRow();
  const title = (isVoiceChannel(ch) ? '🔊 ' : '') + String(ch.name || '');
  for (const id of ['current-channel', 'chat-header-title']) {
    const t = $(id);
    if (t) {
      t.removeAttribute('data-i18n');
      t.textContent = title;
    }
  }
  if (isVoiceChannel(ch)) {
    disconnectChatWebSocket();
    showEl('text-channel-view', false);
    showEl('voice-channel-view', true);
    showEl('voice-controls', true);
    const vt = $('voice-channel-title');
    if (vt) vt.textContent = String(ch.name || '');
    const parts = $('voice-participants');
    if (parts) parts.replaceChildren();
    if (typeof showVoiceChannelState === 'function') showVoiceChannelState();
  } else {
    await showTextChannel(ch);
  }
  showEl('empty-state', false);
  showEl('friends-list-view', false);
  updateHeader();
}

// ---------------------------------------------------------------- channel menu

function closeChannelMenu() {
  const menu = $('channel-context-menu');
  if (menu) {
    menu.classList.add('hidden');
    menu.replaceChildren();
  }
  channelMenuTarget = null;
}

function openChannelMenu(ev, ch) {
  closeChannelMenu();
  const menu = $('channel-context-menu');
  if (!menu || !canManageChannels()) return;
  channelMenuTarget = ch;
  const item = (action, text, fn, danger) => el('button', {
    type: 'button', class: ['context-menu-item', danger && 'danger'], dataset: { action },
    on: { click: (e) => { e.stopPropagation(); closeChannelMenu(); fn(); } },
  }, text);
  setChildren(menu,
    item('rename', tr('rename_channel', 'Pervadinti kanalą'), () => openChannelModal('rename', ch)),
    el('div', { class: 'context-menu-separator' }),
    item('delete', tr('delete_channel', 'Ištrinti kanalą'), () => deleteChannel(ch), true));
  menu.style.left = ev.clientX + 'px';
  menu.style.top = ev.clientY + 'px';
  menu.classList.remove('hidden');
}

// ---------------------------------------------------------------- create and rename

function channelTypeChosen() {
  const voice = $('channel-type-voice');
  return voice && voice.checked ? 'voice' : 'text';
}

function showChannelModalHint() {
  const hint = $('channel-modal-hint');
  if (!hint) return;
  hint.textContent = channelTypeChosen() === 'voice'
    ? tr('channel_modal_hint_voice', 'Balso kanale kalbamasi balsu.')
    : tr('channel_modal_hint_text', 'Teksto kanale rašomos žinutės ir dalinamasi failais.');
}

function setChannelModalError(text) {
  const box = $('channel-modal-error');
  if (!box) return;
  box.textContent = text || '';
  box.classList.toggle('hidden', !text);
}

function openChannelModal(mode, ch, kind) {
  if (!currentServer) return;
  channelModalState = { mode, channel: ch || null, server: currentServer };
  const title = $('channel-modal-title');
  if (title) title.textContent = mode === 'rename' ? tr('rename_channel', 'Pervadinti kanalą') : tr('create_channel', 'Sukurti kanalą');
  showEl('channel-type-row', mode === 'create');
  const type = (mode === 'rename' ? channelKind(ch) : kind) === 'voice' ? 'voice' : 'text';
  if ($('channel-type-text')) $('channel-type-text').checked = type === 'text';
  if ($('channel-type-voice')) $('channel-type-voice').checked = type === 'voice';
  showChannelModalHint();
  setChannelModalError('');
  const input = $('channel-name-input');
  if (input) input.value = mode === 'rename' ? String(ch.name || '') : '';
  const save = $('channel-modal-save');
  if (save) {
    save.disabled = false;
    save.textContent = mode === 'rename' ? tr('save', 'Išsaugoti') : tr('create', 'Sukurti');
  }
  $('channel-modal') && $('channel-modal').classList.add('visible');
  if (input) input.focus();
}

function closeChannelModal() {
  $('channel-modal') && $('channel-modal').classList.remove('visible');
  channelModalState = null;
  setChannelModalError('');
}

function replaceChannel(serverId, fresh) {
  if (!currentServer || String(currentServer.id) !== String(serverId) || !fresh) return;
  const kind = channelKind(fresh);
  const key = channelListKey(fresh.id, kind);
  for (const { changed } of channelListsAwaited) changed.set(key, Object.assign({}, changed.get(key), fresh));
  const i = channels.findIndex((c) => String(c.id) === String(fresh.id) && channelKind(c) === kind);
  updateChannelAt(i, i >= 0 ? Object.assign({}, channels[i], fresh) : fresh);
  if (isOpenChannel(fresh.id, kind)) {
    setCurrentChannel(Object.assign({}, currentChannel, fresh));
    const t = $('chat-header-title');
    if (t) t.textContent = (kind === 'voice' ? '🔊 ' : '') + String(fresh.name || '');
  }
  renderChannels();
}

// The channel record of an answer: the record itself or wrapped as {channel}.
function channelOfAnswer(r) {
  if (r && r.channel && typeof r.channel === 'object') return r.channel;
  return r && r.id != null ? r : null;
}

async function saveChannelModal() {
  const st = channelModalState;
  if (!st) return;
  const input = $('channel-name-input');
  const name = input ? input.value.trim() : '';
  if (!name) {
    setChannelModalError(tr('channel_name_required', 'Įvesk kanalo pavadinimą.'));
    return;
  }
  const save = $('channel-modal-save');
  const label = save ? save.textContent : '';
  if (save) save.disabled = true;
  setChannelModalError('');
  const serverId = st.server.id;
  try {
    let fresh;
    if (st.mode === 'rename') {
      if (name === String(st.channel.name || '')) {
        closeChannelModal();
        return;
      }
      const r = await syncApi(apiPath`/api/servers/${serverId}/channels/${st.channel.id}`, { method: 'PATCH', body: { name } });
      fresh = channelOfAnswer(r) || Object.assign({}, st.channel, { name });
    } else {
      const r = await syncApi(apiPath`/api/servers/${serverId}/channels`, { method: 'POST', body: { name, channel_type: channelTypeChosen() } });
      fresh = channelOfAnswer(r);
      if (!fresh) throw new Error(tr('toast_save_failed', 'Nepavyko išsaugoti'));
    }
    if (channelModalState !== st) return;
    closeChannelModal();
    replaceChannel(serverId, fresh);
    showToast(tr('toast_channel_saved', 'Kanalas išsaugotas'));
  } catch (e) {
    if (channelModalState !== st) return;
    // The dialog stays open with the typed name; the list keeps the name the service holds.
    setChannelModalError(tr('toast_save_failed', 'Nepavyko išsaugoti') + ': ' + userErrorText(e));
  } finally {
    if (save) {
      save.disabled = false;
      save.textContent = label;
    }
  }
}

// ---------------------------------------------------------------- delete

async function deleteChannel(ch) {
  if (!currentServer || !ch) return;
  if (!window.confirm(tr('confirm_delete_channel', 'Ištrinti kanalą „{name}“? Jo žinutės bus pašalintos.', { name: String(ch.name || '') }))) return;
  const serverId = currentServer.id;
  try {
    await syncApi(apiPath`/api/servers/${serverId}/channels/${ch.id}`, { method: 'DELETE' });
  } catch (e) {
    showToast(tr('toast_delete_failed', 'Nepavyko ištrinti') + ': ' + userErrorText(e));
    return;
  }
  removeChannelFromView(serverId, ch.id, channelKind(ch));
  showToast(tr('toast_channel_deleted', 'Kanalas ištrintas'));
}

// A channel as recorded for the channel lists on their way; a removal with no kind stands for any.
function channelListKey(id, kind) {
  return JSON.stringify([String(id), kind == null ? null : kind]);
}

// A channel list that was on its way, less the channels removed since it was asked for (by their
// kind or by any kind), with those created or changed since as they are now.
function channelsSinceListed(list, { removed, changed }) {
  const left = new Map(changed);
  const kept = [];
  for (const c of list) {
    const key = channelListKey(c.id, channelKind(c));
    if (removed.has(key) || removed.has(channelListKey(c.id, null))) continue;
    const fresh = left.get(key);
    left.delete(key);
    kept.push(fresh ? Object.assign({}, c, fresh) : c);
  }
  return kept.concat([...left.values()]);
}

function removeChannelFromView(serverId, channelId, kind) {
  if (!currentServer || String(currentServer.id) !== String(serverId)) return;
  const isIt = (c) => String(c.id) === String(channelId) && (kind == null || channelKind(c) === kind);
  setChannels(channels.filter((c) => !isIt(c)));
  for (const { removed, changed } of channelListsAwaited) {
    removed.add(channelListKey(channelId, kind));
    for (const [key, c] of changed) if (isIt(c)) changed.delete(key);
  }
  forgetChannelCache(serverId, channelId);
  if (currentChannel && isIt(currentChannel)) {
    setCurrentChannel(null);
    renderChannels();
    showEmptyState();
    updateHeader();
    return;
  }
  renderChannels();
}

(function bindChannelControls() {
  const click = (id, fn) => { const n = $(id); if (n) n.addEventListener('click', fn); };
  click('channel-modal-save', saveChannelModal);
  click('channel-modal-cancel', closeChannelModal);
  const modal = $('channel-modal');
  if (modal) modal.addEventListener('click', (ev) => { if (ev.target === modal) closeChannelModal(); });
  const input = $('channel-name-input');
  if (input) input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); saveChannelModal(); } });
  for (const id of ['channel-type-text', 'channel-type-voice']) {
    const r = $(id);
    if (r) r.addEventListener('change', showChannelModalHint);
  }
  document.addEventListener('click', (ev) => {
    const menu = $('channel-context-menu');
    if (menu && !menu.classList.contains('hidden') && !menu.contains(ev.target)) closeChannelMenu();
  });
})();

export {
  channelById, channelKind, channelsSinceListed, markSelectedChannelRow, removeChannelFromView,
  renderChannels, replaceChannel, selectChannel,
};
