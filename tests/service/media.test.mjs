// Media credentials: TURN REST credentials (checked against a real relay running with
// use-auth-secret) and LiveKit room tokens, each refused until configured.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { startService } from './harness.mjs';
import { waitFor } from '../lib/wait.mjs';

const SECRET = 'turn-rest-secret';

test('without configuration both answer 503 and a token is still required first', async (t) => {
  const svc = await startService({ env: { QUILLAMAR_TURN_URLS: '', QUILLAMAR_TURN_SECRET: '', QUILLAMAR_LIVEKIT_URL: '' } });
  t.after(() => svc.stop());
  const a = await svc.register();
  const cases = [
    // [path, token, status, error]
    ['/api/turn-credentials?relay_only=0', a.token, 503, 'TURN nesukonfigūruotas'],
    ['/api/turn-credentials?relay_only=1', null, 401, 'Unauthorized'],
    ['/api/turn-credentials?relay_only=0', 'no-such-token', 401, 'Unauthorized'],
    ['/api/livekit-token?room=srv:chan', a.token, 503, 'LiveKit nesukonfigūruotas'],
    ['/api/livekit-token-dm?peer=user-9', a.token, 503, 'LiveKit nesukonfigūruotas'],
    ['/api/livekit-token-dm?peer=user-9', null, 401, 'Unauthorized'],
  ];
  for (const [p, token, status, error] of cases) {
    const r = await svc.call('GET', p, { token });
    assert.equal(r.status, status, p);
    assert.equal(r.json.error, error, p);
  }
});

test('TURN credentials follow the REST scheme and relay_only drops STUN', async (t) => {
  const svc = await startService({
    env: { QUILLAMAR_TURN_URLS: 'stun:127.0.0.1:3478, turn:127.0.0.1:3478?transport=udp,turns:relay.example:443', QUILLAMAR_TURN_SECRET: SECRET, QUILLAMAR_TURN_TTL: '600' },
  });
  t.after(() => svc.stop());
  const a = await svc.register();
  const before = Math.floor(Date.now() / 1000);
  const r = await svc.call('GET', '/api/turn-credentials?relay_only=0', { token: a.token });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json.urls, ['stun:127.0.0.1:3478', 'turn:127.0.0.1:3478?transport=udp', 'turns:relay.example:443']);
  const [expiry, user] = r.json.username.split(':');
  assert.equal(user, a.id);
  assert.ok(Number(expiry) >= before + 600 && Number(expiry) <= before + 602, r.json.username);
  assert.equal(r.json.credential, crypto.createHmac('sha1', SECRET).update(r.json.username).digest('base64'));
  const relay = await svc.call('GET', '/api/turn-credentials?relay_only=1', { token: a.token });
  assert.deepEqual(relay.json.urls, ['turn:127.0.0.1:3478?transport=udp', 'turns:relay.example:443']);
});

test('LiveKit tokens are signed for the room and the user', async (t) => {
  const svc = await startService({
    env: { QUILLAMAR_LIVEKIT_URL: 'wss://lk.example/', QUILLAMAR_LIVEKIT_KEY: 'APIkey', QUILLAMAR_LIVEKIT_SECRET: 'lk-secret' },
  });
  t.after(() => svc.stop());
  const [a, b] = [await svc.register(), await svc.register()];
  const claims = (token) => {
    const [h, c, s] = token.split('.');
    assert.equal(s, crypto.createHmac('sha256', 'lk-secret').update(h + '.' + c).digest('base64url'), 'signature');
    assert.deepEqual(JSON.parse(Buffer.from(h, 'base64url')), { alg: 'HS256', typ: 'JWT' });
    return JSON.parse(Buffer.from(c, 'base64url'));
  };
  // A voice channel's room: only the server's members get a token for it.
  const srv = (await svc.call('POST', '/api/servers', { token: a.token, body: { name: 'Kiemas', icon: null } })).json;
  const voice = (await svc.call('GET', `/api/servers/${srv.id}/channels`, { token: a.token })).json.channels.find((c) => c.channel_type === 'voice');
  const roomId = `${srv.id}_${voice.id}`;
  const refused = [
    [roomId, b.token, 403, 'Nesate šio serverio narys'],
    [`${srv.id}_no-such-channel`, a.token, 404, 'Balso kanalas nerastas'],
    ['srv_1:voice_2', a.token, 404, 'Balso kanalas nerastas'],
    // Names every object has are no server ids.
    ...['constructor_x', 'toString_v', 'hasOwnProperty_x'].map((r) => [r, a.token, 404, 'Balso kanalas nerastas']),
  ];
  for (const [r, token, status, error] of refused) {
    const got = await svc.call('GET', '/api/livekit-token?room=' + encodeURIComponent(r), { token });
    assert.deepEqual([got.status, got.json.error], [status, error], r);
  }
  const room = await svc.call('GET', '/api/livekit-token?room=' + encodeURIComponent(roomId), { token: a.token });
  assert.equal(room.status, 200);
  assert.equal(room.json.url, 'wss://lk.example');
  const rc = claims(room.json.token);
  assert.equal(rc.iss, 'APIkey');
  assert.equal(rc.sub, a.id);
  assert.deepEqual(rc.video, { room: roomId, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true });
  assert.ok(rc.exp > Date.now() / 1000 && rc.nbf <= Date.now() / 1000);

  // Both sides of a direct call land in the same room.
  const ab = claims((await svc.call('GET', '/api/livekit-token-dm?peer=' + b.id, { token: a.token })).json.token);
  const ba = claims((await svc.call('GET', '/api/livekit-token-dm?peer=' + a.id, { token: b.token })).json.token);
  assert.equal(ab.video.room, ba.video.room);
  assert.notEqual(ab.sub, ba.sub);
  assert.equal((await svc.call('GET', '/api/livekit-token-dm?peer=', { token: a.token })).status, 400);
});

// ---- a real relay -------------------------------------------------------------------------------

// STUN message (RFC 5389 section 6) with the attributes given as [type, Buffer].
function stunMessage(type, txid, attrs, integrityKey) {
  const pad = (b) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4)]);
  const encode = (t, v) => {
    const h = Buffer.alloc(4);
    h.writeUInt16BE(t, 0);
    h.writeUInt16BE(v.length, 2);
    return pad(Buffer.concat([h, v]));
  };
  let body = Buffer.concat(attrs.map(([t, v]) => encode(t, v)));
  const header = (len) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(type, 0);
    h.writeUInt16BE(len, 2);
    h.writeUInt32BE(0x2112a442, 4);
    txid.copy(h, 8);
    return h;
  };
  if (integrityKey) {
    // MESSAGE-INTEGRITY over the message with its length already counting the attribute (15.4).
    const mac = crypto.createHmac('sha1', integrityKey).update(Buffer.concat([header(body.length + 24), body])).digest();
    body = Buffer.concat([body, encode(0x0008, mac)]);
  }
  return Buffer.concat([header(body.length), body]);
}

function stunAttrs(msg) {
  const out = new Map();
  for (let off = 20; off + 4 <= msg.length;) {
    const t = msg.readUInt16BE(off);
    const len = msg.readUInt16BE(off + 2);
    out.set(t, msg.subarray(off + 4, off + 4 + len));
    off += 4 + len + ((4 - (len % 4)) % 4);
  }
  return out;
}

function exchange(sock, port, msg) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no answer from the relay')), 3000);
    sock.once('message', (m) => { clearTimeout(timer); resolve(m); });
    sock.send(msg, port, '127.0.0.1');
  });
}

// Allocate (RFC 8656 section 7.2) with the long-term credential mechanism: the first request
// learns realm and nonce from the 401, the second is signed with MD5(user:realm:password).
async function allocate(port, username, password) {
  const sock = dgram.createSocket('udp4');
  await new Promise((r) => sock.bind(0, '127.0.0.1', r));
  try {
    const transport = Buffer.from([17, 0, 0, 0]);  // REQUESTED-TRANSPORT UDP
    const first = await exchange(sock, port, stunMessage(0x0003, crypto.randomBytes(12), [[0x0019, transport]]));
    assert.equal(first.readUInt16BE(0), 0x0113, 'the unauthenticated request is refused');
    const a = stunAttrs(first);
    const realm = a.get(0x0014);
    const nonce = a.get(0x0015);
    const key = crypto.createHash('md5').update(`${username}:${realm.toString()}:${password}`).digest();
    const second = await exchange(sock, port, stunMessage(0x0003, crypto.randomBytes(12), [
      [0x0019, transport], [0x0006, Buffer.from(username)], [0x0014, realm], [0x0015, nonce],
    ], key));
    const err = stunAttrs(second).get(0x0009);
    return { type: second.readUInt16BE(0), code: err ? err[2] * 100 + err[3] : 0 };
  } finally {
    sock.close();
  }
}

test('a relay with use-auth-secret accepts the minted credential', async (t) => {
  // The test command installs coturn (scripts/deps/glacis.apt); a missing relay is a broken set-up, not a reason to skip.
  assert.equal(spawnSync('sh', ['-c', 'command -v turnserver']).status, 0, 'turnserver is not installed');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-turn-'));
  const port = 20000 + Math.floor(Math.random() * 20000);
  fs.writeFileSync(path.join(dir, 'turnserver.conf'), [
    'listening-ip=127.0.0.1', 'relay-ip=127.0.0.1', `listening-port=${port}`, 'min-port=49452', 'max-port=49551',
    'use-auth-secret', `static-auth-secret=${SECRET}`, 'realm=quillamar.test', 'no-cli', 'no-tls', 'no-dtls',
    'no-tcp', 'no-multicast-peers', `userdb=${dir}/turndb`, `pidfile=${dir}/turnserver.pid`,
    `log-file=${dir}/turn.log`, 'simple-log', 'no-stdout-log', 'verbose', '',
  ].join('\n'));
  const relay = spawn('turnserver', ['-c', path.join(dir, 'turnserver.conf')], { stdio: 'ignore' });
  t.after(() => { relay.kill(); fs.rmSync(dir, { recursive: true, force: true }); });
  const turnLog = () => (fs.existsSync(path.join(dir, 'turn.log')) ? fs.readFileSync(path.join(dir, 'turn.log'), 'utf8') : '');
  await waitFor(() => /UDP listener opened on/.test(turnLog()), { what: 'the relay listening', timeout: 15000 });

  const svc = await startService({ env: { QUILLAMAR_TURN_URLS: `turn:127.0.0.1:${port}`, QUILLAMAR_TURN_SECRET: SECRET } });
  t.after(() => svc.stop());
  const a = await svc.register();
  const cred = (await svc.call('GET', '/api/turn-credentials?relay_only=1', { token: a.token })).json;

  assert.deepEqual(await allocate(port, cred.username, cred.credential), { type: 0x0103, code: 0 }, 'Allocate success');
  // The same user name with a credential of another secret, and an expired one, are refused.
  const wrong = crypto.createHmac('sha1', 'other').update(cred.username).digest('base64');
  assert.equal((await allocate(port, cred.username, wrong)).code, 401);
  const expired = `${Math.floor(Date.now() / 1000) - 60}:${a.id}`;
  assert.equal((await allocate(port, expired, crypto.createHmac('sha1', SECRET).update(expired).digest('base64'))).code, 401);
});
