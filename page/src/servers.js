// ---------------------------------------------------------------- servers: rail, views, header
// The server side of chatting: the rail of the user's servers, the three main views, the
// sidebar header, the right side of the main header (search, member toggle), the member sidebar
// of a server, the search inside an open chat and the nickname channel messages are written under.
// Channel lists and the open channel live in channels.js and channel-chat.js.
import { apiPath, syncApi } from './api.js';
import { applyAvatarToElement, renderAvatar } from './avatars.js';
import { $, invoke } from './bridge.js';
import { applyDmCallScopedUi } from './call-window.js';
import { disconnectChatWebSocket, onChannelPush } from './channel-chat.js';
import { channelById, channelKind, channelsSinceListed, markSelectedChannelRow, removeChannelFromView, renderChannels, replaceChannel } from './channels.js';
import { renderChatsList } from './chats-list.js';
import { currentChannel, currentServer, mainView, selectedFriend, serverVoiceSubscribedServerId, servers, setChannels, setCurrentChannel, setCurrentServer, setMainView, setSelectedFriend, setServerVoiceSubscribedServerId, setServers, updateServerAt } from './chats-store.js';
import { getActiveFriendPanel } from './dm-chat.js';
import { el, setChildren } from './dom.js';
import { renderFriendsList, updateChatHeaderStatusDot, updateUserCardSidebar } from './friends.js';
import { pageHooks } from './hooks.js';
import { finishMessageHistory } from './messages.js';
import { nickname, setNickname } from './session-store.js';
import { getAuth, isSignedIn } from './session.js';
import { awaitChannelList, awaitServerList, endChannelListWait, endServerListWait, keptSinceListed, serverRemovalsAwaited, withServersAddedSince } from './state.js';
import { showToast, tr, updateTitlebarTitle } from './ui.js';
import { subscribeServerVoiceForCurrentServer } from './voice-view.js';

var serverMembersSidebarVisible = (function () {
  try { return localStorage.getItem('quillamar_serverMembersVisible') !== 'false'; } catch (_) { return true; }
})();
var CHAT_SEARCH_PLACEHOLDER_MAX_LEN = 28;
// Raised by every server or channel switch, so a list that arrives late is dropped.
var serverOpenSeq = 0;

// Where the message view and the composer meet the channel view: the channel composer form
// (channelComposer), the drawing of one channel row (appendChannelMessage: message, scroll) and
// the list the rows go into (channelMessageList, provided here). While nobody provides the first
// two, the channel view draws its rows and a text-only composer itself.
[
  ['channelComposer', () => null],
  ['appendChannelMessage', () => null],
  ['channelMessageList', () => document.getElementById('messages')],
].forEach(([name, fallback]) => { if (!pageHooks.names().includes(name)) pageHooks.declare(name, fallback); });

function ownId() {
  const a = getAuth();
  return a && a.user && a.user.id != null ? String(a.user.id) : '';
}

function serverById(id) {
  return servers.find((s) => String(s.id) === String(id)) || null;
}

function inDirectChat() {
  return (mainView === 'friends' || mainView === 'chats') && !!selectedFriend;
}

function inServerTextChannel() {
  return mainView === 'server' && !!currentServer && !!currentChannel && !isVoiceChannel(currentChannel);
}

function isVoiceChannel(ch) {
  return !!ch && String(ch.channel_type || '').toLowerCase() === 'voice';
}

function showEl(id, on) {
  const n = $(id);
  if (n) n.classList.toggle('hidden', !on);
}

// ---------------------------------------------------------------- views

function updateHeader() {
  const friendsBtn = $('sidebar-toolbar-friends');
  const chatsBtn = $('sidebar-toolbar-chats');
  for (const b of [friendsBtn, chatsBtn]) if (b) b.classList.remove('active');
  const title = $('server-name');
  const setTitle = (key, fallback, text) => {
    if (!title) return;
    if (key) {
      title.setAttribute('data-i18n', key);
      title.textContent = tr(key, fallback);
    } else {
      title.removeAttribute('data-i18n');
      title.textContent = text;
    }
  };
  if (mainView === 'friends' || mainView === 'chats') {
    const chats = mainView === 'chats';
    setTitle(chats ? 'chats' : 'friends', chats ? 'Pokalbiai' : 'Draugai');
    showEl('add-friend-btn', !chats);
    showEl('add-chat-btn', chats);
    showEl('header-add-friends-btn', false);
    showEl('friends-nav', !chats);
    showEl('chats-nav', chats);
    showEl('channels-nav', false);
    const active = chats ? chatsBtn : friendsBtn;
    if (active) active.classList.add('active');
  } else {
    if (currentServer && currentServer.name) setTitle(null, null, String(currentServer.name));
    else setTitle('choose_server', 'Pasirink serverį');
    showEl('friends-nav', false);
    showEl('chats-nav', false);
    showEl('channels-nav', !!currentServer);
    showEl('header-add-friends-btn', !!currentServer);
    showEl('add-friend-btn', false);
    showEl('add-chat-btn', false);
  }
  updateChatHeaderRight();
}

// ---------------------------------------------------------------- the rail

function serverTileEl(s) {
  const name = String(s.name || '');
  const active = mainView === 'server' && !!currentServer && String(currentServer.id) === String(s.id);
  const tile = el('button', {
    type: 'button', class: ['server-tile', active && 'active'], title: name, dataset: { serverId: s.id },
  });
  if (s.icon && /^(data:image\/|https?:\/\/)/i.test(String(s.icon))) {
    tile.append(el('img', { class: 'server-tile-icon', src: String(s.icon), alt: '' }));
  } else {
    tile.textContent = name.charAt(0).toUpperCase();
  }
  tile.addEventListener('click', () => {
    const srv = serverById(tile.dataset.serverId);
    if (srv) selectServer(srv);
  });
  return tile;
}

function renderServers() {
  const list = $('server-list');
  if (list) setChildren(list, servers.map(serverTileEl));
  updateTitlebarTitle();
}

// Fetches the server list again (after a create, a join, or a push that it changed).
// A server taken off the rail while the list is on its way stays off, unless it is back (joined
// again); one joined from elsewhere meanwhile stays on: the list was made before.
async function refreshServers() {
  const removed = new Set();
  const idsBefore = new Set(servers.map((s) => String(s.id)));
  awaitServerList(removed);
  try {
    const r = await syncApi('/api/servers');
    const listed = (r && Array.isArray(r.servers) ? r.servers : []).filter((s) => keptSinceListed(s, removed));
    setServers(withServersAddedSince(listed, idsBefore));
  } finally {
    endServerListWait(removed);
  }
  return servers;
}

// The open server is gone (deleted by its owner, or this user left it): the first remaining
// server opens, or the empty server view shows.
async function leaveRemovedServer(removedId) {
  setServers(servers.filter((s) => String(s.id) !== String(removedId)));
  for (const removed of serverRemovalsAwaited) removed.add(String(removedId));
  if (currentServer && String(currentServer.id) === String(removedId)) {
    if (mainView === 'server' && servers.length) {
      await selectServer(servers[0]);
    } else {
      disconnectChatWebSocket();
      setCurrentChannel(null);
      setCurrentServer(null);
      setChannels([]);
      serverCountSeq++;
      showServerOnlineCount(0);
      if (mainView === 'server') {
        renderChannels();
        updateHeader();
        showEmptyState();
      }
      updateTitlebarTitle();
    }
  }
  renderServers();
}

// ---------------------------------------------------------------- opening a server

async function selectServer(server) {
  if (!server) return;
  if (serverVoiceSubscribedServerId != null && window.DmSignaling && typeof window.DmSignaling.sendServerVoiceUnsubscribe === 'function') {
    window.DmSignaling.sendServerVoiceUnsubscribe(serverVoiceSubscribedServerId);
  }
  setServerVoiceSubscribedServerId(null);
  disconnectChatWebSocket();
  const seq = ++serverOpenSeq;
  setCurrentServer(server);
  setCurrentChannel(null);
  setMainView('server');
  setSelectedFriend(null);
  // Not the last server's count while this one's is on its way.
  serverMembersCount = 0;
  showEl('friends-chat-area', false);
  showEl('chat-header-avatar', false);
  updateTitlebarTitle();
  updateHeader();
  refreshServerOnlineCount();
  let list = [];
  // A channel deleted while the list is on its way stays out, and one created or changed meanwhile
  // is as the push or the answer to the user had it: the list was made before.
  const awaited = { removed: new Set(), changed: new Map() };
  if (isSignedIn()) {
    awaitChannelList(awaited);
    try {
      const r = await syncApi(apiPath`/api/servers/${server.id}/channels`);
      list = r && Array.isArray(r.channels) ? r.channels : [];
    } catch (e) {
      if (seq === serverOpenSeq) showToast(tr('toast_channels_failed', 'Nepavyko gauti kanalų.'));
    } finally {
      endChannelListWait(awaited);
    }
  }
  // Another server (or the same one again) was opened while this list was on its way.
  if (seq !== serverOpenSeq) return;
  setChannels(channelsSinceListed(list, awaited));
  // The rows drawn before stay clickable while the list is on its way: a channel of this server
  // opened from them meanwhile stays open; one that is not in the list is closed.
  const opened = currentChannel && channelById(currentChannel.id, channelKind(currentChannel));
  if (!opened) setCurrentChannel(null);
  renderServers();
  renderChannels();
  if (opened) {
    markSelectedChannelRow();
    updateHeader();
  } else {
    showEmptyState();
  }
  if (typeof applyDmCallScopedUi === 'function') applyDmCallScopedUi();
  subscribeVoiceForServer();
  setTimeout(subscribeVoiceForServer, 500);
  setTimeout(subscribeVoiceForServer, 2500);
}

function subscribeVoiceForServer() {
  if (typeof subscribeServerVoiceForCurrentServer === 'function') subscribeServerVoiceForCurrentServer();
}

// ---------------------------------------------------------------- empty state and header right

function showEmptyState() {
  disconnectChatWebSocket();
  showEl('text-channel-view', false);
  showEl('voice-channel-view', false);
  showEl('voice-controls', false);
  const title = $('chat-header-title');
  const pic = $('chat-header-avatar');
  // A keyed title follows a change of language; a name does not.
  const setTitle = (text, key) => {
    for (const id of ['current-channel', 'chat-header-title']) {
      const t = $(id);
      if (!t) continue;
      if (key) t.setAttribute('data-i18n', key); else t.removeAttribute('data-i18n');
      t.textContent = text;
    }
  };
  if (mainView === 'friends' || mainView === 'chats') {
    if (selectedFriend) {
      const f = selectedFriend;
      setTitle(f.isGroup ? (f.name || tr('group', 'Grupė')) : (f.displayName || f.username || tr('user', 'Vartotojas')));
      if (pic) {
        pic.classList.remove('hidden');
        if (f.isGroup && !f.avatar) {
          applyAvatarToElement(pic, null, ' ');
          setChildren(pic, el('span', { class: 'material-icons' }, 'group'));
        } else {
          applyAvatarToElement(pic, f, null);
        }
      }
      if (f.isGroup) showEl('chat-header-status-dot', false);
    } else {
      if (mainView === 'chats') setTitle(tr('select_chat_hint', 'Pasirink pokalbį'), 'select_chat_hint');
      else setTitle(tr('select_friend_header', 'Pasirink draugą'), 'select_friend_header');
      if (pic) pic.classList.add('hidden');
    }
    showEl('empty-state', false);
    showEl('friends-list-view', true);
    showEl('friends-chat-area', !!selectedFriend);
    showEl('friends-select-hint', !selectedFriend);
    if (mainView === 'chats') renderChatsList();
    else renderFriendsList();
  } else {
    setTitle(tr('choose_channel', 'Pasirink kanalą'), 'choose_channel');
    if (pic) pic.classList.add('hidden');
    showEl('empty-state', true);
    showEl('friends-list-view', false);
  }
  if (title && mainView === 'server') title.removeAttribute('data-i18n');
  updateChatHeaderRight();
}

function updateChatHeaderRight() {
  const direct = inDirectChat();
  const channel = inServerTextChannel();
  showEl('chat-header-online', !direct);
  const online = $('chat-header-online-text');
  if (online) online.textContent = tr('online_count', 'Prisijungę – {count}', { count: String(serverMembersCount) });
  const search = $('dm-chat-search');
  if (search) {
    const shown = direct || channel;
    search.classList.toggle('hidden', !shown);
    if (!shown) {
      if (search.value) {
        search.value = '';
        applyChatSearch('');
      }
    } else {
      search.placeholder = getChatSearchPlaceholder();
    }
  }
  showEl('server-members-toggle', channel);
  if (direct) {
    if (typeof updateChatHeaderStatusDot === 'function') updateChatHeaderStatusDot(!!selectedFriend.isOnline);
    if (typeof updateUserCardSidebar === 'function' && !selectedFriend.isGroup) updateUserCardSidebar(selectedFriend);
  } else {
    showEl('chat-header-status-dot', false);
    if (typeof updateUserCardSidebar === 'function') updateUserCardSidebar(null);
  }
  if (channel) {
    updateServerMembersSidebar();
  } else if (!(direct && selectedFriend.isGroup)) {
    showEl('group-members-sidebar', false);
  }
}

// ---------------------------------------------------------------- search inside a chat

function cutName(name) {
  const s = String(name || '');
  return s.length > CHAT_SEARCH_PLACEHOLDER_MAX_LEN ? s.slice(0, CHAT_SEARCH_PLACEHOLDER_MAX_LEN) + '...' : s;
}

function getChatSearchPlaceholder() {
  let name = null;
  if (mainView === 'server') {
    name = (currentServer && String(currentServer.name || '').trim()) || tr('server', 'Serveris');
  } else if (inDirectChat()) {
    const f = selectedFriend;
    if (f.isGroup) {
      const known = (Array.isArray(f.memberIds) ? f.memberIds : []).map((id) => (window._friendsMap || {})[String(id)])
        .filter(Boolean).map((u) => u.displayName || u.username).filter(Boolean);
      name = String(f.name || '').trim() || known.join(', ') || tr('group', 'Grupė');
    } else {
      name = String(f.displayName || f.username || '').trim() || tr('user', 'Vartotojas');
    }
  }
  if (name == null) return tr('search_in_chat', 'Ieškoti pokalbyje...');
  // The pieces are joined with a blank where the language's texts do not bring one.
  const head = tr('search_in', 'Ieškoti ');
  const tail = tr('search_in_suffix', '...');
  const gap = (a, b) => (/\s$/.test(a) || /^(\s|\.)/.test(b) ? '' : ' ');
  const cut = cutName(name);
  return head + gap(head, cut) + cut + gap(cut, tail) + tail;
}

function searchedList() {
  if (inDirectChat()) {
    const panel = typeof getActiveFriendPanel === 'function' ? getActiveFriendPanel() : null;
    return panel || $('friends-chat-messages');
  }
  if (inServerTextChannel()) return $('messages');
  return null;
}

function applyChatSearch(query) {
  const list = searchedList();
  if (!list) return;
  const q = String(query || '').trim().toLowerCase();
  // A search looks through the whole history, also the part still being drawn.
  if (q) finishMessageHistory(list);
  const items = [...list.querySelectorAll('.message, .date-separator')];
  if (!q) {
    for (const n of items) n.classList.remove('search-hidden');
    return;
  }
  for (const n of items) {
    if (!n.classList.contains('message')) continue;
    const text = (n.querySelector('.message-text') || {}).textContent || '';
    const author = (n.querySelector('.message-author') || {}).textContent || '';
    const hit = text.toLowerCase().includes(q) || author.toLowerCase().includes(q);
    n.classList.toggle('search-hidden', !hit);
  }
  const visibleRow = (n) => n.classList.contains('message') && !n.classList.contains('search-hidden');
  items.forEach((n, i) => {
    if (!n.classList.contains('date-separator')) return;
    let seen = false;
    for (let j = i + 1; j < items.length && !items[j].classList.contains('date-separator'); j++) if (visibleRow(items[j])) { seen = true; break; }
    for (let j = i - 1; !seen && j >= 0 && !items[j].classList.contains('date-separator'); j--) if (visibleRow(items[j])) { seen = true; break; }
    n.classList.toggle('search-hidden', !seen);
  });
}

// ---------------------------------------------------------------- member sidebar

var serverMembersCount = 0;
var serverMembersSeq = 0;
var serverCountSeq = 0;

function showServerOnlineCount(count) {
  serverMembersCount = count;
  const online = $('chat-header-online-text');
  if (online) online.textContent = tr('online_count', 'Prisijungę – {count}', { count: String(count) });
}

function onlineMemberCount(members) {
  return members.filter((m) => m && m.isOnline).length;
}

// The header counts the open server's online members from when the server is shown, whether or
// not a channel (and with it the member list) is open. An answer for a server no longer open,
// or overtaken by a later one, is dropped.
async function refreshServerOnlineCount() {
  const server = currentServer;
  if (!server || !isSignedIn()) return;
  const seq = ++serverCountSeq;
  let r;
  try {
    r = await syncApi(apiPath`/api/servers/${server.id}/members`);
  } catch (_) {
    return;
  }
  if (seq !== serverCountSeq || currentServer !== server) return;
  showServerOnlineCount(onlineMemberCount(r && Array.isArray(r.members) ? r.members : []));
}

function memberRowEl(m) {
  const name = m.displayName || m.username || tr('user', 'Vartotojas');
  const letter = String(m.displayName || m.username || '?').charAt(0).toUpperCase() || '?';
  return el('div', { class: 'group-member-item server-member-item', dataset: { userId: m.id } },
    el('div', { class: 'group-member-avatar-wrap' }, renderAvatar(m.avatar ? m : null, letter)),
    el('div', { class: 'group-member-text' },
      el('div', { class: 'group-member-name' }, name),
      el('div', { class: 'group-member-username' }, '@' + String(m.username || '') + (m.userCode ? ' · ' + m.userCode : ''))));
}

async function updateServerMembersSidebar() {
  if (!currentServer) return;
  const sidebar = $('group-members-sidebar');
  const list = $('group-members-list');
  const toggle = $('server-members-toggle');
  showEl('group-members-header', false);
  if (toggle) {
    toggle.classList.toggle('active', serverMembersSidebarVisible);
    toggle.title = serverMembersSidebarVisible ? tr('group_members_hide', 'Slėpti narius') : tr('group_members_show', 'Rodyti grupės narius');
  }
  if (sidebar) sidebar.classList.toggle('hidden', !serverMembersSidebarVisible);
  if (!list) return;
  setChildren(list, el('div', { class: 'nav-hint' }, tr('messages_loading', 'Kraunama...')));
  const seq = ++serverMembersSeq;
  const server = currentServer;
  try {
    const r = await syncApi(apiPath`/api/servers/${server.id}/members`);
    if (seq !== serverMembersSeq) return;
    const members = r && Array.isArray(r.members) ? r.members : [];
    if (currentServer === server) showServerOnlineCount(onlineMemberCount(members));
    setChildren(list, members.length ? members.map(memberRowEl) : el('div', { class: 'nav-hint' }, 'Dar nėra narių.'));
  } catch (e) {
    if (seq !== serverMembersSeq) return;
    setChildren(list, el('div', { class: 'list-error' }, tr('server_members_load_failed', 'Nepavyko įkelti narių')));
  }
}

function toggleServerMembersSidebar() {
  if (!inServerTextChannel()) return;
  serverMembersSidebarVisible = !serverMembersSidebarVisible;
  try { localStorage.setItem('quillamar_serverMembersVisible', serverMembersSidebarVisible ? 'true' : 'false'); } catch (_) { /* not kept */ }
  updateServerMembersSidebar();
}

// ---------------------------------------------------------------- nickname

async function saveNickname() {
  const field = $('nickname-input');
  if (!field) return;
  const name = field.value.trim();
  if (!name) {
    field.value = nickname;
    return;
  }
  setNickname(name);
  field.value = name;
  const u = (getAuth() || {}).user;
  applyAvatarToElement($('user-avatar'), u && u.avatar ? u : null, name.charAt(0).toUpperCase());
  try { await invoke('set_nickname', { name }); } catch (_) { /* kept on the page only */ }
}

// ---------------------------------------------------------------- pushes

// What the service pushes on the direct-message socket about servers and channels.
function onServerPush(data) {
  switch (data.type) {
    case 'server_deleted':
      if (data.serverId == null) return undefined;
      return leaveRemovedServer(data.serverId);
    case 'server_updated':
      if (!data.server || data.server.id == null) return undefined;
      return onServerUpdated(data.server);
    case 'channel_message':
    case 'channel_message_deleted':
    case 'channel_message_edited':
    case 'channel_reaction':
    case 'channel_typing':
      return onChannelPush(data);
    case 'channel_created':
    case 'channel_updated':
      if (data.serverId == null || !data.channel || data.channel.id == null) return undefined;
      return replaceChannel(data.serverId, data.channel);
    case 'channel_deleted':
      if (data.serverId == null || data.channelId == null) return undefined;
      return removeChannelFromView(data.serverId, data.channelId, null);
    case 'server_member_joined':
      if (data.serverId == null) return undefined;
      if (data.member && String(data.member.id) === ownId() && data.server && !serverById(data.serverId)) {
        setServers(servers.concat([data.server]));
        renderServers();
        return undefined;
      }
      return refreshMembersOf(data.serverId);
    case 'server_member_left':
      if (data.serverId == null) return undefined;
      if (data.userId != null && String(data.userId) === ownId()) return leaveRemovedServer(data.serverId);
      return refreshMembersOf(data.serverId);
    default: return undefined;
  }
}

function refreshMembersOf(serverId) {
  if (!currentServer || String(currentServer.id) !== String(serverId)) return undefined;
  return inServerTextChannel() ? updateServerMembersSidebar() : refreshServerOnlineCount();
}

function onServerUpdated(server) {
  const i = servers.findIndex((s) => String(s.id) === String(server.id));
  if (i < 0) return;
  updateServerAt(i, Object.assign({}, servers[i], server));
  if (currentServer && String(currentServer.id) === String(server.id)) {
    setCurrentServer(servers[i]);
    if (mainView === 'server') updateHeader();
  }
  renderServers();
}

(function bindServerControls() {
  const click = (id, fn) => { const n = $(id); if (n) n.addEventListener('click', fn); };
  // The toolbar buttons and the search field are bound by the direct chat area, which hands
  // over to updateHeader, showEmptyState and applyChatSearch here.
  click('server-members-toggle', toggleServerMembersSidebar);
  const nick = $('nickname-input');
  if (nick) {
    nick.maxLength = 20;
    nick.addEventListener('click', () => { nick.readOnly = false; nick.focus(); });
    nick.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); nick.blur(); } });
    nick.addEventListener('blur', () => {
      if (nick.readOnly) return;
      nick.readOnly = true;
      saveNickname();
    });
  }
})();

pageHooks.provide('renderServers', renderServers);
pageHooks.provide('renderSidebarHeader', () => updateHeader());
pageHooks.provide('renderEmptyState', () => showEmptyState());

export {
  applyChatSearch, inServerTextChannel, isVoiceChannel, leaveRemovedServer, onServerUpdated, ownId,
  refreshServers, renderServers, selectServer, serverById, showEl, showEmptyState, updateChatHeaderRight,
  updateHeader,
};
