// Signaling latency through the local service (test mode, on loopback):
//   ours: a peer message that one app's page hands to the native signaling connection
//     (call_send_signaling) until the other app's page receives it as a native event;
//   reference: the same message over a plain browser websocket between two headless Chromium
//     pages, each registered on the same signaling service.
// Each message is answered at once by the receiving page the same way, and the one-way time is
// half the round trip, so no clock is shared between processes. p50 and p99 over the messages
// sent one after another, after a warm-up. Each round starts both sides afresh; the sides' rounds
// alternate, and each figure is the median of its rounds with the range and the ratio. Asserts
// nothing.
//   DISPLAY=:N QUILLAMAR_APP_BUILD=build/app node bench/signaling/signaling.mjs [messages] [rounds]
// (bash bench/signaling/run.sh builds the app and starts a display when there is none.)
import { launchChromium, startStandin } from '../../tests/e2e/page-browser.mjs';
import { launchApp, servicePageConfig } from '../../tests/e2e/app.mjs';
import { js, sleep, quantile, appAvailable, serviceApi, signIn } from '../page/runners.mjs';
import { formatComparison } from '../common/compare.mjs';

const MESSAGES = Number(process.argv[2] || 500);
const ROUNDS = Number(process.argv[3] || 3);
const WARM_UP = 20;

// In the answering page: every offer is answered with its sequence number.
const answerer = (peerId, native) => native ? `(async () => {
  await window.__QUILLAMAR__.event.listen('dm-video-webrtc-offer', (e) => {
    window.__QUILLAMAR__.core.invoke('call_send_signaling',
      { targetId: ${js(peerId)}, msg: { type: 'dm-video-answer', answer: { seq: e.payload.offer.seq } } });
  });
  return true;
})()` : `(() => {
  window.__ws.onmessage = (m) => {
    const msg = JSON.parse(m.data);
    if (msg.type === 'dm-video-offer')
      window.__ws.send(JSON.stringify({ type: 'dm-video-answer', targetId: ${js(peerId)}, answer: { seq: msg.offer.seq } }));
  };
  return true;
})()`;

// In the asking page: n round trips one after another, each timed.
const asker = (peerId, native, n) => `(async () => {
  let pending = null;
  const got = (seq) => { if (pending && pending.seq === seq) { const p = pending; pending = null; p.resolve(performance.now()); } };
  ${native
    ? `await window.__QUILLAMAR__.event.listen('dm-video-webrtc-answer', (e) => got(e.payload.answer.seq));`
    : `window.__ws.onmessage = (m) => { const msg = JSON.parse(m.data); if (msg.type === 'dm-video-answer') got(msg.answer.seq); };`}
  const send = ${native
    ? `(seq) => window.__QUILLAMAR__.core.invoke('call_send_signaling', { targetId: ${js(peerId)}, msg: { type: 'dm-video-offer', offer: { type: 'offer', seq } } })`
    : `(seq) => window.__ws.send(JSON.stringify({ type: 'dm-video-offer', targetId: ${js(peerId)}, offer: { type: 'offer', seq } }))`};
  const rtts = [];
  for (let seq = 0; seq < ${n}; seq++) {
    const arrived = new Promise((resolve, reject) => {
      pending = { seq, resolve };
      setTimeout(() => reject(new Error('no answer to ' + seq)), 5000);
    });
    const t0 = performance.now();
    send(seq);
    rtts.push((await arrived) - t0);
  }
  return rtts;
})()`;

// The plain websocket of a browser page: the token in the query (a browser cannot set headers).
const openSocket = (url, user) => `new Promise((resolve, reject) => {
  const ws = new WebSocket(${js(url + '/?token=')} + encodeURIComponent(${js(user.token)}));
  window.__ws = ws;
  ws.onerror = () => reject(new Error('socket error'));
  ws.onopen = () => ws.send(JSON.stringify({ type: 'signaling-register', userId: ${js(user.id)} }));
  ws.onmessage = (m) => { if (JSON.parse(m.data).type === 'signaling-registered') resolve(true); };
})`;

async function registered(svc, ids) {
  for (let i = 0; i < 300; i++) {
    const seen = await svc.control('signaling');
    if (ids.every((id) => (seen.online[id] ?? 0) >= 1)) return;
    await sleep(50);
  }
  throw new Error('not registered: ' + ids.join(', '));
}

function figures(rtts) {
  const oneWay = rtts.slice(WARM_UP).map((r) => r / 2);
  return { p50: quantile(oneWay, 0.5), p99: quantile(oneWay, 0.99), n: oneWay.length };
}

async function measureApp() {
  const svc = await startStandin();
  const apps = [];
  try {
    const api = serviceApi(svc.base);
    const a = await api.register('signal_a', 'A');
    const b = await api.register('signal_b', 'B');
    await api.befriend(a, b);
    for (const u of [a, b]) {
      const app = await launchApp({ pageConfig: servicePageConfig(svc) });
      apps.push(app);
      const w = { evaluate: (e) => app.evaluate(e), until: (e, t) => app.waitFor(e, t) };
      await signIn(w, u);
    }
    await registered(svc, [a.id, b.id]);
    await apps[1].evaluate(answerer(a.id, true));
    return figures(await apps[0].evaluate(asker(b.id, true, WARM_UP + MESSAGES)));
  } finally {
    await Promise.all(apps.map((x) => x.stop()));
    await svc.stop();
  }
}

async function measureChromium() {
  const svc = await startStandin();
  const pages = [];
  try {
    const api = serviceApi(svc.base);
    const a = await api.register('signal_a', 'A');
    const b = await api.register('signal_b', 'B');
    // The service relays signaling between friends only, as for the apps.
    await api.befriend(a, b);
    for (const u of [a, b]) {
      const br = await launchChromium({});
      pages.push(br);
      await br.evaluate(openSocket(svc.signalingUrl, u));
    }
    await registered(svc, [a.id, b.id]);
    await pages[1].evaluate(answerer(a.id, false));
    return figures(await pages[0].evaluate(asker(b.id, false, WARM_UP + MESSAGES)));
  } finally {
    await Promise.all(pages.map((p) => p.close()));
    await svc.stop();
  }
}

if (!appAvailable()) throw new Error('the app cannot run here (no display or no build)');
const ours = [];
const ref = [];
for (let i = 0; i < ROUNDS; i++) {
  for (const side of i % 2 ? ['peer', 'ours'] : ['ours', 'peer']) {
    console.error(`round ${i + 1} of ${ROUNDS}: measuring ${side === 'ours' ? 'the apps' : 'Chromium'}...`);
    if (side === 'ours') ours.push(await measureApp()); else ref.push(await measureChromium());
  }
}
console.log(`Signaling message, one way (half the round trip), ${MESSAGES} messages after ${WARM_UP} of warm-up per round`);
for (const q of ['p50', 'p99']) {
  console.log(formatComparison({
    what: `one way, ${q}`, unit: 'ms',
    ours: { name: 'app pages, native signaling', runs: ours.map((f) => f[q]) },
    peer: { name: 'Chromium pages, plain websocket', runs: ref.map((f) => f[q]) },
  }, 2));
}
console.log(JSON.stringify({ bench: 'signaling', messages: MESSAGES, rounds: ROUNDS, ours, reference: ref }));
