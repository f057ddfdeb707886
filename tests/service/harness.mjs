// Starts the service on a free loopback port for a test, with HTTP and websocket helpers. The
// process and its sockets go with the test that started them (tests/lib/fixtures.mjs), passed or
// failed; svc.stop() ends them earlier.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { track } from '../lib/fixtures.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SERVER = path.join(ROOT, 'service/server.mjs');

// server: another service's entry file (a benchmark's peer).
export async function startService({ dataDir = null, testMode = true, env = {}, server = SERVER } = {}) {
  const args = [server, '--port', '0', '--watch-stdin'];
  if (testMode) args.push('--test-mode');
  if (dataDir) args.push('--data-dir', dataDir);
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  const sockets = new Set();
  const stop = track(async () => {
    for (const s of sockets) s.terminate();
    if (child.exitCode === null) child.kill('SIGTERM');
    return exited;
  }, 'service process');
  const { port, signalingPort } = await new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    child.on('exit', (c) => reject(new Error(`service exited ${c}: ${stderr}`)));
  });
  const base = `http://127.0.0.1:${port}`;

  // {status, json, text} of one request; body an object (sent as JSON), a Buffer or a text.
  const call = async (method, p, { body, token, headers = {} } = {}) => {
    const h = { ...headers };
    if (token) h.Authorization = 'Bearer ' + token;
    let data;
    if (body !== undefined) {
      data = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
    }
    const r = await fetch(base + p, { method, headers: h, body: data });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch {}
    return { status: r.status, json, text, headers: r.headers };
  };

  // A websocket of a user: every frame is queued; next(pred) waits for the first that matches.
  // signal: the signaling socket instead, the token in the Authorization header (query: in ?token=).
  const connect = (token, { signal = false, query = false } = {}) => new Promise((resolve, reject) => {
    const ws = !signal
      ? new WebSocket(`ws://127.0.0.1:${port}/ws?token=${encodeURIComponent(token)}`)
      : query || token === null
        ? new WebSocket(`ws://127.0.0.1:${signalingPort}/${token === null ? '' : '?token=' + encodeURIComponent(token)}`)
        : new WebSocket(`ws://127.0.0.1:${signalingPort}/`, { headers: { Authorization: 'Bearer ' + token } });
    sockets.add(ws);
    const frames = [];
    const waiters = [];
    ws.on('message', (d) => {
      const msg = JSON.parse(d.toString());
      const w = waiters.findIndex((x) => x.pred(msg));
      if (w >= 0) waiters.splice(w, 1)[0].resolve(msg); else frames.push(msg);
    });
    ws.on('open', () => resolve(client));
    ws.on('error', reject);
    const closed = new Promise((r) => ws.on('close', (code, reason) => r({ code, reason: reason.toString() })));
    const client = {
      ws, frames, closed,
      send: (msg) => ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)),
      next: (pred = () => true, ms = 3000) => {
        const match = typeof pred === 'string' ? (m) => m.type === pred : pred;
        const i = frames.findIndex(match);
        if (i >= 0) return Promise.resolve(frames.splice(i, 1)[0]);
        return new Promise((res, rej) => {
          const entry = { pred: match, resolve: (m) => { clearTimeout(timer); res(m); } };
          const timer = setTimeout(() => {
            waiters.splice(waiters.indexOf(entry), 1);
            rej(new Error('no frame matched within ' + ms + ' ms; queued: ' + JSON.stringify(frames)));
          }, ms);
          waiters.push(entry);
        });
      },
      // Nothing matching has arrived once the service has caught up (see quiet).
      none: async (pred) => {
        const match = typeof pred === 'string' ? (m) => m.type === pred : pred;
        await quiet();
        return !frames.some(match);
      },
      close: () => { ws.close(); return closed; },
    };
  });

  // The service has handled every frame the test's sockets sent before, and every push it made
  // meanwhile has arrived: a ping on each open socket is answered once the frames ahead of it are
  // taken up (the service pushes from its handlers, a handler that writes once its write is on the
  // disk: in test mode /__control/durable answers after those pushes), and a second round's pongs
  // come after whatever those handlers pushed.
  // durable false: without waiting for the disk (while the test holds its syncs).
  const quiet = async ({ durable = true } = {}) => {
    for (let round = 0; round < 2; round++) {
      if (round === 1 && durable && testMode) await call('POST', '/__control/durable');
      await Promise.all([...sockets].filter((s) => s.readyState === WebSocket.OPEN).map((s) => new Promise((resolve) => {
        const done = () => { s.off('pong', done); s.off('close', done); resolve(); };
        s.on('pong', done);
        s.on('close', done);
        s.ping();
      })));
    }
  };

  let user = 0;
  // Registers a user and answers {user, token}.
  const register = async (name = 'user' + (++user) + '_' + process.pid) => {
    const r = await call('POST', '/api/register', { body: { username: name, displayName: name.toUpperCase(), password: 'slaptas1', email: name + '@example.lt' } });
    if (r.status !== 201) throw new Error('register ' + name + ': ' + r.status + ' ' + r.text);
    return { user: r.json.user, token: r.json.token, id: r.json.user.id };
  };
  // Two registered users made friends through a request and its acceptance.
  const befriend = async (a, b) => {
    const r1 = await call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } });
    if (r1.status !== 200) throw new Error('request: ' + r1.text);
    const r2 = await call('POST', `/api/friends/requests/${a.id}/accept`, { token: b.token });
    if (r2.status !== 200) throw new Error('accept: ' + r2.text);
  };
  // A server of the owner's that the members joined through an invitation: {server, text, voice},
  // voice its voice channels, the one it starts with first and then those added to make
  // voiceChannels.
  const makeServer = async (owner, members = [], { voiceChannels = 1 } = {}) => {
    const server = (await call('POST', '/api/servers', { token: owner.token, body: { name: 'Serveris', icon: null } })).json;
    const code = (await call('GET', `/api/servers/${server.id}/invite`, { token: owner.token })).json.code;
    for (const u of members) {
      const r = await call('POST', '/api/servers/join', { token: u.token, body: { inviteCode: code } });
      if (r.status !== 200) throw new Error('join: ' + r.status + ' ' + r.text);
    }
    for (let i = 1; i < voiceChannels; i++) {
      const r = await call('POST', `/api/servers/${server.id}/channels`, { token: owner.token, body: { name: 'Balsas ' + (i + 1), channel_type: 'voice' } });
      if (r.status !== 201) throw new Error('channel: ' + r.status + ' ' + r.text);
    }
    const channels = (await call('GET', `/api/servers/${server.id}/channels`, { token: owner.token })).json.channels;
    return { server, text: channels.find((c) => c.channel_type === 'text'), voice: channels.filter((c) => c.channel_type === 'voice') };
  };

  const control = async (what, body = {}) => (await call('POST', '/__control/' + what, { body })).json;
  return { base, port, signalingPort, control, call, connect, register, befriend, makeServer, quiet, stop, exited, stderr: () => stderr, child };
}
