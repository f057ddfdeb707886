// ---------------------------------------------------------------- small helpers of the page
import { $, errorText, isTransportFailure } from './bridge.js';
import { currentServer } from './chats-store.js';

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

export {
  playMuteSound, setupResizeSidebar, showToast, tr, updateTitlebarTitle, userErrorText,
};
