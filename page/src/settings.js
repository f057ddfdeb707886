// ---------------------------------------------------------------- settings window
import { syncApi } from './api.js';
import { avatarEditState, changeAvatarEdit, closeAvatarEditModal, getAvatarEditCanvasResult, openAvatarEditModal, updateAvatarEditPreview } from './avatar-editor.js';
import { applyAvatarToElement } from './avatars.js';
import { $, errorText, invoke } from './bridge.js';
import { setChannels, setCurrentChannel, setCurrentServer, setMainView, setSelectedFriend, setServers } from './chats-store.js';
import { disconnectDmWebSocket } from './dm-socket.js';
import { el, setChildren } from './dom.js';
import { pageHooks } from './hooks.js';
import { nickname, setNickname } from './session-store.js';
import { clearAuth, getAuth, isSignedIn, setAuth } from './session.js';
import { setupAuthHandlers, showAuthOverlay } from './sign-in.js';
import { showToast, tr, updateTitlebarTitle } from './ui.js';
import { updateChatsBadge, updateFriendsBadge, updateUserBarUsername } from './user-bar.js';
import { populateSettingsVoicePanel, saveSettingsVoiceStateBeforeClose, stopMicTest, stopVideoPreview } from './voice-settings.js';

var SETTINGS_TAB_KEYS = {
  account: 'settings_account', voice: 'settings_voice', appearance: 'settings_appearance',
  'language-time': 'settings_language_time', licenses: 'settings_licenses',
};

function activeSettingsTab() {
  const tab = document.querySelector('.settings-tab.active[data-panel]');
  return tab ? tab.getAttribute('data-panel') : 'account';
}

function updateSettingsPanelTitle() {
  const title = $('settings-panel-title');
  if (!title) return;
  const key = SETTINGS_TAB_KEYS[activeSettingsTab()] || 'settings_account';
  // The key stays on the element, so every later translation pass renews the title.
  title.setAttribute('data-i18n', key);
  title.textContent = tr(key, key);
}

function activateSettingsTab(name) {
  document.querySelectorAll('.settings-tab[data-panel]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-panel') === name));
  document.querySelectorAll('.settings-panel').forEach((p) => p.classList.toggle('active', p.id === 'settings-panel-' + name));
  updateSettingsPanelTitle();
}

function leaveVoiceTab() {
  saveSettingsVoiceStateBeforeClose();
  stopMicTest();
  stopVideoPreview();
}

function chooseSettingsTab(name) {
  const from = activeSettingsTab();
  if (from === 'voice' && name !== 'voice') leaveVoiceTab();
  activateSettingsTab(name);
  if (name === 'voice') return populateSettingsVoicePanel();
  if (name === 'language-time') populateSettingsLanguageSelect();
  return undefined;
}

function settingsUserLetter(user) {
  const name = (user && (user.displayName || user.username)) || '?';
  return String(name).charAt(0).toUpperCase() || '?';
}

function fillSettingsAccount() {
  const auth = getAuth();
  const user = auth && auth.token && auth.user ? auth.user : null;
  const status = $('settings-account-status');
  const nameRow = $('settings-display-name-row');
  const photoRow = $('settings-avatar-row');
  if (user && user.username) {
    if (status) {
      const line = '@' + user.username + (user.userCode ? ' · Kodas: ' + user.userCode : '');
      setChildren(status, line, el('br'), el('small', { class: 'settings-dim' }, 'Draugai randa tave pagal @username arba kodą'));
    }
    nameRow && nameRow.classList.remove('hidden');
    photoRow && photoRow.classList.remove('hidden');
    const field = $('settings-display-name-input');
    if (field) field.value = user.displayName || user.username;
    applyAvatarToElement($('settings-avatar-preview'), user, user.avatar ? null : settingsUserLetter(user));
  } else {
    if (status) status.textContent = 'Neprisijungęs. Registruokitės arba prisijunkite, kad serveriai būtų sinchronizuojami.';
    nameRow && nameRow.classList.add('hidden');
    photoRow && photoRow.classList.add('hidden');
  }
}

function openSettingsModal(tab) {
  const modal = $('settings-modal');
  if (!modal) return undefined;
  modal.classList.add('visible');
  const name = tab || 'account';
  activateSettingsTab(name);
  if (name === 'account') {
    const logout = $('settings-logout');
    if (logout) logout.classList.toggle('hidden', !isSignedIn());
    fillSettingsAccount();
  }
  if (name === 'voice') return populateSettingsVoicePanel();
  return undefined;
}

function closeSettingsModal() {
  if (activeSettingsTab() === 'voice') saveSettingsVoiceStateBeforeClose();
  stopMicTest();
  stopVideoPreview();
  $('settings-modal') && $('settings-modal').classList.remove('visible');
}

// ---------------------------------------------------------------- account: name and photo

function refreshOwnAvatar(user) {
  applyAvatarToElement($('user-avatar'), user, user && user.avatar ? null : String(nickname).charAt(0).toUpperCase());
  applyAvatarToElement($('settings-avatar-preview'), user, user && user.avatar ? null : settingsUserLetter(user));
}

async function saveSettingsDisplayName() {
  const auth = getAuth();
  if (!auth || !auth.token || !auth.user) return;
  const field = $('settings-display-name-input');
  const name = field ? field.value.trim() : '';
  try {
    const r = await syncApi('/api/me', { method: 'PATCH', body: { displayName: name || auth.user.username } });
    if (r && r.user) {
      await setAuth(r.user, auth.token);
      setNickname(r.user.displayName || r.user.username || nickname);
      if ($('nickname-input')) $('nickname-input').value = nickname;
      refreshOwnAvatar(r.user);
      updateUserBarUsername();
      invoke('set_nickname', { name: nickname }).catch(() => {});
      showToast(tr('toast_display_name_saved', 'Rodomas vardas išsaugotas'));
    }
  } catch (e) {
    showToast(errorText(e) || tr('toast_error', 'Klaida'));
  }
}

async function patchOwnAvatar(avatar) {
  const auth = getAuth();
  const user = auth.user || {};
  return syncApi('/api/me', { method: 'PATCH', body: { displayName: user.displayName || user.username, avatar } });
}

async function applyAvatarEdit() {
  const result = getAvatarEditCanvasResult();
  const onApply = avatarEditState.onApply;
  if (!result) return closeAvatarEditModal();
  if (typeof onApply === 'function') {
    onApply(result);
    return closeAvatarEditModal();
  }
  const auth = getAuth();
  if (!auth || !auth.token) return closeAvatarEditModal();
  try {
    const r = await patchOwnAvatar(result);
    const base = r && r.user ? r.user : auth.user || {};
    const user = Object.assign({}, base, { avatar: (r && r.user && r.user.avatar) || result });
    await setAuth(user, auth.token);
    refreshOwnAvatar(user);
    showToast(tr('toast_photo_saved', 'Nuotrauka išsaugota'));
  } catch (e) {
    showToast(errorText(e) || tr('toast_photo_upload_failed', 'Nepavyko įkelti nuotraukos į serverį'));
  }
  return closeAvatarEditModal();
}

async function removeOwnAvatar() {
  const auth = getAuth();
  if (!auth || !auth.token) return;
  try {
    const r = await patchOwnAvatar(null);
    if (r && r.user) {
      await setAuth(r.user, auth.token);
      refreshOwnAvatar(r.user);
      showToast(tr('toast_photo_removed', 'Nuotrauka pašalinta'));
    }
  } catch (e) {
    showToast(errorText(e) || tr('toast_error', 'Klaida'));
  }
}

function bindAvatarEditorControls() {
  const on = (id, type, fn, opts) => { const n = $(id); if (n) n.addEventListener(type, fn, opts); };
  const redraw = () => updateAvatarEditPreview();
  on('avatar-edit-zoom-slider', 'input', (e) => { changeAvatarEdit({ zoom: Number(e.currentTarget.value) || 0 }); redraw(); });
  on('avatar-edit-rotate', 'click', () => { changeAvatarEdit({ rotate: (avatarEditState.rotate + 90) % 360 }); redraw(); });
  on('avatar-edit-reset', 'click', () => {
    changeAvatarEdit({ zoom: 0, rotate: 0, offsetX: 0, offsetY: 0 });
    if ($('avatar-edit-zoom-slider')) $('avatar-edit-zoom-slider').value = '0';
    redraw();
  });
  for (const id of ['avatar-edit-close', 'avatar-edit-cancel']) on(id, 'click', () => closeAvatarEditModal());
  const modal = $('avatar-edit-modal');
  if (modal) modal.addEventListener('click', (e) => { if (e.target === modal) closeAvatarEditModal(); });
  on('avatar-edit-apply', 'click', () => { applyAvatarEdit(); });
  const layer = $('avatar-edit-drag-layer');
  if (!layer) return;
  let last = null;
  let prevSelect = '';
  const point = (e) => (e.touches && e.touches[0] ? e.touches[0] : e);
  const press = (e) => {
    if (!avatarEditState.img) return;
    e.preventDefault();
    e.stopPropagation();
    const p = point(e);
    last = { x: p.clientX, y: p.clientY };
    layer.style.cursor = 'grabbing';
    prevSelect = document.body.style.userSelect;
    document.body.style.userSelect = 'none';
  };
  const move = (e) => {
    if (!last) return;
    e.preventDefault();
    const p = point(e);
    changeAvatarEdit({ offsetX: avatarEditState.offsetX + p.clientX - last.x, offsetY: avatarEditState.offsetY + p.clientY - last.y });
    last = { x: p.clientX, y: p.clientY };
    redraw();
  };
  const release = () => {
    if (!last) return;
    last = null;
    layer.style.cursor = 'grab';
    document.body.style.userSelect = prevSelect;
  };
  layer.addEventListener('mousedown', press);
  layer.addEventListener('touchstart', press, { passive: false });
  document.addEventListener('mousemove', move);
  document.addEventListener('touchmove', move, { passive: false });
  for (const type of ['mouseup', 'touchend', 'touchcancel']) document.addEventListener(type, release);
}

// ---------------------------------------------------------------- language list

function langSortGroup(text) {
  const s = String(text || '');
  if (!s) return 5;
  let group = 1;
  for (const ch of s) {
    const c = ch.codePointAt(0);
    if ((c >= 0x600 && c <= 0x6ff) || (c >= 0x900 && c <= 0x97f) || (c >= 0x4e00 && c <= 0x9fff) ||
        (c >= 0x3040 && c <= 0x30ff) || (c >= 0xac00 && c <= 0xd7af)) return 5;
    if (c >= 0x370 && c <= 0x3ff) group = Math.max(group, 4);
    else if (c >= 0x400 && c <= 0x4ff) group = Math.max(group, 3);
    else if (c > 0x7f) group = Math.max(group, 2);
  }
  return group;
}

function languageEntries() {
  const table = window.getLanguages();
  const entries = Object.keys(table).map((code) => {
    const key = 'lang_' + code.replace(/-/g, '_');
    const local = tr(key, key);
    return { code, native: table[code], local: local && local !== key ? local : table[code] };
  });
  const collator = new Intl.Collator('en', { sensitivity: 'base' });
  entries.sort((a, b) => langSortGroup(a.native) - langSortGroup(b.native) || collator.compare(a.native, b.native));
  return entries;
}

function showLanguageValue() {
  const select = $('settings-language-select');
  const value = $('lang-dropdown-value');
  if (!select || !value) return;
  const table = typeof window.getLanguages === 'function' ? window.getLanguages() : {};
  const code = select.value;
  value.textContent = code && table[code] ? (window.LANG_FLAGS[code] || '') + ' ' + table[code] : '';
}

function setLanguagePanelOpen(open) {
  const panel = $('lang-dropdown-panel');
  const trigger = $('lang-dropdown-trigger');
  if (panel) panel.classList.toggle('hidden', !open);
  if (trigger) trigger.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function populateSettingsLanguageSelect() {
  const select = $('settings-language-select');
  const list = $('lang-dropdown-list');
  const table = typeof window.getLanguages === 'function' ? window.getLanguages() : null;
  if (!select || !list || !table) return;
  const current = window.getCurrentLang();
  if (!select.options.length) setChildren(select, Object.keys(table).map((code) => el('option', { value: code }, table[code])));
  select.value = current;
  if (select.value !== current) select.selectedIndex = -1;
  setChildren(list, languageEntries().map((e) => el('button', {
    class: ['lang-option', e.code === current && 'active'], type: 'button', role: 'option', dataset: { code: e.code },
    on: {
      click: (ev) => {
        ev.stopPropagation();
        select.value = e.code;
        select.dispatchEvent(new Event('change', { bubbles: true }));
        setLanguagePanelOpen(false);
        showLanguageValue();
        list.querySelectorAll('.lang-option').forEach((b) => b.classList.toggle('active', b.dataset.code === e.code));
      },
    },
  }, el('span', { class: 'lang-option-main' }, el('span', { class: 'lang-flag' }, window.LANG_FLAGS[e.code] || ''), ' ', e.native),
  el('span', { class: 'lang-option-local' }, e.local))));
  showLanguageValue();
  const trigger = $('lang-dropdown-trigger');
  if (trigger && !trigger._langBound) {
    trigger._langBound = true;
    trigger.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const panel = $('lang-dropdown-panel');
      setLanguagePanelOpen(!!(panel && panel.classList.contains('hidden')));
    });
    document.addEventListener('click', (ev) => {
      const panel = $('lang-dropdown-panel');
      if (!panel || panel.classList.contains('hidden')) return;
      if (panel.contains(ev.target) || trigger.contains(ev.target)) return;
      setLanguagePanelOpen(false);
    });
    select.addEventListener('change', async () => {
      try {
        await window.setLang(select.value);
        populateSettingsLanguageSelect();
      } catch (_) { /* a refused code changes nothing */ }
    });
  }
}

// ---------------------------------------------------------------- logout

function logoutFromSettings() {
  if (!window.confirm(tr('confirm_logout', 'Ar tikrai norite atsijungti?'))) return;
  clearAuth();
  setSelectedFriend(null);
  if (typeof disconnectDmWebSocket === 'function') disconnectDmWebSocket();
  else pageHooks.call('closeDmSocket');
  if (window.DmSignaling && typeof window.DmSignaling.disconnect === 'function') window.DmSignaling.disconnect();
  else pageHooks.call('disconnectCallSignaling');
  setNickname('Žaidėjas');
  if ($('nickname-input')) $('nickname-input').value = nickname;
  applyAvatarToElement($('user-avatar'), null, 'Ž');
  updateUserBarUsername();
  $('settings-modal') && $('settings-modal').classList.remove('visible');
  showAuthOverlay('login');
  setupAuthHandlers();
  setServers([]);
  setChannels([]);
  setCurrentServer(null);
  setCurrentChannel(null);
  $('channels-nav') && $('channels-nav').classList.add('hidden');
  setMainView('server');
  pageHooks.call('renderSidebarHeader');
  pageHooks.call('renderEmptyState');
  updateTitlebarTitle();
  pageHooks.call('renderServers');
  updateChatsBadge();
  updateFriendsBadge();
  showToast(tr('toast_logged_out', 'Atsijungta'));
}

// ---------------------------------------------------------------- bindings

(function bindSettings() {
  const on = (id, type, fn) => { const n = $(id); if (n) n.addEventListener(type, fn); };
  on('user-bar-settings', 'click', () => { openSettingsModal('account'); });
  on('settings-close', 'click', closeSettingsModal);
  const modal = $('settings-modal');
  if (modal) modal.addEventListener('click', (e) => { if (e.target === modal) closeSettingsModal(); });
  document.querySelectorAll('.settings-tab[data-panel]').forEach((b) => b.addEventListener('click', () => {
    chooseSettingsTab(b.getAttribute('data-panel'));
  }));
  on('settings-logout', 'click', logoutFromSettings);
  on('settings-display-name-save', 'click', () => { saveSettingsDisplayName(); });
  on('settings-avatar-upload', 'click', () => { $('settings-avatar-input') && $('settings-avatar-input').click(); });
  on('settings-avatar-input', 'change', (e) => {
    const input = e.currentTarget;
    const file = input.files && input.files[0];
    input.value = '';
    if (!file || !isSignedIn()) return;
    openAvatarEditModal(file, { context: 'user' });
  });
  on('settings-avatar-remove', 'click', () => { removeOwnAvatar(); });
  bindAvatarEditorControls();
})();

pageHooks.provide('fillLanguageList', () => populateSettingsLanguageSelect());

export {
  chooseSettingsTab, langSortGroup, openSettingsModal,
};
