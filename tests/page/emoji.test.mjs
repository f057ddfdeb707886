// The emoji picker: the generated table, skin tones, the recent list and the search by shortcode
// and by words in English and in the interface language.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';

const MOD = { 3: '\u{1F3FD}', 5: '\u{1F3FF}' };
const page = (opts = {}) => loadPage({ bridge: false, languages: ['lt'], ...opts });
const all = (win) => Object.values(win.EMOJI_CATEGORIES).flatMap((c) => c.emojis);
const find = (win, s) => all(win).find((x) => x.s === s);

test('the generated table: eight categories in order, unique shortcodes, tone flags only on people', async () => {
  const p = await page({ scripts: ['emoji-data.js'] });
  const cats = p.win.EMOJI_CATEGORIES;
  assert.deepEqual(Object.keys(cats), ['smileys', 'people', 'nature', 'food', 'activities', 'objects', 'symbols', 'flags']);
  assert.deepEqual(Object.values(cats).map((c) => c.icon), ['😀', '👍', '🐶', '🍎', '⚽', '💡', '❤️', '🏳️']);
  assert.deepEqual(Object.values(p.win.EMOJI_CATEGORY_NAMES), ['Veidai', 'Žmonės', 'Gamta', 'Maistas', 'Veikla', 'Objektai', 'Simboliai', 'Vėliavos']);
  assert.deepEqual([...p.win.SKIN_MODIFIERS], ['', '\u{1F3FB}', '\u{1F3FC}', '\u{1F3FD}', '\u{1F3FE}', '\u{1F3FF}']);
  const items = all(p.win);
  assert.ok(items.length > 1800 && items.length < 2000, String(items.length));
  assert.equal(new Set(items.map((x) => x.s)).size, items.length, 'shortcodes are unique');
  for (const x of items) {
    assert.match(x.s, /^[a-z0-9_+-]+$/, x.s);
    assert.ok(x.e.length <= 14, x.s);
    assert.ok(!/[\u{1F3FB}-\u{1F3FF}]/u.test(x.e), x.s + ' holds no tone itself');
  }
  for (const [key, c] of Object.entries(cats)) {
    const toned = c.emojis.filter((x) => x.skin).length;
    if (key === 'people') assert.ok(toned > 300, String(toned));
    else assert.equal(toned, 0, key);
  }
  assert.equal(find(p.win, 'grinning').e, '😀');
  assert.equal(find(p.win, '+1').e, '👍');
  assert.equal(find(p.win, 'flag-ac').e, '🇦🇨');
  // A sequence that extends an emoji stands before it.
  const people = cats.people.emojis.map((x) => x.s);
  assert.ok(people.indexOf('woman-running') < people.indexOf('runner'), 'woman-running before runner');
  p.close();
});

test('skin tones are applied after the base, after the first part of a joined sequence, and never twice', async () => {
  const p = await page({ scripts: ['emoji-data.js', 'config.js', 'i18n.js', 'main.js'] });
  const apply = p.win.applySkinToEmoji;
  const cases = [
    ['👍', 3, true, '👍' + MOD[3]],
    ['😀', 3, false, '😀'],
    ['🏃‍♀️', 3, true, '🏃' + MOD[3] + '‍♀️'],
    ['👍' + MOD[5], 3, true, '👍' + MOD[5]],
    ['👍', 0, true, '👍'],
    ['👍', 9, true, '👍'],
  ];
  for (const [e, tone, skin, want] of cases) assert.equal(apply(e, tone, skin), want, e + ' ' + tone);
  for (const [raw, want] of [['3', 3], ['0', 0], ['5', 5], ['7', 0], ['abc', 0], ['-1', 0], [null, 0]]) {
    if (raw == null) p.win.localStorage.removeItem('quillamar_emoji_skin');
    else p.win.localStorage.setItem('quillamar_emoji_skin', raw);
    assert.equal(p.win.getEmojiSkin(), want, String(raw));
  }
  p.close();
});

test('the recent list keeps one entry per emoji, 30 at most, and is cleaned when read', async () => {
  const p = await page({
    scripts: ['emoji-data.js', 'config.js', 'i18n.js', 'main.js'],
    storage: { quillamar_emoji_frequent: JSON.stringify(['😀', 7, 'x'.repeat(21), '\u{1F3FD}', '', '👍']) },
  });
  const w = p.win;
  assert.deepEqual([...w.getEmojiFrequent()], ['😀', '👍']);
  assert.deepEqual(JSON.parse(w.localStorage.getItem('quillamar_emoji_frequent')), ['😀', '👍'], 'written back cleaned');
  w.addEmojiFrequent('👍');
  w.addEmojiFrequent('👍');
  assert.deepEqual([...w.getEmojiFrequent()], ['👍', '😀']);
  w.addEmojiFrequent('\u{1F3FB}');
  w.addEmojiFrequent(42);
  assert.deepEqual([...w.getEmojiFrequent()], ['👍', '😀']);
  const codes = all(w).slice(0, 31).map((x) => x.e);
  w.localStorage.removeItem('quillamar_emoji_frequent');
  codes.forEach((e) => w.addEmojiFrequent(e));
  const list = w.getEmojiFrequent();
  assert.equal(list.length, 30);
  assert.equal(list[0], codes[30]);
  assert.ok(!list.includes(codes[0]), 'the oldest is pushed out');
  p.close();
});

test('search: shortcodes in table order, English words, and the interface language with or without accents', async () => {
  const p = await page({ scripts: ['emoji-data.js', 'config.js', 'i18n.js', 'main.js'] });
  const w = p.win;
  const codes = (q, lang) => Array.from(w.searchEmoji(q, lang), (x) => x.s);
  const flags = codes('flag', 'en-US');
  const want = Array.from(all(w)).filter((x) => x.s.includes('flag') || /(^| )flag/.test(x.k)).map((x) => x.s);
  assert.deepEqual(flags, want, 'every match, in table order');
  assert.ok(flags.includes('flag-lt') && flags.includes('triangular_flag_on_post'));
  assert.ok(codes('thumbs', 'en-US').includes('+1'), 'an English word');
  assert.deepEqual(codes('', 'en-US'), []);
  // Lithuanian words arrive with the language's word file, fetched once.
  assert.ok(!codes('širdis', 'lt').includes('heart'), 'not before the words are loaded');
  await idle();
  assert.ok(codes('širdis', 'lt').includes('heart'), 'a Lithuanian word');
  assert.ok(codes('sirdis', 'lt').includes('heart'), 'accents are optional');
  assert.ok(codes('heart', 'lt').includes('heart'), 'English still works in Lithuanian');
  w.searchEmoji('daumen', 'de'); // starts the German file's fetch
  await idle();
  assert.ok(codes('daumen', 'de').includes('+1'), 'a German word once its file is in');
  assert.equal(p.fetches.filter((f) => f.url.endsWith('/emoji-keywords/lt.json')).length, 1);
  p.close();
});

test('the picker inserts at the caret with the tone, records it, and a reaction in emoji-only mode is not recorded', async () => {
  const p = await page({ storage: { quillamar_emoji_skin: '3' } });
  const w = p.win;
  const $ = (id) => p.doc.getElementById(id);
  const field = p.doc.createElement('textarea');
  p.doc.body.append(field);
  field.value = 'ab';
  field.setSelectionRange(1, 1);
  const anchor = p.doc.createElement('button');
  p.doc.body.append(anchor);
  let closed = 0;
  w.showEmojiPicker(field, anchor, () => { closed++; });
  assert.equal($('emoji-picker').classList.contains('hidden'), false);
  assert.equal($('emoji-skin-btn').textContent, '👏' + MOD[3]);
  assert.equal($('emoji-picker-search').placeholder, 'Ieškoti emoji...');
  const cell = (s) => [...p.doc.querySelectorAll('#emoji-scroll .emoji-section:not(.emoji-section-recent) .emoji-cell')].find((c) => c.title === ':' + s + ':');
  cell('+1').click();
  assert.equal(field.value, 'a👍' + MOD[3] + 'b');
  assert.equal(field.selectionStart, 1 + ('👍' + MOD[3]).length);
  assert.equal($('emoji-picker').classList.contains('hidden'), false, 'stays open');
  cell('grinning').click();
  assert.deepEqual([...w.getEmojiFrequent()], ['😀', '👍' + MOD[3]]);
  const recent = [...p.doc.querySelectorAll('.emoji-section-recent .emoji-cell')].map((c) => c.textContent);
  assert.deepEqual(recent, ['😀', '👍' + MOD[3]]);
  // Searching hides the sections and lists the matches.
  const search = $('emoji-picker-search');
  search.value = 'Grinning ';
  search.dispatchEvent(new w.Event('input'));
  const hits = [...p.doc.querySelectorAll('#emoji-search-grid .emoji-cell')].map((c) => c.title);
  assert.ok(hits.includes(':grinning:') && hits.length < 20, hits.join(' '));
  assert.ok(p.doc.querySelector('.emoji-section[data-category="smileys"]').classList.contains('hidden'));
  w.closeEmojiPicker();
  assert.equal(closed, 1);

  let picked = null;
  w.showEmojiPicker(null, anchor, () => {}, { emojiOnly: true, onEmojiSelect: (e) => { picked = e; } });
  assert.ok($('emoji-picker-tabs').classList.contains('hidden'), 'no tabs in emoji-only mode');
  cell('+1').click();
  assert.equal(picked, '👍' + MOD[3]);
  assert.equal($('emoji-picker').classList.contains('hidden'), true, 'a reaction closes the picker');
  assert.deepEqual([...w.getEmojiFrequent()], ['😀', '👍' + MOD[3]], 'not recorded');
  assert.equal($('emoji-picker-tabs').classList.contains('hidden'), false, 'the tab row is back');
  p.close();
});

test('the skin-tone menu offers the five other tones and stores the choice', async () => {
  const p = await page();
  const $ = (id) => p.doc.getElementById(id);
  const anchor = p.doc.createElement('button');
  p.doc.body.append(anchor);
  p.win.showEmojiPicker(null, anchor, () => {});
  $('emoji-skin-btn').click();
  const options = [...p.doc.querySelectorAll('#emoji-skin-menu .emoji-skin-option')];
  assert.deepEqual(options.map((o) => o.dataset.tone), ['1', '2', '3', '4', '5']);
  options[4].click();
  assert.equal(p.win.localStorage.getItem('quillamar_emoji_skin'), '5');
  assert.equal($('emoji-skin-btn').textContent, '👏' + MOD[5]);
  assert.ok($('emoji-skin-menu').classList.contains('hidden'));
  p.close();
});
