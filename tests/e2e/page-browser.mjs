// Drives the page in Debian's headless Chromium over the DevTools protocol, with a stub bridge that
// plays the native side (the API proxy, the stored session, the update commands) against the
// stand-in service. Used by the page's end-to-end test and its benchmark.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import CDP from 'chrome-remote-interface';
import { WebSocketServer } from 'ws';
import { preparePage, pageScript } from '../../page/build.mjs';
import { EXPOSE_ON_LOAD } from '../lib/test-hook.mjs';

await preparePage();
import { generateEmojiFiles } from '../../page/emoji-data.mjs';
import { fontSource } from '../../shell/tools/fonts.mjs';
import { track } from '../lib/fixtures.mjs';
import { waitFor } from '../lib/wait.mjs';

export { waitFor };

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../..');
const DIST = path.join(ROOT, 'dist');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8', '.woff2': 'font/woff2', '.png': 'image/png',
};

// What these helpers open (the stand-in, the page server, the browser, the signaling router) goes
// with the test that opened it if the test has not closed it (tests/lib/fixtures.mjs).

// The service in test mode on a port the system picks, so that suites never collide on one; its
// data stays in memory unless a data folder is given. `env`: variables added to the service's own
// (e.g. its TURN settings, QUILLAMAR_TURN_URLS and QUILLAMAR_TURN_SECRET).
export async function startStandin({ dataDir = null, env = {} } = {}) {
  const args = [path.join(ROOT, 'service/server.mjs'), '--test-mode', '--port', '0', '--watch-stdin'];
  if (dataDir) args.push('--data-dir', dataDir);
  const child = spawn(process.execPath, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const { port, signalingPort } = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    child.on('exit', (c) => reject(new Error('stand-in exited ' + c)));
  });
  const base = `http://127.0.0.1:${port}`;
  // The signaling websocket listens on a port of its own.
  const signalingUrl = `ws://127.0.0.1:${signalingPort}`;
  const control = async (what, body) => {
    const r = await fetch(`${base}/__control/${what}`, { method: 'POST', body: JSON.stringify(body ?? {}) });
    return r.json();
  };
  const exited = new Promise((r) => child.on('exit', r));
  // Resolves once the service has exited (and written its data file, when it has one).
  const stop = track(() => { child.stdin.end(); child.kill('SIGTERM'); return exited; }, 'stand-in service');
  return { port, base, signalingPort, signalingUrl, control, stop, pid: child.pid };
}

// Serves dist/ with config.js pointing at the stand-in, main.js joined and the emoji table
// generated as the app build joins and generates them. signalingUrl, when given, replaces the
// configured signaling address (the channel chat sockets go there); configExtra: fields merged
// into APP_CONFIG right after config.js sets it.
export async function startPageServer(serviceBase, { signalingUrl = null, configExtra = null } = {}) {
  let emojiFiles = null;
  const server = http.createServer((req, res) => {
    const p = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (p === '/emoji-data.js' || p.startsWith('/emoji-keywords/')) {
      emojiFiles ??= generateEmojiFiles();
      const text = emojiFiles[p.slice(1)];
      if (text === undefined) {
        res.writeHead(404);
        return res.end();
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(p)], 'Cache-Control': 'no-store' });
      return res.end(text);
    }
    if (p === '/main.js') {
      res.writeHead(200, { 'Content-Type': TYPES['.js'], 'Cache-Control': 'no-store' });
      return res.end(pageScript());
    }
    if (p === '/config.js') {
      let src = fs.readFileSync(path.join(DIST, 'config.js'), 'utf8')
        .replace(/http:\/\/127\.0\.0\.1:876[57]/g, serviceBase);
      if (signalingUrl) src = src.replace(/ws:\/\/127\.0\.0\.1:8766/g, signalingUrl);
      // The page's own peer connections get a STUN server on loopback (nothing answers there) unless
      // the test names one: no page a test opens looks up or contacts an outside server.
      src += '\nObject.assign(window.APP_CONFIG, ' + JSON.stringify({ p2pStunUrl: 'stun:127.0.0.1:9', testHooks: true, ...configExtra }) + ');\n';
      res.writeHead(200, { 'Content-Type': TYPES['.js'] });
      return res.end(src);
    }
    // The web fonts come from node_modules, as the app build stages them.
    const font = p.startsWith('/fonts/') ? fontSource(p.slice('/fonts/'.length)) : undefined;
    const file = font !== undefined ? font : path.join(DIST, path.normalize(p === '/' ? '/index.html' : p));
    if (!file || (font === undefined && !file.startsWith(DIST)) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/index.html`, stop: track(() => { server.closeAllConnections(); server.close(); }, 'page server') };
}

// The native side as the page sees it, kept in the page's own storage under a private key so it
// survives reloads like auth_session.json survives restarts.
const STUB_BRIDGE = `(() => {
  const KEY = '__stub_native_session';
  const cfg = () => window.APP_CONFIG || {};
  const strip = (s) => String(s || '').replace(/\\/$/, '');
  const session = () => { try { return JSON.parse(localStorage.getItem(KEY)); } catch (_) { return null; } };
  const parse = (text) => { if (!text) return {}; try { return JSON.parse(text); } catch (_) { return { raw: text }; } };
  const commands = {
    async api_request({ path, method, body, mode }) {
      const headers = {};
      if (method !== 'GET') headers['Content-Type'] = 'application/json';
      if (mode === 'auth') {
        const s = session();
        if (!s) throw 'Reikia prisijungti';
        headers.Authorization = 'Bearer ' + s.token;
      }
      const res = await fetch(strip(cfg().authUrl) + (path.startsWith('/') ? path : '/' + path),
        { method, headers, body: method === 'GET' ? undefined : (body ?? undefined) });
      const v = parse(await res.text());
      if (mode === 'public') return v && typeof v === 'object' && !Array.isArray(v) ? { ...v, ok: res.ok } : { ok: res.ok, data: v };
      if (res.ok) return v;
      if (res.status === 401) throw 'UNAUTHORIZED';
      throw (v && typeof v.error === 'string' ? v.error : 'API klaida');
    },
    auth_session_set({ token, userJson, authUrl }) {
      localStorage.setItem(KEY, JSON.stringify({ token, user: JSON.parse(userJson), authUrl: strip(authUrl) }));
      return null;
    },
    auth_session_get() { return session(); },
    auth_session_clear() { localStorage.removeItem(KEY); return null; },
    get_app_version() { return '0.4.68'; },
    get_app_platform() { return 'windows'; },
    get_update_server_url() { return strip(cfg().serverUrl); },
    async fetch_latest_json({ serverUrl }) {
      const res = await fetch(strip(serverUrl) + '/latest.json');
      if (!res.ok) throw 'HTTP ' + res.status;
      return res.json();
    },
    get_media_session_state() { return { call: { active: false }, voice: { active: false } }; },
  };
  window.__stubCalls = [];
  window.__QUILLAMAR__ = {
    core: {
      invoke(name, args = {}) {
        window.__stubCalls.push(name);
        const f = commands[name];
        return f ? Promise.resolve().then(() => f(args)) : Promise.resolve(null);
      },
    },
    event: { listen: async () => () => {}, unlisten() {}, emit() {} },
  };
})();`;

export const LOOPBACK_ONLY_RESOLVER = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1';

// bridge: false loads the page as a plain browser would, without the stub native side.
export async function launchChromium({ width = 1280, height = 800, lang = 'lt', bridge = true, args = [] } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-page-'));
  const child = spawn('/usr/bin/chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    // Chromium looks up its vendor's update and account hosts even with background networking off:
    // every name but the loopback ones resolves to nothing, so no test page leaves this machine.
    LOOPBACK_ONLY_RESOLVER,
    `--user-data-dir=${profile}`, `--window-size=${width},${height}`, `--lang=${lang}`, `--accept-lang=${lang}`, ...args, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.resume();
  const exited = new Promise((r) => { if (child.exitCode !== null) r(true); else child.once('exit', () => r(true)); });
  let client = null;
  const close = track(async () => {
    try { await client?.close(); } catch (_) { /* gone */ }
    child.kill('SIGTERM');
    // The browser gets a moment to end by itself before it is killed.
    const gone = await Promise.race([exited, new Promise((r) => { const k = setTimeout(() => r(false), 5000); exited.then(() => clearTimeout(k)); })]);
    if (!gone) { child.kill('SIGKILL'); await exited; }
    // Helper processes may still be writing the profile for a moment.
    try { fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }); } catch (_) { /* left in /tmp */ }
  }, 'browser');
  const portFile = path.join(profile, 'DevToolsActivePort');
  // Chromium creates the file before it has written it whole: the port counts once its line ends.
  const port = await waitFor(() => fs.existsSync(portFile) && Number(/^(\d+)\r?\n/.exec(fs.readFileSync(portFile, 'utf8'))?.[1]), { what: `DevTools port in ${portFile}`, timeout: 15000, interval: 50 });
  const target = await waitFor(async () => (await CDP.List({ host: '127.0.0.1', port })).find((t) => t.type === 'page'), { what: 'page target', timeout: 15000, interval: 50 });
  client = await CDP({ host: '127.0.0.1', port, target });
  await client.Page.enable();
  await client.Runtime.enable();
  await client.Emulation.setDeviceMetricsOverride({ width, height, deviceScaleFactor: 1, mobile: false });
  if (bridge) await client.Page.addScriptToEvaluateOnNewDocument({ source: STUB_BRIDGE });
  await client.Page.addScriptToEvaluateOnNewDocument({ source: EXPOSE_ON_LOAD });
  const evaluate = async (expr) => {
    const r = await client.Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error('page: ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
    return r.result.value;
  };
  const navigate = async (url) => {
    const loaded = client.Page.loadEventFired();
    await client.Page.navigate({ url });
    await loaded;
  };
  const reload = async () => {
    const loaded = client.Page.loadEventFired();
    await client.Page.reload({ ignoreCache: true });
    await loaded;
  };
  const screenshot = async (file) => {
    const { data } = await client.Page.captureScreenshot({ format: 'png' });
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  };
  return { client, evaluate, navigate, reload, screenshot, close };
}

// What the service's signaling endpoint does, for pages without the service: registration
// ("signaling-register", answered "signaling-registered"), then each message to its "targetId"
// with the sender's id as "fromId". Answers { url, log, close }; `log` lists each relayed message
// as { from, to, type, offerId }.
export function startSignalingRouter() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  const byUser = new Map();
  const log = [];
  wss.on('connection', (ws) => {
    let me = '';
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(String(data)); } catch (_) { return; }
      if (msg.type === 'signaling-register') {
        me = String(msg.userId);
        byUser.set(me, ws);
        ws.send(JSON.stringify({ type: 'signaling-registered', userId: me }));
        return;
      }
      log.push({ from: me, to: String(msg.targetId), type: msg.type, offerId: msg.offerId });
      const peer = byUser.get(String(msg.targetId));
      const out = { ...msg, fromId: me };
      delete out.targetId;
      if (peer && peer.readyState === 1) peer.send(JSON.stringify(out));
    });
  });
  return new Promise((resolve) => wss.on('listening', () => resolve({
    url: `ws://127.0.0.1:${wss.address().port}`, log, close: () => { for (const c of wss.clients) c.terminate(); wss.close(); },
  })));
}
