// ---------------------------------------------------------------- emoji picker
import { $ } from './bridge.js';
import { el, setChildren } from './dom.js';
import { cancelGifSearch, loadGifTab, scheduleGifSearch } from './gif-search.js';

var EMOJI_FREQUENT_KEY = 'quillamar_emoji_frequent';
var EMOJI_SKIN_KEY = 'quillamar_emoji_skin';
var EMOJI_FREQUENT_MAX = 30;
var EMOJI_CATEGORY_ORDER = ['smileys', 'people', 'nature', 'food', 'activities', 'objects', 'symbols', 'flags'];
var EMOJI_TITLES_BUILT_IN = {
  smileys: 'Veidai', people: 'Žmonės', nature: 'Gamta', food: 'Maistas', activities: 'Veikla',
  objects: 'Objektai', symbols: 'Simboliai', flags: 'Vėliavos',
};
var SKIN_MODIFIER_TEXTS = ['', '\u{1F3FB}', '\u{1F3FC}', '\u{1F3FD}', '\u{1F3FE}', '\u{1F3FF}'];
var SKIN_MODIFIER_RE = /[\u{1F3FB}-\u{1F3FF}]/u;

function skinModifiers() {
  return Array.isArray(window.SKIN_MODIFIERS) && window.SKIN_MODIFIERS.length === 6 ? window.SKIN_MODIFIERS : SKIN_MODIFIER_TEXTS;
}

const onlySkinModifiers = (s) => /^[\u{1F3FB}-\u{1F3FF}]+$/u.test(s);
const usableEmojiText = (s) => typeof s === 'string' && s !== '' && s.length <= 20 && !onlySkinModifiers(s);

function getEmojiFrequent() {
  let list;
  try {
    list = JSON.parse(localStorage.getItem(EMOJI_FREQUENT_KEY) || '[]');
  } catch (_) {
    return [];
  }
  if (!Array.isArray(list)) return [];
  const clean = list.filter(usableEmojiText);
  if (clean.length !== list.length) {
    try { localStorage.setItem(EMOJI_FREQUENT_KEY, JSON.stringify(clean)); } catch (_) { /* not kept */ }
  }
  return clean;
}

function addEmojiFrequent(emoji) {
  if (!usableEmojiText(emoji)) return;
  const list = [emoji, ...getEmojiFrequent().filter((e) => e !== emoji)].slice(0, EMOJI_FREQUENT_MAX);
  try { localStorage.setItem(EMOJI_FREQUENT_KEY, JSON.stringify(list)); } catch (_) { /* not kept */ }
}

function getEmojiSkin() {
  let raw = null;
  try { raw = localStorage.getItem(EMOJI_SKIN_KEY); } catch (_) { return 0; }
  if (raw == null || !/^\d+$/.test(String(raw).trim())) return 0;
  const n = Number(raw);
  return n >= 0 && n <= 5 ? n : 0;
}

function setEmojiSkin(tone) {
  try { localStorage.setItem(EMOJI_SKIN_KEY, String(tone)); } catch (_) { /* not kept */ }
}

function applySkinToEmoji(emoji, tone, supportsSkin) {
  const mod = skinModifiers()[tone];
  if (!tone || !mod || !supportsSkin) return emoji;
  if (SKIN_MODIFIER_RE.test(emoji)) return emoji;
  if (emoji.includes('\u200D')) {
    const parts = emoji.split('\u200D');
    parts[0] += mod;
    return parts.join('\u200D');
  }
  return emoji + mod;
}

// ---------------------------------------------------------------- search words

// Lower-case without accents, so "sirdis" finds "širdis" and "cafe" finds "café".
function foldSearchText(s) {
  return String(s || '').toLowerCase().normalize('NFD').replace(/\p{M}/gu, '');
}

var emojiKeywordTables = {};

// The search words of the interface language, fetched once per language; null while unknown.
function emojiKeywordsFor(lang) {
  if (!lang || /^en(-US)?$/.test(lang)) return null;
  const have = emojiKeywordTables[lang];
  if (have && have !== 'loading') return have;
  if (!have) {
    emojiKeywordTables[lang] = 'loading';
    fetch(new URL('emoji-keywords/' + lang + '.json', window.location.href).href)
      .then((r) => (r.ok ? r.json() : {}))
      .then((table) => {
        const folded = {};
        for (const [k, v] of Object.entries(table || {})) folded[k] = foldSearchText(v);
        emojiKeywordTables[lang] = folded;
        if (emojiPickerState && emojiPickerState.query) renderEmojiSearch(emojiPickerState.query);
      })
      .catch(() => { emojiKeywordTables[lang] = {}; });
  }
  return null;
}

var emojiSearchIndex = null;
function emojiIndex() {
  if (emojiSearchIndex) return emojiSearchIndex;
  const cats = window.EMOJI_CATEGORIES || {};
  emojiSearchIndex = [];
  for (const key of EMOJI_CATEGORY_ORDER) {
    for (const item of (cats[key] && cats[key].emojis) || []) emojiSearchIndex.push({ item, words: foldSearchText(item.k || '') });
  }
  return emojiSearchIndex;
}

// Every emoji whose shortcode contains the text, or one of whose words (English, or the
// interface language's) starts with it, in table order.
function searchEmoji(query, lang) {
  const q = String(query || '').toLowerCase().trim();
  if (!q) return [];
  const fq = foldSearchText(q);
  const local = emojiKeywordsFor(lang);
  const wordStart = (words) => words && (words.startsWith(fq) || words.includes(' ' + fq));
  return emojiIndex().filter(({ item, words }) => item.s.includes(q) || wordStart(words) || (local && wordStart(local[item.s]))).map((x) => x.item);
}

// ---------------------------------------------------------------- the picker

var emojiPickerState = null;

function emojiCategoryTitle(key) {
  const names = window.EMOJI_CATEGORY_NAMES || {};
  return names[key] || EMOJI_TITLES_BUILT_IN[key];
}

function emojiCell(emoji, shortcode, onPick) {
  return el('button', { class: 'emoji-cell', type: 'button', title: shortcode ? ':' + shortcode + ':' : null, on: { click: onPick } }, emoji);
}

// The grid of a whole category: about 1,900 cells in all are built on every opening, so they are
// made plainly and share one click handler on the grid.
function emojiTableGrid(items) {
  const grid = document.createElement('div');
  grid.className = 'emoji-grid';
  items.forEach((item, i) => {
    const b = document.createElement('button');
    b.className = 'emoji-cell';
    b.type = 'button';
    b.title = ':' + item.s + ':';
    b.dataset.i = String(i);
    b.textContent = item.e;
    grid.append(b);
  });
  grid.addEventListener('click', (e) => {
    const cell = e.target.closest('.emoji-cell');
    if (cell && grid.contains(cell)) pickTableEmoji(items[Number(cell.dataset.i)]);
  });
  return grid;
}

function pickTableEmoji(item) {
  const st = emojiPickerState;
  if (!st) return;
  const text = applySkinToEmoji(item.e, st.tone, !!item.skin);
  deliverEmoji(text);
}

function deliverEmoji(text) {
  const st = emojiPickerState;
  if (!st) return;
  if (typeof st.onEmojiSelect === 'function') {
    const fn = st.onEmojiSelect;
    closeEmojiPicker();
    fn(text);
    return;
  }
  addEmojiFrequent(text);
  renderEmojiRecent();
  const field = st.target;
  if (field && typeof field.value === 'string') {
    const start = field.selectionStart == null ? field.value.length : field.selectionStart;
    const end = field.selectionEnd == null ? start : field.selectionEnd;
    field.value = field.value.slice(0, start) + text + field.value.slice(end);
    const caret = start + text.length;
    try { field.setSelectionRange(caret, caret); } catch (_) { /* no selection on this field */ }
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.focus();
  }
}

function renderEmojiRecent() {
  const scroll = $('emoji-scroll');
  if (!scroll) return;
  const old = scroll.querySelector('.emoji-section-recent');
  const list = getEmojiFrequent();
  const section = list.length ? el('section', { class: 'emoji-section emoji-section-recent', dataset: { category: 'recent' } },
    el('div', { class: 'emoji-section-title' }, '🕐 Dažniausiai naudojamas'),
    el('div', { class: 'emoji-grid' }, list.map((e) => emojiCell(e, null, () => deliverEmoji(e))))) : null;
  if (old && section) old.replaceWith(section);
  else if (old) old.remove();
  else if (section) scroll.prepend(section);
  if (emojiPickerState && emojiPickerState.observer && section) emojiPickerState.observer.observe(section);
}

function markEmojiCategory(key) {
  if (emojiPickerState) emojiPickerState.category = key;
  document.querySelectorAll('#emoji-sidebar .emoji-sidebar-btn').forEach((b) => b.classList.toggle('active', b.dataset.category === key));
}

function renderEmojiTab() {
  const sidebar = $('emoji-sidebar');
  const scroll = $('emoji-scroll');
  if (!sidebar || !scroll) return;
  const cats = window.EMOJI_CATEGORIES || {};
  const toTop = (node) => { if (node && typeof node.scrollIntoView === 'function') node.scrollIntoView({ behavior: 'smooth', block: 'start' }); };
  setChildren(sidebar,
    el('button', { class: 'emoji-sidebar-btn', type: 'button', title: 'Dažniausiai naudojamas', dataset: { category: 'recent' },
      on: { click: () => scroll.scrollTo({ top: 0, behavior: 'smooth' }) } }, '🕐'),
    EMOJI_CATEGORY_ORDER.filter((k) => cats[k]).map((k) => el('button', {
      class: 'emoji-sidebar-btn', type: 'button', title: emojiCategoryTitle(k), dataset: { category: k },
      on: { click: () => toTop(scroll.querySelector('[data-category="' + k + '"]')) },
    }, cats[k].icon)));
  setChildren(scroll,
    EMOJI_CATEGORY_ORDER.filter((k) => cats[k]).map((k) => el('section', { class: 'emoji-section', dataset: { category: k } },
      el('div', { class: 'emoji-section-title' }, emojiCategoryTitle(k)), emojiTableGrid(cats[k].emojis))),
    el('section', { class: 'emoji-search-results hidden', id: 'emoji-search-results' }, el('div', { class: 'emoji-grid', id: 'emoji-search-grid' })));
  renderEmojiRecent();
  scroll.classList.remove('searching');
  markEmojiCategory('smileys');
  followEmojiScroll();
}

function stopFollowingEmojiScroll() {
  if (emojiPickerState && emojiPickerState.observer) emojiPickerState.observer.disconnect();
  if (emojiPickerState) emojiPickerState.observer = null;
}

function followEmojiScroll() {
  stopFollowingEmojiScroll();
  const scroll = $('emoji-scroll');
  if (!scroll || typeof window.IntersectionObserver !== 'function' || !emojiPickerState) return;
  const observer = new IntersectionObserver((entries) => {
    if (!emojiPickerState || emojiPickerState.query) return;
    for (const e of entries) if (e.isIntersecting) markEmojiCategory(e.target.dataset.category);
  }, { root: scroll, rootMargin: '-40% 0px -40% 0px' });
  scroll.querySelectorAll('.emoji-section').forEach((s) => observer.observe(s));
  emojiPickerState.observer = observer;
}

function renderEmojiSearch(text) {
  const scroll = $('emoji-scroll');
  const box = $('emoji-search-results');
  const grid = $('emoji-search-grid');
  if (!scroll || !box || !grid) return;
  const q = String(text || '').toLowerCase().trim();
  if (emojiPickerState) emojiPickerState.query = q;
  scroll.classList.toggle('searching', !!q);
  box.classList.toggle('hidden', !q);
  scroll.querySelectorAll('.emoji-section').forEach((s) => s.classList.toggle('hidden', !!q));
  if (!q) {
    setChildren(grid);
    return;
  }
  const lang = typeof window.getCurrentLang === 'function' ? window.getCurrentLang() : '';
  setChildren(grid, searchEmoji(q, lang).map((item) => emojiCell(item.e, item.s, () => pickTableEmoji(item))));
}

function renderSkinButton() {
  const btn = $('emoji-skin-btn');
  if (btn && emojiPickerState) btn.textContent = '👏' + (skinModifiers()[emojiPickerState.tone] || '');
}

function toggleSkinMenu() {
  const menu = $('emoji-skin-menu');
  if (!menu || !emojiPickerState) return;
  if (!menu.classList.contains('hidden')) {
    menu.classList.add('hidden');
    return;
  }
  const tones = [0, 1, 2, 3, 4, 5].filter((t) => t !== emojiPickerState.tone);
  setChildren(menu, tones.map((t) => el('button', {
    class: 'emoji-skin-option', type: 'button', dataset: { tone: t },
    on: { click: (e) => {
      e.stopPropagation();
      emojiPickerState.tone = t;
      setEmojiSkin(t);
      renderSkinButton();
      menu.classList.add('hidden');
    } },
  }, '👏' + skinModifiers()[t])));
  menu.classList.remove('hidden');
}

var EMOJI_TAB_PLACEHOLDERS = { gif: 'Ieškoti GIPHY', stickers: 'Ieškoti lipdukus...', emoji: 'Ieškoti emoji...' };

function switchEmojiTab(tab) {
  const st = emojiPickerState;
  if (!st) return;
  st.tab = tab;
  document.querySelectorAll('#emoji-picker-tabs .emoji-picker-tab').forEach((b) => b.classList.toggle('active', b.dataset.tab === tab));
  for (const t of ['gif', 'stickers', 'emoji']) $('emoji-tab-' + t) && $('emoji-tab-' + t).classList.toggle('hidden', t !== tab);
  $('emoji-skin-box') && $('emoji-skin-box').classList.toggle('hidden', tab !== 'emoji');
  const search = $('emoji-picker-search');
  if (search) {
    search.value = '';
    search.placeholder = EMOJI_TAB_PLACEHOLDERS[tab];
  }
  st.query = '';
  if (tab === 'gif') {
    stopFollowingEmojiScroll();
    if (typeof loadGifTab === 'function') loadGifTab('');
  } else if (tab === 'emoji') {
    renderEmojiTab();
  } else {
    stopFollowingEmojiScroll();
  }
}

function onEmojiSearchInput(e) {
  const st = emojiPickerState;
  if (!st) return;
  const text = e.currentTarget.value;
  if (st.tab === 'emoji') renderEmojiSearch(text);
  else if (st.tab === 'gif' && typeof scheduleGifSearch === 'function') scheduleGifSearch(text);
}

function closeEmojiPicker() {
  const st = emojiPickerState;
  stopFollowingEmojiScroll();
  const picker = $('emoji-picker');
  if (picker) {
    picker.classList.add('hidden');
    picker.classList.remove('emoji-only');
  }
  $('emoji-picker-tabs') && $('emoji-picker-tabs').classList.remove('hidden');
  $('emoji-skin-menu') && $('emoji-skin-menu').classList.add('hidden');
  if (typeof cancelGifSearch === 'function') cancelGifSearch();
  if (st && st.outside) document.removeEventListener('click', st.outside);
  emojiPickerState = null;
  if (st && typeof st.onClose === 'function') st.onClose();
}

function placeEmojiPicker(picker, anchor) {
  const m = 8;
  const r = anchor && anchor.getBoundingClientRect ? anchor.getBoundingClientRect() : { left: m, top: window.innerHeight, bottom: window.innerHeight };
  const estW = 368;
  const estH = 428;
  let left = Math.max(m, Math.min(r.left, window.innerWidth - estW - m));
  let top = r.top - m - estH;
  if (top < m) top = r.bottom + m;
  top = Math.max(m, Math.min(top, window.innerHeight - estH - m));
  picker.style.left = left + 'px';
  picker.style.top = top + 'px';
  requestAnimationFrame(() => {
    const w = picker.offsetWidth || 360;
    const h = picker.offsetHeight || 420;
    left = Math.max(m, Math.min(left, window.innerWidth - w - m));
    top = Math.max(m, Math.min(top, window.innerHeight - h - m));
    picker.style.left = left + 'px';
    picker.style.top = top + 'px';
  });
}

function showEmojiPicker(target, anchor, onClose, options) {
  const picker = $('emoji-picker');
  if (!picker) return;
  if (emojiPickerState) closeEmojiPicker();
  const opts = options || {};
  const emojiOnly = !!opts.emojiOnly;
  picker.classList.toggle('emoji-only', emojiOnly);
  $('emoji-picker-tabs') && $('emoji-picker-tabs').classList.toggle('hidden', emojiOnly);
  emojiPickerState = {
    target: target || null, anchor, onClose, onEmojiSelect: opts.onEmojiSelect || null, emojiOnly,
    tone: getEmojiSkin(), category: 'smileys', tab: 'emoji', query: '', observer: null, outside: null,
  };
  // Handlers are set as properties, so each opening replaces those of the one before.
  document.querySelectorAll('#emoji-picker-tabs .emoji-picker-tab').forEach((b) => { b.onclick = () => switchEmojiTab(b.dataset.tab); });
  const search = $('emoji-picker-search');
  if (search) {
    search.oninput = onEmojiSearchInput;
    // The page's own key handlers never see what is typed here.
    search.onkeydown = (e) => e.stopPropagation();
    search.onkeyup = (e) => e.stopPropagation();
  }
  const skinBtn = $('emoji-skin-btn');
  if (skinBtn) skinBtn.onclick = (e) => { e.stopPropagation(); toggleSkinMenu(); };
  renderSkinButton();
  picker.classList.remove('hidden');
  switchEmojiTab('emoji');
  placeEmojiPicker(picker, anchor);
  const st = emojiPickerState;
  setTimeout(() => {
    if (emojiPickerState !== st) return;
    st.outside = (e) => {
      const t = e.target;
      const skinBox = $('emoji-skin-box');
      if (skinBox && !skinBox.contains(t)) $('emoji-skin-menu') && $('emoji-skin-menu').classList.add('hidden');
      if (picker.contains(t) || (anchor && anchor.contains && anchor.contains(t))) return;
      closeEmojiPicker();
    };
    document.addEventListener('click', st.outside);
  }, 0);
}

export {
  addEmojiFrequent, applySkinToEmoji, closeEmojiPicker, getEmojiFrequent, getEmojiSkin, searchEmoji,
  showEmojiPicker,
};
