// Loads the page (dist/index.html and its scripts) into a jsdom window with a stub bridge and a
// routed fetch, so page modules can be driven the way the web view drives them.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';
import { joinPage, joinDropBridge, DROP_BRIDGE } from '../../page/build.mjs';
import { generateEmojiFiles } from '../../page/emoji-data.mjs';

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');
// A page file as the app serves it: "main.js" is joined from page/src/ as the app build joins it.
// The emoji table and its search words are generated as the app build generates them.
let emojiFiles = null;
const generated = (rel) => {
  if (!emojiFiles) emojiFiles = generateEmojiFiles();
  return emojiFiles[rel];
};
export const readDist = (rel) => {
  if (rel === 'main.js') return joinPage();
  if (rel.replace(/^\.\//, '') === DROP_BRIDGE) return joinDropBridge();
  if (rel === 'emoji-data.js' || rel.startsWith('emoji-keywords/')) {
    const text = generated(rel);
    if (text === undefined) throw new Error('no generated page file ' + rel);
    return text;
  }
  return fs.readFileSync(path.join(DIST, rel), 'utf8');
};

// The scripts index.html loads, in its order (commented-out tags are not loaded).
export function pageScripts() {
  const head = readDist('index.html').replace(/<!--[\s\S]*?-->/g, '');
  return [...head.matchAll(/<script\b[^>]*\bsrc="\/?([^"?]+)(?:\?[^"]*)?"[^>]*>/g)].map((m) => m[1]);
}
// The page runs in tests without the emergency update notice, whose timer would outlive a test.
// The drag-and-drop bridge (React) runs only in the tests that ask for it.
const DEFAULT_SKIPPED = ['update-checker.js', './' + DROP_BRIDGE];

function jsonResponse(status, value, raw) {
  const text = raw !== undefined ? raw : JSON.stringify(value);
  return {
    ok: status >= 200 && status < 300,
    status,
    text: async () => text,
    json: async () => JSON.parse(text),
    arrayBuffer: async () => new Uint8Array(Buffer.from(text, 'latin1')).buffer,
  };
}
export { jsonResponse };

// Options:
//   bridge: false, or an object of command handlers (name -> async (args) => value); default {}
//   events: the bridge's event object ({listen, unlisten, emit}); default one that delivers nothing
//   storage: initial localStorage entries
//   config: fields merged into APP_CONFIG after config.js runs (strictHooks is on unless given)
//   configLocal: the text served as config.local.js when index.html loads it; absent, it is not served
//   api: async (method, path, {headers, body}) => {status, json} | {status, raw} for browser fetch
//   locales: override map code -> table (null for a missing file); default reads dist/locales
//   languages: navigator.languages
//   scripts: which page scripts to run (default those of index.html but update-checker.js)
export async function loadPage(opts = {}) {
  const html = readDist('index.html').replace(/<script\b[\s\S]*?<\/script>/g, '');
  const consoleLines = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'info', 'warn', 'error']) {
    virtualConsole.on(level, (...a) => consoleLines.push({ level, text: a.map(String).join(' ') }));
  }
  virtualConsole.on('jsdomError', (e) => consoleLines.push({ level: 'jsdom', text: String(e && e.message) }));
  const dom = new JSDOM(html, { url: 'http://page.local/index.html', runScripts: 'outside-only', pretendToBeVisual: true, virtualConsole });
  const win = dom.window;
  const calls = [];
  const fetches = [];
  for (const [k, v] of Object.entries(opts.storage || {})) win.localStorage.setItem(k, v);
  if (opts.languages) {
    Object.defineProperty(win.navigator, 'languages', { value: opts.languages, configurable: true });
    Object.defineProperty(win.navigator, 'language', { value: opts.languages[0] || '', configurable: true });
  }
  win.fetch = async (url, init = {}) => {
    const u = new URL(String(url), win.location.href);
    fetches.push({ url: u.href, init });
    const loc = /\/locales\/([^/]+)\.json$/.exec(u.pathname);
    if (u.host === 'page.local' && loc) {
      const code = loc[1];
      if (opts.locales && code in opts.locales) {
        const tbl = opts.locales[code];
        return tbl === null ? jsonResponse(404, {}) : jsonResponse(200, tbl);
      }
      const file = path.join(DIST, 'locales', code + '.json');
      return fs.existsSync(file) ? jsonResponse(200, null, fs.readFileSync(file, 'utf8')) : jsonResponse(404, {});
    }
    const kw = /^\/(emoji-keywords\/[^/]+\.json)$/.exec(u.pathname);
    if (u.host === 'page.local' && kw) {
      const text = generated(kw[1]);
      return text === undefined ? jsonResponse(404, {}) : jsonResponse(200, null, text);
    }
    if (!opts.api) throw new TypeError('Failed to fetch');
    const r = await opts.api(init.method || 'GET', u.pathname + u.search, { headers: init.headers || {}, body: init.body, url: u });
    return jsonResponse(r.status, r.json, r.raw);
  };
  win.alert = (m) => calls.push({ name: '#alert', args: m });
  win.confirm = (m) => { calls.push({ name: '#confirm', args: m }); return !!opts.confirm; };
  if (opts.bridge !== false) {
    const handlers = opts.bridge || {};
    win.__QUILLAMAR__ = {
      core: {
        invoke(name, args = {}) {
          calls.push({ name, args });
          const h = handlers[name];
          if (!h) return Promise.resolve(null);
          try {
            return Promise.resolve(h(args));
          } catch (e) {
            return Promise.reject(e);
          }
        },
      },
      event: opts.events || { listen: async () => () => {}, unlisten() {}, emit() {} },
    };
  }
  const scripts = opts.scripts || pageScripts().filter((n) => !DEFAULT_SKIPPED.includes(n));
  for (const name of scripts) {
    if (name === 'config.local.js') {
      if (opts.configLocal !== undefined) win.eval(opts.configLocal + '\n//# sourceURL=' + name);
      continue;
    }
    win.eval(readDist(name) + '\n//# sourceURL=' + name);
    if (name === 'config.js') Object.assign(win.APP_CONFIG, { strictHooks: true }, opts.config || {});
  }
  if (win.__startPromise) await win.__startPromise;
  const names = () => calls.map((c) => c.name);
  return { dom, win, doc: win.document, calls, fetches, names, console: consoleLines, close: () => win.close() };
}

// Lets pending promise callbacks and zero-delay timers run.
export const settle = (ms = 0) => new Promise((r) => setTimeout(r, ms));
