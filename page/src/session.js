// ---------------------------------------------------------------- stored sign-in

var AUTH_KEY = 'quillamar_auth';

function getAuth() {
  try {
    const raw = localStorage.getItem(AUTH_KEY);
    if (!raw) return null;
    const rec = JSON.parse(raw);
    return rec && typeof rec === 'object' && !Array.isArray(rec) ? rec : null;
  } catch (_) {
    return null;
  }
}

function isSignedIn() {
  const a = getAuth();
  return !!(a && a.token);
}

function setAuth(user, token) {
  const authUrl = configuredAuthUrl();
  try {
    localStorage.setItem(AUTH_KEY, JSON.stringify({ user, token, authUrl }));
  } catch (_) { /* storage full: the native copy below still follows */ }
  // Answers when the native copy is written (or refused), so that a caller about to make a
  // signed-in request can wait for the session that request depends on.
  if (!hasBridge()) return Promise.resolve();
  return invoke('auth_session_set', { token: String(token), userJson: JSON.stringify(user), authUrl }).then(() => {}, () => {});
}

function clearAuth() {
  try { localStorage.removeItem(AUTH_KEY); } catch (_) { /* nothing stored */ }
  if (hasBridge()) invoke('auth_session_clear', {}).catch(() => {});
}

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
