// What the user looks at: the main view (friends, chats, a server), the friend or group chat
// open in it, the server list and the open server and channel, and the channel history position.
// Other modules read the values as live imports and change them only through the actions below;
// subscribeChats(fn) calls fn(key, value) after each change.
import { changeListeners } from './store.js';

const listeners = changeListeners();
const changed = listeners.changed;
export const subscribeChats = listeners.subscribe;

export let servers = [];
export function setServers(value) {
  servers = value;
  changed('servers', value);
  return value;
}

export let channels = [];
export function setChannels(value) {
  channels = value;
  changed('channels', value);
  return value;
}

export let currentServer = null;
export function setCurrentServer(value) {
  currentServer = value;
  changed('currentServer', value);
  return value;
}

export let currentChannel = null;
export function setCurrentChannel(value) {
  currentChannel = value;
  changed('currentChannel', value);
  return value;
}

export let mainView = 'friends';
export function setMainView(value) {
  mainView = value;
  changed('mainView', value);
  return value;
}

export let selectedFriend = null;
export function setSelectedFriend(value) {
  selectedFriend = value;
  changed('selectedFriend', value);
  return value;
}

export let serverVoiceSubscribedServerId = null;
export function setServerVoiceSubscribedServerId(value) {
  serverVoiceSubscribedServerId = value;
  changed('serverVoiceSubscribedServerId', value);
  return value;
}

export let lastChannelDateKey = null;
export function setLastChannelDateKey(value) {
  lastChannelDateKey = value;
  changed('lastChannelDateKey', value);
  return value;
}

export let lastMessageTimestamp = 0;
export function setLastMessageTimestamp(value) {
  lastMessageTimestamp = value;
  changed('lastMessageTimestamp', value);
  return value;
}

export let p2pPendingFile = null;
export function setP2pPendingFile(value) {
  p2pPendingFile = value;
  changed('p2pPendingFile', value);
  return value;
}

// Friend id (as text) to the friend record the service returned last, under its window name.
export function setFriendsMap(map) {
  window._friendsMap = map;
  changed('friendsMap', map);
}

// Changes inside the lists and the open chat, told to the subscribers like a new value.
export function updateChannelAt(index, record) {
  if (index >= 0) channels[index] = record;
  else channels.push(record);
  changed('channels', channels);
}
export function updateServerAt(index, record) {
  servers[index] = record;
  changed('servers', servers);
}
// Fields of the open friend or group chat's record, changed in place (other lists may hold it).
export function updateSelectedFriend(fields) {
  Object.assign(selectedFriend, fields);
  changed('selectedFriend', selectedFriend);
}

// Friend id (as text) to the number of direct messages from that friend that arrived while the
// chat was not on screen; kept in memory only and discarded at sign-out.
export const unreadByFriendId = {};
export function setUnreadCount(friendId, count) {
  unreadByFriendId[friendId] = count;
  changed('unreadByFriendId', unreadByFriendId);
}
export function clearUnreadCounts() {
  for (const k of Object.keys(unreadByFriendId)) delete unreadByFriendId[k];
  changed('unreadByFriendId', unreadByFriendId);
}
