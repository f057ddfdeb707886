// Call set-up, ours beside two Chromium pages doing the same steps, interleaved in one run.
//
// Both sides use one local service stand-in (its signaling websocket relays every message, its
// credentials endpoint gives the ICE servers) and the same ICE servers: what that endpoint
// answers (here one STUN URL on this machine, where nothing answers, with a credential), our apps
// fetching them at sign-in, the Chromium pages when they sign in. The steps:
//   ours: two apps signed in and friends; the caller's page runs the call button's handler
//     (startDmVoiceCallWithPeer): it asks the service for the direct chat's voice room (one round
//     trip), registers it, sends "call-invite" and has the native side make and hold the offer;
//     the callee's call window shows, and its accept button is pressed from a 5 ms poll
//     ("call-accept"); the caller sends "webrtc-offer", the callee's native side answers
//     ("webrtc-answer"); candidates trickle both ways through the service.
//   Chromium: two pages (bench/call/setup-peer.html) signed in as two other friends, each with its
//     own signaling websocket to the same service and the ICE servers asked of it before the call;
//     the same invitation, acceptance (from a 5 ms poll), offer, answer and trickled candidates,
//     one RTCPeerConnection each with a microphone track (Chromium's fake capture device).
// What is timed, on both sides in the pages' own clock (one machine): from the caller's click
// (the handler's call) to the later of the two sides' ICE connection reaching "connected" (ours:
// the "call-connected" event the native side emits at that moment; Chromium:
// iceconnectionstatechange). Each run is one call of ours, then one of Chromium, each hung up and
// followed by a second of rest; the first call of each side is the cold one (first call after
// sign-in), the rest are warm. Our calls alternate in direction (the caller's page drops a second
// acceptance from the same peer within 10 s, so a caller waits that window out between its calls).
// Prints, per side, the median and range of the warm calls, the run count, the cold call, and the
// ratio ours / Chromium of the warm medians; with CALL_BENCH_TRACE=1 also the set-up steps of our
// last warm call from both apps' logs (ms after the click).
//
//   node bench/call/setup.mjs     (DISPLAY and QUILLAMAR_APP_BUILD set; CALL_BENCH_SETUP_RUNS, 6)
// bench/call/call.mjs runs it too, for its set-up figure.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStandin, launchChromium } from '../../tests/e2e/page-browser.mjs';
import { launchApp, servicePageConfig } from '../../tests/e2e/app.mjs';
import { startCallPulse, signUpCallPair, befriendCallPair, signalingUp } from '../../tests/e2e/call-steps.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const REST_MS = 1000;
const DEDUP_MS = 10500;
const STUN_URL = 'stun:127.0.0.1:9';

// ---- ours --------------------------------------------------------------------------------------

// "call-connected" and "call-ended" times in the page's clock; the accept button pressed as soon
// as the call window shows it (a 5 ms poll).
const watch = (app) => app.evaluate(`(() => {
  window.__setup = { events: [] };
  for (const n of ['call-connected', 'call-ended'])
    window.__QUILLAMAR__.event.listen(n, () => window.__setup.events.push([n, Date.now()]));
  let pressed = false;
  setInterval(() => {
    const m = document.getElementById('call-modal');
    const btn = document.getElementById('call-accept-btn');
    const shown = !!m && !!btn && getComputedStyle(m).display !== 'none' && getComputedStyle(btn).display !== 'none';
    if (shown && !pressed) { pressed = true; btn.click(); }
    if (!shown) pressed = false;
  }, 5);
  return true;
})()`);
const seen = (name, since) => `window.__setup.events.some((e) => e[0] === ${js(name)} && e[1] >= ${since})`;
const firstAt = (app, name, since) => app.evaluate(`(window.__setup.events.find((e) => e[0] === ${js(name)} && e[1] >= ${since}) || [])[1]`);

async function oursCall(caller, callee, calleeId, calleeName) {
  const start = await caller.evaluate(`(() => { const t = Date.now(); return window.startDmVoiceCallWithPeer(${js(calleeId)}, ${js(calleeName)}).then(() => t); })()`);
  try {
    for (const app of [caller, callee]) await app.waitFor(seen('call-connected', start), 30000);
  } catch (e) {
    throw new Error(`our call did not connect: ${e.message}\ncaller's log: ${caller.log().slice(-3000)}\ncallee's log: ${callee.log().slice(-3000)}`);
  }
  const connected = Math.max(await firstAt(caller, 'call-connected', start), await firstAt(callee, 'call-connected', start));
  const ended = Date.now();
  await callee.evaluate(`document.getElementById('call-bar-end').click(), true`);
  for (const app of [caller, callee]) await app.waitFor(seen('call-ended', ended), 15000);
  return { ms: connected - start, start };
}

// ---- Chromium ----------------------------------------------------------------------------------

async function account(svc, name) {
  const r = await fetch(`${svc.base}/api/register`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: js({ username: name, password: 'bench-password-1', email: `${name}@bench.invalid` }),
  });
  const b = await r.json();
  if (!b.token) throw new Error(`registration of ${name}: ${js(b)}`);
  return { id: String(b.user.id), token: b.token };
}

async function befriend(svc, x, y) {
  for (const [from, to] of [[x, y], [y, x]]) {
    const r = await fetch(`${svc.base}/api/friends`, {
      method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${from.token}` }, body: js({ friendId: to.id }),
    });
    if (!r.ok) throw new Error(`friends: ${r.status} ${await r.text()}`);
  }
}

async function chromiumCall(a, b, idB) {
  await a.evaluate(`startCall(${js(idB)})`);
  const connected = async (p) => {
    const until = Date.now() + 30000;
    let t;
    while (!(t = await p.evaluate('times.connected || 0'))) {
      if (Date.now() > until) throw new Error(`the Chromium call did not connect: ${js(await p.evaluate('times'))}`);
      await sleep(10);
    }
    return t;
  };
  const ca = await connected(a);
  const cb = await connected(b);
  const start = await a.evaluate('times.start');
  await a.evaluate('hangUp()');
  await b.evaluate('hangUp()');
  return { ms: Math.max(ca, cb) - start };
}

// ---- the run -----------------------------------------------------------------------------------

// Our two apps' log lines of one call's set-up, in ms after the click (the log's clock is UTC).
function trace(app, who, start) {
  const steps = /\[call\] (start|handle_offer)|\[call rtc\(DM\)\] ICE:|\[TURN\]|\[call ICE\] (local candidate kind|remote candidate kind|connection state)|\[call\] mic capture/;
  const out = [];
  for (const line of app.log().split('\n')) {
    const m = line.match(/^\[(\d{4})-(\d\d)-(\d\d)\]\[(\d\d):(\d\d):(\d\d)\.(\d{3})\]/);
    if (!m || !steps.test(line)) continue;
    const t = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6], +m[7]) - start;
    if (t < -50 || t > 5000) continue;
    out.push(`    ${who} ${String(t).padStart(5)} ms  ${line.slice(m[0].length).replace(/^\[[^\]]*\]\[[^\]]*\] /, '').slice(0, 140)}`);
  }
  return out;
}

export async function setupFigures({ runs = Number(process.env.CALL_BENCH_SETUP_RUNS) || 6 } = {}) {
  const pa = await startCallPulse({ spareDefaults: true, shm: true });
  // The credentials endpoint answers a list, as a production service does (a STUN URL on this
  // machine where nothing answers: no server-reflexive candidate on either side, nothing leaves).
  const svc = await startStandin({ env: { QUILLAMAR_TURN_URLS: STUN_URL, QUILLAMAR_TURN_SECRET: 'bench-turn-secret' } });
  const html = readFileSync(join(here, 'setup-peer.html'));
  const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(html); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const apps = [];
  const pages = [];
  try {
    for (let i = 0; i < 2; i++) apps.push(await launchApp({ pageConfig: servicePageConfig(svc), env: { PULSE_SERVER: pa.server } }));
    const [a, b] = apps;
    await signUpCallPair(a, b);
    await befriendCallPair(svc, a, b);
    for (const app of apps) { await signalingUp(app); await watch(app); }
    const users = await svc.control('users');
    const idOf = (name) => String(users.find((u) => u.username === name).id);

    const peers = [await account(svc, 'chromium_a'), await account(svc, 'chromium_b')];
    await befriend(svc, ...peers);
    const args = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'];
    for (const p of peers) {
      const page = await launchChromium({ bridge: false, args });
      pages.push(page);
      await page.navigate(`http://127.0.0.1:${server.address().port}/`);
      await page.evaluate(`signIn(${js(svc.base)}, ${js(svc.signalingUrl)}, ${js(p.token)}, ${js(p.id)})`);
    }

    const ours = [];
    const chromium = [];
    const lastCall = new Map();
    let traced = null;
    for (let r = 0; r < runs; r++) {
      const [caller, callee, calleeName] = r % 2 === 0 ? [a, b, 'callee_b'] : [b, a, 'caller_a'];
      const wait = (lastCall.get(caller) ?? -Infinity) + DEDUP_MS - Date.now();
      if (wait > 0) await sleep(wait);
      const o = await oursCall(caller, callee, idOf(calleeName), calleeName);
      lastCall.set(caller, Date.now());
      ours.push(o.ms);
      traced = { caller, callee, start: o.start };
      await sleep(REST_MS);
      chromium.push((await chromiumCall(pages[0], pages[1], peers[1].id)).ms);
      await sleep(REST_MS);
    }
    const steps = process.env.CALL_BENCH_TRACE
      ? [...trace(traced.caller, 'caller', traced.start), ...trace(traced.callee, 'callee', traced.start)] : [];
    return { ours, chromium, steps };
  } finally {
    for (const p of pages) await p.close();
    await Promise.all(apps.map((x) => x.stop()));
    server.close();
    await svc.stop();
    await pa.stop();
  }
}

const sorted = (v) => [...v].sort((x, y) => x - y);
const median = (v) => { const s = sorted(v); const n = s.length; return n === 0 ? NaN : n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };

export function setupReport({ ours, chromium, steps }) {
  const warm = (v) => v.slice(1);
  const show = (v) => `median ${median(v).toFixed(0)} ms [${Math.min(...v)} .. ${Math.max(...v)}] (${v.join(' ')})`;
  const lines = [
    `call set-up, the caller's click to ICE connected on both sides, the same steps over the same service and ICE servers; ${ours.length} calls a side, interleaved:`,
    `  warm  ours     ${show(warm(ours))}`,
    `  warm  Chromium ${show(warm(chromium))}`,
    `  warm  ratio ours / Chromium ${(median(warm(ours)) / median(warm(chromium))).toFixed(2)} over ${warm(ours).length} + ${warm(chromium).length} calls`,
    `  cold (the first call after sign-in): ours ${ours[0]} ms, Chromium ${chromium[0]} ms`,
  ];
  if (steps.length) lines.push('  our last warm call, step by step:', ...steps);
  return lines.join('\n');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  console.log(setupReport(await setupFigures()));
  process.exit(0);
}
