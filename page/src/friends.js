// ---------------------------------------------------------------- friends
import { apiPath, syncApi } from './api.js';
import { applyAvatarToElement, cssUrlValue, renderAvatar } from './avatars.js';
import { $, errorText, isTransportFailure } from './bridge.js';
import { getDmCallPeerId } from './call-window.js';
import { renderChatsList, showDirectEmptyState } from './chats-list.js';
import { mainView, selectedFriend, servers, setFriendsMap, setSelectedFriend, unreadByFriendId, updateSelectedFriend } from './chats-store.js';
import { callPageFunction, inDirectView } from './dm-socket.js';
import { el, setChildren } from './dom.js';
import { pendingFileOffersByFriendId } from './file-transfer.js';
import { pageHooks } from './hooks.js';
import { isSignedIn } from './session.js';
import { showToast, tr, userErrorText } from './ui.js';
import { formatBadge, updateFriendsBadge } from './user-bar.js';

var USER_CARD_VISIBLE_KEY = 'quillamar_userCardVisible';
var userCardSidebarVisible = (function () {
  try { return localStorage.getItem(USER_CARD_VISIBLE_KEY) !== 'false'; } catch (_) { return true; }
})();
var userCardFriendStatus = 'friend';
// The card on screen: answers for an earlier card (a chat that was left while its status or
// mutual lists were loading) are dropped by comparing this token.
var userCardToken = 0;
var userCardFriend = null;
var removeFriendTarget = null;
var addFriendSearchTimer = null;

var SVG_NS = 'http://www.w3.org/2000/svg';
// Inline icons of the card's friend button: a person with a check mark, with a plus, a clock.
var USER_CARD_ICONS = {
  friend: ['M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M1 21v-1a6 6 0 0 1 6-6h4a6 6 0 0 1 6 6v1', 'M16 11l2 2 4-4'],
  add: ['M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M1 21v-1a6 6 0 0 1 6-6h4a6 6 0 0 1 6 6v1', 'M19 8v6', 'M16 11h6'],
  pending: ['M12 22a10 10 0 1 0 0-20 10 10 0 0 0 0 20z', 'M12 6v6l4 2'],
};

function userCardIcon(kind) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '18');
  svg.setAttribute('height', '18');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  svg.dataset.icon = kind;
  for (const d of USER_CARD_ICONS[kind] || []) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.append(path);
  }
  return svg;
}

function friendShownName(user) {
  const u = user || {};
  return u.displayName || u.username || tr('user', 'Vartotojas');
}

function userHandle(user) {
  const u = user || {};
  if (!u.username) return '';
  return '@' + u.username + (u.userCode ? ' · ' + u.userCode : '');
}

function pendingFileOfferCount(friendId) {
  const offers = pendingFileOffersByFriendId;
  const list = offers && typeof offers === 'object' ? offers[friendId] : null;
  return Array.isArray(list) ? list.length : 0;
}

function friendBadgeCount(friendId) {
  const id = String(friendId);
  return (Number(unreadByFriendId[id]) || 0) + pendingFileOfferCount(id);
}

function badgeEl(count) {
  return el('span', { class: 'friend-item-badge' }, formatBadge(count));
}

function statusDot(isOnline) {
  return el('span', { class: ['friend-status-dot', isOnline ? 'friend-status-online' : 'friend-status-offline'] });
}

function isGroupOpen() {
  return !!selectedFriend && !!selectedFriend.isGroup;
}

function openChatIs(id) {
  return !!selectedFriend && !selectedFriend.isGroup && String(selectedFriend.id) === String(id);
}

// A failure's text for the user: the service's words, the page's own for a network failure.
function failureText(e) {
  return isTransportFailure(e) ? userErrorText(e) : errorText(e);
}

function failureToast(e) {
  showToast(failureText(e) || tr('toast_error', 'Klaida'));
}

function listFailure(e) {
  return el('div', { class: 'nav-hint list-error' }, tr('list_error_prefix', 'Klaida: ') + failureText(e));
}

// The list of the view on screen, after a friendship change.
function redrawVisibleDirectList() {
  if (mainView === 'chats') return renderChatsList();
  return renderFriendsList();
}

// ---------------------------------------------------------------- friends view

function renderFriendRequestItem(req) {
  const from = String(req.from);
  return el('div', { class: 'friends-pending-item', dataset: { fromId: from } },
    renderAvatar(req),
    el('div', { class: 'friend-info' },
      el('div', { class: 'friend-name' }, friendShownName(req)),
      req.username ? el('div', { class: 'friend-username' }, '@' + req.username) : null),
    el('div', { class: 'friends-pending-actions' },
      el('button', { class: 'friends-pending-accept', type: 'button', title: tr('confirm', 'Patvirtinti'),
        on: { click: (ev) => { ev.stopPropagation(); acceptFriendRequest(from); } } }, '✓'),
      el('button', { class: 'friends-pending-reject', type: 'button', title: tr('reject', 'Atmesti'),
        on: { click: (ev) => { ev.stopPropagation(); rejectFriendRequest(from); } } }, '✗')));
}

// A redraw keeps the mark of the call's peer, which the call window set on the row it replaces.
function isDmCallPeer(id) {
  return !!window._dmCallUiPhase && typeof getDmCallPeerId === 'function' && String(getDmCallPeerId()) === id;
}

function renderFriendItem(friend) {
  const id = String(friend.id);
  const count = friendBadgeCount(id);
  return el('div', {
    class: ['friend-item', openChatIs(id) ? 'selected' : null, isDmCallPeer(id) ? 'friend-item-active-call' : null], dataset: { friendId: id },
    on: { click: () => { const f = window._friendsMap[id]; if (f) callPageFunction('openFriendChat', f); } },
  },
  el('span', { class: 'friend-avatar-wrap' }, renderAvatar(friend, friendShownName(friend).charAt(0).toUpperCase()), statusDot(!!friend.isOnline)),
  el('div', { class: 'friend-info' }, el('div', { class: 'friend-name' }, friendShownName(friend))),
  count > 0 ? badgeEl(count) : null);
}

// Redraws of the friends view may overlap (a push, a language change, a view switch); only the
// latest one is drawn.
var friendsListRenderSeq = 0;

async function renderFriendsList() {
  const list = $('friends-list');
  const pending = $('friends-pending-section');
  if (!list) return;
  const seq = ++friendsListRenderSeq;
  if (!isSignedIn()) {
    setChildren(list, el('div', { class: 'nav-hint' }, tr('friends_login_hint', 'Prisijunk, kad matytum draugų sąrašą')));
    if (pending) setChildren(pending);
    return;
  }
  let friends;
  let requests;
  try {
    const [f, r] = await Promise.all([syncApi('/api/friends'), syncApi('/api/friends/requests')]);
    friends = f && Array.isArray(f.friends) ? f.friends : [];
    requests = r && Array.isArray(r.requests) ? r.requests : [];
  } catch (e) {
    if (seq !== friendsListRenderSeq) return;
    setChildren(list, listFailure(e));
    if (pending) setChildren(pending);
    return;
  }
  if (seq !== friendsListRenderSeq) return;
  if (pending) {
    if (requests.length) {
      setChildren(pending,
        el('div', { class: 'friends-section-title' }, tr('friend_requests_title', 'Prašymai draugauti')),
        requests.map(renderFriendRequestItem));
    } else {
      setChildren(pending);
    }
  }
  if (!friends.length) {
    const text = requests.length
      ? tr('friends_empty_none', 'Dar nėra draugų.')
      : tr('friends_empty_add', 'Neturite draugų. Spausk + mygtuką, kad išsiųstum prašymą.');
    setChildren(list, el('div', { class: 'nav-hint' }, text));
    return;
  }
  const map = {};
  for (const f of friends) map[String(f.id)] = f;
  setFriendsMap(map);
  if (selectedFriend && !selectedFriend.isGroup && map[String(selectedFriend.id)]) {
    setSelectedFriend(map[String(selectedFriend.id)]);
    applyAvatarToElement($('chat-header-avatar'), selectedFriend, friendShownName(selectedFriend).charAt(0).toUpperCase());
  }
  setChildren(list, friends.map(renderFriendItem));
}

async function answerFriendRequest(fromId, verb, okKey, okText) {
  try {
    await syncApi(apiPath`/api/friends/requests/${fromId}/` + verb, { method: 'POST' });
  } catch (e) {
    failureToast(e);
    return false;
  }
  showToast(tr(okKey, okText));
  updateFriendsBadge();
  renderFriendsList();
  return true;
}

function acceptFriendRequest(fromId) {
  return answerFriendRequest(fromId, 'accept', 'toast_friend_added', 'Draugas pridėtas');
}

function rejectFriendRequest(fromId) {
  return answerFriendRequest(fromId, 'reject', 'toast_request_rejected', 'Prašymas atmestas');
}

// ---------------------------------------------------------------- incremental updates

function sidebarItemsFor(friendId) {
  const id = String(friendId);
  const out = [];
  for (const listId of ['friends-list', 'chats-list']) {
    const list = $(listId);
    if (!list) continue;
    for (const item of list.querySelectorAll('.friend-item[data-friend-id]')) if (item.dataset.friendId === id) out.push(item);
  }
  return out;
}

function updateFriendOnlineStatus(friendId, isOnline) {
  const id = String(friendId);
  const rec = window._friendsMap[id];
  if (rec) rec.isOnline = !!isOnline;
  for (const item of sidebarItemsFor(id)) {
    const dot = item.querySelector('.friend-status-dot');
    if (!dot) continue;
    dot.classList.toggle('friend-status-online', !!isOnline);
    dot.classList.toggle('friend-status-offline', !isOnline);
  }
  if (openChatIs(id)) {
    updateSelectedFriend({ isOnline: !!isOnline });
    updateChatHeaderStatusDot(!!isOnline);
  }
}

function updateFriendBadgeIncremental(friendId) {
  const id = String(friendId);
  const count = friendBadgeCount(id);
  for (const item of sidebarItemsFor(id)) {
    let badge = item.querySelector('.friend-item-badge');
    if (count > 0) {
      if (!badge) {
        badge = badgeEl(count);
        const clear = item.querySelector('.chat-item-clear-btn');
        if (clear) item.insertBefore(badge, clear);
        else item.append(badge);
      }
      badge.textContent = formatBadge(count);
    } else if (badge) {
      badge.remove();
    }
  }
}

function updateFriendsSelectionIncremental(id, isGroup) {
  const want = id == null ? null : String(id);
  for (const listId of ['friends-list', 'chats-list']) {
    const list = $(listId);
    if (!list) continue;
    for (const item of list.querySelectorAll('.friend-item')) {
      const itemId = isGroup ? item.dataset.groupId : item.dataset.friendId;
      const on = want != null && itemId != null && itemId === want;
      item.classList.toggle('selected', on);
      item.classList.toggle('active', on);
    }
  }
}

function updateChatHeaderStatusDot(isOnline) {
  const dot = $('chat-header-status-dot');
  if (!dot) return;
  const show = inDirectView() && !!selectedFriend && !selectedFriend.isGroup;
  dot.classList.toggle('hidden', !show);
  dot.classList.remove('status-online', 'status-offline');
  if (!show) return;
  dot.classList.add(isOnline ? 'status-online' : 'status-offline');
  dot.title = isOnline ? 'Online' : 'Offline';
}

// ---------------------------------------------------------------- user card

async function fetchFriendStatus(targetId) {
  if (!isSignedIn() || targetId == null || targetId === '') return 'none';
  try {
    const r = await syncApi(apiPath`/api/friends/status/${targetId}`);
    return r && r.status ? String(r.status) : 'none';
  } catch (_) {
    return 'none';
  }
}

var FRIEND_BUTTON_LOOK = {
  friend: ['friend', 'status-friend', 'friends', 'Draugai'],
  pending_sent: ['pending', 'status-pending', 'user_card_status_pending_sent', 'Laukiama patvirtinimo'],
  pending_received: ['pending', 'status-pending-received', 'user_card_status_pending_received', 'Patvirtinti prašymą'],
  none: ['add', null, 'add_friend', 'Pridėti draugą'],
};

function showFriendButtonStatus(status) {
  userCardFriendStatus = FRIEND_BUTTON_LOOK[status] ? status : 'none';
  const btn = $('user-card-friend-btn');
  const icon = $('user-card-friend-icon');
  const [kind, cls, key, text] = FRIEND_BUTTON_LOOK[userCardFriendStatus];
  if (icon) setChildren(icon, userCardIcon(kind));
  if (!btn) return;
  btn.classList.remove('status-friend', 'status-pending', 'status-pending-received');
  if (cls) btn.classList.add(cls);
  btn.title = tr(key, text);
}

function hideRemovePopover() {
  const pop = $('user-card-remove-popover');
  if (pop) pop.classList.add('hidden');
}

function resetUserCardToggle() {
  const toggle = $('dm-user-card-toggle-btn');
  if (!toggle) return;
  toggle.classList.remove('active');
  toggle.title = tr('user_card_show', 'Rodyti vartotojo kortelę');
  const icon = toggle.querySelector('.material-icons');
  if (icon) icon.textContent = 'person';
}

// The call stage above a conversation takes the card's room while it is shown.
function applyUserCardVisibility(card, toggle) {
  const shown = userCardSidebarVisible && !document.body.classList.contains('dm-call-stage-active');
  if (card) card.classList.toggle('hidden', !shown);
  if (!toggle) return;
  toggle.classList.toggle('active', shown);
  toggle.title = userCardSidebarVisible ? tr('user_card_hide', 'Slėpti vartotojo kortelę') : tr('user_card_show', 'Rodyti vartotojo kortelę');
}

function resetMutualRow(rowId) {
  const row = $(rowId);
  if (!row) return;
  row.classList.remove('expanded');
  row.dataset.filled = '';
  const count = row.querySelector('.user-card-mutual-count');
  if (count) count.textContent = '0';
  const drop = row.querySelector('.user-card-mutual-dropdown');
  if (drop) {
    drop.classList.add('hidden');
    setChildren(drop);
  }
}

function updateUserCardSidebar(friend) {
  const card = $('user-card-sidebar');
  const members = $('group-members-sidebar');
  const toggle = $('dm-user-card-toggle-btn');
  const token = ++userCardToken;
  userCardFriend = friend || null;
  hideRemovePopover();
  if (!friend) {
    if (card) card.classList.add('hidden');
    if (members) members.classList.add('hidden');
    if (toggle) toggle.classList.add('hidden');
    resetUserCardToggle();
    return;
  }
  if (friend.isGroup) {
    if (card) card.classList.add('hidden');
    if (toggle) {
      toggle.classList.remove('hidden');
      const icon = toggle.querySelector('.material-icons');
      if (icon) icon.textContent = 'group';
      applyUserCardVisibility(null, toggle);
    }
    callPageFunction('updateUserCardSidebarForGroup', friend);
    return;
  }
  if (members) members.classList.add('hidden');
  if (toggle) {
    toggle.classList.remove('hidden');
    const icon = toggle.querySelector('.material-icons');
    if (icon) icon.textContent = 'person';
  }
  const name = friendShownName(friend);
  applyAvatarToElement($('user-card-avatar'), friend, name.charAt(0).toUpperCase());
  const nameEl = $('user-card-name');
  if (nameEl) nameEl.textContent = name;
  const handle = $('user-card-username');
  if (handle) handle.textContent = userHandle(friend);
  const mark = $('user-card-status');
  if (mark) {
    mark.classList.remove('status-online', 'status-offline');
    if (!('isOnline' in friend)) {
      mark.classList.add('hidden');
    } else {
      mark.classList.remove('hidden');
      mark.classList.add(friend.isOnline ? 'status-online' : 'status-offline');
    }
  }
  resetMutualRow('user-card-mutual-friends-row');
  resetMutualRow('user-card-mutual-servers-row');
  // A new card shows the friend icon, without a status mark, while its status loads; the button
  // does nothing until the answer for this card is in.
  userCardFriendStatus = 'loading';
  const friendIcon = $('user-card-friend-icon');
  if (friendIcon) setChildren(friendIcon, userCardIcon('friend'));
  const friendBtn = $('user-card-friend-btn');
  if (friendBtn) friendBtn.classList.remove('status-friend', 'status-pending', 'status-pending-received');
  const id = String(friend.id);
  fetchFriendStatus(id).then((status) => {
    if (token !== userCardToken) return;
    showFriendButtonStatus(status);
  });
  const mutualList = (path) => syncApi(path).then((r) => (r && Array.isArray(r.mutual) ? r.mutual : []), () => []);
  Promise.all([mutualList(apiPath`/api/friends/mutual/${id}`), mutualList(apiPath`/api/servers/mutual/${id}`)]).then(([users, srvs]) => {
    if (token !== userCardToken) return;
    fillMutualRow('user-card-mutual-friends-row', users, renderMutualFriend, tr('mutual_friends_none', 'Nėra bendrų draugų'));
    fillMutualRow('user-card-mutual-servers-row', srvs, renderMutualServer, tr('mutual_servers_none', 'Nėra bendrų serverių'));
  });
  applyUserCardVisibility(card, toggle);
}

function fillMutualRow(rowId, items, render, emptyText) {
  const row = $(rowId);
  if (!row) return;
  const count = row.querySelector('.user-card-mutual-count');
  if (count) count.textContent = String(items.length);
  row.__mutualItems = items;
  row.__mutualFill = () => {
    const drop = row.querySelector('.user-card-mutual-dropdown');
    if (!drop) return;
    setChildren(drop, items.length ? items.map(render) : el('div', { class: 'user-card-mutual-empty' }, emptyText));
  };
}

function renderMutualFriend(u) {
  return el('div', { class: 'user-card-mutual-item' }, renderAvatar(u), el('span', { class: 'user-card-mutual-name' }, friendShownName(u)));
}

function renderMutualServer(s) {
  const name = s && s.name ? String(s.name) : '';
  const icon = s && s.icon
    ? el('span', { class: 'friend-avatar server-icon', style: { 'background-image': 'url(' + cssUrlValue(s.icon) + ')', 'background-size': 'cover', 'background-position': 'center' } }, ' ')
    : el('span', { class: 'friend-avatar server-icon' }, name ? name.charAt(0).toUpperCase() : 'S');
  return el('div', { class: 'user-card-mutual-item user-card-mutual-server', dataset: { serverId: s && s.id },
    on: { click: () => openMutualServer(s) } }, icon, el('span', { class: 'user-card-mutual-name' }, name || tr('server', 'Serveris')));
}

function openMutualServer(s) {
  const own = (servers || []).find((x) => s && String(x.id) === String(s.id));
  if (!own) return;
  callPageFunction('selectServer', own);
  const card = $('user-card-sidebar');
  if (card) card.classList.add('hidden');
  userCardSidebarVisible = false;
  try { localStorage.setItem(USER_CARD_VISIBLE_KEY, 'false'); } catch (_) { /* not kept */ }
}

function toggleMutualRow(rowId) {
  const row = $(rowId);
  if (!row) return;
  const open = !row.classList.contains('expanded');
  row.classList.toggle('expanded', open);
  const drop = row.querySelector('.user-card-mutual-dropdown');
  if (drop) drop.classList.toggle('hidden', !open);
  if (open && !row.dataset.filled && row.__mutualFill) {
    row.__mutualFill();
    row.dataset.filled = '1';
  }
}

function chatOpenInDirectView() {
  return inDirectView() && !!selectedFriend;
}

async function onUserCardFriendButton(ev) {
  if (ev) ev.stopPropagation();
  if (!chatOpenInDirectView() || !userCardFriend || userCardFriend.isGroup) return;
  const friend = userCardFriend;
  const token = userCardToken;
  const id = String(friend.id);
  if (userCardFriendStatus === 'friend') {
    const pop = $('user-card-remove-popover');
    if (pop) pop.classList.toggle('hidden');
  } else if (userCardFriendStatus === 'pending_received') {
    try {
      await syncApi(apiPath`/api/friends/requests/${id}/accept`, { method: 'POST' });
    } catch (e) {
      return failureToast(e);
    }
    showToast(tr('toast_friend_added', 'Draugas pridėtas'));
    if (token === userCardToken) showFriendButtonStatus('friend');
    updateFriendsBadge();
    renderFriendsList();
  } else if (userCardFriendStatus === 'none') {
    try {
      await syncApi('/api/friends', { method: 'POST', body: { friendId: id } });
    } catch (e) {
      return failureToast(e);
    }
    showToast(tr('toast_request_sent', 'Prašymas išsiųstas'));
    if (token === userCardToken) showFriendButtonStatus('pending_sent');
    updateFriendsBadge();
    redrawVisibleDirectList();
  }
  return undefined;
}

// ---------------------------------------------------------------- remove-friend modal

function openRemoveFriendModal(friend) {
  if (!friend) return;
  removeFriendTarget = friend;
  const name = friend.displayName || friend.username || tr('user', 'Vartotojas');
  const title = $('remove-friend-modal-title');
  if (title) title.textContent = tr('remove_friend_modal_title', 'Pašalinti draugą', { username: name });
  const body = $('remove-friend-modal-body');
  if (body) fillMarkupWithName(body, tr('remove_friend_modal_body', 'Ar tikrai nori pašalinti <strong>{username}</strong> iš savo draugų?'), name);
  const confirm = $('remove-friend-modal-confirm');
  if (confirm) confirm.textContent = tr('remove_friend_confirm', 'Pašalinti draugą');
  const cancel = $('remove-friend-modal-cancel');
  if (cancel) cancel.textContent = tr('cancel', 'Atšaukti');
  const modal = $('remove-friend-modal');
  if (modal) modal.classList.add('visible');
}

// The body text carries the name in bold: the translated sentence is split around its
// <strong>{username}</strong> part and the name goes in as text.
function fillMarkupWithName(node, template, name) {
  const m = /^([\s\S]*?)<strong>\{username\}<\/strong>([\s\S]*)$/.exec(template);
  if (!m) {
    node.textContent = template.split('{username}').join(name);
    return;
  }
  const strip = (s) => s.replace(/<[^>]*>/g, '');
  setChildren(node, strip(m[1]), el('strong', null, name), strip(m[2]));
}

function closeRemoveFriendModal() {
  const modal = $('remove-friend-modal');
  if (modal) modal.classList.remove('visible');
  removeFriendTarget = null;
}

async function confirmRemoveFriend() {
  const friend = removeFriendTarget;
  closeRemoveFriendModal();
  if (!friend) return;
  try {
    await syncApi(apiPath`/api/friends/${friend.id}`, { method: 'DELETE' });
  } catch (e) {
    failureToast(e);
    return;
  }
  showToast(tr('toast_friend_removed', 'Draugas pašalintas'));
  showFriendButtonStatus('none');
  updateFriendsBadge();
  redrawVisibleDirectList();
  if (openChatIs(friend.id)) {
    setSelectedFriend(null);
    const area = $('friends-chat-area');
    if (area) area.classList.add('hidden');
    showDirectEmptyState();
  }
  const card = $('user-card-sidebar');
  if (card) card.classList.add('hidden');
  const toggle = $('dm-user-card-toggle-btn');
  if (toggle) toggle.classList.remove('active');
}

// ---------------------------------------------------------------- add-friend modal

function setAddFriendResults(...children) {
  const list = $('add-friend-results-list');
  if (list) setChildren(list, ...children);
}

function addFriendHint(text) {
  return el('div', { class: 'add-friend-hint-line' }, text);
}

function openAddFriendModal() {
  const input = $('add-friend-search-input');
  if (input) input.value = '';
  if (addFriendSearchTimer) clearTimeout(addFriendSearchTimer);
  addFriendSearchTimer = null;
  setAddFriendResults(addFriendHint(tr('add_friend_enter_query', 'Įvesk vardą arba kodą')));
  const modal = $('add-friend-modal');
  if (modal) modal.classList.add('visible');
  if (input) input.focus();
}

function closeAddFriendModal() {
  const modal = $('add-friend-modal');
  if (modal) modal.classList.remove('visible');
  if (addFriendSearchTimer) clearTimeout(addFriendSearchTimer);
  addFriendSearchTimer = null;
}

var addFriendSearchSeq = 0;

async function searchAddFriend(q) {
  const query = String(q == null ? '' : q).trim();
  const seq = ++addFriendSearchSeq;
  if (query.length < 2) return setAddFriendResults(addFriendHint(tr('add_friend_min_chars', 'Įvesk bent 2 simbolius')));
  if (!isSignedIn()) return setAddFriendResults(addFriendHint(tr('add_friend_login_hint', 'Prisijunk, kad galėtum pridėti draugų')));
  setAddFriendResults(addFriendHint(tr('add_friend_searching', 'Ieškoma...')));
  let users;
  try {
    const r = await syncApi('/api/users/search?q=' + encodeURIComponent(query));
    users = r && Array.isArray(r.users) ? r.users : [];
  } catch (e) {
    if (seq === addFriendSearchSeq) setAddFriendResults(addFriendHint(tr('list_error_prefix', 'Klaida: ') + failureText(e)));
    return undefined;
  }
  if (seq !== addFriendSearchSeq) return undefined;
  if (!users.length) return setAddFriendResults(addFriendHint(tr('add_friend_not_found', 'Nerasta')));
  return setAddFriendResults(users.map((u) => el('div', { class: 'invite-friend-item', dataset: { userId: u.id } },
    renderAvatar(u),
    el('div', { class: 'friend-info' },
      el('div', { class: 'friend-name' }, friendShownName(u)),
      u.username ? el('div', { class: 'friend-username' }, userHandle(u)) : null),
    el('button', { class: 'btn-confirm invite-friend-add', type: 'button', on: { click: () => addFriend(String(u.id)) } },
      tr('add', 'Pridėti')))));
}

async function addFriend(friendId) {
  try {
    await syncApi('/api/friends', { method: 'POST', body: { friendId: String(friendId) } });
  } catch (e) {
    failureToast(e);
    return false;
  }
  showToast(tr('toast_request_sent', 'Prašymas išsiųstas'));
  closeAddFriendModal();
  redrawVisibleDirectList();
  updateFriendsBadge();
  return true;
}

// ---------------------------------------------------------------- bindings

function bindBackdrop(id, close) {
  const overlay = $(id);
  if (overlay) overlay.addEventListener('click', (ev) => { if (ev.target === overlay) close(); });
}

function bindClick(id, fn) {
  const node = $(id);
  if (node) node.addEventListener('click', fn);
}

(function bindFriendsControls() {
  bindClick('add-friend-btn', () => openAddFriendModal());
  bindClick('add-friend-modal-close', () => closeAddFriendModal());
  bindBackdrop('add-friend-modal', closeAddFriendModal);
  const input = $('add-friend-search-input');
  if (input) {
    input.addEventListener('input', () => {
      if (addFriendSearchTimer) clearTimeout(addFriendSearchTimer);
      addFriendSearchTimer = setTimeout(() => {
        addFriendSearchTimer = null;
        searchAddFriend(input.value);
      }, 300);
    });
  }
  bindClick('remove-friend-modal-close', () => closeRemoveFriendModal());
  bindClick('remove-friend-modal-cancel', () => closeRemoveFriendModal());
  bindClick('remove-friend-modal-confirm', () => confirmRemoveFriend());
  bindBackdrop('remove-friend-modal', closeRemoveFriendModal);
  bindClick('dm-user-card-toggle-btn', () => {
    if (!chatOpenInDirectView()) return;
    userCardSidebarVisible = !userCardSidebarVisible;
    try { localStorage.setItem(USER_CARD_VISIBLE_KEY, userCardSidebarVisible ? 'true' : 'false'); } catch (_) { /* not kept */ }
    updateUserCardSidebar(selectedFriend);
  });
  bindClick('user-card-friend-btn', onUserCardFriendButton);
  bindClick('user-card-remove-popover', (ev) => {
    ev.stopPropagation();
    hideRemovePopover();
    if (userCardFriendStatus === 'friend' && userCardFriend && !userCardFriend.isGroup) openRemoveFriendModal(userCardFriend);
  });
  document.addEventListener('click', (ev) => {
    const wrap = $('user-card-friend-wrap');
    if (wrap && !wrap.contains(ev.target)) hideRemovePopover();
  });
  bindClick('user-card-more-btn', () => showToast(tr('toast_more_options_soon', 'Daugiau parinktys – netrukus')));
  bindClick('user-card-mutual-friends-head', () => toggleMutualRow('user-card-mutual-friends-row'));
  bindClick('user-card-mutual-servers-head', () => toggleMutualRow('user-card-mutual-servers-row'));
})();

pageHooks.provide('renderFriendsList', () => renderFriendsList());

export {
  acceptFriendRequest, addFriend, badgeEl, bindClick, friendShownName, isGroupOpen, listFailure,
  openAddFriendModal, openChatIs, renderFriendsList, searchAddFriend, statusDot, updateChatHeaderStatusDot,
  updateFriendBadgeIncremental, updateFriendOnlineStatus, updateFriendsSelectionIncremental,
  updateUserCardSidebar, userCardSidebarVisible,
};
