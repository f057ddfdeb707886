import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './harness.mjs';

const i18nOnly = (opts) => loadPage({ scripts: ['config.js', 'i18n.js'], bridge: false, ...opts });

test('system language detection picks the first supported tag', async () => {
  const cases = [
    [['en-GB'], 'en-GB'],
    [['en-AU', 'lt'], 'en-US'],
    [['EN'], 'en-US'],
    [['nb-NO'], 'no'],
    [['pt-BR'], 'pt'],
    [['  ', 'xx-YY', 'fr-CA'], 'fr'],
    [['zh-Hant'], 'zh'],
    [['xx'], null],
  ];
  for (const [langs, want] of cases) {
    const p = await i18nOnly({ languages: langs });
    assert.equal(p.win.detectSystemLanguage(), want, langs.join(','));
    assert.equal(p.win.getCurrentLang(), want || 'en-US');
    p.close();
  }
});

test('the stored choice wins over detection, unchecked', async () => {
  const p = await i18nOnly({ storage: { quillamar_lang: 'xx' }, languages: ['de'] });
  await p.win.initI18n();
  assert.equal(p.win.getCurrentLang(), 'xx');
  // No table for "xx": American English shows, the stored code stays.
  assert.equal(p.win.t('login'), 'Log in');
  assert.equal(p.win.localStorage.getItem('quillamar_lang'), 'xx');
  p.close();
});

test('lookup falls back to American English, then to the key', async () => {
  const locales = {
    de: { a: 'A-de', empty: '' },
    'en-US': { a: 'A-us', b: 'B-us', empty: 'E-us' },
    'en-GB': { a: 'A-gb' },
  };
  const p = await i18nOnly({ locales, storage: { quillamar_lang: 'de' } });
  await p.win.initI18n();
  const { t } = p.win;
  assert.equal(t('a'), 'A-de');
  assert.equal(t('b'), 'B-us');
  assert.equal(t('empty'), 'E-us', 'an empty text counts as missing');
  assert.equal(t('nowhere'), 'nowhere');
  await p.win.setLang('en-GB');
  assert.equal(t('a'), 'A-gb');
  assert.equal(t('b'), 'b', 'British English falls back to itself, not to American English');
  p.close();
});

test('a missing table leaves American English; with that gone too, keys show', async () => {
  const p = await i18nOnly({ locales: { fr: null, 'en-US': null }, storage: { quillamar_lang: 'fr' } });
  await p.win.initI18n();
  assert.equal(p.win.t('login'), 'login');
  p.close();
});

test('placeholders are filled once and values inserted unchanged', async () => {
  const locales = { 'en-US': { k: 'Hi {name}, {count} new; {name}! {missing}' } };
  const p = await i18nOnly({ locales, storage: { quillamar_lang: 'en-US' } });
  await p.win.initI18n();
  assert.equal(p.win.t('k', { name: '$& {count} $1', count: 3 }), 'Hi $& {count} $1, 3 new; $& {count} $1! {missing}');
  p.close();
});

test('setLang refuses unknown codes and switches known ones', async () => {
  const p = await i18nOnly({ storage: { quillamar_lang: 'lt' } });
  await p.win.initI18n();
  let hooked = null;
  p.win.onLangChange = (c) => { hooked = c; };
  await assert.rejects(p.win.setLang('en'), /Unknown language/);
  assert.equal(p.win.getCurrentLang(), 'lt');
  assert.equal(p.win.localStorage.getItem('quillamar_lang'), 'lt');
  assert.equal(await p.win.setLang('de'), 'de');
  assert.equal(hooked, 'de');
  assert.equal(p.doc.documentElement.lang, 'de');
  assert.equal(p.win.localStorage.getItem('quillamar_lang'), 'de');
  assert.ok(p.fetches.every((f) => f.init.cache === 'no-store'));
  p.close();
});

test('the translation pass fills text, placeholders, titles, attributes and markup', async () => {
  const locales = { 'en-US': { txt: 'Text', ph: 'Place', ttl: 'Tip', attr: 'Label', html: 'Hold <kbd>Shift</kbd>', both: 'Both' } };
  const p = await i18nOnly({ locales, storage: { quillamar_lang: 'en-US' } });
  p.doc.body.innerHTML = `
    <span id="a" data-i18n="txt">x</span>
    <input id="b" data-i18n="ph">
    <input id="c" data-i18n="txt" data-i18n-placeholder="both">
    <button id="d" data-i18n="attr" data-i18n-attr="aria-label">keep</button>
    <div id="e" data-i18n="html" data-i18n-html></div>
    <span id="f" data-i18n="txt" data-i18n-title="ttl"></span>`;
  await p.win.initI18n();
  const $ = (id) => p.doc.getElementById(id);
  assert.equal($('a').textContent, 'Text');
  assert.equal($('b').placeholder, 'Place');
  assert.equal($('c').placeholder, 'Both');
  assert.equal($('d').getAttribute('aria-label'), 'Label');
  assert.equal($('d').textContent, 'keep');
  assert.equal($('e').querySelector('kbd').textContent, 'Shift');
  assert.equal($('f').title, 'Tip');
  p.close();
});

test('thirty languages with their flags', async () => {
  const p = await i18nOnly({});
  const codes = Object.keys(p.win.LANGUAGES);
  assert.equal(codes.length, 30);
  assert.equal(codes[0], 'lt');
  assert.equal(p.win.LANG_FLAGS.lt, '🇱🇹');
  assert.equal(p.win.LANG_FLAGS['en-GB'], '🇬🇧');
  assert.equal(p.win.LANG_FLAGS.ar, '🇸🇦');
  p.close();
});
