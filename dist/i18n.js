// Translation layer: chooses the interface language, loads its table and the American English
// fallback, answers lookups and fills the marked elements of the page.
(function () {
  'use strict';
  const STORAGE_KEY = 'quillamar_lang';
  const DEFAULT_LANG = 'en-US';

  // code -> [native name, country of the flag, system tags that select it]
  const TABLE = [
    ['lt', 'Lietuvių', 'LT', ['lt', 'lt-LT']],
    ['en-US', 'English (US)', 'US', ['en', 'en-US']],
    ['en-GB', 'English (UK)', 'GB', ['en-GB']],
    ['fr', 'Français', 'FR', ['fr', 'fr-FR', 'fr-CA']],
    ['de', 'Deutsch', 'DE', ['de', 'de-DE', 'de-AT', 'de-CH']],
    ['pl', 'Polski', 'PL', ['pl', 'pl-PL']],
    ['sv', 'Svenska', 'SE', ['sv', 'sv-SE']],
    ['no', 'Norsk', 'NO', ['no', 'nb', 'nb-NO', 'nn', 'nn-NO']],
    ['fi', 'Suomi', 'FI', ['fi', 'fi-FI']],
    ['et', 'Eesti', 'EE', ['et', 'et-EE']],
    ['lv', 'Latviešu', 'LV', ['lv', 'lv-LV']],
    ['ru', 'Русский', 'RU', ['ru', 'ru-RU']],
    ['uk', 'Українська', 'UA', ['uk', 'uk-UA']],
    ['bg', 'Български', 'BG', ['bg', 'bg-BG']],
    ['ro', 'Română', 'RO', ['ro', 'ro-RO']],
    ['it', 'Italiano', 'IT', ['it', 'it-IT']],
    ['es', 'Español', 'ES', ['es', 'es-ES', 'es-MX']],
    ['pt', 'Português', 'PT', ['pt', 'pt-BR', 'pt-PT']],
    ['el', 'Ελληνικά', 'GR', ['el', 'el-GR']],
    ['nl', 'Nederlands', 'NL', ['nl', 'nl-NL']],
    ['cs', 'Čeština', 'CZ', ['cs', 'cs-CZ']],
    ['sk', 'Slovenčina', 'SK', ['sk', 'sk-SK']],
    ['hu', 'Magyar', 'HU', ['hu', 'hu-HU']],
    ['da', 'Dansk', 'DK', ['da', 'da-DK']],
    ['tr', 'Türkçe', 'TR', ['tr', 'tr-TR']],
    ['zh', '中文', 'CN', ['zh', 'zh-CN', 'zh-TW', 'zh-Hans', 'zh-Hant']],
    ['hi', 'हिन्दी', 'IN', ['hi', 'hi-IN']],
    ['ja', '日本語', 'JP', ['ja', 'ja-JP']],
    ['ko', '한국어', 'KR', ['ko', 'ko-KR']],
    ['ar', 'العربية', 'SA', ['ar', 'ar-SA', 'ar-EG']],
  ];

  const LANGUAGES = {};
  const LANG_FLAGS = {};
  const flagOf = (cc) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));
  for (const [code, name, cc] of TABLE) {
    LANGUAGES[code] = name;
    LANG_FLAGS[code] = flagOf(cc);
  }

  function findTag(tag) {
    const lower = tag.toLowerCase();
    for (const row of TABLE) {
      if (row[3].some((t) => t.toLowerCase() === lower)) return row[0];
    }
    return null;
  }

  function detectSystemLanguage() {
    const nav = window.navigator || {};
    const list = nav.languages && nav.languages.length ? Array.from(nav.languages) : [nav.language];
    for (const raw of list) {
      if (!raw) continue;
      const tag = String(raw).trim();
      if (!tag) continue;
      const code = findTag(tag) || findTag(tag.split('-')[0]);
      if (code) return code;
    }
    return null;
  }

  function storedLang() {
    try {
      return window.localStorage.getItem(STORAGE_KEY);
    } catch (_) {
      return null;
    }
  }

  let currentLang = storedLang() || detectSystemLanguage() || DEFAULT_LANG;
  let current = {};
  let fallback = {};

  function localeUrl(code) {
    const rel = 'locales/' + code + '.json';
    try {
      return new URL(rel, window.location.href).href;
    } catch (_) {
      return new URL(rel, window.location.origin).href;
    }
  }

  async function fetchTable(code) {
    const res = await fetch(localeUrl(code), { cache: 'no-store' });
    if (!res.ok) throw new Error('Locale not found: ' + code);
    const data = await res.json();
    return data && typeof data === 'object' && !Array.isArray(data) ? data : {};
  }

  async function fetchFallback() {
    try {
      return await fetchTable('en-US');
    } catch (_) {
      return {};
    }
  }

  // Never fails: a missing table leaves the current one empty and American English behind it.
  async function loadLang(code) {
    try {
      const table = await fetchTable(code);
      const fb = code === 'en-US' || code === 'en-GB' ? table : await fetchFallback();
      current = table;
      fallback = fb;
    } catch (e) {
      console.warn('i18n load failed for', code, e);
      const fb = await fetchFallback();
      current = {};
      fallback = fb;
    }
  }

  function t(key, values) {
    let text = current[key];
    if (typeof text !== 'string' || text === '') text = fallback[key];
    if (typeof text !== 'string' || text === '') text = key;
    if (values && typeof values === 'object') {
      // One pass over the text, so an inserted value is never searched again.
      text = text.replace(/\{([A-Za-z0-9_]+)\}/g, (m, name) =>
        Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : m);
    }
    return text;
  }

  function isField(el) {
    return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';
  }

  function applyTranslations() {
    const doc = window.document;
    doc.querySelectorAll('[data-i18n]').forEach((el) => {
      const key = el.getAttribute('data-i18n');
      if (!key) return;
      const text = t(key);
      if (isField(el)) {
        if (!el.hasAttribute('data-i18n-placeholder')) el.placeholder = text;
      } else if (el.getAttribute('data-i18n-attr')) {
        el.setAttribute(el.getAttribute('data-i18n-attr'), text);
      } else if (el.hasAttribute('data-i18n-html')) {
        el.innerHTML = text; // only the page's own tables reach here
      } else {
        el.textContent = text;
      }
    });
    doc.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
      const key = el.getAttribute('data-i18n-placeholder');
      if (key) el.placeholder = t(key);
    });
    doc.querySelectorAll('[data-i18n-title]').forEach((el) => {
      const key = el.getAttribute('data-i18n-title');
      if (key) el.title = t(key);
    });
  }

  async function setLang(code) {
    if (!Object.prototype.hasOwnProperty.call(LANGUAGES, code)) throw new Error('Unknown language');
    currentLang = code;
    try {
      window.localStorage.setItem(STORAGE_KEY, code);
    } catch (_) { /* storage full or blocked: the switch still applies */ }
    await loadLang(code);
    window.document.documentElement.lang = code;
    applyTranslations();
    const raf = window.requestAnimationFrame || ((f) => setTimeout(f, 16));
    raf(() => applyTranslations());
    if (typeof window.onLangChange === 'function') window.onLangChange(code);
    return code;
  }

  async function initI18n() {
    await loadLang(currentLang);
    window.document.documentElement.lang = currentLang;
    applyTranslations();
  }

  Object.assign(window, {
    LANGUAGES,
    LANG_FLAGS,
    t,
    setLang,
    applyTranslations,
    initI18n,
    detectSystemLanguage,
    getLanguages: () => LANGUAGES,
    getCurrentLang: () => currentLang,
  });
})();
