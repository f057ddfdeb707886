// Built by page/build.mjs from page/src/: edit those files, then run the build.

// ==== bridge.js
// Main page script: start-up, the native bridge wrapper, the service API client and stored
// sign-in, the sign-in screen and user bar, avatars, update checks, toasts and the title bar.
// Later areas of the page (friends, chats, servers, calls) plug in through the hook points of
// hooks.js.
window._mainJsLoaded = true;

var APP_CONFIG = window.APP_CONFIG || {};
var APP_VERSION = APP_CONFIG.version || '0';

// Version migration: an old call setting goes away whenever the version changes.
(function migrateVersion() {
  try {
    const seen = localStorage.getItem('qm_version') || '';
    if (seen !== APP_VERSION) {
      localStorage.removeItem('call_use_relay');
      localStorage.setItem('qm_version', APP_VERSION);
    }
  } catch (_) { /* storage unavailable: nothing to migrate */ }
})();

// ---------------------------------------------------------------- native bridge

var NOT_READY_TEXT = 'Programos apvalkalas dar neparuoštas – komanda negalima.';

function hasBridge() {
  const b = window.__QUILLAMAR__;
  return !!(b && b.core && typeof b.core.invoke === 'function');
}

function invoke(name, args) {
  if (!hasBridge()) return Promise.reject(new Error(NOT_READY_TEXT));
  try {
    return Promise.resolve(window.__QUILLAMAR__.core.invoke(name, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}
window.invoke = invoke;

function errorText(e) {
  if (e == null) return '';
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message || '';
  if (typeof e.message === 'string') return e.message;
  try { return String(e); } catch (_) { return ''; }
}

// A failure to reach a service at all. The native side starts such texts with "NetworkError: "
// and the transport detail, which belongs in the log, not in front of the user; the browser's
// fetch says "Failed to fetch".
function isTransportFailure(e) {
  return /Failed to fetch|NetworkError|ECONNREFUSED/i.test(errorText(e));
}

function $(id) {
  return document.getElementById(id);
}

// ==== hooks.js
// Hook points: the places where later areas of the page (friends, chats, servers, calls) plug
// into the start-up and the shared screens. Every point is declared here once, with what happens
// while no area provides it; an area provides a point by its name. A name that was never declared
// is a misspelling: in strict mode (tests, development without the bridge) calling or providing
// it throws, otherwise it is logged and the call does nothing.
//
// Scripts that load before this one hand their implementations over in
// window.pageHookProviders, an array of [name, function] pairs adopted below.
var pageHooks = (function () {
  const points = new Map();

  function strict() {
    return window.APP_CONFIG && window.APP_CONFIG.strictHooks === true ? true : !hasBridge();
  }

  function unknown(name, use) {
    const msg = 'Unknown page hook "' + String(name) + '" (' + use + ')';
    if (strict()) throw new Error(msg);
    console.error(msg);
  }

  function declare(name, fallback) {
    if (points.has(name)) throw new Error('Page hook declared twice: ' + name);
    points.set(name, { fallback: typeof fallback === 'function' ? fallback : () => undefined, impl: null });
  }

  function provide(name, fn) {
    const point = points.get(name);
    if (!point) return unknown(name, 'provide');
    if (typeof fn !== 'function') throw new TypeError('Page hook "' + name + '" needs a function');
    point.impl = fn;
    return undefined;
  }

  function call(name, ...args) {
    const point = points.get(name);
    if (!point) return unknown(name, 'call');
    return (point.impl || point.fallback)(...args);
  }

  const isProvided = (name) => !!(points.get(name) && points.get(name).impl);
  const names = () => [...points.keys()];
  return { declare, provide, call, isProvided, names };
})();

[
  // start-up and loading (start.js)
  'loadAudioPrefs', 'onMediaDevicesChanged', 'renderServers', 'applyCallViewRules', 'renderSidebarHeader',
  'renderEmptyState', 'fetchUnreadCounts', 'connectDmSocket', 'closeDmSocket', 'connectCallSignaling',
  'disconnectCallSignaling', 'setupP2pHandlers', 'subscribeVoicePresence', 'unsubscribeVoicePresence',
  'setupMessageContextMenu', 'setupP2pCardContextMenu', 'registerVoiceEventHandlers', 'setupDmCallStageResize',
  // a language change redraws these
  'renderVoiceControls', 'renderFriendsList', 'fillVoiceSettingsPanel', 'fillLanguageList',
].forEach((name) => pageHooks.declare(name));

function adoptEarlyHookProviders() {
  const early = Array.isArray(window.pageHookProviders) ? window.pageHookProviders : [];
  for (const pair of early) pageHooks.provide(pair[0], pair[1]);
  // Later handovers go straight to the registry.
  window.pageHookProviders = { push: (...pairs) => { for (const p of pairs) pageHooks.provide(p[0], p[1]); return 0; } };
}
window.pageHooks = pageHooks;
adoptEarlyHookProviders();

// ==== dom.js
// A small DOM builder, so that no screen builds HTML text: values reach the page as text nodes
// and attribute values, never as markup.
//   el('span', { class: 'friend-avatar', style: 'color:red', dataset: { id: 7 }, on: { click: f } },
//      'text', childNode, [more, children])
// Event handlers go through `on` only: attributes named on… and javascript: URLs are refused,
// since the page's content policy blocks both and a value that builds one is a fault.
var URL_ATTRIBUTES = ['href', 'src', 'action', 'formaction', 'xlink:href'];

function appendChildren(parent, children) {
  for (const c of children.flat(Infinity)) {
    if (c == null || c === false) continue;
    parent.append(typeof c === 'object' && typeof c.nodeType === 'number' ? c : document.createTextNode(String(c)));
  }
  return parent;
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value == null || value === false) continue;
    if (key === 'class') {
      node.className = Array.isArray(value) ? value.filter(Boolean).join(' ') : String(value);
    } else if (key === 'style' && typeof value === 'object') {
      for (const [prop, v] of Object.entries(value)) if (v != null) node.style.setProperty(prop, String(v));
    } else if (key === 'dataset') {
      for (const [k, v] of Object.entries(value)) if (v != null) node.dataset[k] = String(v);
    } else if (key === 'on') {
      for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    } else if (/^on/i.test(key)) {
      throw new Error('Inline event handler attribute refused: ' + key);
    } else {
      const text = value === true ? '' : String(value);
      if (URL_ATTRIBUTES.includes(key.toLowerCase()) && /^javascript:/i.test(text.replace(/[\u0000-\u0020]/g, ''))) {
        throw new Error('A javascript: URL is refused in ' + key);
      }
      node.setAttribute(key, text);
    }
  }
  return appendChildren(node, children);
}

// Replaces every child of `parent` with the given children.
function setChildren(parent, ...children) {
  parent.replaceChildren();
  return appendChildren(parent, children);
}
Object.assign(window, { el, setChildren });

// ==== state.js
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

// ==== session.js
// ---------------------------------------------------------------- stored sign-in

// The record in local storage holds the user and the auth URL. With the bridge the token is kept
// only by the native session, which protects it on disk and restores it across restarts, and in
// this page's memory, filled from auth_session_get at start; web storage is readable by anything
// that runs in the page. Without the bridge (a plain browser during development) there is no
// native session, so the record carries the token itself.
var AUTH_KEY = 'quillamar_auth';
var sessionToken = null;
// A token an older page left in the record, moved into memory at load (see the start-up block).
var legacyToken = null;

function readAuthRecord() {
  try {
    const raw = localStorage.getItem(AUTH_KEY);
    if (!raw) return null;
    const rec = JSON.parse(raw);
    return rec && typeof rec === 'object' && !Array.isArray(rec) ? rec : null;
  } catch (_) {
    return null;
  }
}

function writeAuthRecord(user, token, authUrl) {
  const rec = hasBridge() ? { user, authUrl } : { user, token, authUrl };
  try {
    localStorage.setItem(AUTH_KEY, JSON.stringify(rec));
  } catch (_) { /* storage full: the native copy still follows */ }
}

function getAuth() {
  const rec = readAuthRecord();
  if (!rec || !hasBridge()) return rec;
  return { user: rec.user, token: sessionToken || '', authUrl: rec.authUrl };
}

function isSignedIn() {
  const a = getAuth();
  return !!(a && a.token);
}

function setAuth(user, token) {
  const authUrl = configuredAuthUrl();
  sessionToken = token == null ? null : String(token);
  writeAuthRecord(user, token, authUrl);
  // Answers when the native copy is written (or refused), so that a caller about to make a
  // signed-in request can wait for the session that request depends on.
  if (!hasBridge()) return Promise.resolve();
  return invoke('auth_session_set', { token: String(token), userJson: JSON.stringify(user), authUrl }).then(() => {}, () => {});
}

function clearAuth() {
  sessionToken = null;
  legacyToken = null;
  try { localStorage.removeItem(AUTH_KEY); } catch (_) { /* nothing stored */ }
  if (hasBridge()) invoke('auth_session_clear', {}).catch(() => {});
}

(function moveStoredTokenToMemory() {
  const rec = readAuthRecord();
  if (!hasBridge() || !rec || !('token' in rec)) return;
  if (rec.token) legacyToken = sessionToken = String(rec.token);
  writeAuthRecord(rec.user, null, rec.authUrl);
})();

function clearAuthIfServerChanged() {
  const a = getAuth();
  const stored = a && a.authUrl ? stripSlash(a.authUrl) : '';
  const configured = configuredAuthUrl();
  if (stored && configured && stored !== configured) {
    clearAuth();
    return true;
  }
  return false;
}

// ==== api.js
// ---------------------------------------------------------------- service API client

// Builds an API path with every inserted value percent-encoded as one path segment:
// apiPath`/api/servers/${id}/channels`.
function apiPath(strings, ...values) {
  let out = strings[0];
  values.forEach((v, i) => {
    out += encodeURIComponent(String(v)) + strings[i + 1];
  });
  return out;
}

function parseBodyText(text) {
  if (!text) return {};
  try {
    return JSON.parse(text);
  } catch (_) {
    return {};
  }
}

async function browserFetch(path, method, body, extraHeaders) {
  const headers = Object.assign({ 'Content-Type': 'application/json' }, extraHeaders || {});
  const init = { method, headers };
  if (body != null && method !== 'GET' && method !== 'HEAD') init.body = body;
  const res = await fetch(apiBase() + path, init);
  const text = await res.text();
  return { res, parsed: parseBodyText(text) };
}

async function authApi(path, opts) {
  opts = opts || {};
  const method = opts.method || 'GET';
  if (hasBridge()) {
    let body = null;
    if (opts.body !== undefined && opts.body !== null) body = typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body);
    try {
      return await invoke('api_request', { path, method, body, mode: 'public' });
    } catch (e) {
      console.error('authApi error:', e);
      throw e;
    }
  }
  let res;
  let parsed;
  try {
    const body = opts.body !== undefined && opts.body !== null
      ? (typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body)) : null;
    ({ res, parsed } = await browserFetch(path, method, body, opts.headers));
  } catch (e) {
    console.error('authApi error:', e);
    throw e;
  }
  const fields = parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : { data: parsed };
  // The HTTP status decides "ok"; a body's own "ok" field cannot turn a refusal into success.
  return Object.assign({}, fields, { ok: res.ok });
}

function syncBody(opts) {
  if (opts.body === undefined) return undefined;
  if (typeof opts.body === 'string') return opts.body;
  return opts.body === null ? '{}' : JSON.stringify(opts.body);
}

async function syncApi(path, opts) {
  opts = opts || {};
  const method = opts.method || 'GET';
  const auth = getAuth();
  if (!auth || !auth.token) throw new Error('Reikia prisijungti');
  const body = syncBody(opts);
  if (hasBridge()) {
    try {
      return await invoke('api_request', { path, method, body: body === undefined ? null : body, mode: 'auth' });
    } catch (e) {
      const msg = errorText(e);
      if (msg.includes('UNAUTHORIZED')) {
        clearAuth();
        throw new Error('Reikia prisijungti');
      }
      throw e instanceof Error ? e : new Error(msg);
    }
  }
  const headers = Object.assign({}, opts.headers || {}, { Authorization: 'Bearer ' + auth.token });
  const { res, parsed } = await browserFetch(path, method, body === undefined ? null : body, headers);
  if (res.status === 401) {
    clearAuth();
    throw new Error('Reikia prisijungti');
  }
  if (!res.ok) {
    const err = parsed && typeof parsed.error === 'string' && parsed.error ? parsed.error : 'API klaida';
    throw new Error(err);
  }
  return parsed;
}

// Hands the configuration to the native side once, then takes the token from the native session
// (and rebuilds the record when the page lost it). A token an older page kept in its record is
// handed to the native side when that has none.
async function initRuntimeConfigThenHydrateAuth() {
  if (!hasBridge()) return;
  try {
    await invoke('runtime_config_set', {
      authUrl: configuredAuthUrl() || DEFAULT_AUTH_URL,
      signalingUrl: APP_CONFIG.signalingUrl || DEFAULT_SIGNALING_URL,
      p2pRelayOnly: !!APP_CONFIG.p2pRelayOnly,
      p2pStunOnly: !!APP_CONFIG.p2pStunOnly,
      updateServerUrl: stripSlash(APP_CONFIG.serverUrl),
      iceTurnTcp: APP_CONFIG.iceTurnTcp !== false,
      livekitUrl: stripSlash(String(APP_CONFIG.livekitUrl || '').trim()),
    });
    try { await invoke('signaling_disconnect', {}); } catch (_) { /* not connected */ }
  } catch (_) { /* the native side keeps its previous configuration */ }
  try {
    const session = await invoke('auth_session_get', {});
    if (session && session.token) {
      // A token the page already holds (a sign-in that finished meanwhile, or one an older page
      // kept) is not replaced.
      if (!sessionToken) sessionToken = String(session.token);
      if (!readAuthRecord()) writeAuthRecord(session.user, session.token, stripSlash(session.authUrl || configuredAuthUrl() || ''));
    } else if (legacyToken && sessionToken === legacyToken) {
      // The native side has no twin of the older page's record: give it one, under the record's
      // own auth URL so that the server-change check of the start-up still sees a change.
      const rec = readAuthRecord();
      if (rec) {
        await invoke('auth_session_set', { token: legacyToken, userJson: JSON.stringify(rec.user), authUrl: stripSlash(rec.authUrl || '') })
          .catch(() => {});
      }
    }
  } catch (_) { /* no native session */ }
  legacyToken = null;
}

// ==== ui.js
// ---------------------------------------------------------------- small helpers of the page

function tr(key, fallbackText, values) {
  if (typeof window.t === 'function') return window.t(key, values);
  let text = fallbackText || key;
  if (values) for (const k of Object.keys(values)) text = text.split('{' + k + '}').join(String(values[k]));
  return text;
}

// The text to show for a failed service call: the page's own words for a network failure, else
// the call's error text, else the fallback.
function userErrorText(e, fallbackKey, fallbackText) {
  if (isTransportFailure(e)) return tr('toast_server_unreachable', 'Nepasiekiamas serveris. Patikrink internetą.');
  const text = errorText(e);
  return text || tr(fallbackKey || 'toast_error', fallbackText || 'Klaida');
}
window.userErrorText = userErrorText;

var toastTimer = null;
function showToast(msg, duration) {
  const el = $('toast');
  if (!el) return;
  el.textContent = msg == null ? '' : String(msg);
  el.classList.add('visible');
  if (toastTimer) clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.classList.remove('visible');
    toastTimer = null;
  }, duration == null ? 3000 : duration);
}
window.showToast = showToast;

function playMuteSound() {
  try {
    const Ctx = window.AudioContext || window.webkitAudioContext;
    const ctx = new Ctx();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 600;
    gain.gain.setValueAtTime(0.15, ctx.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + 0.08);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.08);
  } catch (_) { /* no audio: silent */ }
}
window.playMuteSound = playMuteSound;

function updateTitlebarTitle() {
  const name = currentServer && currentServer.name ? String(currentServer.name) : '';
  const slot = $('titlebar-title');
  if (slot) slot.textContent = name;
  document.title = name ? 'Quillamar – ' + name : 'Quillamar';
}

// ---------------------------------------------------------------- sidebar width

var SIDEBAR_KEY = 'quillamar-sidebar-width';
var SIDEBAR_MIN = 260;
var SIDEBAR_MAX = 500;
var SIDEBAR_DEFAULT = 370;

function parseSidebarWidth(raw) {
  if (raw == null || !/^\s*-?\d+/.test(String(raw))) return null;
  const n = parseInt(raw, 10);
  return n >= SIDEBAR_MIN && n <= SIDEBAR_MAX ? n : null;
}

function setupResizeSidebar() {
  const app = document.querySelector('.app');
  const handle = $('sidebar-resize-handle');
  if (!app) return;
  let stored = null;
  try { stored = parseSidebarWidth(localStorage.getItem(SIDEBAR_KEY)); } catch (_) { /* none */ }
  if (stored != null) app.style.setProperty('--sidebar-width', stored + 'px');
  if (!handle) return;
  const currentWidth = () => parseInt(app.style.getPropertyValue('--sidebar-width'), 10) || SIDEBAR_DEFAULT;
  handle.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    handle.classList.add('resizing');
    const prevSelect = document.body.style.userSelect;
    document.body.style.userSelect = 'none';
    const startX = ev.clientX;
    const startW = currentWidth();
    const move = (e) => {
      const w = Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, startW + (e.clientX - startX))));
      app.style.setProperty('--sidebar-width', w + 'px');
    };
    const up = () => {
      handle.classList.remove('resizing');
      document.body.style.userSelect = prevSelect;
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      try { localStorage.setItem(SIDEBAR_KEY, String(currentWidth())); } catch (_) { /* not kept */ }
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  });
}

// ==== avatars.js
// ---------------------------------------------------------------- avatars

// A URL inside CSS url('...'): characters that could end the string or the url() are
// percent-encoded. Plain Base64 picture data URLs hold none of them and pass unchanged.
function cssUrlValue(url) {
  const s = String(url == null ? '' : url);
  if (/^data:image\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]*$/i.test(s)) return "'" + s + "'";
  const enc = s.replace(/['"()\\\s\u0000-\u001f\u007f]/g, (c) =>
    '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  return "'" + enc + "'";
}
window.cssUrlValue = cssUrlValue;

function avatarLetter(user, fallbackLetter) {
  if (fallbackLetter) return String(fallbackLetter);
  const u = user || {};
  const name = u.displayName || u.username || '?';
  return String(name).charAt(0).toUpperCase() || '?';
}

function applyAvatarToElement(node, user, fallbackLetter) {
  if (!node) return;
  const letter = avatarLetter(user, fallbackLetter);
  if (user && user.avatar) {
    node.style.backgroundImage = 'url(' + cssUrlValue(user.avatar) + ')';
    node.style.backgroundSize = 'cover';
    node.style.backgroundPosition = 'center';
    node.textContent = '';
  } else {
    node.style.backgroundImage = '';
    node.style.backgroundSize = '';
    node.style.backgroundPosition = '';
    node.textContent = letter;
  }
}

// A list avatar: the picture when the user has one, else the letter.
function renderAvatar(user, fallbackLetter) {
  if (user && user.avatar) {
    const style = 'background-image:url(' + cssUrlValue(user.avatar) + ');background-size:cover;background-position:center';
    return el('span', { class: 'friend-avatar', style }, ' ');
  }
  return el('span', { class: 'friend-avatar' }, avatarLetter(user, fallbackLetter));
}

// The same avatar as markup, for a caller that still assembles a list as text.
function renderAvatarHtml(user, fallbackLetter) {
  return renderAvatar(user, fallbackLetter).outerHTML;
}
Object.assign(window, { applyAvatarToElement, renderAvatar, renderAvatarHtml });

// ==== user-bar.js
// ---------------------------------------------------------------- user bar

function currentUser() {
  const a = getAuth();
  return a && a.user && typeof a.user === 'object' ? a.user : null;
}

function formatBadge(n) {
  return n > 99 ? '99+' : String(n);
}

function setBadge(el, count) {
  if (!el) return;
  if (count > 0) {
    el.textContent = formatBadge(count);
    el.classList.remove('hidden');
  } else {
    el.textContent = '';
    el.classList.add('hidden');
  }
}

function updateUserBarUsername() {
  const el = $('user-bar-username');
  if (!el) return;
  const u = isSignedIn() ? currentUser() : null;
  if (u && u.username) {
    el.textContent = '@' + u.username + (u.userCode ? ' · ' + u.userCode : '');
  } else {
    el.textContent = '';
  }
}

function updateChatsBadge() {
  const el = $('chats-badge');
  if (!isSignedIn()) return setBadge(el, 0);
  const unread = window.dmUnread && typeof window.dmUnread === 'object' ? window.dmUnread : {};
  let sum = 0;
  for (const k of Object.keys(unread)) sum += Number(unread[k]) || 0;
  setBadge(el, sum);
}

async function updateFriendsBadge() {
  const el = $('friends-badge');
  if (!isSignedIn()) return setBadge(el, 0);
  try {
    const r = await syncApi('/api/friends/requests/count');
    setBadge(el, Number(r && r.count) || 0);
  } catch (_) {
    setBadge(el, 0);
  }
}

function showUserInBar(user) {
  nickname = (user && (user.displayName || user.username)) || nickname;
  const field = $('nickname-input');
  if (field) field.value = nickname;
  applyAvatarToElement($('user-avatar'), user, String(nickname).charAt(0).toUpperCase());
  updateUserBarUsername();
}

// ==== sign-in.js
// ---------------------------------------------------------------- sign-in screen

function showAuthOverlay(view) {
  const overlay = $('auth-overlay');
  if (overlay) overlay.classList.remove('hidden');
  if (view === 'login') {
    $('auth-login') && $('auth-login').classList.remove('hidden');
    $('auth-register') && $('auth-register').classList.add('hidden');
  }
}

function hideAuthOverlay() {
  const overlay = $('auth-overlay');
  if (overlay) overlay.classList.add('hidden');
}

function loginBody(identifier, password) {
  return identifier.includes('@') ? { email: identifier, password } : { phone: identifier, password };
}

// The registration body, or null when the text is neither an e-mail address nor a phone number
// (at least 8 decimal digits; other characters are sent along as typed).
function registerBody(contact, username, displayName, password) {
  const body = { username, displayName: displayName || username, password };
  const trimmed = contact.trim();
  if (trimmed.includes('@')) body.email = trimmed;
  else if ((contact.match(/\d/g) || []).length >= 8) body.phone = contact;
  else return null;
  return body;
}

async function acceptSignIn(user, token) {
  // The loading step below makes signed-in requests through the native proxy, which needs the
  // native session first: wait for it (its failure is still ignored).
  const nativeCopy = setAuth(user, token);
  hideAuthOverlay();
  nickname = user.displayName || user.username || nickname;
  const field = $('nickname-input');
  if (field) field.value = nickname;
  applyAvatarToElement($('user-avatar'), user, String(nickname).charAt(0).toUpperCase());
  updateUserBarUsername();
  invoke('set_nickname', { name: nickname }).catch(() => {});
  await nativeCopy;
  await loadApp();
}

async function submitAuth(kind, form) {
  const btn = form.querySelector('[type="submit"]');
  const isLogin = kind === 'login';
  let body;
  if (isLogin) {
    body = loginBody($('login-email').value.trim(), $('login-password').value);
  } else {
    body = registerBody($('reg-email').value.trim(), $('reg-username').value.trim(),
      $('reg-displayName').value.trim(), $('reg-password').value);
  }
  if (btn) btn.disabled = true;
  if (!body) {
    showToast(tr('toast_enter_email_phone', 'Įvesk el. paštą arba telefono numerį'));
    if (btn) btn.disabled = false;
    return;
  }
  const label = btn ? btn.textContent : '';
  if (isLogin && btn) btn.textContent = tr('auth_logging_in', 'Prisijungiama...');
  try {
    const r = await authApi(isLogin ? '/api/login' : '/api/register', { method: 'POST', body: JSON.stringify(body) });
    if (r && r.ok && r.user && r.token) {
      if (btn) { btn.disabled = false; btn.textContent = label; }
      await acceptSignIn(r.user, r.token);
    } else {
      const failKey = isLogin ? 'toast_login_failed' : 'toast_register_failed';
      const failText = isLogin ? 'Nepavyko prisijungti' : 'Nepavyko užsiregistruoti';
      showToast(r && typeof r.error === 'string' && r.error ? r.error : tr(failKey, failText));
    }
  } catch (e) {
    console.error(isLogin ? 'Login error:' : 'Register error:', e);
    showToast(tr('toast_auth_unreachable', 'Auth serveris nepasiekiamas. Ar veikia serveryje? (port 8767)'));
  } finally {
    if (btn) { btn.disabled = false; btn.textContent = label; }
  }
}

var authHandlersAttached = false;
function setupAuthHandlers() {
  if (authHandlersAttached) return;
  authHandlersAttached = true;
  const loginForm = $('login-form');
  const regForm = $('register-form');
  if (loginForm) loginForm.addEventListener('submit', (e) => { e.preventDefault(); submitAuth('login', loginForm); });
  if (regForm) regForm.addEventListener('submit', (e) => { e.preventDefault(); submitAuth('register', regForm); });
  const swap = (showId, hideId) => (e) => {
    e.preventDefault();
    $(showId) && $(showId).classList.remove('hidden');
    $(hideId) && $(hideId).classList.add('hidden');
  };
  $('show-register') && $('show-register').addEventListener('click', swap('auth-register', 'auth-login'));
  $('show-login') && $('show-login').addEventListener('click', swap('auth-login', 'auth-register'));
  $('login-forgot') && $('login-forgot').addEventListener('click', (e) => {
    e.preventDefault();
    showToast(tr('toast_password_recovery', 'Slaptažodžio atkūrimas dar neįdiegtas.'));
  });
}

function setupAuthDownloadApkLink() {
  const base = stripSlash(APP_CONFIG.serverUrl || DEFAULT_UPDATE_SERVER_URL);
  const version = APP_CONFIG.version || '0.4.13';
  const link = $('auth-download-apk-btn');
  if (link) {
    link.setAttribute('href', base + '/releases/Quillamar_' + version + '_android-arm64.apk');
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer');
  }
  const hint = $('auth-download-server-hint');
  if (hint) hint.textContent = tr('auth_download_apk_hint', 'Parsisiuntimas iš serverio: {host}', { host: base.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '') });
}

// ==== avatar-editor.js
// ---------------------------------------------------------------- avatar editor

function emptyAvatarEditState() {
  return { img: null, file: null, zoom: 0, rotate: 0, offsetX: 0, offsetY: 0, baseScale: 1, objectUrl: null, context: null, onApply: null };
}
var avatarEditState = emptyAvatarEditState();

function releaseAvatarUrl() {
  if (avatarEditState.objectUrl) {
    try { URL.revokeObjectURL(avatarEditState.objectUrl); } catch (_) { /* already gone */ }
    avatarEditState.objectUrl = null;
  }
}

function openAvatarEditModal(file, opts) {
  opts = opts || {};
  releaseAvatarUrl();
  const url = URL.createObjectURL(file);
  avatarEditState.objectUrl = url;
  const img = new Image();
  img.onload = () => {
    Object.assign(avatarEditState, {
      img, file, zoom: 0, rotate: 0, offsetX: 0, offsetY: 0,
      baseScale: 200 / Math.min(img.naturalWidth || img.width, img.naturalHeight || img.height),
      objectUrl: url, context: opts.context || 'user', onApply: opts.onApply || null,
    });
    const slider = $('avatar-edit-zoom-slider');
    if (slider) slider.value = '0';
    const copy = $('avatar-edit-img');
    if (copy) copy.src = url;
    updateAvatarEditPreview();
    if (avatarEditState.context !== 'group') $('settings-modal') && $('settings-modal').classList.remove('visible');
    $('avatar-edit-modal') && $('avatar-edit-modal').classList.add('visible');
  };
  img.onerror = () => {
    releaseAvatarUrl();
    showToast(tr('toast_photo_load_failed', 'Nepavyko įkelti nuotraukos'));
  };
  img.src = url;
}

function drawAvatar(ctx) {
  const s = avatarEditState;
  const scale = s.baseScale * (1 + (2 * s.zoom) / 100);
  ctx.clearRect(0, 0, 200, 200);
  ctx.save();
  ctx.beginPath();
  ctx.arc(100, 100, 100, 0, Math.PI * 2);
  ctx.clip();
  ctx.translate(100 + s.offsetX, 100 + s.offsetY);
  ctx.rotate((s.rotate * Math.PI) / 180);
  ctx.scale(scale, scale);
  const w = s.img.naturalWidth || s.img.width;
  const h = s.img.naturalHeight || s.img.height;
  ctx.drawImage(s.img, -w / 2, -h / 2, w, h);
  ctx.restore();
  return scale;
}

function updateAvatarEditPreview() {
  const s = avatarEditState;
  const canvas = $('avatar-edit-canvas');
  if (!s.img || !canvas) return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const scale = drawAvatar(ctx);
  const copy = $('avatar-edit-img');
  if (copy) {
    copy.style.transform = 'translate(-50%, -50%) scale(' + scale + ') rotate(' + s.rotate + 'deg) translate(' +
      s.offsetX / scale + 'px, ' + s.offsetY / scale + 'px)';
  }
}

function getAvatarEditCanvasResult() {
  if (!avatarEditState.img) return null;
  updateAvatarEditPreview();
  const preview = $('avatar-edit-canvas');
  const out = document.createElement('canvas');
  out.width = 128;
  out.height = 128;
  const ctx = out.getContext('2d');
  if (!ctx || !preview) return null;
  ctx.drawImage(preview, 0, 0, 200, 200, 0, 0, 128, 128);
  return out.toDataURL('image/jpeg', 0.85);
}

function closeAvatarEditModal() {
  $('avatar-edit-modal') && $('avatar-edit-modal').classList.remove('visible');
  if (avatarEditState.context !== 'group') $('settings-modal') && $('settings-modal').classList.add('visible');
  releaseAvatarUrl();
  avatarEditState = emptyAvatarEditState();
}
Object.assign(window, { openAvatarEditModal, updateAvatarEditPreview, getAvatarEditCanvasResult, closeAvatarEditModal });

// ==== updates.js
// ---------------------------------------------------------------- update checks

function parseVersion(v) {
  const s = String(v == null || v === '' ? '0.0.0' : v).trim();
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(s);
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : [0, 0, 0];
}

function isNewerVersion(latest, current) {
  const a = parseVersion(latest);
  const b = parseVersion(current);
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return a[i] > b[i];
  }
  return false;
}

async function resolveUpdateServerUrl() {
  if (hasBridge()) {
    try {
      const u = await invoke('get_update_server_url', {});
      const s = stripSlash(String(u == null ? '' : u).trim());
      if (s) return s;
    } catch (_) { /* fall through to the configuration */ }
  }
  const c = stripSlash(String(APP_CONFIG.serverUrl || '').trim());
  return c || DEFAULT_UPDATE_SERVER_URL;
}

var platformKeyPromise = null;
function getPlatformUpdateKey() {
  if (!platformKeyPromise) {
    platformKeyPromise = invoke('get_app_platform', {})
      .then((p) => (p === 'android' ? 'android-aarch64' : 'windows-x86_64'))
      .catch(() => 'windows-x86_64');
  }
  return platformKeyPromise;
}

var pendingUpdate = null;
var UPDATE_HINT = 'Spausk Atnaujinti norint parsisiųsti ir įdiegti.';
var CHECK_TITLE = 'Tikrinti atnaujinimus';
var statusTimer = null;

function showUpdateStatus(text) {
  const el = $('update-status');
  if (!el) return;
  el.textContent = text;
  el.classList.toggle('hidden', !text);
  if (statusTimer) clearTimeout(statusTimer);
  statusTimer = setTimeout(() => {
    el.textContent = '';
    el.classList.add('hidden');
  }, 4000);
}

function clearUpdateStatus() {
  const el = $('update-status');
  if (el) {
    el.textContent = '';
    el.classList.add('hidden');
  }
}

function updateInfoText(version, current, notes) {
  const blocks = ['Versija ' + version + '\nDabar: ' + current];
  if (notes) blocks.push(String(notes));
  blocks.push(UPDATE_HINT);
  return blocks.join('\n\n');
}

function openUpdateModal() {
  $('update-modal') && $('update-modal').classList.add('visible');
}

function closeUpdateModal() {
  $('update-modal') && $('update-modal').classList.remove('visible');
}

function presentUpdate(manifest, current, downloadUrl, platformKey) {
  const btn = $('update-btn');
  pendingUpdate = { version: String(manifest.version), currentVersion: current, body: manifest.notes || '', downloadUrl, platformKey };
  if (btn) {
    btn.classList.remove('checking');
    btn.classList.add('has-update');
    btn.title = 'Nauja versija ' + manifest.version + ' – spausk, kad atnaujintum';
  }
  const info = $('update-info');
  if (info) info.textContent = updateInfoText(manifest.version, current, manifest.notes);
  openUpdateModal();
  clearUpdateStatus();
}

function isNetworkFailure(text) {
  return /Failed to fetch|NetworkError|fetch|ECONNREFUSED|timeout|decoding|decode|HTTP [45]/i.test(text);
}

async function checkForUpdates(silent) {
  const btn = $('update-btn');
  if (!btn) return;
  if (!silent) {
    btn.classList.add('checking');
    clearUpdateStatus();
  }
  btn.disabled = true;
  let current = null;
  try {
    const base = await resolveUpdateServerUrl();
    current = await invoke('get_app_version', {});
    const manifest = await invoke('fetch_latest_json', { serverUrl: base });
    const key = await getPlatformUpdateKey();
    if (manifest && manifest.version && isNewerVersion(manifest.version, current)) {
      const plat = manifest.platforms && manifest.platforms[key];
      const url = plat && plat.url;
      if (!url) {
        btn.classList.remove('checking');
        if (!silent) showToast('Nėra Windows parsisiuntimo nuorodos.');
      } else {
        presentUpdate(manifest, current, url, key);
      }
    } else {
      btn.classList.remove('has-update', 'checking');
      btn.title = CHECK_TITLE;
      if (!silent) showUpdateStatus(tr('latest_version_status', 'Naujausia v{version}', { version: current }));
    }
  } catch (e) {
    const text = errorText(e);
    btn.classList.remove('has-update', 'checking');
    const network = isNetworkFailure(text);
    if (silent) {
      btn.title = network ? tr('toast_check_failed', 'Nepavyko patikrinti. Patikrink interneto ryšį.') : CHECK_TITLE;
    } else {
      btn.title = CHECK_TITLE;
      if (network) {
        showToast(tr('toast_check_failed', 'Nepavyko patikrinti. Patikrink interneto ryšį.'));
      } else if (/updater/i.test(text) || text.includes('undefined')) {
        let v = current;
        if (v == null) v = await invoke('get_app_version', {}).catch(() => null);
        if (v != null) showUpdateStatus(tr('latest_version_status', 'Naujausia v{version}', { version: v }));
      } else {
        let msg = 'Klaida tikrinant atnaujinimus: ' + text;
        if (text.includes('signature') || text.includes('Signature')) {
          msg += '\n\nParsisiųsk naujausią versiją iš: ' + (await resolveUpdateServerUrl());
        }
        window.alert(msg);
      }
    }
  } finally {
    btn.disabled = false;
  }
}

async function showUpdateFromPush(data) {
  try {
    if (!data || !data.version) return;
    const current = await invoke('get_app_version', {});
    if (!isNewerVersion(data.version, current)) return;
    const key = await getPlatformUpdateKey();
    const plats = data.platforms || {};
    const url = (plats[key] && plats[key].url) || (plats['windows-x86_64'] && plats['windows-x86_64'].url) ||
      data.serverUrl || DEFAULT_UPDATE_SERVER_URL;
    presentUpdate(data, current, url, key);
  } catch (_) { /* a push that cannot be shown is dropped */ }
}

async function installUpdate() {
  if (!pendingUpdate) return;
  const progress = $('update-progress');
  const actions = $('update-modal-actions');
  const install = $('update-install');
  const fill = $('update-progress-fill');
  const text = $('update-progress-text');
  progress && progress.classList.remove('hidden');
  actions && actions.classList.add('hidden');
  if (install) install.disabled = true;
  if (fill) fill.style.width = '10%';
  if (text) text.textContent = 'Atsisiunčiama...';
  const url = pendingUpdate.downloadUrl;
  try {
    await invoke('download_and_run_installer', { url });
    if (fill) fill.style.width = '100%';
    if (text) text.textContent = 'Įdiegiama...';
    closeUpdateModal();
  } catch (e) {
    progress && progress.classList.add('hidden');
    actions && actions.classList.remove('hidden');
    if (install) install.disabled = false;
    if (window.confirm(userErrorText(e) + '\n\nAr atidaryti parsisiuntimo nuorodą naršyklėje?')) {
      invoke('open_url_in_browser', { url }).catch(() => {});
    }
  }
}

function bindUpdateButton() {
  const btn = $('update-btn');
  if (!btn) return;
  btn.addEventListener('click', (e) => {
    e.stopPropagation();
    if (pendingUpdate && btn.classList.contains('has-update')) {
      const info = $('update-info');
      if (info) info.textContent = updateInfoText(pendingUpdate.version, pendingUpdate.currentVersion, '');
      openUpdateModal();
    } else {
      checkForUpdates(false);
    }
  });
}

Object.assign(window, {
  parseVersion, isNewerVersion, resolveUpdateServerUrl, getPlatformUpdateKey, checkForUpdates, showUpdateFromPush, installUpdate,
});

// ==== titlebar.js
// ---------------------------------------------------------------- title bar and dialogs

(function bindTitlebar() {
  const bind = (id, cmd) => {
    const el = $(id);
    if (el) el.addEventListener('click', () => { invoke(cmd, {}).catch(() => {}); });
  };
  bind('titlebar-minimize', 'window_minimize');
  bind('titlebar-maximize', 'window_maximize');
  bind('titlebar-close', 'window_close');
  const modal = $('update-modal');
  $('update-skip') && $('update-skip').addEventListener('click', closeUpdateModal);
  if (modal) modal.addEventListener('click', (e) => { if (e.target === modal) closeUpdateModal(); });
  $('update-install') && $('update-install').addEventListener('click', () => installUpdate());
  bindUpdateButton();
})();

// ==== start.js
// ---------------------------------------------------------------- start sequence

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

async function loadApp() {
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
      try {
        const r = await syncApi('/api/servers');
        servers = r && Array.isArray(r.servers) ? r.servers : [];
      } catch (e) {
        console.warn('Auth server nepasiekiamas:', e);
        servers = [];
        if (needsSignIn(e)) return toSignIn();
        const msg = isTransportFailure(e) ? '' : errorText(e);
        setEmptyStateText(msg ? msg.slice(0, 120) : tr('empty_state_connect_failed_server',
          'Nepavyko prisijungti prie serverio ({host}). Patikrink internetą.', { host }));
      }
    } else {
      servers = [];
    }
    pageHooks.call('renderServers');
    mainView = 'friends';
    selectedFriend = null;
    $('friends-chat-area') && $('friends-chat-area').classList.add('hidden');
    pageHooks.call('applyCallViewRules');
    pageHooks.call('renderSidebarHeader');
    pageHooks.call('renderEmptyState');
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
    servers = [];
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
      nickname = user.displayName;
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

Object.assign(window, {
  getAuth, setAuth, clearAuth, clearAuthIfServerChanged, authApi, syncApi, apiPath, initRuntimeConfigThenHydrateAuth,
  runInit, init, loadApp, updateTitlebarTitle, setupResizeSidebar, setupAuthHandlers, setupAuthDownloadApkLink,
  updateUserBarUsername, updateChatsBadge, updateFriendsBadge, loginBody, registerBody, isSignedIn,
});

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
