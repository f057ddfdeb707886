// ---------------------------------------------------------------- service API client
// Builds an API path with every inserted value percent-encoded as one path segment:
// apiPath`/api/servers/${id}/channels`.
import { APP_CONFIG, errorText, hasBridge, invoke } from './bridge.js';
import { legacyToken, sessionToken, setLegacyToken, setSessionToken } from './session-store.js';
import { clearAuth, getAuth, readAuthRecord, writeAuthRecord } from './session.js';
import { configuredRelayOnly } from './settings-store.js';
import { DEFAULT_AUTH_URL, DEFAULT_SIGNALING_URL, apiBase, configuredAuthUrl, stripSlash } from './state.js';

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
      p2pRelayOnly: configuredRelayOnly(),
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
      if (!sessionToken) setSessionToken(String(session.token));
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
  setLegacyToken(null);
}

export {
  apiPath, authApi, initRuntimeConfigThenHydrateAuth, syncApi,
};
