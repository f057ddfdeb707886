// The stand-in service: a small HTTP server on the loopback interface that plays the service's
// part in tests. Route modules under routes/*.mjs register their handlers; a control API under
// /__control/ lets a test script answers (any status, headers, bytes, stalls), publish static
// files and read back every request it received.
//
//   node tests/standin/server.mjs [--port N] [--port-file FILE] [--watch-stdin]
// Prints {"port":N} as the first line of standard output once it listens on 127.0.0.1.
//
// A route module exports `default function register(ctx)`; ctx holds:
//   route(method | '*', '/exact' | /regex/, handler(req, res, {params, body, url, entry}))
//   sendJson(res, status, value, headers?), requireAuth(req, res) (answers 401 itself), bearer(req)
//   state (state.data is free for modules' own keys), onReset(fn), control(name, fn(req, res, json))
//   parseMultipart(buffer, contentType)
// Control API (never recorded):
//   POST /__control/reset                 forget requests, scripts, files; tokens back to the default
//   POST /__control/script  {path, method?, prefix?, status?, headers?, body | bodyBase64 | json,
//                            stallMs? (before the head), stallBodyMs? (inside the body), times?}
//   POST /__control/file    {path, status?, headers?, body | bodyBase64 | json}  (answered to GET)
//   POST /__control/tokens  {tokens: [...]}  the bearer tokens accepted (default "standin-token")
//   GET  /__control/requests?since=N         [{seq, method, path, headers, body (Base64), parts?}]
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
};

// Bodies above this size are recorded by length and digest only.
const KEEP_BYTES = 1 << 20;

const state = {
  seq: 0,
  requests: [],
  scripts: [],           // scripted answers, checked before everything else
  files: new Map(),      // path -> {status, headers, body}
  tokens: new Set(['standin-token']),
  data: {},              // free space for route modules (their own keys)
};

function resetState() {
  state.requests = [];
  state.scripts = [];
  state.files.clear();
  state.tokens = new Set(['standin-token']);
  for (const fn of resetHooks) fn();
}
const resetHooks = [];

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

function bearer(req) {
  const h = req.headers.authorization;
  if (!h || !h.startsWith('Bearer ')) return null;
  return h.slice('Bearer '.length);
}

// True when the request carries a valid bearer token; otherwise answers 401 and returns false.
function requireAuth(req, res) {
  const t = bearer(req);
  if (t !== null && state.tokens.has(t)) return true;
  sendJson(res, 401, { error: 'Unauthorized' });
  return false;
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
      sha256: crypto.createHash('sha256').update(data).digest('hex'),
      text: data.length <= KEEP_BYTES ? data.toString('utf8') : null,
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
function matchRoute(method, pathname) {
  for (const r of routes) {
    if (r.method !== '*' && r.method !== method) continue;
    if (typeof r.pattern === 'string') {
      if (r.pattern === pathname) return { r, params: [] };
    } else {
      const m = r.pattern.exec(pathname);
      if (m) return { r, params: m.slice(1).map(decodeURIComponent) };
    }
  }
  return null;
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
  const json = () => (body.length ? JSON.parse(body.toString('utf8')) : {});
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
    entry.parts = parseMultipart(body, req.headers['content-type']);
  }
  state.requests.push(entry);
  return entry;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const body = Buffer.concat(chunks);
    chunks.length = 0;
    let url;
    try { url = new URL(req.url, 'http://127.0.0.1'); } catch { return sendJson(res, 400, { error: 'bad url' }); }
    try {
      if (url.pathname.startsWith('/__control/')) return control(req, res, url, body);
      const entry = record(req, url, body);
      const s = scriptFor(req.method, url.pathname);
      if (s) return answerScripted(req, res, s);
      const f = state.files.get(url.pathname);
      if (f && (req.method === 'GET' || req.method === 'HEAD')) {
        return answerScripted(req, res, { status: f.status, headers: f.headers, bodyBase64: f.body.toString('base64') });
      }
      const m = matchRoute(req.method, url.pathname);
      if (m) return await m.r.handler(req, res, { params: m.params, body, url, entry });
      return sendJson(res, 404, { error: 'Not found' });
    } catch (e) {
      return sendJson(res, 500, { error: String(e && e.message || e) });
    }
  });
});
// Stalled answers must not keep the process from exiting on SIGTERM.
server.keepAliveTimeout = 1000;

const ctx = { state, route, sendJson, requireAuth, bearer, parseMultipart, onReset: (fn) => resetHooks.push(fn),
              control: (name, fn) => controlHooks.set(name, fn) };
const routeDir = path.join(here, 'routes');
for (const file of fs.readdirSync(routeDir).filter((f) => f.endsWith('.mjs')).sort()) {
  const mod = await import(pathToFileURL(path.join(routeDir, file)).href);
  mod.default(ctx);
}
for (const fn of resetHooks) fn();

server.listen(Number(opt('--port', '0')), '127.0.0.1', () => {
  const port = server.address().port;
  const portFile = opt('--port-file', null);
  if (portFile) fs.writeFileSync(portFile, String(port));
  process.stdout.write(JSON.stringify({ port }) + '\n');
});
const stop = () => { server.closeAllConnections(); server.close(() => process.exit(0)); setTimeout(() => process.exit(0), 500).unref(); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// --watch-stdin: a parent that dies without stopping us closes our stdin; go too.
if (argv.includes('--watch-stdin')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
