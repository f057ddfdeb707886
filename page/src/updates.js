// ---------------------------------------------------------------- update checks
import { $, APP_CONFIG, errorText, hasBridge, invoke } from './bridge.js';
import { DEFAULT_UPDATE_SERVER_URL, stripSlash } from './state.js';
import { showToast, tr, userErrorText } from './ui.js';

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
      .then((p) => (p === 'android' ? 'android-aarch64' : p === 'linux' ? 'linux-x86_64' : 'windows-x86_64'))
      .catch(() => 'windows-x86_64');
  }
  return platformKeyPromise;
}

var pendingUpdate = null;
var UPDATE_HINT = 'Spausk Atnaujinti norint parsisiųsti ir įdiegti.';
// The button's own title is keyed; the texts of an update found stay Lithuanian.
function checkTitle() {
  return tr('check_updates', 'Tikrinti atnaujinimus');
}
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
        if (!silent) showToast(key === 'linux-x86_64' ? 'Nėra Linux parsisiuntimo nuorodos.' : 'Nėra Windows parsisiuntimo nuorodos.');
      } else {
        presentUpdate(manifest, current, url, key);
      }
    } else {
      btn.classList.remove('has-update', 'checking');
      btn.title = checkTitle();
      if (!silent) showUpdateStatus(tr('latest_version_status', 'Naujausia v{version}', { version: current }));
    }
  } catch (e) {
    const text = errorText(e);
    btn.classList.remove('has-update', 'checking');
    const network = isNetworkFailure(text);
    if (silent) {
      btn.title = network ? tr('toast_check_failed', 'Nepavyko patikrinti. Patikrink interneto ryšį.') : checkTitle();
    } else {
      btn.title = checkTitle();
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
    // A Windows installer is no use on Linux: there the release page is the fallback.
    const windowsUrl = key === 'linux-x86_64' ? null : plats['windows-x86_64'] && plats['windows-x86_64'].url;
    const url = (plats[key] && plats[key].url) || windowsUrl ||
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
    const done = await invoke('download_and_run_installer', { url });
    if (fill) fill.style.width = '100%';
    if (text) text.textContent = 'Įdiegiama...';
    closeUpdateModal();
    // A Linux package is installed while the app runs; the new version starts with the next launch.
    if (done && done.restart) {
      if (window.confirm('Atnaujinimas įdiegtas. Paleisti programą iš naujo?')) {
        invoke('app_relaunch', {}).then(() => invoke('window_close', {})).catch((e) => showToast(userErrorText(e)));
      }
    } else if (done && done.installed === false) {
      showToast('Atnaujinimą baik diegti sistemos programų diegimo lange.');
    }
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

export {
  bindUpdateButton, checkForUpdates, closeUpdateModal, installUpdate, isNewerVersion, parseVersion,
  showUpdateFromPush,
};
