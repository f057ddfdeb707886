// ---------------------------------------------------------------- group chats
// Groups of the user and up to ten friends: the new-chat window (one friend opens a direct chat,
// two or more make a group), opening a group chat, its welcome block and members sidebar,
// inviting friends and editing a group. Edits stay on this machine (the service has no request
// for them) until the service's next non-empty list replaces the stored copy.
import { apiPath, syncApi } from './api.js';
import { openAvatarEditModal } from './avatar-editor.js';
import { cssUrlValue, renderAvatar } from './avatars.js';
import { $ } from './bridge.js';
import { mainView, selectedFriend, setMainView, setSelectedFriend, updateSelectedFriend } from './chats-store.js';
import { callIfPresent, catchUpChatPanel, chatPanelsEl, chatShownName, friendFromMap, getOrCreateFriendPanel, loadFriendsChatMessages, openFriendChat, putFriendInMap, setChatHeader, showActiveFriendPanel, showChatAreaForOpenChat, signedInUserId, updateFriendsChatInputPlaceholder } from './dm-chat.js';
import { clearDmTypingSender, hideDmTypingIndicator } from './dm-send.js';
import { el, setChildren } from './dom.js';
import { userCardSidebarVisible } from './friends.js';
import { scrollMessagesToBottom, signedInUser } from './messages.js';
import { showToast, tr, userErrorText } from './ui.js';

var MAX_NEW_CHAT_MEMBERS = 10;
var GROUP_NAME_MAX = 100;
var GROUPS_KEY = 'quillamar_groups';
var newChatState = emptyNewChatState();
var inviteToGroupState = { group: null, selected: [], friends: [] };
var editGroupState = { group: null, avatarBlob: null };

function emptyNewChatState() {
  return { friends: [], selected: [], groupAvatar: null, groupName: '' };
}

// ---------------------------------------------------------------- the stored list

// Stored with the id of the account it belongs to, so that another account signing in on this
// profile neither sees nor posts again the groups of the previous one.
function getStoredGroups() {
  const owner = signedInUserId();
  if (!owner) return [];
  try {
    const rec = JSON.parse(localStorage.getItem(GROUPS_KEY) || 'null');
    if (!rec || typeof rec !== 'object' || Array.isArray(rec)) return [];
    if (String(rec.ownerId) !== owner || !Array.isArray(rec.groups)) return [];
    return rec.groups.filter((g) => g && typeof g === 'object');
  } catch (_) {
    return [];
  }
}

function saveStoredGroups(groups) {
  const owner = signedInUserId();
  if (!owner) return;
  try {
    localStorage.setItem(GROUPS_KEY, JSON.stringify({ ownerId: owner, groups: Array.isArray(groups) ? groups : [] }));
  } catch (_) { /* storage full: the service still holds the groups */ }
}

function makeGroupId() {
  return 'group_' + Date.now() + '_' + Math.random().toString(36).slice(2);
}

function groupDescriptor(g) {
  const memberIds = Array.isArray(g.memberIds) ? g.memberIds.map(String) : [];
  return {
    id: String(g.id), isGroup: true, name: g.name || '', displayName: g.name || '', memberIds,
    avatar: g.avatar || '', createdBy: g.createdBy != null ? String(g.createdBy) : (memberIds[0] || null),
  };
}

function friendsOfIds(ids) {
  return (ids || []).map((id) => friendFromMap(id)).filter(Boolean);
}

function friendInitial(f) {
  return String(chatShownName(f)).charAt(0).toUpperCase() || '?';
}

function groupIconEl() {
  return el('span', { class: 'material-icons' }, 'group');
}

function setPictureBackground(node, dataUrl) {
  node.style.backgroundImage = 'url(' + cssUrlValue(dataUrl) + ')';
  node.style.backgroundSize = 'cover';
  node.style.backgroundPosition = 'center';
  node.replaceChildren();
}

function clearPicture(node) {
  node.style.backgroundImage = '';
  setChildren(node, groupIconEl());
}

function hideModal(id) {
  const m = $(id);
  if (m) m.classList.remove('visible');
}

function showModal(id) {
  const m = $(id);
  if (m) m.classList.add('visible');
}

async function loadFriendsForModal() {
  const r = await syncApi('/api/friends');
  const friends = r && Array.isArray(r.friends) ? r.friends : [];
  for (const f of friends) putFriendInMap(f);
  return friends;
}

// A friend row of the new-chat and invite windows.
function modalFriendRow(f, chosen, onClick, dimmed) {
  return el('div', {
    class: ['invite-friend-item', 'new-chat-friend-item', chosen && 'selected', dimmed && 'disabled'],
    dataset: { friendId: f.id },
    on: dimmed ? {} : { click: onClick },
  },
  f.avatar ? el('span', { class: 'invite-friend-avatar', style: { 'background-image': 'url(' + cssUrlValue(f.avatar) + ')', 'background-size': 'cover' } })
    : el('span', { class: 'invite-friend-avatar' }, friendInitial(f)),
  el('span', { class: 'invite-friend-text' },
    el('span', { class: 'invite-friend-name' }, chatShownName(f)),
    el('span', { class: 'invite-friend-meta' }, f.username ? '@' + f.username : '')),
  el('span', { class: 'new-chat-friend-checkbox' }, chosen ? el('span', { class: 'material-icons' }, 'check') : null));
}

function modalTag(f, onRemove) {
  return el('span', { class: 'new-chat-tag' }, chatShownName(f),
    el('button', { type: 'button', class: 'new-chat-tag-remove', on: { click: (ev) => { ev.stopPropagation(); onRemove(); } } }, '×'));
}

function matchesSearch(f, q) {
  if (!q) return true;
  return String(f.displayName || '').toLowerCase().includes(q) || String(f.username || '').toLowerCase().includes(q);
}

function namesOf(list) {
  return list.map((f) => f.displayName || f.username || '').filter(Boolean).join(', ');
}

// ---------------------------------------------------------------- new-chat window

async function openNewChatModal() {
  newChatState = emptyNewChatState();
  const list = $('new-chat-list');
  if (list) setChildren(list, el('div', { class: 'modal-list-hint' }, tr('loading', 'Kraunama...')));
  $('new-chat-group-section') && $('new-chat-group-section').classList.add('hidden');
  $('new-chat-tags-wrap') && $('new-chat-tags-wrap').querySelectorAll('.new-chat-tag').forEach((t) => t.remove());
  showModal('new-chat-modal');
  try {
    const friends = await loadFriendsForModal();
    if (!friends.length) {
      if (list) setChildren(list, el('div', { class: 'modal-list-hint' }, tr('friends_empty_none', 'Dar nėra draugų.')));
      return;
    }
    newChatState.friends = friends;
    updateNewChatUI();
    $('new-chat-search-input') && $('new-chat-search-input').focus();
  } catch (e) {
    if (list) setChildren(list, el('div', { class: 'modal-list-hint' }, 'Klaida: ' + userErrorText(e)));
  }
}

function updateNewChatUI() {
  const n = newChatState.selected.length;
  const sub = $('new-chat-subtitle');
  if (sub) sub.textContent = tr('new_chat_add_more', 'Gali pridėti dar {count} draugus.', { count: MAX_NEW_CHAT_MEMBERS - n });
  $('new-chat-group-section') && $('new-chat-group-section').classList.toggle('hidden', n < 2);
  const create = $('new-chat-create');
  if (create) create.textContent = n >= 2 ? tr('create_group_message', 'Sukurti grupinę žinutę') : tr('create_message', 'Sukurti žinutę');
  const nameField = $('new-chat-group-name');
  if (nameField && n >= 2 && !nameField.value) nameField.placeholder = namesOf(newChatState.selected) || tr('group_name_auto_placeholder', 'Grupės pavadinimas...');
  renderNewChatTags();
  renderNewChatList();
}

function toggleNewChatFriend(friendId, force) {
  const id = String(friendId);
  const sel = newChatState.selected;
  const at = sel.findIndex((f) => String(f.id) === id);
  const canAdd = at < 0 && sel.length < MAX_NEW_CHAT_MEMBERS;
  const friend = friendFromMap(id) || newChatState.friends.find((f) => String(f.id) === id);
  if (force === true) {
    if (canAdd && friend) sel.push(friend);
  } else if (force === false) {
    if (at >= 0) sel.splice(at, 1);
  } else if (at >= 0) {
    sel.splice(at, 1);
  } else if (canAdd && friend) {
    sel.push(friend);
  }
  updateNewChatUI();
}

function renderNewChatTags() {
  const wrap = $('new-chat-tags-wrap');
  if (!wrap) return;
  wrap.querySelectorAll('.new-chat-tag').forEach((t) => t.remove());
  const input = $('new-chat-search-input');
  for (const f of newChatState.selected) {
    const tag = modalTag(f, () => toggleNewChatFriend(f.id, false));
    if (input && input.parentNode === wrap) wrap.insertBefore(tag, input);
    else wrap.append(tag);
  }
}

function renderNewChatList() {
  const list = $('new-chat-list');
  if (!list) return;
  const q = (($('new-chat-search-input') || {}).value || '').trim().toLowerCase();
  const chosen = new Set(newChatState.selected.map((f) => String(f.id)));
  setChildren(list, newChatState.friends.filter((f) => matchesSearch(f, q))
    .map((f) => modalFriendRow(f, chosen.has(String(f.id)), () => toggleNewChatFriend(f.id))));
}

function resetNewChatModal() {
  newChatState = emptyNewChatState();
  for (const id of ['new-chat-search-input', 'new-chat-group-name']) if ($(id)) $(id).value = '';
  const pic = $('new-chat-group-avatar');
  if (pic) clearPicture(pic);
  renderNewChatTags();
}

function closeNewChatModal() {
  hideModal('new-chat-modal');
  resetNewChatModal();
}

function storeGroupFirst(group) {
  const groups = getStoredGroups();
  const old = groups.find((g) => String(g.id) === String(group.id));
  if (old) Object.assign(old, group);
  else groups.unshift(group);
  saveStoredGroups(groups);
}

async function createNewChatOrGroup() {
  const chosen = newChatState.selected.slice();
  if (!chosen.length) return;
  hideModal('new-chat-modal');
  if (chosen.length === 1) {
    closeNewChatModal();
    openFriendChat(chosen[0]);
    return;
  }
  const typed = (($('new-chat-group-name') || {}).value || newChatState.groupName || '').trim().slice(0, GROUP_NAME_MAX);
  const body = { id: makeGroupId(), name: typed || namesOf(chosen), avatar: newChatState.groupAvatar || null, memberIds: chosen.map((f) => String(f.id)) };
  closeNewChatModal();
  try {
    const r = await syncApi('/api/groups', { method: 'POST', body });
    const group = r && r.id != null ? r : body;
    storeGroupFirst(group);
    showToast(tr('toast_group_created', 'Grupė sukurta'));
    if (mainView !== 'chats' && $('sidebar-toolbar-chats')) $('sidebar-toolbar-chats').click();
    setMainView('chats');
    callIfPresent('renderChatsList');
    callIfPresent('updateMainContent');
    openGroupChat(group);
  } catch (e) {
    showToast(userErrorText(e));
  }
}

// ---------------------------------------------------------------- opening a group

function openGroupChat(group) {
  if (!group || group.id == null) return;
  const id = String(group.id);
  if (selectedFriend && selectedFriend.isGroup && String(selectedFriend.id) === id) return;
  const search = $('dm-chat-search');
  if (search) search.value = '';
  callIfPresent('applyChatSearch', '');
  setSelectedFriend(groupDescriptor(group));
  callIfPresent('clearStagedImageDm');
  clearDmTypingSender();
  hideDmTypingIndicator();
  showChatAreaForOpenChat();
  callIfPresent('updateCallBarVisibility');
  callIfPresent('applyDmCallScopedUi');
  const panel = showActiveFriendPanel(id);
  setChatHeader(group.name || tr('group', 'Grupė'), selectedFriend, true);
  $('chat-header-status-dot') && $('chat-header-status-dot').classList.add('hidden');
  updateFriendsChatInputPlaceholder(true);
  updateUserCardSidebarForGroup(selectedFriend);
  callIfPresent('updateFriendsSelectionIncremental', id, true);
  if (panel && panel.dataset.loaded === '1') {
    scrollMessagesToBottom(chatPanelsEl(), panel);
    if (panel.dataset.stale === '1') catchUpChatPanel(String(group.id), true);
  } else {
    loadFriendsChatMessages();
  }
  // The header's right side fills the user card, which gives way to the members sidebar here.
  callIfPresent('updateChatHeaderRight');
}

// ---------------------------------------------------------------- welcome block

function createGroupWelcomeBlockEl(group) {
  const g = group || {};
  const members = friendsOfIds(g.memberIds);
  const pics = el('div', { class: 'group-landing-avatars' });
  if (g.avatar) {
    setPictureBackground(pics, g.avatar);
  } else if (members.length) {
    for (const f of members.slice(0, 4)) pics.append(renderAvatar(f, friendInitial(f)));
  } else {
    pics.append(groupIconEl());
  }
  const name = g.name || tr('group', 'Grupė');
  const buttons = el('div', { class: 'group-welcome-actions' });
  if (members.length < MAX_NEW_CHAT_MEMBERS) {
    buttons.append(el('button', { type: 'button', class: 'group-welcome-btn group-welcome-invite', on: { click: () => openInviteToGroupModal(selectedFriend && selectedFriend.isGroup ? selectedFriend : g) } },
      el('span', { class: 'material-icons' }, 'person_add'), el('span', null, tr('invite_friends', 'Pakviesti draugų'))));
  }
  buttons.append(el('button', { type: 'button', class: 'group-welcome-btn group-welcome-edit', on: { click: () => openEditGroupModal(selectedFriend && selectedFriend.isGroup ? selectedFriend : g) } },
    el('span', { class: 'material-icons' }, 'edit'), el('span', null, tr('edit_group', 'Redaguoti grupę'))));
  return el('div', { class: 'group-welcome-in-messages' }, pics,
    el('div', { class: 'group-welcome-name' }, name),
    el('div', { class: 'group-welcome-text' }, tr('group_welcome', 'Sveikas atvykęs į {name} grupės pradžią.', { name })),
    buttons);
}

function updateGroupWelcomeInPanel(group) {
  if (!group || !selectedFriend || !selectedFriend.isGroup || String(selectedFriend.id) !== String(group.id)) return;
  const panel = getOrCreateFriendPanel(group.id);
  if (!panel) return;
  const block = createGroupWelcomeBlockEl(group);
  const old = panel.querySelector(':scope > .group-welcome-in-messages');
  if (old) old.replaceWith(block);
  else panel.prepend(block);
}

// ---------------------------------------------------------------- members sidebar

function userCardVisibleFlag() {
  if (typeof userCardSidebarVisible !== 'undefined') return !!userCardSidebarVisible;
  try { return localStorage.getItem('quillamar_userCardVisible') !== 'false'; } catch (_) { return true; }
}

function groupMemberRecords(group) {
  const me = signedInUser();
  const meId = me && me.id != null ? String(me.id) : null;
  const out = [];
  for (const id of group.memberIds || []) {
    if (meId && String(id) === meId) {
      out.push({ id: meId, displayName: me.displayName || me.username || 'Aš', username: me.username || '', avatar: me.avatar || '', isOnline: true });
    } else {
      const f = friendFromMap(id);
      if (f) out.push(f);
    }
  }
  return out;
}

function updateUserCardSidebarForGroup(group) {
  const card = $('user-card-sidebar');
  if (card) card.classList.add('hidden');
  $('user-card-remove-popover') && $('user-card-remove-popover').classList.add('hidden');
  const sidebar = $('group-members-sidebar');
  const list = $('group-members-list');
  $('group-members-header') && $('group-members-header').classList.add('hidden');
  const creator = group.createdBy != null ? String(group.createdBy) : (group.memberIds && group.memberIds[0] != null ? String(group.memberIds[0]) : null);
  if (list) {
    setChildren(list, groupMemberRecords(group).map((m) => {
      const isCreator = creator != null && String(m.id) === creator;
      return el('div', {
        class: 'group-member-item', dataset: { friendId: m.id }, title: isCreator ? tr('group_creator', 'Grupės kūrėjas') : null,
        on: { click: () => { const f = friendFromMap(m.id); if (f) openFriendChat(f); } },
      },
      el('span', { class: 'group-member-avatar-wrap' }, renderAvatar(m, friendInitial(m)),
        isCreator ? el('span', { class: 'group-creator-crown', title: tr('group_creator', 'Grupės kūrėjas') }, '👑') : null,
        el('span', { class: ['friend-status-dot', m.isOnline ? 'friend-status-online' : 'friend-status-offline'] })),
      el('span', { class: 'group-member-text' },
        el('span', { class: 'group-member-name' }, m.displayName || m.username || tr('user', 'Vartotojas')),
        el('span', { class: 'group-member-username' }, m.username ? '@' + m.username : '')));
    }));
  }
  const visible = userCardVisibleFlag();
  if (sidebar) sidebar.classList.toggle('hidden', !visible);
  const toggle = $('dm-user-card-toggle-btn');
  if (toggle) {
    toggle.classList.remove('hidden');
    toggle.classList.toggle('active', visible);
    toggle.title = visible ? tr('group_members_hide', 'Slėpti narius') : tr('group_members_show', 'Rodyti grupės narius');
    const icon = toggle.querySelector('.material-icons');
    if (icon) icon.textContent = 'group';
  }
}

// ---------------------------------------------------------------- inviting friends

function inviteMemberCount() {
  const g = inviteToGroupState.group;
  return g ? new Set((g.memberIds || []).map(String)).size : 0;
}

async function openInviteToGroupModal(group) {
  inviteToGroupState = { group, selected: [], friends: [] };
  if ($('invite-to-group-search-input')) $('invite-to-group-search-input').value = '';
  renderInviteToGroupTags();
  const list = $('invite-to-group-list');
  if (list) setChildren(list, el('div', { class: 'modal-list-hint' }, tr('loading', 'Kraunama...')));
  showModal('invite-to-group-modal');
  try {
    inviteToGroupState.friends = await loadFriendsForModal();
    updateInviteToGroupUI();
    $('invite-to-group-search-input') && $('invite-to-group-search-input').focus();
  } catch (e) {
    if (list) setChildren(list, el('div', { class: 'modal-list-hint' }, 'Klaida: ' + userErrorText(e)));
  }
}

function updateInviteToGroupUI() {
  const left = Math.max(0, MAX_NEW_CHAT_MEMBERS - inviteMemberCount() - inviteToGroupState.selected.length);
  const sub = $('invite-to-group-subtitle');
  if (sub) sub.textContent = tr('new_chat_add_more', 'Gali pridėti dar {count} draugus.', { count: left });
  renderInviteToGroupTags();
  renderInviteToGroupList();
}

function toggleInviteFriend(f) {
  const sel = inviteToGroupState.selected;
  const at = sel.findIndex((x) => String(x.id) === String(f.id));
  if (at >= 0) sel.splice(at, 1);
  else if (inviteMemberCount() + sel.length < MAX_NEW_CHAT_MEMBERS) sel.push(f);
  updateInviteToGroupUI();
}

function renderInviteToGroupTags() {
  const wrap = $('invite-to-group-tags-wrap');
  if (!wrap) return;
  wrap.querySelectorAll('.new-chat-tag').forEach((t) => t.remove());
  const input = $('invite-to-group-search-input');
  for (const f of inviteToGroupState.selected) {
    const tag = modalTag(f, () => toggleInviteFriend(f));
    if (input && input.parentNode === wrap) wrap.insertBefore(tag, input);
    else wrap.append(tag);
  }
}

function renderInviteToGroupList() {
  const list = $('invite-to-group-list');
  const g = inviteToGroupState.group;
  if (!list || !g) return;
  const members = new Set((g.memberIds || []).map(String));
  const q = (($('invite-to-group-search-input') || {}).value || '').trim().toLowerCase();
  const chosen = new Set(inviteToGroupState.selected.map((f) => String(f.id)));
  const addable = inviteMemberCount() + inviteToGroupState.selected.length < MAX_NEW_CHAT_MEMBERS;
  setChildren(list, inviteToGroupState.friends.filter((f) => !members.has(String(f.id)) && matchesSearch(f, q)).map((f) => {
    const isChosen = chosen.has(String(f.id));
    return modalFriendRow(f, isChosen, () => toggleInviteFriend(f), !isChosen && !addable);
  }));
}

function closeInviteToGroupModal() {
  hideModal('invite-to-group-modal');
  inviteToGroupState = { group: null, selected: [], friends: [] };
  renderInviteToGroupTags();
}

async function confirmInviteToGroup() {
  const { group, selected } = inviteToGroupState;
  if (!group || !selected.length) {
    closeInviteToGroupModal();
    return;
  }
  const newIds = selected.map((f) => String(f.id));
  try {
    await syncApi(apiPath`/api/groups/${group.id}/members`, { method: 'POST', body: { memberIds: newIds } });
    const groups = getStoredGroups();
    const stored = groups.find((g) => String(g.id) === String(group.id));
    let members = [...new Set([...(group.memberIds || []).map(String), ...newIds])].slice(0, MAX_NEW_CHAT_MEMBERS);
    if (stored) {
      members = [...new Set([...(stored.memberIds || []).map(String), ...newIds])].slice(0, MAX_NEW_CHAT_MEMBERS);
      stored.memberIds = members;
      if (!stored.name) stored.name = namesOf(friendsOfIds(members));
      saveStoredGroups(groups);
    }
    if (selectedFriend && selectedFriend.isGroup && String(selectedFriend.id) === String(group.id)) {
      updateSelectedFriend({ memberIds: members });
      updateGroupWelcomeInPanel(selectedFriend);
      updateUserCardSidebarForGroup(selectedFriend);
    }
    showToast(tr('toast_group_updated', 'Grupė atnaujinta'));
    if (mainView === 'chats') callIfPresent('renderChatsList');
  } catch (e) {
    showToast(userErrorText(e));
  }
  closeInviteToGroupModal();
}

// ---------------------------------------------------------------- editing a group

function openEditGroupModal(group) {
  if (!group) return;
  editGroupState = { group: Object.assign({}, group, { memberIds: (group.memberIds || []).map(String) }), avatarBlob: null };
  if ($('edit-group-name')) $('edit-group-name').value = group.name || '';
  const pic = $('edit-group-avatar');
  if (pic) {
    if (group.avatar) setPictureBackground(pic, group.avatar);
    else clearPicture(pic);
  }
  renderEditGroupMembers();
  showModal('edit-group-modal');
}

function renderEditGroupMembers() {
  const list = $('edit-group-members-list');
  const g = editGroupState.group;
  if (!list || !g) return;
  setChildren(list, friendsOfIds(g.memberIds).map((f) => el('div', { class: 'edit-group-member', dataset: { friendId: f.id } },
    renderAvatar(f, friendInitial(f)),
    el('span', { class: 'edit-group-member-name' }, chatShownName(f)),
    el('button', { type: 'button', class: 'edit-group-member-remove', title: 'Pašalinti', on: { click: () => removeEditGroupMember(f.id) } }, '×'))));
}

function removeEditGroupMember(id) {
  const g = editGroupState.group;
  if (!g || g.memberIds.length - 1 < 2) return;
  g.memberIds = g.memberIds.filter((m) => m !== String(id));
  renderEditGroupMembers();
}

function confirmEditGroup() {
  const copy = editGroupState.group;
  if (!copy) return closeEditGroupModal();
  const name = (($('edit-group-name') || {}).value || '').trim().slice(0, GROUP_NAME_MAX);
  const groups = getStoredGroups();
  const stored = groups.find((g) => String(g.id) === String(copy.id));
  const avatar = editGroupState.avatarBlob || copy.avatar || (stored && stored.avatar) || '';
  if (stored) {
    stored.name = name || stored.name;
    stored.avatar = avatar;
    stored.memberIds = copy.memberIds.slice();
    saveStoredGroups(groups);
  }
  if (selectedFriend && selectedFriend.isGroup && String(selectedFriend.id) === String(copy.id)) {
    const newName = name || selectedFriend.name;
    Object.assign(selectedFriend, { name: newName, displayName: newName, avatar, memberIds: copy.memberIds.slice() });
    updateGroupWelcomeInPanel(selectedFriend);
    setChatHeader(newName || tr('group', 'Grupė'), selectedFriend, true);
    updateUserCardSidebarForGroup(selectedFriend);
  }
  showToast(tr('toast_group_updated', 'Grupė atnaujinta'));
  if (mainView === 'chats') callIfPresent('renderChatsList');
  return closeEditGroupModal();
}

function closeEditGroupModal() {
  hideModal('edit-group-modal');
  editGroupState = { group: null, avatarBlob: null };
}

// ---------------------------------------------------------------- group pictures

function bindGroupPicture(inputId, pictureId, buttonId, onPicture) {
  const input = $(inputId);
  if (!input) return;
  const open = () => input.click();
  $(pictureId) && $(pictureId).addEventListener('click', open);
  $(buttonId) && $(buttonId).addEventListener('click', (ev) => { ev.stopPropagation(); open(); });
  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    openAvatarEditModal(file, { context: 'group', onApply: (dataUrl) => {
      onPicture(dataUrl);
      const pic = $(pictureId);
      if (pic) setPictureBackground(pic, dataUrl);
    } });
  });
}

// ---------------------------------------------------------------- bindings

(function bindGroupWindows() {
  const on = (id, type, fn) => { const n = $(id); if (n) n.addEventListener(type, fn); };
  const backdrop = (id, fn) => on(id, 'click', (ev) => { if (ev.target === ev.currentTarget) fn(); });
  on('add-chat-btn', 'click', () => openNewChatModal());
  for (const id of ['new-chat-modal-close', 'new-chat-cancel']) on(id, 'click', closeNewChatModal);
  backdrop('new-chat-modal', closeNewChatModal);
  on('new-chat-create', 'click', () => createNewChatOrGroup());
  on('new-chat-search-input', 'input', () => { if (newChatState.friends.length) updateNewChatUI(); });
  on('new-chat-group-name', 'input', (ev) => { newChatState.groupName = ev.target.value; });
  for (const id of ['invite-to-group-modal-close', 'invite-to-group-cancel']) on(id, 'click', closeInviteToGroupModal);
  backdrop('invite-to-group-modal', closeInviteToGroupModal);
  on('invite-to-group-add', 'click', () => confirmInviteToGroup());
  on('invite-to-group-search-input', 'input', () => updateInviteToGroupUI());
  for (const id of ['edit-group-modal-close', 'edit-group-cancel']) on(id, 'click', closeEditGroupModal);
  backdrop('edit-group-modal', closeEditGroupModal);
  on('edit-group-save', 'click', () => confirmEditGroup());
  bindGroupPicture('new-chat-avatar-input', 'new-chat-group-avatar', 'new-chat-avatar-edit-btn', (d) => { newChatState.groupAvatar = d; });
  bindGroupPicture('edit-group-avatar-input', 'edit-group-avatar', 'edit-group-avatar-edit-btn', (d) => { editGroupState.avatarBlob = d; });
})();

export {
  createGroupWelcomeBlockEl, getStoredGroups, inviteToGroupState, newChatState, openEditGroupModal,
  openGroupChat, openInviteToGroupModal, saveStoredGroups,
};
