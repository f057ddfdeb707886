// The shell's websocket and HTTP plug-ins on the real app, called from the page through its bridge
// global (window.__QUILLAMAR__.websocket / .http, which invoke the "plugin:websocket|…" and
// "plugin:http|…" commands) against servers of this test on loopback: a websocket server over ws:
// and wss:, an HTTPS server (a certificate authority of this test, handed to the app as
// SSL_CERT_FILE) with redirects, an error status and a large body.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { createServer as createNet } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebSocketServer } from 'ws';
import { launchApp } from './app.mjs';
import { track } from '../lib/fixtures.mjs';
import { waitFor } from '../lib/wait.mjs';

// A certificate authority and a server certificate for 127.0.0.1, made with the openssl tool.
function makeCertificates() {
  const dir = mkdtempSync(join(tmpdir(), 'quillamar-net-'));
  track(() => rmSync(dir, { recursive: true, force: true }), 'certificate folder');
  const f = (n) => join(dir, n);
  const run = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Quillamar test CA',
    '-keyout', f('ca.key'), '-out', f('ca.pem'));
  run('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', f('srv.key'), '-out', f('srv.csr'));
  writeFileSync(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run('x509', '-req', '-in', f('srv.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial', '-days', '2',
    '-extfile', f('ext.cnf'), '-out', f('srv.pem'));
  return { ca: f('ca.pem'), key: readFileSync(f('srv.key')), cert: readFileSync(f('srv.pem')) };
}

const BIG = 3 * 1024 * 1024 + 11;
const bigBody = Buffer.alloc(BIG, 0).map((_, i) => (i * 31) % 251);

function listen(server) {
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
}

// Echoes; "close-me" closes with 4002 "viso"; remembers the X-Test header of each upgrade.
function attachWebSocket(server, seen) {
  const wss = new WebSocketServer({ server });
  wss.on('connection', (ws, req) => {
    seen.push(req.headers['x-test'] ?? null);
    ws.on('message', (data, binary) => {
      if (!binary && String(data) === 'close-me') ws.close(4002, 'viso');
      else ws.send(data, { binary });
    });
  });
  return wss;
}

test('the page uses the websocket and HTTP plug-ins of the shell', { timeout: 180000 }, async (t) => {
  const certs = makeCertificates();
  const seen = [];
  const https = createHttps({ key: certs.key, cert: certs.cert }, (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      if (url.pathname.startsWith('/hop/')) {
        const n = Number(url.pathname.slice(5));
        res.writeHead(n % 2 ? 302 : 308, { Location: n > 1 ? `/hop/${n - 1}` : '/echo' });
        return res.end();
      }
      if (url.pathname === '/teapot') {
        res.writeHead(418, { 'X-Why': 'arbata' });
        return res.end('ne kava');
      }
      if (url.pathname === '/big') {
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        return res.end(bigBody);
      }
      if (url.pathname === '/slow') return;  // never answered: the time limit ends it
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(`${req.method} ${url.pathname} ${req.headers['x-test'] ?? ''} ${body}`);
    });
  });
  const httpsPort = await listen(https);
  const plain = createNet();
  const wsHttp = createHttp();
  const wsPort = await listen(wsHttp);
  const wssPort = httpsPort;  // the websocket server also answers upgrades on the HTTPS server
  const wsPlain = attachWebSocket(wsHttp, seen);
  const wsTls = attachWebSocket(https, seen);
  track(() => {
    wsPlain.close();
    wsTls.close();
    https.closeAllConnections();
    https.close();
    wsHttp.closeAllConnections();
    wsHttp.close();
    plain.close();
  }, 'test servers');
  const refusedPort = await listen(plain).then((p) => new Promise((r) => plain.close(() => r(p))));

  const app = await launchApp({ env: { SSL_CERT_FILE: certs.ca } });
  const ev = (js) => app.evaluate(`(async () => { ${js} })()`);

  for (const [scheme, port] of [['ws', wsPort], ['wss', wssPort]]) {
    await t.test(`${scheme}: connect with headers, text and binary both ways, the server's close code`, async () => {
      const got = await ev(`
        const ws = await window.__QUILLAMAR__.websocket.connect('${scheme}://127.0.0.1:${port}/socket', { headers: { 'X-Test': 'sveikas' } });
        const msgs = [];
        let done;
        const closed = new Promise((r) => (done = r));
        ws.addListener((m) => { msgs.push(m); if (m.type === 'Close' || typeof m === 'string') done(); });
        await ws.send('labas 🙂');
        await ws.send(new Uint8Array([0, 7, 255]));
        await ws.send('close-me');
        await closed;
        return { id: typeof ws.id, msgs };`);
      assert.equal(got.id, 'number');
      assert.deepEqual(got.msgs, [
        { type: 'Text', data: 'labas 🙂' },
        { type: 'Binary', data: [0, 7, 255] },
        { type: 'Close', data: { code: 4002, reason: 'viso' } },
      ]);
      assert.equal(seen.at(-1), 'sveikas');
    });
  }

  await t.test('the page closes with its own code; errors are answers, not hangs', async () => {
    const got = await ev(`
      const ws = await window.__QUILLAMAR__.websocket.connect('ws://127.0.0.1:${wsPort}/');
      const closed = new Promise((r) => ws.addListener((m) => m.type === 'Close' && r(m)));
      const err = (p) => p.then(() => 'no error', (e) => String(e));
      const badMessage = await err(window.__QUILLAMAR__.core.invoke('plugin:websocket|send', { id: ws.id, message: { type: 'Nope' } }));
      await ws.disconnect(4100, 'baigta');
      const close = await closed;
      return {
        close,
        badMessage,
        after: await err(ws.send('x')),
        refused: await err(window.__QUILLAMAR__.websocket.connect('ws://127.0.0.1:${refusedPort}/')),
        badUrl: await err(window.__QUILLAMAR__.websocket.connect('http://127.0.0.1:${wsPort}/')),
      };`);
    assert.deepEqual(got.close, { type: 'Close', data: { code: 4100, reason: 'baigta' } });
    assert.notEqual(got.after, 'no error');
    assert.match(got.refused, /^connect: /);
    assert.match(got.badUrl, /^invalid URL: /);
    assert.match(got.badMessage, /^message: unknown type Nope/);
  });

  const base = `https://127.0.0.1:${httpsPort}`;
  await t.test('fetch: method, headers and body; redirects followed to the end', async () => {
    const got = await ev(`
      const f = window.__QUILLAMAR__.http.fetch;
      const post = await f('${base}/echo', { method: 'POST', headers: { 'X-Test': 'h1' }, body: 'kūnas' });
      const hops = await f('${base}/hop/3', { method: 'POST', body: 'dropped by the 302s' });
      return {
        post: [post.status, post.statusText, post.ok, await post.text()],
        hops: [hops.status, hops.url, await hops.text()],
      };`);
    assert.deepEqual(got.post, [200, 'OK', true, 'POST /echo h1 kūnas']);
    assert.deepEqual(got.hops, [200, `${base}/echo`, 'GET /echo  ']);
  });

  await t.test('fetch: an error status, a large body, the redirect limit, the time limit and cancelling', async () => {
    const got = await ev(`
      const f = window.__QUILLAMAR__.http.fetch;
      const err = (p) => p.then(() => 'no error', (e) => String(e));
      const teapot = await f('${base}/teapot');
      const big = new Uint8Array(await (await f('${base}/big')).arrayBuffer());
      const digest = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', big)), (b) => b.toString(16).padStart(2, '0')).join('');
      const ctl = new AbortController();
      const cancelled = err(f('${base}/slow', { signal: ctl.signal }));
      setTimeout(() => ctl.abort(), 100);
      return {
        teapot: [teapot.status, teapot.ok, teapot.headers.get('x-why'), await teapot.text()],
        big: [big.length, digest],
        limit: await err(f('${base}/hop/4', { maxRedirections: 2 })),
        timeout: await err(f('${base}/slow', { timeout: 300 })),
        cancelled: await cancelled,
        scope: await err(f('http://127.0.0.1:${wsPort}/echo')),
      };`);
    assert.deepEqual(got.teapot, [418, false, 'arbata', 'ne kava']);
    assert.deepEqual(got.big, [BIG, createHash('sha256').update(bigBody).digest('hex')]);
    assert.equal(got.limit, 'too many redirects (2)');
    assert.match(got.timeout, /^NetworkError: /);
    assert.equal(got.cancelled, 'Request cancelled');
    // Plain HTTP reaches only the service's ports; the shell refuses before any connection.
    assert.equal(got.scope, `url not allowed on the configured scope: http://127.0.0.1:${wsPort}/echo`);
  });

  await t.test('a reload ends the connections of the page that opened them', async () => {
    const before = wsPlain.clients.size;
    await ev(`window.__held = await window.__QUILLAMAR__.websocket.connect('ws://127.0.0.1:${wsPort}/'); return true;`);
    assert.equal(wsPlain.clients.size, before + 1);
    await app.evaluate('location.reload(), true');
    await app.waitFor('!!(window.__QUILLAMAR__ && !window.__held)', 30000);
    await waitFor(() => wsPlain.clients.size === before, { what: 'the old connection closed', timeout: 15000 });
  });

  await app.stop();
});
