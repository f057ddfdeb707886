// End to end: two app instances started the way the run command starts them (scripts/with-service.sh),
// each with its own HOME and XDG folders, on a free service port. The first one starts the local
// service as a process of its own (its data in that app's temporary data folder); the second uses
// the same service. Both sign in and chat; the first closes its window; the second keeps chatting
// with the first user's other device (a plain websocket client of the service): what it sends is
// stored and pushed, what it gets shows in its open chat. The last app is terminated and the
// service stops by itself. Needs an X display and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { ROOT } from './page-browser.mjs';
import { launchApp, appBinary, freePort, makeProfile } from './app.mjs';
import { waitFor } from '../lib/wait.mjs';

const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const answers = (port) => new Promise((r) => {
  const c = net.connect(port, '127.0.0.1');
  c.on('connect', () => { c.destroy(); r(true); });
  c.on('error', () => r(false));
});
// The processes a launcher started (the app under scripts/with-service.sh's bash).
const childrenOf = (pid) => {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
};

// How a launcher ended ({code, signal}), or null when it runs on past `ms` (a bound, not a wait).
async function exitWithin(app, ms) {
  let timer;
  try {
    return await Promise.race([app.exited, new Promise((r) => { timer = setTimeout(r, ms, null); })]);
  } finally {
    clearTimeout(timer);
  }
}

async function registerFromPage(app, { email, username, displayName }) {
  await app.waitFor(`(() => { const e = document.getElementById('auth-overlay'); return !!e && getComputedStyle(e).display !== 'none'; })()`, 30000);
  await app.evaluate(`(() => {
    document.getElementById('show-register').click();
    const set = (id, v) => { document.getElementById(id).value = v; };
    set('reg-email', ${js(email)}); set('reg-username', ${js(username)});
    set('reg-displayName', ${js(displayName)}); set('reg-password', 'slaptas1');
    document.querySelector('#register-form [type=submit]').click();
    return true;
  })()`);
  await app.waitFor(`document.getElementById('user-bar-username').textContent.startsWith(${js('@' + username + ' ')})`, 20000);
}

const api = (app, p, method = 'GET', body = null) =>
  app.invoke('api_request', { path: p, method, body: body === null ? null : JSON.stringify(body), mode: 'auth' });
const panelTexts = (friend) =>
  `[...document.querySelectorAll('.friend-chat-panel[data-friend-id="${friend}"] .message-text')].map((e) => e.textContent)`;
async function send(app, text) {
  await app.evaluate(`(() => {
    const e = document.getElementById('friends-chat-input');
    e.value = ${js(text)}; e.dispatchEvent(new Event('input', { bubbles: true }));
    document.getElementById('friends-chat-form').requestSubmit();
    return true;
  })()`);
}

test('closing the first of two real apps leaves the second chatting; the service stops after the last one', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 240000 }, async (t) => {
  const binary = appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-shared-service-'));
  const port = await freePort();
  const signalingPort = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const pageConfig = { authUrl: base, serverUrl: base, signalingUrl: `ws://127.0.0.1:${signalingPort}`, p2pStunUrl: 'stun:127.0.0.1:9' };
  const profiles = { a: makeProfile(), b: makeProfile() };
  const apps = [];
  let other = null;
  t.after(async () => {
    other?.terminate();
    // A launcher killed by a failed run leaves its app behind: the apps go first, then the launchers.
    for (const app of apps) for (const pid of childrenOf(app.proc.pid)) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    await Promise.all(apps.map((app) => app.stop({ keepProfile: true })));
    // The service is a process of its own: a failed run stops it through its data folder's pid.
    for (const p of Object.values(profiles)) {
      try { process.kill(Number(fs.readFileSync(path.join(p.data, 'quillamar', 'service', 'service.pid'), 'utf8')), 'SIGTERM'); } catch { /* none */ }
    }
    await waitFor(async () => !(await answers(port)), { what: 'the service to go', timeout: 15000, interval: 100 }).catch(() => {});
    for (const p of [root, ...Object.values(profiles).map((p) => p.root)]) fs.rmSync(p, { recursive: true, force: true });
  });
  // As scripts/run.sh ends: the launcher with the app binary; the service's lock file in the test's folder.
  const launch = async (profile) => {
    const app = await launchApp({ profile, binary: 'bash', args: [path.join(ROOT, 'scripts/with-service.sh'), binary], pageConfig, env: { TMPDIR: root } });
    apps.push(app);
    return app;
  };

  const appA = await launch(profiles.a);
  assert.equal(await answers(port), true, 'the first app started the service');
  const appB = await launch(profiles.b);
  const servicePids = Object.values(profiles).filter((p) => fs.existsSync(path.join(p.data, 'quillamar', 'service', 'service.pid')));
  assert.deepEqual(servicePids, [profiles.a], 'one service, started by the first app, its data in that app\'s data folder');
  const servicePid = Number(fs.readFileSync(path.join(profiles.a.data, 'quillamar', 'service', 'service.pid'), 'utf8'));
  // Gone, or gone but not yet reaped by whoever adopted it.
  const alive = (pid) => { try { return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1]?.[0] !== 'Z'; } catch { return false; } };

  await registerFromPage(appA, { email: 'austeja@example.lt', username: 'austeja', displayName: 'Austėja' });
  await registerFromPage(appB, { email: 'benas@example.lt', username: 'benas', displayName: 'Benas' });
  // The native side gets the session from the page once it is signed in.
  const me = (app) => waitFor(async () => { const r = await api(app, '/api/me'); return r.ok && r; }, { what: 'the app\'s session', timeout: 15000, interval: 100 });
  const meA = await me(appA);
  const meB = await me(appB);
  const a = meA.value.user.id;
  const b = meB.value.user.id;
  const asked = await api(appA, '/api/friends', 'POST', { friendId: b });
  assert.equal(asked.ok, true, String(asked.value));
  const accepted = await api(appB, `/api/friends/requests/${a}/accept`, 'POST');
  assert.equal(accepted.ok, true, String(accepted.value));

  // Each opens the chat with the other (the friends view is drawn when it is shown) and they chat.
  for (const [app, friend] of [[appA, b], [appB, a]]) {
    await app.evaluate(`document.getElementById('sidebar-toolbar-chats').click(), document.getElementById('sidebar-toolbar-friends').click(), true`);
    const item = `#friends-list .friend-item[data-friend-id="${friend}"]`;
    await app.waitFor(`!!document.querySelector(${js(item)})`);
    await app.evaluate(`document.querySelector(${js(item)}).click(), true`);
    await app.waitFor(`!!document.querySelector('.friend-chat-panel[data-friend-id="${friend}"]')`);
  }
  await send(appA, 'Labas, Benai!');
  await appB.waitFor(`${panelTexts(a)}.includes('Labas, Benai!')`);
  await send(appB, 'Labas, Austėja!');
  await appA.waitFor(`${panelTexts(b)}.includes('Labas, Austėja!')`);

  // Austėja's other device: a plain client of the service's websocket.
  const login = await fetch(base + '/api/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: 'austeja@example.lt', password: 'slaptas1' }) });
  assert.equal(login.status, 200);
  const { token } = await login.json();
  const frames = [];
  other = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${encodeURIComponent(token)}`);
  other.on('message', (d) => { try { frames.push(JSON.parse(String(d))); } catch { /* not a frame of ours */ } });
  other.on('error', () => {});
  await waitFor.event(other, 'open', { what: 'the other device\'s socket', timeout: 10000 });

  // The first app closes its window; its launcher ends with it; the service stays.
  // Called after this evaluation has answered: the window may go before an answer would reach us.
  assert.equal(await appA.evaluate('setTimeout(() => window.__QUILLAMAR__.core.invoke("window_close")), true'), true);
  const gone = await exitWithin(appA, 20000);
  assert.deepEqual(gone, { code: 0, signal: null }, 'the first app and its launcher ended');
  assert.equal(await answers(port), true, 'the service outlives the first app');

  // The second keeps chatting: its message is stored and reaches the other device ...
  await send(appB, 'Ar dar čia?');
  const pushed = await waitFor(() => frames.find((f) => f.type === 'dm_message' && f.message?.text === 'Ar dar čia?'), { what: 'the push to the other device', timeout: 15000 });
  assert.equal(pushed.fromUserId, b);
  const stored = await (await fetch(`${base}/api/dms/${b}/messages`, { headers: { Authorization: 'Bearer ' + token } })).json();
  assert.deepEqual(stored.messages.map((m) => m.text), ['Labas, Benai!', 'Labas, Austėja!', 'Ar dar čia?']);
  // ... and what the other device sends shows in its open chat.
  other.send(JSON.stringify({ type: 'send_dm', friendId: b, text: 'Čia, iš telefono' }));
  await appB.waitFor(`${panelTexts(a)}.join('|') === 'Labas, Benai!|Labas, Austėja!|Ar dar čia?|Čia, iš telefono'`);
  assert.equal(appB.proc.exitCode, null, 'the second app runs on');

  // The other device and then the last app go (the app terminated); the service stops by itself.
  const closed = waitFor.event(other, 'close', { what: 'the other device\'s socket to close', timeout: 10000 });
  other.close();
  await closed;
  const [appPid] = childrenOf(appB.proc.pid);
  assert.ok(appPid, 'the second app runs under its launcher');
  process.kill(appPid, 'SIGTERM');
  const last = await exitWithin(appB, 20000);
  assert.ok(last && last.signal === null, `the last app's launcher ended on its own: ${JSON.stringify(last)}`);
  await waitFor(() => !alive(servicePid), { what: 'the service to stop after the last app', timeout: 40000, interval: 200 });
  assert.equal(await answers(port), false, 'nothing answers on the service port');
});
