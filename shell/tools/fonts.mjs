// The page's web fonts (dist/fonts.css loads them from fonts/), taken from the pinned npm packages
// of the lockfile rather than kept in the tree. One table for every place that serves the page:
// the app build stages them beside dist/, the end-to-end page server answers them from here.
//
//   node shell/tools/fonts.mjs --list        the served names, one a line
//   node shell/tools/fonts.mjs --out DIR     copies them into DIR (created when missing)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const MODULES = path.join(ROOT, 'node_modules');

const EMOJI = '@fontsource/noto-color-emoji';
const EMOJI_SUBSETS = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10', 'emoji'];

// Served name (below fonts/) -> the file in node_modules.
export const FONT_FILES = Object.freeze(Object.fromEntries([
  ...EMOJI_SUBSETS.map((s) => [`noto-color-emoji-${s}-400-normal.woff2`, `${EMOJI}/files/noto-color-emoji-${s}-400-normal.woff2`]),
  ['LICENSE-noto-color-emoji.txt', `${EMOJI}/LICENSE`],
  ['material-icons.woff2', 'material-icons/iconfont/material-icons.woff2'],
  ['LICENSE-material-icons.txt', 'material-icons/LICENSE'],
  ['material-symbols-outlined.woff2', 'material-symbols/material-symbols-outlined.woff2'],
  ['LICENSE-material-symbols.txt', 'material-symbols/LICENSE'],
]));

// The path on disk of a served font name, or null for a name that is not one of them.
export function fontSource(name) {
  return Object.hasOwn(FONT_FILES, name) ? path.join(MODULES, FONT_FILES[name]) : null;
}

export function copyFonts(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  for (const name of Object.keys(FONT_FILES)) {
    const from = fontSource(name);
    if (!fs.existsSync(from)) throw new Error(`missing ${FONT_FILES[name]}: run scripts/setup.sh (npm ci)`);
    fs.copyFileSync(from, path.join(outDir, name));
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [flag, dir] = process.argv.slice(2);
  if (flag === '--list') {
    process.stdout.write(Object.keys(FONT_FILES).join('\n') + '\n');
  } else if (flag === '--out' && dir) {
    copyFonts(dir);
  } else {
    process.stderr.write('usage: fonts.mjs --list | --out DIR\n');
    process.exit(2);
  }
}
