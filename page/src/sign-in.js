// ---------------------------------------------------------------- sign-in screen
import { authApi } from './api.js';
import { applyAvatarToElement } from './avatars.js';
import { $, APP_CONFIG, invoke } from './bridge.js';
import { nickname, setNickname } from './session-store.js';
import { setAuth } from './session.js';
import { loadApp } from './start.js';
import { DEFAULT_UPDATE_SERVER_URL, stripSlash } from './state.js';
import { showToast, tr } from './ui.js';
import { updateUserBarUsername } from './user-bar.js';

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
  setNickname(user.displayName || user.username || nickname);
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

export {
  hideAuthOverlay, loginBody, registerBody, setupAuthDownloadApkLink, setupAuthHandlers, showAuthOverlay,
};
