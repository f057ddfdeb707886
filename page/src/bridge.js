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

export {
  $, APP_CONFIG, errorText, hasBridge, invoke, isTransportFailure,
};
