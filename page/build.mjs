// Joins the page's source modules (page/src/) into the one classic script the page loads as
// "/main.js". The modules share one global scope, so the order below is the order in which their
// top-level statements run; a module may use what an earlier one defines at load time.
//   node page/build.mjs --out FILE   writes the joined script (the app build does, into its
//                                    staged copy of dist/; the page tests join in memory)
//   --bridge-out FILE                writes the drag-and-drop bridge module (DROP_BRIDGE)
//   --livekit-out FILE               writes the LiveKit client library asset (LIVEKIT_CLIENT)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import * as esbuild from 'esbuild';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SRC = path.join(HERE, 'src');

export const MODULES = [
  'voice-livekit', 'voice-native',
  'bridge', 'hooks', 'dom', 'state', 'session', 'api', 'ui', 'avatars', 'user-bar', 'sign-in',
  'avatar-editor', 'updates', 'titlebar', 'messages', 'dm-chat', 'groups', 'voice-settings', 'settings', 'emoji-picker',
  'gif-search', 'dm-socket', 'friends', 'chats-list', 'servers', 'channels', 'voice-view', 'channel-chat', 'invites',
  'message-actions', 'composer', 'image-preview',
  'dm-signaling', 'call-native', 'call-sounds', 'call-window', 'dm-video-call', 'dm-livekit-call',
  'file-cards', 'file-transfer',
  'start',
];

export function joinPage(src = SRC) {
  const present = fs.readdirSync(src).filter((f) => f.endsWith('.js')).map((f) => f.slice(0, -3)).sort();
  const stray = present.filter((m) => !MODULES.includes(m));
  if (stray.length) throw new Error('page/src holds modules missing from the build order: ' + stray.join(', '));
  const parts = ['// Built by page/build.mjs from page/src/: edit those files, then run the build.\n'];
  for (const m of MODULES) {
    const text = fs.readFileSync(path.join(src, m + '.js'), 'utf8');
    parts.push('\n// ==== ' + m + '.js\n' + (text.endsWith('\n') ? text : text + '\n'));
  }
  return parts.join('');
}

// The page script as the shell loads it, built by esbuild with a source map: inline (the tests,
// the dev server) or as FILE.map beside the script (--out FILE).
export function buildPage({ src = SRC, map = 'inline', outName = 'main.js' } = {}) {
  const result = esbuild.buildSync({
    stdin: { contents: joinPage(src), sourcefile: 'page.js', loader: 'js' },
    outfile: outName, write: false, sourcemap: map === 'inline' ? 'inline' : 'linked',
    target: 'chrome102', charset: 'utf8', legalComments: 'inline', logLevel: 'silent',
  });
  const file = (ext) => result.outputFiles.find((f) => f.path.endsWith(ext));
  return { code: file('.js').text, map: map === 'inline' ? null : file('.js.map').text };
}

// The drag-and-drop bridge module as the page loads it: React and ReactDOM from the pinned npm
// packages (their production builds), then the bridge itself.
export const DROP_BRIDGE = 'assets/main-DHXxLYHE.js';
const require = createRequire(path.join(HERE, '..', 'package.json'));
const REACT_FILES = [['react', 'umd/react.production.min.js'], ['react-dom', 'umd/react-dom.production.min.js']];

export function joinDropBridge() {
  const parts = REACT_FILES.map(([pkg, rel]) => {
    let file;
    try {
      // The packages export no such subpath: the file is found beside their package.json.
      file = path.join(path.dirname(require.resolve(pkg + '/package.json')), rel);
      fs.accessSync(file);
    } catch (_) {
      throw new Error('npm package file ' + pkg + '/' + rel + ' is missing: run scripts/setup.sh (npm ci) to install the pinned packages');
    }
    return '// ==== ' + pkg + '/' + rel + '\n' + fs.readFileSync(file, 'utf8');
  });
  parts.push('// ==== page/drop-bridge.js\n' + fs.readFileSync(path.join(HERE, 'drop-bridge.js'), 'utf8'));
  return parts.join('\n');
}

// The LiveKit client library as a page asset of its own: its UMD build from the pinned npm
// package, which sets window.LivekitClient. The LiveKit paths load it on first use.
export const LIVEKIT_CLIENT = 'assets/livekit-client.js';
const LIVEKIT_FILE = ['livekit-client', 'dist/livekit-client.umd.js'];

export function joinLivekitClient() {
  const [pkg, rel] = LIVEKIT_FILE;
  let file;
  try {
    // The package exports no package.json: its main entry (the UMD build) sits in its dist/.
    file = path.join(path.dirname(path.dirname(require.resolve(pkg))), rel);
    fs.accessSync(file);
  } catch (_) {
    throw new Error('npm package file ' + pkg + '/' + rel + ' is missing: run scripts/setup.sh (npm ci) to install the pinned packages');
  }
  // The source-map comment would point at a file the page does not serve.
  const text = fs.readFileSync(file, 'utf8').replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n');
  return '// ==== ' + pkg + '/' + rel + '\n' + text;
}

function writeIfChanged(out, text) {
  // Rewritten only when it changed, so the build does not re-embed an unchanged page.
  if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== text) {
    fs.mkdirSync(path.dirname(out), { recursive: true });
    fs.writeFileSync(out, text);
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const at = process.argv.indexOf('--out');
  const out = at > 0 ? process.argv[at + 1] : undefined;
  const bat = process.argv.indexOf('--bridge-out');
  const bridgeOut = bat > 0 ? process.argv[bat + 1] : undefined;
  const lat = process.argv.indexOf('--livekit-out');
  const livekitOut = lat > 0 ? process.argv[lat + 1] : undefined;
  if (!out && !bridgeOut && !livekitOut) {
    console.error('usage: node page/build.mjs [--out FILE] [--bridge-out FILE] [--livekit-out FILE]');
    process.exit(2);
  }
  if (out) {
    const { code, map } = buildPage({ map: 'file', outName: path.basename(out) });
    writeIfChanged(out, code);
    writeIfChanged(out + '.map', map);
  }
  if (bridgeOut) writeIfChanged(bridgeOut, joinDropBridge());
  if (livekitOut) writeIfChanged(livekitOut, joinLivekitClient());
}
