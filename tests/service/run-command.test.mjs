// The run command's service (scripts/with-service.sh, what scripts/run.sh ends with): the first
// app starts it as a process of its own, a second app uses the same one, closing the first app
// leaves the second chatting, and the service stops a short while after the last app went. The
// apps are stand-ins that hold a signed-in app's socket; each has a profile of its own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const freePort = () => new Promise((r) => { const s = net.createServer(); s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => r(port)); }); });
const answers = (port) => new Promise((r) => { const c = net.connect(port, '127.0.0.1'); c.on('connect', () => { c.destroy(); r(true); }); c.on('error', () => r(false)); });
async function until(cond, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// One app started through the run command's launcher, with its own HOME and data folder.
function launch(root, name, port, signalingPort) {
  const home = path.join(root, name);
  fs.mkdirSync(home, { recursive: true });
  const config = path.join(home, 'config.local.js');
  fs.writeFileSync(config, `window.APP_CONFIG.authUrl = 'http://127.0.0.1:${port}';\nwindow.APP_CONFIG.signalingUrl = 'ws://127.0.0.1:${signalingPort}';\n`);
  const child = spawn('bash', [path.join(ROOT, 'scripts/with-service.sh'), process.execPath, path.join(ROOT, 'tests/service/standin-app.mjs')], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), TMPDIR: root, QUILLAMAR_PAGE_CONFIG_LOCAL: config, STANDIN_PORT: String(port) },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const frames = [];
  let buf = '';
  child.stdout.on('data', (d) => {
    buf += d;
    for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      try { frames.push(JSON.parse(line)); } catch { /* the launcher's own lines */ }
    }
  });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  return {
    child, frames, exited, home,
    signIn: (token) => child.stdin.write(token + '\n'),
    send: (friendId, text) => child.stdin.write(JSON.stringify({ friendId, text }) + '\n'),
    // Closing the app: its input ends, it exits, the launcher after it.
    close: () => { child.stdin.end(); return exited; },
    frame: (pred, what) => until(() => frames.find(pred), what),
  };
}

test('closing the first of two apps leaves the second chatting; the service goes after the last one', { timeout: 120000 }, async (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-run-'));
  const port = await freePort();
  const signalingPort = await freePort();
  const apps = [];
  t.after(async () => {
    for (const app of apps) if (app.child.exitCode === null) app.child.kill('SIGKILL');
    // The service is a process of its own: a failed run stops it through its data folder's pid.
    for (const pidFile of ['a', 'b'].map((n) => path.join(root, n, 'data', 'quillamar', 'service', 'service.pid'))) {
      try { process.kill(Number(fs.readFileSync(pidFile, 'utf8')), 'SIGTERM'); } catch { /* gone */ }
    }
    await until(async () => !(await answers(port)), 'the service to go', 15000).catch(() => {});
    fs.rmSync(root, { recursive: true, force: true });
  });
  const base = `http://127.0.0.1:${port}`;
  const register = async (u) => (await (await fetch(base + '/api/register', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: u, displayName: u, password: 'slaptas1', email: u + '@example.lt' }) })).json());

  // Two apps started at once: one service.
  const a = launch(root, 'a', port, signalingPort);
  const b = launch(root, 'b', port, signalingPort);
  apps.push(a, b);
  await until(() => answers(port), 'the service');
  const ona = await register('ona');
  const jonas = await register('jonas');
  await fetch(base + '/api/friends', { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + ona.token }, body: JSON.stringify({ friendId: jonas.user.id }) });
  await fetch(base + `/api/friends/requests/${ona.user.id}/accept`, { method: 'POST', headers: { Authorization: 'Bearer ' + jonas.token } });
  a.signIn(ona.token);
  b.signIn(jonas.token);
  await a.frame((f) => f.type === 'open', 'A signed in');
  await b.frame((f) => f.type === 'open', 'B signed in');
  const pids = fs.readdirSync(root).filter((d) => fs.existsSync(path.join(root, d, 'data', 'quillamar', 'service', 'service.pid')));
  assert.equal(pids.length, 1, 'one service for both apps');
  a.send(jonas.user.id, 'labas');
  await b.frame((f) => f.type === 'dm_message' && f.message.text === 'labas', 'B hears A');

  // The first app closes; the second keeps chatting through the same service.
  assert.equal(await a.close(), 0);
  await b.frame((f) => f.type === 'friend_offline' && f.userId === ona.user.id, 'A gone');
  b.send(ona.user.id, 'ar dar čia?');
  const sent = await b.frame((f) => f.type === 'dm_sent' && f.message.text === 'ar dar čia?', 'B\'s message stored');
  assert.ok(sent.message.id);
  await fetch(base + `/api/dms/${jonas.user.id}/messages`, { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + ona.token }, body: JSON.stringify({ text: 'iš kito įrenginio' }) });
  await b.frame((f) => f.type === 'dm_message' && f.message.text === 'iš kito įrenginio', 'B still hears pushes');
  assert.equal(b.frames.some((f) => f.type === 'closed'), false, 'B\'s socket never dropped');

  // The last app closes: the service stops a short while after.
  assert.equal(await b.close(), 0);
  await until(async () => !(await answers(port)), 'the service to stop after the last app', 30000);
});
