// ---------------------------------------------------------------- chats list
import { syncApi } from './api.js';
import { cssUrlValue, renderAvatar } from './avatars.js';
import { $ } from './bridge.js';
import { mainView, selectedFriend, setMainView, setSelectedFriend, unreadByFriendId } from './chats-store.js';
import { callPageFunction, ownUserId } from './dm-socket.js';
import { el, setChildren } from './dom.js';
import { badgeEl, bindClick, friendShownName, isGroupOpen, listFailure, openChatIs, renderFriendsList, statusDot, updateChatHeaderStatusDot, updateUserCardSidebar } from './friends.js';
import { getStoredGroups } from './groups.js';
import { pageHooks } from './hooks.js';
import { showEmptyState, updateHeader } from './servers.js';
import { isSignedIn } from './session.js';
import { tr } from './ui.js';
import { updateChatsBadge, updateFriendsBadge } from './user-bar.js';

var CHATS_CLEARED_KEY = 'quillamar_chats_cleared';

// The cleared set belongs to the signed-in account: two accounts on one profile each keep
// their own, and nothing is kept while signed out.
function clearedChatsStorageKey() {
  const id = ownUserId();
  return id ? CHATS_CLEARED_KEY + '_' + encodeURIComponent(id) : null;
}

function getClearedChatIds() {
  const key = clearedChatsStorageKey();
  if (!key) return new Set();
  try {
    const arr = JSON.parse(localStorage.getItem(key) || '[]');
    return new Set(Array.isArray(arr) ? arr.map(String) : []);
  } catch (_) {
    return new Set();
  }
}

function saveClearedChatIds(set) {
  const key = clearedChatsStorageKey();
  if (!key) return;
  try { localStorage.setItem(key, JSON.stringify([...set])); } catch (_) { /* not kept */ }
}

function addClearedChatId(id) {
  const set = getClearedChatIds();
  set.add(String(id));
  saveClearedChatIds(set);
}

// A new direct message brings a cleared chat back; answers whether it was cleared.
function restoreClearedChat(friendId) {
  const set = getClearedChatIds();
  if (!set.delete(String(friendId))) return false;
  saveClearedChatIds(set);
  return true;
}

function storedGroups() {
  if (typeof getStoredGroups !== 'function') return [];
  try {
    const g = getStoredGroups();
    return Array.isArray(g) ? g : [];
  } catch (_) {
    return [];
  }
}

function saveGroups(groups) {
  callPageFunction('saveStoredGroups', groups);
}

async function fetchGroups() {
  try {
    const r = await syncApi('/api/groups');
    return r && Array.isArray(r.groups) ? r.groups : [];
  } catch (_) {
    return [];
  }
}

// The service lists no groups while this account keeps some: post them back one at a time,
// asking for the list after each. Once the service lists groups again, the stored groups it
// still lacks are posted as well (none is lost to the early stop), and its last answer is
// used and stored. Failed posts are skipped; with no answer listing groups the stored list stays.
async function repostStoredGroups(stored) {
  const postable = stored.filter((g) => g && g.id != null && Array.isArray(g.memberIds) && g.memberIds.length > 0);
  let listed = [];
  for (const g of postable) {
    if (listed.some((x) => String(x.id) === String(g.id))) continue;
    try {
      await syncApi('/api/groups', { method: 'POST', body: { id: g.id, name: g.name, avatar: g.avatar, memberIds: g.memberIds } });
    } catch (_) {
      continue;
    }
    const answer = await fetchGroups();
    if (answer.length) listed = answer;
  }
  if (!listed.length) return stored;
  saveGroups(listed);
  return listed;
}

function renderGroupChatItem(group, onOpen) {
  const id = String(group.id);
  const clearId = 'group_' + id;
  const avatar = group.avatar
    ? el('span', { class: 'friend-avatar group-avatar', style: { 'background-image': 'url(' + cssUrlValue(group.avatar) + ')', 'background-size': 'cover', 'background-position': 'center' } })
    : el('span', { class: 'friend-avatar group-avatar' }, el('span', { class: 'material-icons' }, 'group'));
  const open = isGroupOpen() && String(selectedFriend.id) === id;
  return el('div', {
    class: ['chat-item', 'friend-item', 'group-chat-item', open ? 'selected' : null, open ? 'active' : null],
    dataset: { groupId: id, isGroup: '1' }, on: { click: () => onOpen(group) },
  },
  el('span', { class: 'friend-avatar-wrap' }, avatar),
  el('div', { class: 'friend-info' }, el('div', { class: 'friend-name' }, group.name || tr('group', 'Grupė'))),
  clearButton(clearId));
}

function renderFriendChatItem(friend) {
  const id = String(friend.id);
  const count = Number(unreadByFriendId[id]) || 0;
  const open = openChatIs(id);
  return el('div', {
    class: ['chat-item', 'friend-item', open ? 'selected' : null, open ? 'active' : null], dataset: { friendId: id },
    on: { click: () => { const f = window._friendsMap[id] || friend; callPageFunction('openFriendChat', f); } },
  },
  el('span', { class: 'friend-avatar-wrap' }, renderAvatar(friend), statusDot(!!friend.isOnline)),
  el('div', { class: 'friend-info' }, el('div', { class: 'friend-name' }, friendShownName(friend))),
  count > 0 ? badgeEl(count) : null,
  clearButton(id));
}

function clearButton(clearId) {
  return el('button', {
    class: 'chat-item-clear-btn', type: 'button', title: tr('chat_clear_from_list', 'Išvalyti iš pokalbių'), dataset: { clearId },
    on: { click: (ev) => { ev.stopPropagation(); clearChatFromList(clearId); } },
  }, el('span', { class: 'material-icons' }, 'close'));
}

function clearChatFromList(clearId) {
  addClearedChatId(clearId);
  const open = selectedFriend && (selectedFriend.isGroup ? 'group_' + selectedFriend.id : String(selectedFriend.id));
  if (open && open === clearId) {
    setSelectedFriend(null);
    const area = $('friends-chat-area');
    if (area) area.classList.add('hidden');
    showDirectEmptyState();
  }
  renderChatsList();
  updateChatsBadge();
}

var chatsListRenderSeq = 0;

async function renderChatsList() {
  const list = $('chats-list');
  if (!list) return;
  const seq = ++chatsListRenderSeq;
  if (!isSignedIn()) {
    setChildren(list, el('div', { class: 'nav-hint' }, tr('friends_login_hint', 'Prisijunk, kad matytum draugų sąrašą')));
    return;
  }
  try {
    const [f, listed] = await Promise.all([syncApi('/api/friends'), fetchGroups()]);
    const friends = f && Array.isArray(f.friends) ? f.friends : [];
    let groups = listed;
    if (groups.length) {
      saveGroups(groups);
    } else {
      groups = storedGroups();
      if (groups.length) groups = await repostStoredGroups(groups);
    }
    if (seq !== chatsListRenderSeq) return;
    const cleared = getClearedChatIds();
    for (const fr of friends) window._friendsMap[String(fr.id)] = fr;
    const openGroup = (g) => {
      const match = groups.find((x) => String(x.id) === String(g.id)) || g;
      callPageFunction('openGroupChat', match);
    };
    const items = [
      ...groups.filter((g) => g && g.id != null && !cleared.has('group_' + g.id)).map((g) => renderGroupChatItem(g, openGroup)),
      ...friends.filter((fr) => !cleared.has(String(fr.id))).map(renderFriendChatItem),
    ];
    if (!items.length) {
      setChildren(list, el('div', { class: 'nav-hint' }, tr('chats_empty', 'Dar nėra pokalbių. Rašyk draugams.')));
      return;
    }
    setChildren(list, items);
  } catch (e) {
    if (seq === chatsListRenderSeq) setChildren(list, listFailure(e));
  }
}

// ---------------------------------------------------------------- friends and chats views

// The sidebar header and lists for the friends or chats view. The server view has its own
// header; this draws the direct views only, and hands over to a fuller header when one exists.
function applyDirectViewHeader() {
  if (typeof updateHeader === 'function') return updateHeader();
  const friendsBtn = $('sidebar-toolbar-friends');
  const chatsBtn = $('sidebar-toolbar-chats');
  if (friendsBtn) friendsBtn.classList.toggle('active', mainView === 'friends');
  if (chatsBtn) chatsBtn.classList.toggle('active', mainView === 'chats');
  const title = $('server-name');
  if (title) {
    const key = mainView === 'chats' ? 'chats' : 'friends';
    title.textContent = tr(key, key === 'chats' ? 'Pokalbiai' : 'Draugai');
    title.setAttribute('data-i18n', key);
  }
  const show = (id, on) => { const n = $(id); if (n) n.classList.toggle('hidden', !on); };
  show('add-friend-btn', mainView === 'friends');
  show('add-chat-btn', mainView === 'chats');
  show('header-add-friends-btn', false);
  show('friends-nav', mainView === 'friends');
  show('chats-nav', mainView === 'chats');
  show('channels-nav', false);
  return undefined;
}

// The main area of the friends or chats view without an open chat.
function showDirectEmptyState() {
  if (typeof showEmptyState === 'function') return showEmptyState();
  const title = $('chat-header-title');
  if (title) {
    if (selectedFriend) title.textContent = selectedFriend.isGroup ? (selectedFriend.name || tr('group', 'Grupė')) : friendShownName(selectedFriend);
    else title.textContent = mainView === 'chats' ? tr('select_chat_hint', 'Pasirink pokalbį') : tr('select_friend_header', 'Pasirink draugą');
  }
  const avatar = $('chat-header-avatar');
  if (avatar && !selectedFriend) avatar.classList.add('hidden');
  const empty = $('empty-state');
  if (empty) empty.classList.add('hidden');
  const view = $('friends-list-view');
  if (view) view.classList.remove('hidden');
  const area = $('friends-chat-area');
  if (area) area.classList.toggle('hidden', !selectedFriend);
  const hint = $('friends-select-hint');
  if (hint) hint.classList.toggle('hidden', !!selectedFriend);
  if (mainView === 'chats') renderChatsList();
  else renderFriendsList();
  updateChatHeaderStatusDot(!!(selectedFriend && selectedFriend.isOnline));
  updateUserCardSidebar(selectedFriend);
  return undefined;
}

function showDirectView(view) {
  setMainView(view === 'chats' ? 'chats' : 'friends');
  setSelectedFriend(null);
  const area = $('friends-chat-area');
  if (area) area.classList.add('hidden');
  applyDirectViewHeader();
  pageHooks.call('renderServers');
  if (mainView === 'chats') {
    if (typeof showEmptyState === 'function') renderChatsList();
    showDirectEmptyState();
  } else {
    showDirectEmptyState();
    updateFriendsBadge();
  }
  callPageFunction('applyDmCallScopedUi');
}

(function bindDirectViewControls() {
  bindClick('sidebar-toolbar-friends', () => showDirectView('friends'));
  bindClick('sidebar-toolbar-chats', () => showDirectView('chats'));
})();

pageHooks.provide('renderSidebarHeader', () => { if (mainView !== 'server') applyDirectViewHeader(); });
pageHooks.provide('renderEmptyState', () => { if (mainView !== 'server') showDirectEmptyState(); });

export {
  addClearedChatId, getClearedChatIds, renderChatsList, restoreClearedChat, showDirectEmptyState,
};
