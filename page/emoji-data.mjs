// Writes the emoji picker's table from the pinned emojibase-data package (see package.json):
//   emoji-data.js              window.EMOJI_CATEGORIES, EMOJI_CATEGORY_NAMES and SKIN_MODIFIERS,
//                              each item {e, s, skin?, k} with k the English search words
//   emoji-keywords/<code>.json shortcode -> search words, for every interface language the
//                              data set has words for (loaded by the picker when it searches)
//   node page/emoji-data.mjs --out DIR   writes them into DIR (the app build's staged page)
//   node page/emoji-data.mjs --list      prints the file names, one a line
// The page tests call generateEmojiFiles() and serve the result from memory.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '..', 'package.json'));

// The picker's categories: key, sidebar icon, Lithuanian section title, emojibase groups.
const CATEGORIES = [
  ['smileys', '😀', 'Veidai', ['smileys-emotion']],
  ['people', '👍', 'Žmonės', ['people-body']],
  ['nature', '🐶', 'Gamta', ['animals-nature']],
  ['food', '🍎', 'Maistas', ['food-drink']],
  ['activities', '⚽', 'Veikla', ['activities']],
  ['objects', '💡', 'Objektai', ['objects', 'travel-places']],
  ['symbols', '❤️', 'Simboliai', ['symbols']],
  ['flags', '🏳️', 'Vėliavos', ['flags']],
];

// Interface language -> the data set's locale with words for it.
export const KEYWORD_LOCALES = {
  lt: 'lt', 'en-GB': 'en-gb', fr: 'fr', de: 'de', pl: 'pl', sv: 'sv', no: 'nb', fi: 'fi', et: 'et',
  ru: 'ru', uk: 'uk', it: 'it', es: 'es', pt: 'pt', nl: 'nl', hu: 'hu', da: 'da', zh: 'zh',
  hi: 'hi', ja: 'ja', ko: 'ko',
};

const SKIN_MODIFIERS = ['', '\u{1F3FB}', '\u{1F3FC}', '\u{1F3FD}', '\u{1F3FE}', '\u{1F3FF}'];

// Code points the page's emoji font draws, from the unicode-range lists of dist/fonts.css: an emoji
// the font cannot draw would show as an empty box, so it is left out of the table.
function fontCoverage() {
  const css = fs.readFileSync(path.join(HERE, '..', 'dist', 'fonts.css'), 'utf8');
  const covered = new Set();
  for (const block of css.split('@font-face').slice(1)) {
    if (!/font-family:\s*'Noto Color Emoji'/.test(block)) continue;
    const m = /unicode-range:\s*([^;]+);/.exec(block);
    if (!m) continue;
    for (const part of m[1].split(',')) {
      const [a, b] = part.trim().replace(/^U\+/i, '').split('-').map((h) => parseInt(h, 16));
      for (let c = a; c <= (b || a); c++) covered.add(c);
    }
  }
  return covered;
}

// Hexcode order, except that a sequence extending an emoji stands before that emoji.
const orderKey = (hex) => hex + '~';

function words(...lists) {
  const seen = new Set();
  for (const list of lists) {
    for (const w of list || []) {
      const s = String(w).toLowerCase().trim();
      if (s) seen.add(s);
    }
  }
  return [...seen].join(' ');
}

function shortcodeOf(hex, presets, taken) {
  for (const table of presets) {
    const v = table[hex];
    const list = Array.isArray(v) ? v : v ? [v] : [];
    for (const code of list) {
      const s = String(code).toLowerCase();
      if (/^[a-z0-9_+-]+$/.test(s) && !taken.has(s)) return s;
    }
  }
  return null;
}

function dataPackage(name) {
  try {
    return require(name);
  } catch (e) {
    if (e && e.code === 'MODULE_NOT_FOUND') throw new Error('the emoji table needs the npm package emojibase-data (pinned in package.json): run npm ci');
    throw e;
  }
}

export function buildTable() {
  const data = dataPackage('emojibase-data/en/data.json');
  const groups = require('emojibase-data/meta/groups.json').groups;
  const presets = [require('emojibase-data/en/shortcodes/iamcal.json'), require('emojibase-data/en/shortcodes/emojibase.json')];
  const version = require('emojibase-data/package.json').version;
  const covered = fontCoverage();
  const drawable = (emoji) => [...emoji].every((ch) => covered.has(ch.codePointAt(0)));
  const byGroup = new Map(CATEGORIES.flatMap(([key, , , gs]) => gs.map((g) => [g, key])));
  const lists = Object.fromEntries(CATEGORIES.map(([key]) => [key, []]));
  const taken = new Set();
  const rows = data
    .filter((d) => d.group != null && byGroup.has(groups[d.group]) && drawable(d.emoji) && d.emoji.length <= 14)
    .sort((a, b) => (orderKey(a.hexcode) < orderKey(b.hexcode) ? -1 : 1));
  for (const d of rows) {
    const s = shortcodeOf(d.hexcode, presets, taken);
    if (!s) continue;
    taken.add(s);
    const item = { e: d.emoji, s };
    if (Array.isArray(d.skins) && d.skins.length) {
      // The toned form without its modifier: the base as it takes a modifier, without the
      // presentation selector that the untoned form may carry before it.
      const toned = d.skins.find((x) => x.tone === 1 || (Array.isArray(x.tone) && x.tone[0] === 1)) || d.skins[0];
      item.e = toned.emoji.replace(/[\u{1F3FB}-\u{1F3FF}]/gu, '');
      item.skin = 1;
    }
    item.k = words([d.label], d.tags);
    item.h = d.hexcode;
    lists[byGroup.get(groups[d.group])].push(item);
  }
  return { version, lists };
}

function keywordTable(locale, lists) {
  const data = require('emojibase-data/' + locale + '/data.json');
  const byHex = new Map(data.map((d) => [d.hexcode, d]));
  const out = {};
  for (const list of Object.values(lists)) {
    for (const item of list) {
      const d = byHex.get(item.h);
      if (d) out[item.s] = words([d.label], d.tags);
    }
  }
  return out;
}

// name -> text of every generated file.
export function generateEmojiFiles() {
  const { version, lists } = buildTable();
  const categories = {};
  const names = {};
  for (const [key, icon, title] of CATEGORIES) {
    categories[key] = { icon, emojis: lists[key].map(({ e, s, skin, k }) => (skin ? { e, s, skin, k } : { e, s, k })) };
    names[key] = title;
  }
  const files = {};
  files['emoji-data.js'] = [
    '// Generated by page/emoji-data.mjs from emojibase-data ' + version + ': edit the generator, not this file.',
    'window.EMOJI_CATEGORY_NAMES = ' + JSON.stringify(names) + ';',
    'window.SKIN_MODIFIERS = ' + JSON.stringify(SKIN_MODIFIERS) + ';',
    'window.EMOJI_CATEGORIES = ' + JSON.stringify(categories) + ';',
    '',
  ].join('\n');
  for (const [code, locale] of Object.entries(KEYWORD_LOCALES)) {
    files['emoji-keywords/' + code + '.json'] = JSON.stringify(keywordTable(locale, lists));
  }
  return files;
}

export function emojiFileNames() {
  return ['emoji-data.js', ...Object.keys(KEYWORD_LOCALES).map((c) => 'emoji-keywords/' + c + '.json')];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (process.argv.includes('--list')) {
    process.stdout.write(emojiFileNames().join('\n') + '\n');
  } else {
    const at = process.argv.indexOf('--out');
    const out = at > 0 ? process.argv[at + 1] : undefined;
    if (!out) {
      console.error('usage: node page/emoji-data.mjs --out DIR | --list');
      process.exit(2);
    }
    for (const [name, text] of Object.entries(generateEmojiFiles())) {
      const file = path.join(out, name);
      if (fs.existsSync(file) && fs.readFileSync(file, 'utf8') === text) continue;
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, text);
    }
  }
}
