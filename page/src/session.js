// ---------------------------------------------------------------- stored sign-in
// The record in local storage holds the user and the auth URL. With the bridge the token is kept
// only by the native session, which protects it on disk and restores it across restarts, and in
// this page's memory, filled from auth_session_get at start; web storage is readable by anything
// that runs in the page. Without the bridge (a plain browser during development) there is no
// native session, so the record carries the token itself.
import { hasBridge, invoke } from './bridge.js';
import { pageHooks } from './hooks.js';
import { sessionToken, setLegacyToken, setSessionToken } from './session-store.js';
import { configuredAuthUrl, stripSlash } from './state.js';

var AUTH_KEY = 'quillamar_auth';
// A token an older page left in the record, moved into memory at load (see the start-up block).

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
  setSessionToken(token == null ? null : String(token));
  writeAuthRecord(user, token, authUrl);
  // Answers when the native copy is written (or refused), so that a caller about to make a
  // signed-in request can wait for the session that request depends on.
  if (!hasBridge()) return Promise.resolve();
  return invoke('auth_session_set', { token: String(token), userJson: JSON.stringify(user), authUrl }).then(() => {}, () => {});
}

function clearAuth() {
  setSessionToken(null);
  setLegacyToken(null);
  try { localStorage.removeItem(AUTH_KEY); } catch (_) { /* nothing stored */ }
  if (hasBridge()) invoke('auth_session_clear', {}).catch(() => {});
  pageHooks.call('signedOut');
}

(function moveStoredTokenToMemory() {
  const rec = readAuthRecord();
  if (!hasBridge() || !rec || !('token' in rec)) return;
  if (rec.token) setLegacyToken(setSessionToken(String(rec.token)));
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

export {
  clearAuth, clearAuthIfServerChanged, getAuth, isSignedIn, readAuthRecord, setAuth, writeAuthRecord,
};
