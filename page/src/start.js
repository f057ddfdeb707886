// ---------------------------------------------------------------- start sequence
import { initRuntimeConfigThenHydrateAuth, syncApi } from './api.js';
import { $, APP_CONFIG, errorText, hasBridge, invoke, isTransportFailure } from './bridge.js';
import { currentChannel, currentServer, mainView, selectedFriend, servers, setMainView, setSelectedFriend, setServers } from './chats-store.js';
import { pageHooks } from './hooks.js';
import { nickname, setNickname } from './session-store.js';
import { clearAuth, clearAuthIfServerChanged, getAuth, isSignedIn, setAuth } from './session.js';
import { hideAuthOverlay, setupAuthDownloadApkLink, setupAuthHandlers, showAuthOverlay } from './sign-in.js';
import { DEFAULT_AUTH_URL, DEFAULT_SIGNALING_URL, awaitServerList, configuredAuthUrl, endServerListWait, keptSinceListed } from './state.js';
import { setupResizeSidebar, showToast, tr, updateTitlebarTitle, userErrorText } from './ui.js';
import { checkForUpdates } from './updates.js';
import { showUserInBar, updateChatsBadge, updateFriendsBadge } from './user-bar.js';

function setEmptyStateText(text) {
  const el = $('empty-state-text');
  if (el) el.textContent = text;
}

function hostOf(url) {
  return String(url || '').replace(/^https?:\/\//i, '');
}

function needsSignIn(e) {
  const msg = errorText(e);
  return msg.includes('Reikia prisijungti') || msg.includes('401');
}

function toSignIn() {
  clearAuth();
  showAuthOverlay('login');
  setupAuthHandlers();
}

// The user may open a server, a channel or a chat, or switch views, while the loading below
// waits for its answers; what is open when loading began is kept to tell.
function viewNow() {
  return { mainView, currentServer, currentChannel, selectedFriend };
}

function viewMovedSince(before) {
  const now = viewNow();
  return Object.keys(before).some((k) => now[k] !== before[k]);
}

// The server list the loading asked for, joined with what was written into `servers` after it
// was asked (a server created or joined meanwhile): those records are newer than this answer.
// A server removed meanwhile stays out, unless it is back in `servers` (joined again).
function withServersChangedSince(listed, before, removed) {
  if (servers === before && !removed.size) return listed;
  const fresher = new Map(servers.map((s) => [String(s.id), s]));
  const known = new Set(listed.map((s) => String(s.id)));
  return listed.filter((s) => keptSinceListed(s, removed))
    .map((s) => fresher.get(String(s.id)) || s)
    .concat(servers.filter((s) => !known.has(String(s.id))));
}

async function loadApp() {
  const viewBefore = viewNow();
  const serversBefore = servers;
  try {
    await pageHooks.call('loadAudioPrefs');
  } catch (_) { /* defaults stay */ }
  if (navigator.mediaDevices && typeof navigator.mediaDevices.addEventListener === 'function' && !loadApp.devicesBound) {
    loadApp.devicesBound = true;
    navigator.mediaDevices.addEventListener('devicechange', () => { pageHooks.call('onMediaDevicesChanged'); });
  }
  setEmptyStateText(tr('empty_state_text', 'Sukurk serverį arba pasirink kanalą'));
  const host = hostOf(configuredAuthUrl() || DEFAULT_AUTH_URL);
  try {
    if (isSignedIn()) {
      try {
        const me = await syncApi('/api/me');
        if (me && me.user) {
          setAuth(me.user, getAuth().token);
          showUserInBar(me.user);
        }
      } catch (e) {
        if (needsSignIn(e)) return toSignIn();
      }
      const removedMeanwhile = new Set();
      awaitServerList(removedMeanwhile);
      try {
        const r = await syncApi('/api/servers');
        setServers(withServersChangedSince(r && Array.isArray(r.servers) ? r.servers : [], serversBefore, removedMeanwhile));
      } catch (e) {
        console.warn('Auth server nepasiekiamas:', e);
        setServers(withServersChangedSince([], serversBefore, removedMeanwhile));
        if (needsSignIn(e)) return toSignIn();
        const msg = isTransportFailure(e) ? '' : errorText(e);
        setEmptyStateText(msg ? msg.slice(0, 120) : tr('empty_state_connect_failed_server',
          'Nepavyko prisijungti prie serverio ({host}). Patikrink internetą.', { host }));
      } finally {
        endServerListWait(removedMeanwhile);
      }
    } else {
      setServers([]);
    }
    pageHooks.call('renderServers');
    // The friends view is where loading lands, unless the user has chosen a place meanwhile.
    if (!viewMovedSince(viewBefore)) {
      setMainView('friends');
      setSelectedFriend(null);
      $('friends-chat-area') && $('friends-chat-area').classList.add('hidden');
      pageHooks.call('applyCallViewRules');
      pageHooks.call('renderSidebarHeader');
      pageHooks.call('renderEmptyState');
    }
    updateChatsBadge();
    updateFriendsBadge();
    updateTitlebarTitle();
    setTimeout(updateTitlebarTitle, 200);
    const auth = getAuth();
    if (auth && auth.token) {
      await pageHooks.call('fetchUnreadCounts');
      updateChatsBadge();
      updateFriendsBadge();
      pageHooks.call('connectDmSocket');
      const userId = auth.user && auth.user.id != null ? String(auth.user.id) : '';
      if (userId) {
        if (hasBridge()) {
          try {
            await invoke('signaling_connect', { userId, signalingUrl: APP_CONFIG.signalingUrl || DEFAULT_SIGNALING_URL });
            await pageHooks.call('connectCallSignaling', userId);
          } catch (e) {
            showToast(tr('toast_p2p_connect_failed', 'Signaling nepavyko: {msg}', { msg: userErrorText(e) }));
          }
        } else {
          try { await pageHooks.call('connectCallSignaling', userId); } catch (_) { /* page transport optional */ }
        }
        pageHooks.call('setupP2pHandlers');
        pageHooks.call('subscribeVoicePresence');
      }
    } else {
      pageHooks.call('closeDmSocket');
      pageHooks.call('unsubscribeVoicePresence');
      if (hasBridge()) invoke('signaling_disconnect', {}).catch(() => {});
      pageHooks.call('disconnectCallSignaling');
    }
  } catch (e) {
    console.error('Load error:', e);
    setServers([]);
    pageHooks.call('renderServers');
    if (isSignedIn()) setEmptyStateText(tr('empty_state_connect_failed', 'Nepavyko prisijungti ({host}). Patikrink internetą.', { host }));
  }
}

async function init() {
  try {
    if (typeof window.initI18n === 'function') await window.initI18n();
  } catch (e) {
    console.warn('i18n init failed', e);
  }
  setupAuthDownloadApkLink();
  window.onLangChange = () => {
    if (typeof window.applyTranslations === 'function') window.applyTranslations();
    setupAuthDownloadApkLink();
    pageHooks.call('renderSidebarHeader');
    pageHooks.call('renderVoiceControls');
    setEmptyStateText(tr('empty_state_text', 'Sukurk serverį arba pasirink kanalą'));
    pageHooks.call('renderFriendsList');
    const active = document.querySelector('.settings-panel.active');
    if (active && active.id === 'settings-panel-voice') pageHooks.call('fillVoiceSettingsPanel');
    if (active && active.id === 'settings-panel-language-time') pageHooks.call('fillLanguageList');
  };
  pageHooks.call('setupMessageContextMenu');
  pageHooks.call('setupP2pCardContextMenu');
  await authHydration;
  if (clearAuthIfServerChanged()) {
    showAuthOverlay('login');
    setupAuthHandlers();
  } else {
    const auth = getAuth();
    const user = auth && auth.user;
    if (user && user.displayName && auth.token) {
      hideAuthOverlay();
      showUserInBar(user);
      setNickname(user.displayName);
      invoke('set_nickname', { name: nickname }).catch(() => {});
      await loadApp();
    } else {
      showAuthOverlay('login');
      setupAuthHandlers();
    }
  }
  setupAuthHandlers();
  setTimeout(() => { checkForUpdates(true); }, 1500);
  try {
    pageHooks.call('registerVoiceEventHandlers');
  } catch (e) {
    console.error('Init error:', e);
  }
}

async function runInit() {
  setupResizeSidebar();
  pageHooks.call('setupDmCallStageResize');
  try {
    await init();
  } catch (e) {
    console.error('Init klaida:', e);
    showToast(tr('toast_error_reload', 'Įvyko klaida. Pabandyk perkrauti programą.'));
    showAuthOverlay('login');
    setupAuthHandlers();
  }
}


// The start-up below waits for it: with the bridge the token comes from the native session.
var authHydration = hasBridge() ? initRuntimeConfigThenHydrateAuth() : Promise.resolve();

window.__startPromise = document.readyState === 'loading'
  ? new Promise((resolve) => document.addEventListener('DOMContentLoaded', () => resolve(runInit())))
  : runInit();

if (hasBridge()) {
  const off = () => { invoke('signaling_disconnect', {}).catch(() => {}); };
  window.addEventListener('beforeunload', off);
  window.addEventListener('pagehide', off);
  window.addEventListener('unload', off);
}

export {
  init, loadApp,
};
