// ---------------------------------------------------------------- page state
// One set per server list on its way from the service: the ids (as text) of the servers taken
// off `servers` since that list was asked for (deleted, left, removed from). The list was made
// before, and would bring them back.
import { APP_CONFIG } from './bridge.js';
import { servers, setFriendsMap } from './chats-store.js';

var serverRemovalsAwaited = new Set();
// Whether a server of such a list keeps its place: not taken off meanwhile, or back in `servers`
// (joined again).
function keptSinceListed(server, removed) {
  const id = String(server.id);
  return !removed.has(id) || servers.some((s) => String(s.id) === id);
}
// A server list asked for while `servers` held the ids in `idsBefore`, with the servers added to
// `servers` since (joined from elsewhere): the list was made before them.
function withServersAddedSince(listed, idsBefore) {
  const known = new Set(listed.map((s) => String(s.id)));
  return listed.concat(servers.filter((s) => !idsBefore.has(String(s.id)) && !known.has(String(s.id))));
}
// Likewise one record per channel list on its way, of what happened to `channels` since it was
// asked for: `removed`, the channels taken off, and `changed`, the channels created or changed
// with their newer records, both under channelListKey.
var channelListsAwaited = new Set();
// A server or channel list asked for: its record above is kept from the asking to the answer.
function awaitServerList(removed) {
  serverRemovalsAwaited.add(removed);
}
function endServerListWait(removed) {
  serverRemovalsAwaited.delete(removed);
}
function awaitChannelList(record) {
  channelListsAwaited.add(record);
}
function endChannelListWait(record) {
  channelListsAwaited.delete(record);
}
// Friend id (as text) to the friend record the service returned last.
setFriendsMap(window._friendsMap || {});

// ---------------------------------------------------------------- configuration

var DEFAULT_AUTH_URL = 'http://127.0.0.1:8767';
var DEFAULT_SIGNALING_URL = 'ws://127.0.0.1:8766';
var DEFAULT_UPDATE_SERVER_URL = 'http://127.0.0.1:8765';

function stripSlash(s) {
  return String(s == null ? '' : s).replace(/\/$/, '');
}

function configuredAuthUrl() {
  return stripSlash(APP_CONFIG.authUrl);
}

function apiBase() {
  return configuredAuthUrl() || DEFAULT_AUTH_URL;
}

export {
  DEFAULT_AUTH_URL, DEFAULT_SIGNALING_URL, DEFAULT_UPDATE_SERVER_URL, apiBase, awaitChannelList,
  awaitServerList, channelListsAwaited, configuredAuthUrl, endChannelListWait, endServerListWait,
  keptSinceListed, serverRemovalsAwaited, stripSlash, withServersAddedSince,
};
