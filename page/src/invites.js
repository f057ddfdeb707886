// ---------------------------------------------------------------- getting servers
// Creating a server, the server menu of the rail (invite, delete, clear local data), the invite
// dialog (the server's invite code, sent to friends as a direct message or copied) and joining
// with a pasted code or a clicked invite link. The invite code is the service's: the page shows
// it, sends it and hands it back unchanged.
import { apiPath, syncApi } from './api.js';
import { cssUrlValue, renderAvatar } from './avatars.js';
import { $, errorText, invoke } from './bridge.js';
import { disconnectChatWebSocket } from './channel-chat.js';
import { renderChannels } from './channels.js';
import { currentServer, setChannels, setCurrentChannel, setCurrentServer, setServers } from './chats-store.js';
import { el, setChildren } from './dom.js';
import { leaveRemovedServer, onServerUpdated, ownId, refreshServers, renderServers, selectServer, serverById, showEmptyState } from './servers.js';
import { clearAuth, isSignedIn } from './session.js';
import { setupAuthHandlers, showAuthOverlay } from './sign-in.js';
import { showToast, tr, userErrorText } from './ui.js';

var selectedServerIcon = null;
// The server the dialog edits, or null while it creates one.
var serverModalEditing = null;
var _inviteModalFriends = [];
var _inviteModalLink = '';
var serverMenuTargetId = null;
var inviteModalSeq = 0;
var INVITE_LINK_RE = /\/i\/[A-Za-z0-9]+(\?|$)/;

function notSignedInBox() {
  if (isSignedIn()) return false;
  window.alert(tr('friends_login_hint', 'Prisijunk, kad matytum draugų sąrašą'));
  return true;
}

function failureBox(e) {
  window.alert('Klaida: ' + userErrorText(e));
}

async function writeClipboard(text) {
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') throw new Error(tr('toast_copy_failed', 'Nepavyko nukopijuoti'));
  await navigator.clipboard.writeText(text);
}

// ---------------------------------------------------------------- create-server dialog

function setServerIconPreview(dataUrl) {
  const pv = $('server-icon-preview');
  if (!pv) return;
  if (dataUrl) {
    pv.textContent = '';
    pv.style.backgroundImage = 'url(' + cssUrlValue(dataUrl) + ')';
    pv.style.backgroundSize = 'cover';
    pv.style.backgroundPosition = 'center';
  } else {
    pv.style.backgroundImage = '';
    pv.textContent = '?';
  }
}

function setServerModalLook(editing) {
  const title = $('server-modal') && $('server-modal').querySelector('.modal-title');
  if (title) title.textContent = editing ? tr('edit_server', 'Redaguoti serverį') : tr('create_server', 'Sukurti serverį');
  const btn = $('server-modal-create');
  if (btn) btn.textContent = editing ? tr('save', 'Išsaugoti') : tr('create', 'Sukurti');
}

function showServerModal() {
  serverModalEditing = null;
  setServerModalLook(false);
  const input = $('server-name-input');
  if (input) input.value = '';
  selectedServerIcon = null;
  setServerIconPreview(null);
  $('server-modal') && $('server-modal').classList.add('visible');
  if (input) input.focus();
}

// The owner's dialog for the server's name and icon: the same dialog, filled in.
function showEditServerModal(serverId) {
  const srv = serverById(serverId);
  if (!srv) return;
  serverModalEditing = srv;
  setServerModalLook(true);
  const input = $('server-name-input');
  if (input) input.value = String(srv.name || '');
  selectedServerIcon = srv.icon || null;
  setServerIconPreview(selectedServerIcon);
  $('server-modal') && $('server-modal').classList.add('visible');
  if (input) input.focus();
}

function hideServerModal() {
  $('server-modal') && $('server-modal').classList.remove('visible');
  serverModalEditing = null;
}

function readIconAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ''));
    r.onerror = () => reject(r.error || new Error('read failed'));
    r.readAsDataURL(file);
  });
}

async function onServerIconChosen(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file || !String(file.type || '').startsWith('image/')) return;
  try {
    selectedServerIcon = await readIconAsDataUrl(file);
    setServerIconPreview(selectedServerIcon);
  } catch (_) { /* the icon stays as it was */ }
}

async function createServer() {
  const input = $('server-name-input');
  const name = input ? input.value.trim() : '';
  if (!name) {
    window.alert('Įvesk serverio pavadinimą.');
    return;
  }
  const btn = $('server-modal-create');
  const label = btn ? btn.textContent : '';
  if (btn) {
    btn.disabled = true;
    btn.textContent = 'Kuriama...';
  }
  try {
    if (notSignedInBox()) return;
    if (serverModalEditing) {
      await saveEditedServer(serverModalEditing, name);
      return;
    }
    const created = await syncApi('/api/servers', { method: 'POST', body: { name, icon: selectedServerIcon || null } });
    await refreshServers();
    renderServers();
    hideServerModal();
    const srv = (created && created.id != null && serverById(created.id)) || (created && created.id != null ? created : null);
    if (srv) await selectServer(srv);
  } catch (e) {
    failureBox(e);
  } finally {
    if (btn) {
      btn.disabled = false;
      btn.textContent = label;
    }
  }
}

// Shown only after the service took it; a refusal leaves the dialog open with what was typed.
async function saveEditedServer(srv, name) {
  const body = { name };
  if ((selectedServerIcon || null) !== (srv.icon || null)) body.icon = selectedServerIcon || null;
  const r = await syncApi(apiPath`/api/servers/${srv.id}`, { method: 'PATCH', body });
  const fresh = r && r.id != null ? r : Object.assign({}, srv, body);
  if (serverModalEditing !== srv) return;
  hideServerModal();
  onServerUpdated(fresh);
}

// ---------------------------------------------------------------- server menu

function closeServerMenu() {
  const menu = $('server-context-menu');
  if (menu) {
    menu.classList.add('hidden');
    menu.replaceChildren();
  }
}

function openServerMenu(ev) {
  ev.preventDefault();
  closeServerMenu();
  const menu = $('server-context-menu');
  if (!menu) return;
  const tile = ev.target && ev.target.closest ? ev.target.closest('[data-server-id]') : null;
  serverMenuTargetId = tile ? tile.dataset.serverId : null;
  const item = (action, text, fn, danger) => el('button', {
    type: 'button', class: ['context-menu-item', danger && 'danger'], dataset: { action },
    on: { click: (e) => { e.stopPropagation(); const id = serverMenuTargetId; closeServerMenu(); fn(id); } },
  }, text);
  const entries = [];
  if (serverMenuTargetId != null) {
    entries.push(item('invite', tr('invite_to_server', 'Pakviesti į serverį'), copyInviteFromMenu));
    const srv = serverById(serverMenuTargetId);
    const owner = srv && srv.ownerId != null ? String(srv.ownerId) : null;
    if (owner === null || owner === ownId()) entries.push(item('edit', tr('edit_server', 'Redaguoti serverį'), showEditServerModal));
    entries.push(item('delete', tr('delete_server', 'Ištrinti serverį'), deleteServer, true));
    entries.push(el('div', { class: 'context-menu-separator' }));
  }
  entries.push(item('clear', tr('clear_local_data', 'Išvalyti vietinius duomenis'), clearLocalData, true));
  setChildren(menu, entries);
  menu.style.left = ev.clientX + 'px';
  menu.style.top = ev.clientY + 'px';
  menu.classList.remove('hidden');
}

async function copyInviteFromMenu(serverId) {
  if (notSignedInBox()) return;
  try {
    const r = await syncApi(apiPath`/api/servers/${serverId}/invite`);
    await writeClipboard(String((r && r.inviteCode) || ''));
    window.alert('Pakvietimo nuoroda nukopijuota į iškarpinę. Išsiųsk draugui – jis gali įklijuoti ją paspaudęs ⎘ mygtuką.');
  } catch (e) {
    failureBox(e);
  }
}

async function deleteServer(serverId) {
  if (!window.confirm(tr('confirm_delete_server', 'Ištrinti šį serverį? Kanalai ir žinutės bus pašalinti.'))) return;
  if (notSignedInBox()) return;
  try {
    await syncApi(apiPath`/api/servers/${serverId}`, { method: 'DELETE' });
  } catch (e) {
    failureBox(e);
    return;
  }
  await leaveRemovedServer(serverId);
}

async function clearLocalData() {
  if (!window.confirm(tr('confirm_clear_data', 'Išvalyti visus vietinius serverius, kanalus ir žinutes? Tai neatšaukiama.'))) return;
  try {
    clearAuth();
    try { await invoke('clear_local_data', {}); } catch (_) { /* nothing stored natively */ }
    disconnectChatWebSocket();
    setServers([]);
    setChannels([]);
    setCurrentServer(null);
    setCurrentChannel(null);
    renderServers();
    renderChannels();
    showAuthOverlay('login');
    setupAuthHandlers();
    showEmptyState();
    showToast(tr('toast_data_cleared', 'Duomenys išvalyti'));
  } catch (e) {
    showToast(tr('toast_error', 'Klaida') + ': ' + errorText(e));
  }
}

// ---------------------------------------------------------------- invite dialog

function inviteFriendRowEl(f) {
  const letter = String(f.displayName || f.username || '?').charAt(0).toUpperCase() || '?';
  const btn = el('button', { type: 'button', class: 'btn-confirm invite-friend-add', title: 'Siųsti pakvietimą' }, 'Pakviesti');
  btn.addEventListener('click', () => sendInviteToFriend(f, btn));
  return el('div', { class: 'invite-friend-item', dataset: { userId: f.id } },
    el('span', { class: 'invite-friend-avatar' }, renderAvatar(f.avatar ? f : null, letter)),
    el('div', { class: 'invite-friend-text' },
      el('div', { class: 'invite-friend-name' }, f.displayName || f.username || tr('user', 'Vartotojas')),
      el('div', { class: 'invite-friend-meta' }, '@' + String(f.username || '') + (f.userCode ? ' · ' + f.userCode : ''))),
    btn);
}

function renderInviteFriendsList(query) {
  const list = $('invite-server-friends');
  if (!list) return;
  const q = String(query || '').trim().toLowerCase();
  const hits = _inviteModalFriends.filter((f) => !q ||
    [f.displayName, f.username, f.userCode].some((v) => v != null && String(v).toLowerCase().includes(q)));
  if (!hits.length) {
    setChildren(list, el('div', { class: 'modal-list-hint' }, q ? 'Nerasta' : 'Neturite draugų. Naudokite pakvietimo nuorodą žemiau.'));
    return;
  }
  setChildren(list, hits.map(inviteFriendRowEl));
}

async function sendInviteToFriend(f, btn) {
  if (!_inviteModalLink || btn.disabled) return;
  btn.disabled = true;
  btn.textContent = 'Siunčiama...';
  const serverName = (currentServer && currentServer.name) || 'serveris';
  try {
    await syncApi(apiPath`/api/dms/${f.id}/messages`, { method: 'POST', body: { text: 'Pakvietimas į serverį „' + serverName + '“: ' + _inviteModalLink } });
    showToast(tr('toast_invite_sent', 'Pakvietimas išsiųstas!'));
    btn.textContent = 'Išsiųsta';
  } catch (e) {
    showToast(errorText(e) || tr('toast_error', 'Klaida'));
    btn.disabled = false;
    btn.textContent = 'Pakviesti';
  }
}

async function openInviteModal() {
  if (!currentServer) return;
  const server = currentServer;
  const title = $('invite-server-title');
  if (title) title.textContent = 'Pakviesk draugų į serverį ' + String(server.name || '');
  const search = $('invite-server-search');
  if (search) search.value = '';
  const list = $('invite-server-friends');
  const link = $('invite-server-link');
  if (list) setChildren(list, el('div', { class: 'modal-list-hint' }, 'Kraunama...'));
  if (link) link.value = 'Kraunama...';
  $('invite-server-modal') && $('invite-server-modal').classList.add('visible');
  _inviteModalFriends = [];
  _inviteModalLink = '';
  if (!isSignedIn()) {
    showToast(tr('friends_login_hint', 'Prisijunk, kad matytum draugų sąrašą'));
    return;
  }
  const seq = ++inviteModalSeq;
  try {
    const [inv, fr] = await Promise.all([syncApi(apiPath`/api/servers/${server.id}/invite`), syncApi('/api/friends')]);
    if (seq !== inviteModalSeq) return;
    _inviteModalLink = inv && inv.inviteCode != null ? String(inv.inviteCode) : '';
    _inviteModalFriends = fr && Array.isArray(fr.friends) ? fr.friends : [];
    if (link) link.value = _inviteModalLink;
    renderInviteFriendsList('');
  } catch (e) {
    if (seq !== inviteModalSeq) return;
    if (link) link.value = '';
    if (list) setChildren(list, el('div', { class: 'modal-list-hint list-error' }, 'Klaida: ' + userErrorText(e)));
    showToast(tr('toast_error', 'Klaida') + ': ' + userErrorText(e));
  }
}

function hideInviteModal() {
  $('invite-server-modal') && $('invite-server-modal').classList.remove('visible');
}

async function copyInviteLink() {
  const link = $('invite-server-link');
  const text = link ? link.value : '';
  if (!text || !_inviteModalLink) return;
  try {
    await writeClipboard(text);
    showToast(tr('toast_copied', 'Nukopijuota'));
  } catch (_) {
    showToast(tr('toast_copy_failed', 'Nepavyko nukopijuoti'));
  }
}

// ---------------------------------------------------------------- join dialog

function showJoinModal(text) {
  const input = $('join-invite-input');
  if (input) input.value = text == null ? '' : String(text);
  $('join-server-modal') && $('join-server-modal').classList.add('visible');
  if (input) input.focus();
}

function hideJoinModal() {
  $('join-server-modal') && $('join-server-modal').classList.remove('visible');
}

async function joinServerByInvite() {
  const input = $('join-invite-input');
  const code = input ? input.value.trim() : '';
  if (!code) {
    window.alert('Įklijuok pakvietimo kodą.');
    return;
  }
  if (notSignedInBox()) return;
  const btn = $('join-server-confirm');
  if (btn) btn.disabled = true;
  try {
    const joined = await syncApi('/api/servers/join', { method: 'POST', body: { inviteCode: code } });
    await refreshServers();
    hideJoinModal();
    renderServers();
    const srv = (joined && joined.id != null && serverById(joined.id)) || (joined && joined.id != null ? joined : null);
    if (srv) await selectServer(srv);
    if (input) input.value = '';
  } catch (e) {
    failureBox(e);
  } finally {
    if (btn) btn.disabled = false;
  }
}

// A link in a direct or group chat that carries an invite code opens the join dialog instead.
function onChatLinkClick(ev) {
  const a = ev.target && ev.target.closest ? ev.target.closest('a.chat-link') : null;
  if (!a) return;
  const href = a.getAttribute('href') || '';
  if (!INVITE_LINK_RE.test(href)) return;
  ev.preventDefault();
  ev.stopPropagation();
  showJoinModal(href);
}

(function bindInviteControls() {
  const click = (id, fn) => { const n = $(id); if (n) n.addEventListener('click', fn); };
  const backdrop = (id, fn) => { const n = $(id); if (n) n.addEventListener('click', (ev) => { if (ev.target === n) fn(); }); };
  click('add-server-btn', showServerModal);
  click('header-add-friends-btn', openInviteModal);
  click('server-modal-create', createServer);
  click('server-modal-cancel', hideServerModal);
  backdrop('server-modal', hideServerModal);
  const iconInput = $('server-icon-input');
  click('server-icon-btn', () => iconInput && iconInput.click());
  click('server-icon-preview', () => iconInput && iconInput.click());
  if (iconInput) iconInput.addEventListener('change', () => onServerIconChosen(iconInput));
  const nameInput = $('server-name-input');
  if (nameInput) nameInput.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); createServer(); } });
  const rail = $('server-rail');
  if (rail) rail.addEventListener('contextmenu', openServerMenu);
  document.addEventListener('click', closeServerMenu);
  click('invite-server-modal-close', hideInviteModal);
  backdrop('invite-server-modal', hideInviteModal);
  const search = $('invite-server-search');
  if (search) search.addEventListener('input', () => renderInviteFriendsList(search.value));
  click('invite-server-copy', copyInviteLink);
  click('invite-server-edit-link', (ev) => { ev.preventDefault(); showToast(tr('toast_invite_edit_soon', 'Redaguoti pakvietimo nuorodą – netrukus')); });
  click('join-server-btn', () => showJoinModal(''));
  click('join-server-confirm', joinServerByInvite);
  click('join-server-cancel', hideJoinModal);
  backdrop('join-server-modal', hideJoinModal);
  const dmArea = $('friends-chat-messages');
  if (dmArea) dmArea.addEventListener('click', onChatLinkClick, true);
})();

export {
  createServer,
};
