// The local Quillamar service: the HTTP API and the direct-message websocket on one loopback port,
// the signaling websocket (service/signaling.mjs) on a second one.
// Accounts, friendships, direct and group messages and attachments live in a data folder, so a
// restart keeps them. Route modules under routes/*.mjs register their handlers.
//
//   node service/server.mjs [--port N] [--signaling-port N] [--data-dir DIR] [--port-file FILE]
//                           [--watch-stdin] [--test-mode] [--idle-exit-ms N]
// Prints {"port":N,"signalingPort":M} as the first line of standard output once both listen on
// 127.0.0.1 (port 0, the default for the signaling port, lets the system pick).
//
// --data-dir defaults to $XDG_DATA_HOME/quillamar/service (~/.local/share/quillamar/service).
// --test-mode keeps the data in memory unless --data-dir is given, and opens the control API that
// tests use to script answers and read back requests; without it /__control/ answers 404.
// --idle-exit-ms N: the service stops N ms after its last user went (or 30 s after its start when
// nobody came, at the earliest): a user is an open websocket
// (direct-message or signaling) or a lease, a GET /__lease whose answer stays open until the
// client closes it (what the run command holds for each app it starts).
// One service at a time uses a data folder: a second one on the same folder refuses to start
// while the first one's process lives (service.pid in the folder).
//
// A route module exports `default function register(ctx)`; ctx holds:
//   route(method | '*', '/exact' | /regex/, handler(req, res, {params, body, url, entry}))
//     a handler that returns PASS lets the next matching route answer
//   sendJson(res, status, value, headers?), fail(res, status, text), readJson(res, body)
//   requireAuth(req, res) (answers 401 itself), bearer(req), userOf(req, res) (the signed-in account)
//   db (the stored data), hub (the websocket side), save() (commits the changes in one
//     transaction; await its promise, settled once they are on the disk, before answering or relaying)
//   state (per-process, state.data free for modules' own keys), onReset(fn), control(name, fn)
//   parseMultipart(buffer, contentType), testMode
//   bodyLimit(method, /regex/, {json?, multipart?})  a route that takes bigger bodies than the
//     defaults (never smaller ones)
// Control API (test mode only, never recorded):
//   POST /__control/reset                 forget requests, scripts, files; tokens back to the default
//   POST /__control/script  {path, method?, prefix?, status?, headers?, body | bodyBase64 | json,
//                            stallMs? (before the head), stallBodyMs? (inside the body), times?}
//   POST /__control/file    {path, status?, headers?, body | bodyBase64 | json}  (answered to GET)
//   POST /__control/tokens  {tokens: [...]}  extra bearer tokens accepted (default "standin-token")
//   GET  /__control/requests?since=N         [{seq, method, path, headers, body (Base64), parts?}]
//   POST /__control/sync    {hold?, fail?}   syncs of the database journal wait while hold is true
//                                            (false lets the waiting ones go); fail: an error code
//                                            (say "EIO") every later sync fails with, null for none;
//                                            answers {started, finished, held}
//   POST /__control/durable                  answers once every write so far is on the disk
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { fdatasync, openStore } from './store.mjs';
import { createHub } from './hub.mjs';
import { createSignaling } from './signaling.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
};
const testMode = argv.includes('--test-mode');

// Bodies above this size are recorded by length and digest only.
const KEEP_BYTES = 1 << 20;
// JSON bodies are small records; only multipart message posts carry files (15 MiB per file in a
// direct chat, plus the form's own bytes). Test mode lets the upload tests send channel files too.
export const MAX_JSON_BYTES = 1 << 20;
const MAX_MULTIPART_BYTES = testMode ? 256 << 20 : 16 << 20;
// Larger limits of single routes (channel posts carry files of up to 100 MiB), set by the modules.
const bodyLimits = [];
function limitFor(method, rawUrl, multipart) {
  let limit = multipart ? MAX_MULTIPART_BYTES : MAX_JSON_BYTES;
  let pathname;
  try { pathname = new URL(rawUrl, 'http://127.0.0.1').pathname; } catch { return limit; }
  for (const l of bodyLimits) {
    if (l.method !== method || !l.pattern.test(pathname)) continue;
    const n = multipart ? l.multipart : l.json;
    if (n > limit) limit = n;
  }
  return limit;
}

function defaultDataDir() {
  const xdg = process.env.XDG_DATA_HOME;
  const base = xdg && path.isAbsolute(xdg) ? xdg : path.join(os.homedir(), '.local', 'share');
  return path.join(base, 'quillamar', 'service');
}
const dataDirArg = opt('--data-dir', null);
const dataDir = dataDirArg ? path.resolve(dataDirArg) : testMode ? null : defaultDataDir();

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
};

const state = {
  seq: 0,
  requests: [],
  scripts: [],           // scripted answers, checked before everything else
  files: new Map(),      // path -> {status, headers, body}
  tokens: new Set(),     // fixture tokens of test mode (not accounts)
  data: {},              // free space for route modules (their own keys)
};
const defaultTokens = () => new Set(testMode ? ['standin-token'] : []);
state.tokens = defaultTokens();

function resetState() {
  state.requests = [];
  state.scripts = [];
  state.files.clear();
  state.tokens = defaultTokens();
  for (const fn of resetHooks) fn();
}
const resetHooks = [];

export const PASS = Symbol('pass');

function sendJson(res, status, value, headers = {}) {
  if (res.headersSent || res.destroyed) return;
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { ...CORS, 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length, ...headers });
  res.end(body);
}
const fail = (res, status, text) => sendJson(res, status, { ok: false, error: text });

// The body as a JSON object, or null after answering 400 with the reason.
function readJson(res, body) {
  if (!body.length) return {};
  let v;
  try {
    v = JSON.parse(body.toString('utf8'));
  } catch {
    fail(res, 400, 'Neteisingas JSON');
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) {
    fail(res, 400, 'Tikėtasi JSON objekto');
    return null;
  }
  return v;
}

function bearer(req) {
  const h = req.headers.authorization;
  if (!h || !h.startsWith('Bearer ')) return null;
  return h.slice('Bearer '.length);
}

// multipart/form-data (RFC 7578) split into parts; each part's headers and bytes.
function parseMultipart(body, contentType) {
  const m = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType || '');
  if (!m) return null;
  const boundary = Buffer.from('--' + (m[1] || m[2]).trim());
  const parts = [];
  let pos = body.indexOf(boundary);
  while (pos >= 0) {
    pos += boundary.length;
    if (body.slice(pos, pos + 2).toString() === '--') break;
    pos += 2;  // CRLF after the boundary
    const headEnd = body.indexOf('\r\n\r\n', pos);
    if (headEnd < 0) break;
    const headers = {};
    for (const line of body.slice(pos, headEnd).toString('utf8').split('\r\n')) {
      const c = line.indexOf(':');
      if (c > 0) headers[line.slice(0, c).trim().toLowerCase()] = line.slice(c + 1).trim();
    }
    const next = body.indexOf(boundary, headEnd + 4);
    if (next < 0) break;
    const data = body.slice(headEnd + 4, next - 2);  // minus the CRLF before the boundary
    const disp = headers['content-disposition'] || '';
    const name = /\bname="([^"]*)"/.exec(disp);
    const filename = /\bfilename="([^"]*)"/.exec(disp);
    parts.push({
      name: name ? name[1] : null,
      filename: filename ? filename[1] : null,
      contentType: headers['content-type'] || null,
      headers,
      size: data.length,
      text: data.length <= KEEP_BYTES ? data.toString('utf8') : null,
      data,
    });
    pos = next;
  }
  return parts;
}

// Route table filled by the modules.
const routes = [];
function route(method, pattern, handler) {
  routes.push({ method: method.toUpperCase(), pattern, handler });
}
function* matchRoutes(method, pathname) {
  for (const r of routes) {
    if (r.method !== '*' && r.method !== method) continue;
    if (typeof r.pattern === 'string') {
      if (r.pattern === pathname) yield { r, params: [] };
    } else {
      const m = r.pattern.exec(pathname);
      if (!m) continue;
      let params;
      try { params = m.slice(1).map((p) => (p === undefined ? p : decodeURIComponent(p))); } catch { continue; }
      yield { r, params };
    }
  }
}

function scriptFor(method, pathname) {
  const i = state.scripts.findIndex(
    (s) => (!s.method || s.method.toUpperCase() === method) &&
           (s.prefix ? pathname.startsWith(s.path) : s.path === pathname));
  if (i < 0) return null;
  const s = state.scripts[i];
  if (s.times !== undefined && --s.times <= 0) state.scripts.splice(i, 1);
  return s;
}

function bodyOf(spec) {
  if (spec.bodyBase64 !== undefined) return Buffer.from(spec.bodyBase64, 'base64');
  if (spec.json !== undefined) return Buffer.from(JSON.stringify(spec.json));
  return Buffer.from(spec.body ?? '', 'utf8');
}

// Answers with a scripted status, headers and bytes; stalls before the head or inside the body.
function answerScripted(req, res, s) {
  const body = bodyOf(s);
  const headers = { ...(s.headers || {}) };
  if (!Object.keys(headers).some((k) => k.toLowerCase() === 'content-length')) headers['Content-Length'] = body.length;
  const writeAll = () => {
    if (res.destroyed) return;
    res.writeHead(s.status ?? 200, headers);
    if (s.stallBodyMs) {
      const half = Math.floor(body.length / 2);
      res.write(body.slice(0, half));
      setTimeout(() => { if (!res.destroyed) res.end(body.slice(half)); }, s.stallBodyMs);
    } else {
      res.end(body);
    }
  };
  if (s.stallMs) setTimeout(writeAll, s.stallMs); else writeAll();
}

function control(req, res, url, body) {
  const what = url.pathname.slice('/__control/'.length);
  let parsed;
  try {
    parsed = body.length ? JSON.parse(body.toString('utf8')) : {};
  } catch {
    return sendJson(res, 400, { error: 'control body is not JSON' });
  }
  const json = () => parsed;
  if (what === 'reset' && req.method === 'POST') { resetState(); return sendJson(res, 200, { ok: true }); }
  if (what === 'requests' && req.method === 'GET') {
    const since = Number(url.searchParams.get('since') || 0);
    return sendJson(res, 200, state.requests.filter((r) => r.seq > since));
  }
  if (what === 'script' && req.method === 'POST') { state.scripts.push(json()); return sendJson(res, 200, { ok: true }); }
  if (what === 'file' && req.method === 'POST') {
    const f = json();
    state.files.set(f.path, { status: f.status ?? 200, headers: f.headers || {}, body: bodyOf(f) });
    return sendJson(res, 200, { ok: true });
  }
  if (what === 'tokens' && req.method === 'POST') {
    state.tokens = new Set(json().tokens || []);
    return sendJson(res, 200, { ok: true });
  }
  const hook = controlHooks.get(what);
  if (hook) return hook(req, res, json());
  return sendJson(res, 404, { error: 'unknown control ' + what });
}
const controlHooks = new Map();

function record(req, url, body) {
  const entry = {
    seq: ++state.seq,
    method: req.method,
    path: req.url,
    pathname: url.pathname,
    headers: req.headers,
    bodyLength: body.length,
    bodySha256: crypto.createHash('sha256').update(body).digest('hex'),
    body: body.length <= KEEP_BYTES ? body.toString('base64') : null,
  };
  if ((req.headers['content-type'] || '').startsWith('multipart/form-data')) {
    // Digests only for the log: a 100 MiB file costs a service outside test mode no hashing.
    entry.parts = (parseMultipart(body, req.headers['content-type']) || [])
      .map(({ data, ...p }) => ({ ...p, sha256: crypto.createHash('sha256').update(data).digest('hex') }));
  }
  state.requests.push(entry);
  return entry;
}

// The data folder's owner: this process, unless another live service holds it.
const pidFile = dataDir ? path.join(dataDir, 'service.pid') : null;
if (pidFile) {
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  for (;;) {
    try {
      fs.writeFileSync(pidFile, String(process.pid), { flag: 'wx', mode: 0o600 });
      break;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    const other = Number(fs.readFileSync(pidFile, 'utf8').trim());
    let alive = false;
    if (Number.isInteger(other) && other > 0 && other !== process.pid) {
      try { process.kill(other, 0); alive = true; } catch (e) { alive = e.code === 'EPERM'; }
    }
    if (alive) {
      console.error(`[service] another service (pid ${other}) uses the data folder ${dataDir}`);
      process.exit(1);
    }
    fs.rmSync(pidFile, { force: true });
  }
}
const releaseDataDir = () => {
  try {
    if (pidFile && fs.readFileSync(pidFile, 'utf8').trim() === String(process.pid)) fs.rmSync(pidFile, { force: true });
  } catch { /* gone already */ }
};

process.on('exit', releaseDataDir);

// Test mode: the syncs that make the writes durable can be held and made to fail.
const syncGate = { hold: false, fail: null, started: 0, finished: 0, held: [] };
async function gatedSync(fd) {
  syncGate.started++;
  try {
    if (syncGate.hold) await new Promise((resolve) => syncGate.held.push(resolve));
    if (syncGate.fail) throw Object.assign(new Error(`${syncGate.fail}: injected`), { code: syncGate.fail });
    await fdatasync(fd);
  } finally {
    syncGate.finished++;
  }
}
const syncState = () => ({ started: syncGate.started, finished: syncGate.finished, held: syncGate.held.length });
if (testMode) {
  controlHooks.set('sync', (req, res, b) => {
    if ('fail' in b) syncGate.fail = typeof b.fail === 'string' && b.fail ? b.fail : null;
    if ('hold' in b) syncGate.hold = !!b.hold;
    if (!syncGate.hold) for (const release of syncGate.held.splice(0)) release();
    sendJson(res, 200, syncState());
  });
  // Answers once every write made so far is on the disk, after the answers and pushes that
  // waited for the same sync.
  controlHooks.set('durable', async (req, res) => {
    try {
      await store.save();
      sendJson(res, 200, syncState());
    } catch (e) {
      sendJson(res, 500, { error: e.message });
    }
  });
}

const store = openStore(dataDir, testMode ? { sync: gatedSync } : {});
const db = store.data;

// The account behind the bearer token, or null after answering 401.
function userOf(req, res) {
  const acc = store.accountByToken(bearer(req));
  if (!acc) {
    sendJson(res, 401, { error: 'Unauthorized' });
    return null;
  }
  return acc;
}
// True for a signed-in account or a test-mode fixture token; otherwise answers 401.
function requireAuth(req, res) {
  const t = bearer(req);
  if (t !== null && (state.tokens.has(t) || store.accountByToken(t))) return true;
  sendJson(res, 401, { error: 'Unauthorized' });
  return false;
}

async function handle(req, res, body, url) {
  if (url.pathname.startsWith('/__control/')) {
    if (!testMode) return sendJson(res, 404, { error: 'Not found' });
    return control(req, res, url, body);
  }
  const entry = testMode ? record(req, url, body) : null;
  if (testMode) {
    const s = scriptFor(req.method, url.pathname);
    if (s) return answerScripted(req, res, s);
    const f = state.files.get(url.pathname);
    if (f && (req.method === 'GET' || req.method === 'HEAD')) {
      return answerScripted(req, res, { status: f.status, headers: f.headers, bodyBase64: f.body.toString('base64') });
    }
  }
  let parts;
  if ((req.headers['content-type'] || '').startsWith('multipart/form-data')) {
    parts = parseMultipart(body, req.headers['content-type']);
  }
  for (const m of matchRoutes(req.method, url.pathname)) {
    const r = await m.r.handler(req, res, { params: m.params, body, url, entry, parts });
    if (r !== PASS) return;
  }
  return sendJson(res, 404, { error: 'Not found' });
}

// Users of the service (see --idle-exit-ms): their sockets, and the timer that stops the service
// once there are none.
const idleExitMs = argv.includes('--idle-exit-ms') ? Number(opt('--idle-exit-ms', '')) : null;
if (idleExitMs !== null && !(Number.isFinite(idleExitMs) && idleExitMs >= 0)) {
  console.error('[service] --idle-exit-ms takes a number of milliseconds');
  process.exit(2);
}
const users = new Set();
const START_GRACE_MS = 30000;
let idleTimer = null;
function idleCheck() {
  if (idleExitMs === null) return;
  if (users.size) {
    if (idleTimer) clearTimeout(idleTimer);
    idleTimer = null;
  } else if (!idleTimer) {
    idleTimer = setTimeout(() => { idleTimer = null; if (!users.size) stop(); }, idleExitMs);
  }
}
function holdUser(socket) {
  if (users.has(socket)) return;
  users.add(socket);
  socket.once('close', () => { users.delete(socket); idleCheck(); });
  idleCheck();
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url === '/__lease') {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
    res.write('lease\n');
    holdUser(req.socket);
    return;
  }
  const multipart = (req.headers['content-type'] || '').startsWith('multipart/form-data');
  const limit = limitFor(req.method, req.url, multipart);
  const declared = Number(req.headers['content-length']);
  const refuse = () => sendJson(res, 413, { ok: false, error: `Per didelė užklausa (daugiausia ${limit} baitų)` });
  // Bytes past the limit are read into nothing, so that the client finishes sending and reads the
  // answer; a sender that goes on far past the limit loses its connection instead.
  const hardLimit = 4 * limit;
  if (Number.isFinite(declared) && declared > hardLimit) {
    res.setHeader('Connection', 'close');
    refuse();
    return req.socket.end();
  }
  const chunks = [];
  let size = 0;
  let over = false;
  req.on('data', (c) => {
    size += c.length;
    if (size > hardLimit) return req.socket.destroy();
    if (over) return;
    if (size > limit) {
      over = true;
      chunks.length = 0;
      return;
    }
    chunks.push(c);
  });
  req.on('end', async () => {
    if (over) return refuse();
    const body = Buffer.concat(chunks);
    chunks.length = 0;
    let url;
    try { url = new URL(req.url, 'http://127.0.0.1'); } catch { return sendJson(res, 400, { error: 'bad url' }); }
    try {
      await handle(req, res, body, url);
    } catch (e) {
      console.error('[service]', req.method, url.pathname, e);
      return sendJson(res, 500, { error: String(e && e.message || e) });
    }
  });
});
// Stalled answers must not keep the process from exiting on SIGTERM.
server.keepAliveTimeout = 1000;

const hub = createHub({ server, store, testMode });
const signaling = createSignaling({ store, testMode });
// A websocket counts as a user from its upgrade on; one refused is closed at once.
server.on('upgrade', (req, socket) => holdUser(socket));
signaling.server.on('upgrade', (req, socket) => holdUser(socket));

const ctx = {
  state, route, sendJson, fail, CORS, readJson, requireAuth, bearer, userOf, parseMultipart, testMode, PASS,
  db, store, save: () => store.save(), hub, signaling, dataDir, latestRelease: null,
  onReset: (fn) => resetHooks.push(fn),
  bodyLimit: (method, pattern, { json = 0, multipart = 0 }) => bodyLimits.push({ method: method.toUpperCase(), pattern, json, multipart }),
  control: (name, fn) => controlHooks.set(name, fn),
};
hub.attach(ctx);
signaling.attach(ctx);
const routeDir = path.join(here, 'routes');
// The test fixtures come first: their routes answer the fixture token before the service's own.
const routeFiles = fs.readdirSync(routeDir).filter((f) => f.endsWith('.mjs') && f !== 'testing.mjs').sort();
if (testMode) routeFiles.unshift('testing.mjs');
for (const file of routeFiles) {
  const mod = await import(pathToFileURL(path.join(routeDir, file)).href);
  mod.default(ctx);
}
for (const fn of resetHooks) fn();

for (const s of [server, signaling.server]) {
  s.on('error', (e) => {
    console.error('[service] cannot listen:', e.message);
    process.exit(1);
  });
}
await new Promise((r) => signaling.server.listen(Number(opt('--signaling-port', '0')), '127.0.0.1', r));
server.listen(Number(opt('--port', '0')), '127.0.0.1', () => {
  const port = server.address().port;
  const portFile = opt('--port-file', null);
  if (portFile) fs.writeFileSync(portFile, String(port));
  process.stdout.write(JSON.stringify({ port, signalingPort: signaling.server.address().port }) + '\n');
  // A service that nobody uses from its start stops too, once its first user has had time to come.
  if (idleExitMs !== null && !users.size) {
    idleTimer = setTimeout(() => { idleTimer = null; if (!users.size) stop(); }, Math.max(idleExitMs, START_GRACE_MS));
  }
});
let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  try { await store.close(); } catch (e) { console.error('[service] cannot write the database:', e.message); }
  releaseDataDir();
  hub.closeAll();
  signaling.closeAll();
  server.closeAllConnections();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// --watch-stdin: a parent that dies without stopping us closes our stdin; go too.
if (argv.includes('--watch-stdin')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
