// ---------------------------------------------------------------- GIF search
// The service's address, its developer site and the key are settings of the page configuration;
// with no key the search is off and no request is made.
import { $ } from './bridge.js';
import { mainView, selectedFriend } from './chats-store.js';
import { stageImageFromBase64 } from './composer.js';
import { sendDmWithFile } from './dm-send.js';
import { el, setChildren } from './dom.js';
import { closeEmojiPicker } from './emoji-picker.js';
import { stripSlash } from './state.js';
import { showToast, tr } from './ui.js';

var GIPHY_DEFAULT_API_URL = 'https://api.giphy.com';
var GIPHY_DEFAULT_DEVELOPER_URL = 'https://developers.giphy.com';
var GIF_SEARCH_DELAY_MS = 300;
var gifSearchTimer = null;

function giphyKey() {
  return String((window.APP_CONFIG && window.APP_CONFIG.giphyApiKey) || '').trim();
}

function giphyBase() {
  return stripSlash(String((window.APP_CONFIG && window.APP_CONFIG.giphyApiUrl) || GIPHY_DEFAULT_API_URL).trim());
}

async function giphyGet(path, params) {
  const key = giphyKey();
  if (!key) return null;
  const query = [['api_key', key], ...params].map(([k, v]) => k + '=' + encodeURIComponent(v)).join('&');
  try {
    const res = await fetch(giphyBase() + path + '?' + query, { method: 'GET' });
    if (!res.ok) return null;
    return await res.json();
  } catch (_) {
    return null;
  }
}

function fetchGiphySearch(query, limit, offset) {
  return giphyGet('/v1/gifs/search', [['q', String(query || '').trim()], ['limit', String(limit == null ? 20 : limit)],
    ['offset', String(offset == null ? 0 : offset)], ['rating', 'g'], ['lang', 'en']]);
}

function fetchGiphyTrending(limit, offset) {
  return giphyGet('/v1/gifs/trending', [['limit', String(limit == null ? 20 : limit)], ['offset', String(offset == null ? 0 : offset)], ['rating', 'g']]);
}

function gifUrls(gif) {
  const images = (gif && gif.images) || {};
  const url = (name) => (images[name] && typeof images[name].url === 'string' && images[name].url) || '';
  const preview = url('fixed_height_small') || url('fixed_height') || url('downsized_small');
  const send = url('original') || url('downsized') || url('fixed_height') || preview;
  return { preview, send };
}

function showGifNotice(text) {
  const notice = $('gif-notice');
  if (!notice) return;
  notice.textContent = text || '';
  notice.classList.toggle('hidden', !text);
}

var gifLoadSerial = 0;

async function loadGifTab(text) {
  const grid = $('gif-grid');
  const loading = $('gif-loading');
  if (!grid) return;
  const serial = ++gifLoadSerial;
  if (!giphyKey()) {
    setChildren(grid);
    loading && loading.classList.add('hidden');
    const site = stripSlash(String((window.APP_CONFIG && window.APP_CONFIG.giphyDeveloperUrl) || GIPHY_DEFAULT_DEVELOPER_URL));
    showGifNotice('Pridėk GIPHY API raktą į config.js (' + site + ')');
    return;
  }
  showGifNotice('');
  if (loading) {
    loading.textContent = tr('loading', 'Kraunama...');
    loading.classList.remove('hidden');
  }
  setChildren(grid);
  const q = String(text || '').trim();
  const answer = q ? await fetchGiphySearch(q) : await fetchGiphyTrending();
  if (serial !== gifLoadSerial) return;
  loading && loading.classList.add('hidden');
  const gifs = answer && Array.isArray(answer.data) ? answer.data : [];
  const cells = [];
  for (const gif of gifs) {
    const { preview, send } = gifUrls(gif);
    if (!preview) continue;
    cells.push(el('button', { class: 'gif-cell', type: 'button', on: { click: () => { chooseGif(send); } } },
      el('img', { src: preview, alt: '', loading: 'lazy' })));
  }
  if (!cells.length) {
    showGifNotice(q ? tr('gif_empty', 'Nieko nerasta') : tr('toast_load_failed', 'Nepavyko įkelti'));
    return;
  }
  setChildren(grid, cells);
}

function scheduleGifSearch(text) {
  if (gifSearchTimer) clearTimeout(gifSearchTimer);
  gifSearchTimer = setTimeout(() => {
    gifSearchTimer = null;
    loadGifTab(text);
  }, GIF_SEARCH_DELAY_MS);
}

function cancelGifSearch() {
  if (gifSearchTimer) clearTimeout(gifSearchTimer);
  gifSearchTimer = null;
}

function bytesToDataUrl(buffer, type) {
  const bytes = new Uint8Array(buffer);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return 'data:' + type + ';base64,' + btoa(bin);
}

async function chooseGif(url) {
  let dataUrl;
  try {
    const res = await fetch(url);
    if (!res.ok) throw new Error('HTTP ' + res.status);
    const type = (res.headers && typeof res.headers.get === 'function' && res.headers.get('content-type')) || 'image/gif';
    dataUrl = bytesToDataUrl(await res.arrayBuffer(), type.split(';')[0].trim());
  } catch (_) {
    showToast(tr('toast_gif_failed', 'Nepavyko įkelti GIF'));
    return;
  }
  const inDirectChat = (mainView === 'friends' || mainView === 'chats') && selectedFriend;
  if (inDirectChat && typeof sendDmWithFile === 'function') {
    sendDmWithFile({ base64: dataUrl, filename: 'giphy.gif' }, '');
  } else if (!inDirectChat && typeof stageImageFromBase64 === 'function') {
    stageImageFromBase64(dataUrl, 'giphy.gif', true);
  }
  if (typeof closeEmojiPicker === 'function') closeEmojiPicker();
}

export {
  cancelGifSearch, chooseGif, fetchGiphySearch, fetchGiphyTrending, gifUrls, loadGifTab, scheduleGifSearch,
};
