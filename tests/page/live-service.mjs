// The page (jsdom, its own websockets) against the real service process: the service on a port
// of its own with its data in a folder, so that it can be stopped and started again on the same
// port and data; a loopback relay between the page and the service that the test can shut, so
// that what the page misses while it is offline is known; accounts made through the HTTP API.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { loadPage, idle } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Starts service/server.mjs in test mode; port 0 lets the system pick one.
export async function startServiceProcess({ port = 0, dataDir }) {
  const child = spawn(process.execPath, [path.join(ROOT, 'service/server.mjs'), '--test-mode', '--port', String(port),
    '--data-dir', dataDir, '--watch-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.on('exit', r));
  const ports = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    child.on('exit', (c) => reject(new Error('service exited ' + c)));
  });
  child.stdout.resume();
  const base = `http://127.0.0.1:${ports.port}`;
  const call = async (method, p, { token, body } = {}) => {
    const r = await fetch(base + p, {
      method,
      headers: { ...(token ? { Authorization: 'Bearer ' + token } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await r.json().catch(() => null);
    if (!r.ok) throw new Error(`${method} ${p}: ${r.status} ${JSON.stringify(json)}`);
    return json;
  };
  let n = 0;
  return {
    ...ports, base, call, exited,
    stop: () => { if (child.exitCode === null) { child.stdin.end(); child.kill('SIGTERM'); } return exited; },
    async register(name) {
      const username = `${name}${++n}`;
      const r = await call('POST', '/api/register', { body: { username, displayName: name, password: 'slaptas1', email: username + '@example.lt' } });
      return { ...r.user, token: r.token };
    },
    async befriend(a, b) {
      await call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } });
      await call('POST', `/api/friends/requests/${a.id}/accept`, { token: b.token });
    },
  };
}

// A loopback relay to a port; shut() refuses new connections and cuts the open ones, open()
// lets them through again.
export async function startRelay(targetPort) {
  const pairs = new Set();
  let open = true;
  const server = net.createServer((c) => {
    if (!open) return c.destroy();
    const s = net.connect(targetPort, '127.0.0.1');
    const pair = [c, s];
    pairs.add(pair);
    const end = () => { c.destroy(); s.destroy(); pairs.delete(pair); };
    c.on('error', end); s.on('error', end); c.on('close', end); s.on('close', end);
    c.pipe(s); s.pipe(c);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    shut() { open = false; for (const [c, s] of pairs) { c.destroy(); s.destroy(); } pairs.clear(); },
    open() { open = true; },
    close: () => new Promise((r) => { open = false; for (const [c, s] of pairs) { c.destroy(); s.destroy(); } server.close(r); }),
  };
}

// The page signed in as `user` with the service at `base` (its fetch and its sockets go there).
export async function livePage(user, { base, signalingUrl, lang = 'lt' }) {
  const holds = [];
  let closed = false;
  const p = await loadPage({
    bridge: false,
    config: { authUrl: base, signalingUrl },
    storage: {
      quillamar_lang: lang,
      quillamar_auth: JSON.stringify({ user: { id: user.id, username: user.username, displayName: user.displayName }, token: user.token, authUrl: base }),
    },
    api: async (method, p2, { headers, body }) => {
      const answer = await forward(method, p2, headers, body);
      // An answer that comes after the window closed is never handed to its page.
      if (closed) return new Promise(() => {});
      return answer;
    },
  });
  async function forward(method, p2, headers, body) {
      const r = await fetch(base + p2, { method, headers, body });
      const answer = { status: r.status, raw: await r.text() };
      // An answer held by the test reaches the page when the test lets it go.
      const hold = holds.find((h) => h.method === method && h.path === p2.split('?')[0]);
      if (hold) {
        holds.splice(holds.indexOf(hold), 1);
        hold.arrived();
        await hold.released;
      }
      return answer;
  }
  p.win.Element.prototype.scrollIntoView = function () {};
  // Closing signs the page out first, so that no socket of the closed window tries again.
  // Requests still on their way are let finish (their answers are drawn into a live document).
  const closeWindow = p.close;
  p.close = async () => {
    try {
      p.win.localStorage.removeItem('quillamar_auth');
      p.win.eval('disconnectDmWebSocket(true); disconnectChatWebSocket(); window.DmSignaling && window.DmSignaling.disconnect();');
    } catch (_) { /* the page never finished starting */ }
    for (const h of holds.splice(0)) h.release();
    // The page's own pending work (requests and what their answers start) ends first.
    await idle().catch(() => {});
    closed = true;
    closeWindow();
  };
  // Polls a condition in the page (no fixed waits): resolves with its value, or fails after ms.
  p.until = async (fn, what, ms = 20000) => {
    const end = Date.now() + ms;
    for (;;) {
      let v;
      try { v = fn(p.win); } catch (_) { v = null; }
      if (v) return v;
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((r) => setTimeout(r, 25));
    }
  };
  // Holds the next answer to method + path (the service has answered; the page waits):
  // {answered: resolves once the service answered, release()}.
  p.holdNext = (method, path) => {
    const h = { method, path };
    h.answered = new Promise((r) => { h.arrived = r; });
    h.released = new Promise((r) => { h.release = r; });
    holds.push(h);
    return h;
  };
  p.socketOpen = () => p.until((w) => w.eval('!!dmWs && dmWs.readyState === 1'), 'the direct-message socket');
  p.rows = (chatId) => [...(p.doc.querySelector(`.friend-chat-panel[data-friend-id="${chatId}"]`)?.querySelectorAll(':scope > .message') || [])];
  p.texts = (chatId) => p.rows(chatId).map((r) => r.querySelector('.message-text')?.textContent ?? '');
  p.openFriend = async (friendId) => {
    p.doc.getElementById('sidebar-toolbar-friends').click();
    const item = await p.until((w) => w.document.querySelector(`#friends-list .friend-item[data-friend-id="${friendId}"]`), 'the friend item');
    item.click();
    await p.until((w) => w.document.querySelector(`.friend-chat-panel[data-friend-id="${friendId}"]`)?.dataset.loaded === '1', 'the chat history');
  };
  return p;
}

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-live-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A user's own direct-message socket, as another window of theirs would hold it.
export function userSocket(svc, user) {
  const ws = new WebSocket(`ws://127.0.0.1:${svc.port}/ws?token=${encodeURIComponent(user.token)}`);
  const opened = new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return {
    ws, opened,
    send: (msg) => ws.send(JSON.stringify(msg)),
    close: () => new Promise((r) => { if (ws.readyState === WebSocket.CLOSED) return r(); ws.on('close', r); ws.close(); }),
  };
}
