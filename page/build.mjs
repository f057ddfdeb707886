// Builds the page's script "/main.js" with esbuild: page/src/ holds ES modules, page/src/main.js is
// the entry (it imports every module in the order their top-level statements run), and the bundle
// is one classic script (an IIFE) with a source map.
//   node page/build.mjs --out FILE   writes the script and FILE.map beside it (the app build does,
//                                    into its staged copy of dist/; the page tests build in memory
//                                    with an inline map)
//   --bridge-out FILE                writes the drag-and-drop bridge module (DROP_BRIDGE)
//   --livekit-out FILE               writes the LiveKit client library asset (LIVEKIT_CLIENT)
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import * as esbuild from 'esbuild';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SRC = path.join(HERE, 'src');
const ENTRY = 'main';
const TEST_HOOK = 'test-hook';

const moduleNames = (src) => fs.readdirSync(src).filter((f) => f.endsWith('.js')).map((f) => f.slice(0, -3)).sort();
// The page's modules (file names without .js).
export const MODULES = moduleNames(SRC);

// The top-level names of a module, as the code style writes them (a declaration at column 0):
// [name, assignable].
function topLevelNames(text) {
  const out = new Map();
  const re = /^(?:export\s+)?(?:(?:async\s+)?function\s*\*?\s*([A-Za-z_$][\w$]*)|(var|let|const)\s+([A-Za-z_$][\w$]*)|class\s+([A-Za-z_$][\w$]*))/gm;
  for (const m of text.matchAll(re)) {
    const name = m[1] || m[3] || m[4];
    if (!out.has(name)) out.set(name, m[2] !== 'const');
  }
  return out;
}
const setterOf = (name) => 'set' + name.replace(/^_+/, '').replace(/^./, (c) => c.toUpperCase());

// Each module registers its top-level names with the test hook (page/src/test-hook.js): a getter,
// and a setter for what may change; a value with a store action changes through it.
const testHookPlugin = (src) => ({
  name: 'test-hook',
  setup(build) {
    build.onLoad({ filter: /\.js$/ }, async (args) => {
      const text = await fs.promises.readFile(args.path, 'utf8');
      const name = path.basename(args.path, '.js');
      if (path.dirname(args.path) !== src || name === ENTRY || name === TEST_HOOK) return { contents: text, loader: 'js' };
      const names = topLevelNames(text);
      const parts = [];
      for (const [n, assignable] of names) {
        parts.push(`get ${n}() { return ${n}; }`);
        if (names.has(setterOf(n)) && assignable) parts.push(`set ${n}(v) { ${setterOf(n)}(v); }`);
        else if (assignable) parts.push(`set ${n}(v) { ${n} = v; }`);
      }
      const register = `\nimport { registerTestNames as __registerTestNames } from './${TEST_HOOK}.js';\n` +
        `__registerTestNames({ ${parts.join(', ')} });\n`;
      return { contents: text + register, loader: 'js' };
    });
  },
});

// The bundle as { code, map }: map 'inline' puts the source map into the code, 'file' returns it
// apart (the code then names outName + '.map'). A file of src/ the entry does not reach is an
// error: it would silently be left out.
export async function buildPage({ src = SRC, map = 'inline', outName = 'main.js' } = {}) {
  const result = await esbuild.build({
    entryPoints: [path.join(src, ENTRY + '.js')], bundle: true, format: 'iife', outfile: outName, write: false,
    sourcemap: map === 'inline' ? 'inline' : 'linked', metafile: true, plugins: [testHookPlugin(src)],
    target: 'chrome102', charset: 'utf8', legalComments: 'inline', logLevel: 'silent', absWorkingDir: src,
  });
  const reached = new Set(Object.keys(result.metafile.inputs).map((f) => path.basename(f, '.js')));
  const stray = moduleNames(src).filter((m) => !reached.has(m));
  if (stray.length) throw new Error('page/src holds modules the entry does not reach: ' + stray.join(', '));
  const file = (ext) => result.outputFiles.find((f) => f.path.endsWith(ext));
  return { code: file('.js').text, map: map === 'inline' ? null : file('.js.map').text };
}

// The page script for the tests, built once a process: preparePage() builds it, pageScript()
// then returns it.
let testBuild = null;
export async function preparePage() {
  testBuild ??= (await buildPage()).code;
  return testBuild;
}
export function pageScript() {
  if (testBuild === null) throw new Error('page script not built: await preparePage() first');
  return testBuild;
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
    const { code, map } = await buildPage({ map: 'file', outName: path.basename(out) });
    writeIfChanged(out, code);
    writeIfChanged(out + '.map', map);
  }
  if (bridgeOut) writeIfChanged(bridgeOut, joinDropBridge());
  if (livekitOut) writeIfChanged(livekitOut, joinLivekitClient());
}
