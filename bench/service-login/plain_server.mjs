// The peer of the sign-in bench: a plain Node http server doing the same work per request as the
// local service and nothing else. Registration and sign-in hash the password with scrypt on the
// thread pool (the same key length, salt length and parameters); a session is a random 32-byte
// token kept as its SHA-256 digest; /api/me looks the digest up and answers the user. Everything
// is in memory: no database, no persistence, no websocket.
// Started as tests/service/harness.mjs starts the service: `--port N` (0: any), then its first
// line on standard output is {"port":…}; with --watch-stdin it exits when standard input ends.
import crypto from 'node:crypto';
import http from 'node:http';

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
};
const hash = (password, salt) => new Promise((resolve, reject) => {
  crypto.scrypt(password, salt, 32, (e, key) => (e ? reject(e) : resolve(key.toString('hex'))));
});
const digest = (token) => crypto.createHash('sha256').update(token).digest('hex');

const users = new Map();  // username → { user, salt, hash }
const sessions = new Map();  // token digest → user
let next = 1;

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function issue(user) {
  const token = crypto.randomBytes(32).toString('hex');
  sessions.set(digest(token), user);
  return token;
}

async function handle(req, res, text) {
  let b = {};
  try { b = text ? JSON.parse(text) : {}; } catch { return send(res, 400, { ok: false }); }
  if (req.method === 'POST' && req.url === '/api/register') {
    if (typeof b.username !== 'string' || typeof b.password !== 'string' || users.has(b.username.toLowerCase())) return send(res, 400, { ok: false });
    const salt = crypto.randomBytes(16).toString('hex');
    const user = { id: 'user-' + next, username: b.username, displayName: b.displayName ?? b.username, avatar: null, userCode: String(1000 + next++) };
    users.set(b.username.toLowerCase(), { user, salt, hash: await hash(b.password, salt) });
    return send(res, 201, { ok: true, user, token: issue(user) });
  }
  if (req.method === 'POST' && req.url === '/api/login') {
    const acc = typeof b.phone === 'string' ? users.get(b.phone.trim().toLowerCase()) : undefined;
    if (!acc || typeof b.password !== 'string') return send(res, 401, { ok: false });
    const h = await hash(b.password, acc.salt);
    if (!crypto.timingSafeEqual(Buffer.from(h, 'hex'), Buffer.from(acc.hash, 'hex'))) return send(res, 401, { ok: false });
    return send(res, 200, { ok: true, user: acc.user, token: issue(acc.user) });
  }
  if (req.method === 'GET' && req.url === '/api/me') {
    const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
    const user = sessions.get(digest(token));
    return user ? send(res, 200, { user }) : send(res, 401, { ok: false });
  }
  send(res, 404, { ok: false });
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(chunks).toString()).catch(() => send(res, 500, { ok: false })));
});
server.listen(Number(arg('--port') ?? 0), '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port, signalingPort: null }) + '\n');
});
if (process.argv.includes('--watch-stdin')) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
