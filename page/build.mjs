// Joins the page's source modules (page/src/) into the one classic script the page loads,
// dist/main.js. The modules share one global scope, so the order below is the order in which
// their top-level statements run; a module may use what an earlier one defines at load time.
//   node page/build.mjs          writes dist/main.js
//   node page/build.mjs --check  exits 1 when dist/main.js differs from the joined sources
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SRC = path.join(HERE, 'src');
export const OUT = path.join(HERE, '..', 'dist', 'main.js');

export const MODULES = [
  'bridge', 'hooks', 'dom', 'state', 'session', 'api', 'ui', 'avatars', 'user-bar', 'sign-in',
  'avatar-editor', 'updates', 'titlebar', 'start',
];

export function joinPage() {
  const present = fs.readdirSync(SRC).filter((f) => f.endsWith('.js')).map((f) => f.slice(0, -3)).sort();
  const stray = present.filter((m) => !MODULES.includes(m));
  if (stray.length) throw new Error('page/src holds modules missing from the build order: ' + stray.join(', '));
  const parts = ['// Built by page/build.mjs from page/src/: edit those files, then run the build.\n'];
  for (const m of MODULES) {
    const text = fs.readFileSync(path.join(SRC, m + '.js'), 'utf8');
    parts.push('\n// ==== ' + m + '.js\n' + (text.endsWith('\n') ? text : text + '\n'));
  }
  return parts.join('');
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const joined = joinPage();
  if (process.argv.includes('--check')) {
    const current = fs.existsSync(OUT) ? fs.readFileSync(OUT, 'utf8') : '';
    if (current !== joined) {
      console.error('dist/main.js is out of date with page/src/: run `node page/build.mjs`');
      process.exit(1);
    }
  } else if (!fs.existsSync(OUT) || fs.readFileSync(OUT, 'utf8') !== joined) {
    fs.writeFileSync(OUT, joined);
  }
}
