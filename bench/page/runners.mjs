// What the page benchmarks share: the two runners of the same page (the real app, and Debian's
// Chromium with the stub bridge), each against a service of its own, behind one small interface;
// in-page timing helpers that stop the clock once a frame showing the awaited state is painted;
// and accounts, friendships and histories made through the service's HTTP API.
import fs from 'node:fs';
import { launchChromium, startPageServer, startStandin } from '../../tests/e2e/page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from '../../tests/e2e/app.mjs';
import { EXPOSE_NOW } from '../../tests/lib/test-hook.mjs';

export const js = (v) => JSON.stringify(v);
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function quantile(values, q) {
  const a = [...values].sort((x, y) => x - y);
  if (!a.length) return NaN;
  return a[Math.min(a.length - 1, Math.max(0, Math.ceil(q * a.length) - 1))];
}
export const median = (a) => quantile(a, 0.5);

// True when this run can drive the app: a display and a built binary.
export function appAvailable() {
  try {
    return !!process.env.DISPLAY && fs.existsSync(appBinary());
  } catch {
    return false;
  }
}

// Installed after every load. painted(cond) answers performance.now() taken just after the first
// frame that began with cond() true was painted: the check runs in requestAnimationFrame, and a
// task posted from there runs once that frame's paint is done.
const HELPERS = `(() => {
  if (window.__bench) return true;
  const afterPaint = () => new Promise((r) => { const ch = new MessageChannel(); ch.port1.onmessage = () => r(); ch.port2.postMessage(0); });
  const painted = (cond, ms = 30000) => new Promise((resolve, reject) => {
    const end = performance.now() + ms;
    const tick = () => {
      let ok = false;
      try { ok = !!cond(); } catch (_) { ok = false; }
      if (ok) { afterPaint().then(() => resolve(performance.now())); return; }
      if (performance.now() > end) { reject(new Error('never painted: ' + cond)); return; }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  // A row on screen: laid out, and inside both the scrolling box and the window.
  const onScreen = (node, box) => {
    if (!node || !node.isConnected) return false;
    const r = node.getBoundingClientRect();
    if (r.height <= 0 || r.bottom <= 0 || r.top >= window.innerHeight) return false;
    if (!box) return true;
    const b = box.getBoundingClientRect();
    return r.top < b.bottom && r.bottom > b.top;
  };
  window.__bench = { painted, afterPaint, onScreen };
  return true;
})()`;

async function until(evaluate, expr, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await evaluate(expr)) return;
    } catch {
      /* the page is loading */
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + expr);
    await sleep(20);
  }
}

// A window of either runner: evaluate (awaits promises, answers JSON values), reload (answers once
// the page's start sequence has run and the helpers are in), close.
// `app` (the app runner's App) and `cdp` (the DevTools client) are there for input a benchmark
// sends itself.
function windowOf({ evaluate, reloadPage, close, app = null, cdp = null }) {
  const ready = async () => {
    await until(evaluate, `!!(window.__startPromise && document.readyState === 'complete')`);
    await evaluate(`window.__startPromise.then(() => true)`);
    // The page's modules on the window by their names once more: a reload through the DevTools
    // protocol does not always run the script that puts them there on a new document.
    await evaluate(EXPOSE_NOW);
    await evaluate(HELPERS);
  };
  return {
    evaluate,
    app,
    cdp,
    until: (expr, ms) => until(evaluate, expr, ms),
    ready,
    async reload() {
      await reloadPage();
      await ready();
    },
    close,
    size: () => evaluate(`[window.innerWidth, window.innerHeight, devicePixelRatio]`),
  };
}

// The runners, each bound to its own service (test mode, data in memory) that the caller seeds.
// The Chromium window is given the app's page size when the app ran first, so that both lay out
// the same page area.
// service: a running stand-in to use (left running at stop) instead of one of the runner's own.
export async function chromiumRunner({ size = [1280, 800], service: given = null } = {}) {
  const service = given ?? await startStandin();
  // The chat sockets of channels go to the service, as in the app runner.
  const server = await startPageServer(service.base, { signalingUrl: service.base.replace(/^http/, 'ws') });
  const open = [];
  return {
    name: 'Chromium + stub bridge',
    service,
    async openWindow() {
      const br = await launchChromium({ lang: 'lt', width: size[0], height: size[1] });
      open.push(br);
      await br.navigate(server.url);
      const w = windowOf({ evaluate: br.evaluate, reloadPage: br.reload, close: () => br.close(), cdp: br.client });
      await w.ready();
      return w;
    },
    async stop() {
      await Promise.all(open.map((b) => b.close()));
      server.stop();
      if (!given) await service.stop();
    },
  };
}

export async function appRunner(_options) {
  const service = await startStandin();
  const pageConfig = servicePageConfig(service);
  const open = [];
  return {
    name: 'Quillamar app',
    service,
    async openWindow() {
      const app = await launchApp({ pageConfig, env: { LANG: 'lt_LT.UTF-8', LANGUAGE: 'lt' } });
      open.push(app);
      const evaluate = (e) => app.evaluate(e);
      const reloadPage = async () => {
        await evaluate(`window.__bench_stale = true`);
        await app.client.Page.reload({ ignoreCache: true });
        await until(evaluate, `!window.__bench_stale`);
      };
      const w = windowOf({ evaluate, reloadPage, close: () => app.stop(), app, cdp: app.client });
      w.client = app.client;  // the DevTools protocol connection, for traces
      await w.ready();
      return w;
    },
    async stop() {
      await Promise.all(open.map((a) => a.stop()));
      await service.stop();
    },
  };
}

// One side's figures of several rounds as one: arrays joined, objects merged key by key, any other
// value kept from the first round.
function mergeRounds(a, b) {
  if (Array.isArray(a) && Array.isArray(b)) return [...a, ...b];
  if (a && b && typeof a === 'object' && typeof b === 'object') {
    const out = { ...a };
    for (const k of Object.keys(b)) out[k] = k in a ? mergeRounds(a[k], b[k]) : b[k];
    return out;
  }
  return a ?? b;
}

// Runs measure(runner) for the app (when it can run) and for Chromium, each while the other is
// stopped, in `rounds` rounds (BENCH_PAGE_ROUNDS, default 2) that alternate which goes first, each
// on fresh runners; a side's rounds are merged (their samples joined). Chromium gets the app's page
// size. Answers [[name, figures]] with figures.rounds, the rounds that side completed; a round that
// failed is reported and left out, a side with none is left out.
export async function measureEach(measure, rounds = Number(process.env.BENCH_PAGE_ROUNDS || 2)) {
  let size;
  const list = [['Chromium + stub bridge', () => chromiumRunner({ size })]];
  if (appAvailable()) list.unshift(['Quillamar app', () => appRunner()]);
  const merged = new Map(list.map(([name]) => [name, null]));
  for (let r = 0; r < rounds; r++) {
    for (const [name, start] of r % 2 ? [...list].reverse() : list) {
      console.error(`round ${r + 1} of ${rounds}: measuring ${name}...`);
      const runner = await start();
      try {
        const f = await measure(runner);
        size ??= f.size;
        const prev = merged.get(name);
        merged.set(name, prev ? { ...mergeRounds(prev, f), size: prev.size, rounds: prev.rounds + 1 } : { ...f, rounds: 1 });
      } catch (e) {
        console.error(`${name} failed:`, e.stack || e.message);
      } finally {
        await runner.stop();
      }
    }
  }
  return list.map(([name]) => [name, merged.get(name)]).filter(([, f]) => f);
}

// ---------------------------------------------------------------- the service's HTTP API

export function serviceApi(base) {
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
  return {
    call,
    async register(username, displayName) {
      const email = username + '@bench.lt';
      const r = await call('POST', '/api/register', { body: { username, displayName, password: 'slaptas1', email } });
      return { id: r.user.id, token: r.token, email, password: 'slaptas1', displayName };
    },
    async befriend(a, b) {
      await call('POST', '/api/friends', { token: a.token, body: { friendId: b.id } });
      await call('POST', `/api/friends/requests/${a.id}/accept`, { token: b.token });
    },
    send: (from, to, text) => call('POST', `/api/dms/${to.id}/messages`, { token: from.token, body: { text } }),
    markRead: (who, other) => call('POST', `/api/dms/${other.id}/read`, { token: who.token }),
  };
}

// ---------------------------------------------------------------- the page as a user drives it

// Signs in through the page's own form and waits for the main view with the message socket open
// and the friends list drawn.
export async function signIn(w, user) {
  await w.until(`(() => { const e = document.getElementById('auth-overlay'); return !!e && getComputedStyle(e).display !== 'none'; })()`);
  await w.evaluate(`(() => {
    document.getElementById('login-email').value = ${js(user.email)};
    document.getElementById('login-password').value = ${js(user.password)};
    document.getElementById('login-form').requestSubmit();
    return true;
  })()`);
  await signedIn(w);
}

export async function signedIn(w) {
  await w.until(`document.getElementById('user-bar-username').textContent.startsWith('@') && typeof dmWs !== 'undefined' && !!dmWs && dmWs.readyState === 1`);
  await w.evaluate(`(document.getElementById('sidebar-toolbar-friends').click(), true)`);
  await w.until(`!!document.querySelector('#friends-list .friend-item')`);
}

export const friendItem = (id) => `#friends-list .friend-item[data-friend-id="${id}"]`;

// Opens the direct chat with a friend and waits until its history is in.
export async function openChat(w, friend) {
  await w.until(`!!document.querySelector(${js(friendItem(friend.id))})`);
  await w.evaluate(`(document.querySelector(${js(friendItem(friend.id))}).click(), true)`);
  await w.until(`document.querySelector('.friend-chat-panel[data-friend-id="${friend.id}"]')?.dataset.loaded === '1'`);
}

export function printTable(title, head, rows, notes = []) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)) + 2);
  console.log('\n' + title);
  console.log(head.map((h, i) => (i ? h.padStart(widths[i]) : h.padEnd(widths[i]))).join(''));
  for (const r of rows) console.log(r.map((c, i) => (i ? String(c).padStart(widths[i]) : String(c).padEnd(widths[i]))).join(''));
  for (const n of notes) console.log(n);
}

export const ms = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
export const ratio = (ours, ref) => (Number.isFinite(ours) && Number.isFinite(ref) && ref > 0 ? (ours / ref).toFixed(2) + '×' : '-');
