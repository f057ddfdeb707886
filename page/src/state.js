// ---------------------------------------------------------------- page state

var servers = [];
var channels = [];
var currentServer = null;
var currentChannel = null;
var nickname = 'Žaidėjas';
var mainView = 'friends';
var selectedFriend = null;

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
