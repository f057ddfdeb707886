// Two pages in headless Chromium, without the native side, send files to each other over a
// WebRTC data channel. Their signaling sockets meet at a small router in this test that does what
// the service's signaling endpoint does: registration, then each message to its target with the
// sender's id as "fromId". The transfer is switched on by the test's page configuration only.
// The last case gives the sending page a native side (a double, since this build's native transfer
// is off) to follow the relay resend through a TURN server on the loopback address.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchChromium, startPageServer, startSignalingRouter, waitFor } from './page-browser.mjs';
import { startTurn } from './turn.mjs';

const MIB = 1024 * 1024;

// In-page helpers: a deterministic file and SHA-256 of a blob, in hex.
const PAGE_HELPERS = `
window.__hex = async (blob) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', await blob.arrayBuffer()))]
  .map((b) => b.toString(16).padStart(2, '0')).join('');
window.__makeFile = (name, size, seed) => {
  const bytes = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) { x ^= x << 13; x ^= x >>> 17; x ^= x << 5; bytes[i] = x & 255; }
  return new File([bytes], name);
};
window.__saved = [];
const createUrl = URL.createObjectURL.bind(URL);
URL.createObjectURL = (b) => { window.__saved.push(b); return createUrl(b); };
window.__toasts = [];
new MutationObserver(() => { const t = document.getElementById('toast'); if (t && t.textContent) window.__toasts.push(t.textContent); })
  .observe(document.getElementById('toast'), { childList: true, characterData: true, subtree: true });
`;

async function openPeer(pageUrl, me, friend) {
  const b = await launchChromium({ bridge: false, args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
  await b.client.Browser.setDownloadBehavior({ behavior: 'deny' });
  await b.navigate(pageUrl);
  await waitFor(() => b.evaluate('!!window.P2PFile && !!document.getElementById("toast")'), 'page script', 60000);
  await b.evaluate(PAGE_HELPERS);
  await b.evaluate(`DmSignaling.connect(${JSON.stringify(me)}).then(() => { setupFileTransferHandlers();
    mainView = 'friends'; selectedFriend = { id: ${JSON.stringify(friend)} };
    showActiveFriendPanel(${JSON.stringify(friend)}); return true; })`);
  return b;
}

const cardState = (b, offerId) => b.evaluate(`(() => {
  const c = [...document.querySelectorAll('#friends-chat-messages [data-offer-id]')].find((x) => x.dataset.offerId === ${JSON.stringify(offerId)});
  if (!c) return null;
  const q = (s) => { const n = c.querySelector(s); return n ? n.textContent : null; };
  return { classes: [...c.classList], stats: q('.p2p-file-stats'), size: q('.p2p-file-size'), sender: q('.p2p-sender-status') };
})()`);
const stored = (b, friend) => b.evaluate(`getP2PCardsFromStorage()[${JSON.stringify(friend)}] || []`);
const send = (b, friend, name, size, seed) => b.evaluate(`(async () => {
  const f = __makeFile(${JSON.stringify(name)}, ${size}, ${seed});
  window.__sentHash = await __hex(f);
  return sendP2PFileBrowser(${JSON.stringify(friend)}, { fileOrPath: f, filename: f.name, fileSize: f.size });
})()`);
const offerCardOn = (b, offerId) => waitFor(() => cardState(b, offerId).then((s) => s && s.classes.includes('p2p-file-offer') && s), 'offer card ' + offerId, 60000);
const click = (b, offerId, cls) => b.evaluate(`[...document.querySelectorAll('#friends-chat-messages [data-offer-id]')]
  .find((x) => x.dataset.offerId === ${JSON.stringify(offerId)}).querySelector('.${cls}').click()`);

test('two pages exchange files over a data channel: complete, refused, cancelled, switched off', { timeout: 400000 }, async (t) => {
  const router = await startSignalingRouter();
  const pages = await startPageServer('http://127.0.0.1:9', {
    configExtra: { p2pEnabled: true, p2pStunOnly: true, p2pStunUrl: 'stun:127.0.0.1:9', signalingUrl: router.url },
  });
  const a = await openPeer(pages.url, '1', '2');
  const b = await openPeer(pages.url, '2', '1');
  t.after(async () => { await a.close(); await b.close(); pages.stop(); router.close(); });

  await t.test('a 20 MiB file arrives whole, checked by SHA-256', async (t) => {
    const offerId = await send(a, '2', 'big.bin', 20 * MIB, 7);
    assert.match(offerId, /^f\d+-[0-9a-z]{1,7}$/);
    assert.equal((await stored(a, '2')).find((e) => e.id === offerId).status, 'sending');
    const offer = await offerCardOn(b, offerId);
    assert.match(offer.size, /^20\.0 MB – siunčia draugas$/);
    assert.equal((await stored(b, '1')).find((e) => e.id === offerId).status, 'pending');
    const t0 = Date.now();
    await click(b, offerId, 'p2p-accept-btn');
    await waitFor(() => b.evaluate('window.__saved.length === 1'), 'saved file', 120000);
    t.diagnostic(`20 MiB accepted to saved in ${Date.now() - t0} ms`);
    const [got, size, want] = [await b.evaluate('__hex(window.__saved[0])'), await b.evaluate('window.__saved[0].size'), await a.evaluate('window.__sentHash')];
    assert.equal(size, 20 * MIB);
    assert.equal(got, want);
    // The sender's card: sent, then confirmed once the receiver's "file-received" arrives.
    const s = await waitFor(() => cardState(a, offerId).then((x) => x && x.classes.includes('p2p-file-received-by-peer') && x), 'receipt', 60000);
    assert.ok(s.classes.includes('p2p-file-sent'));
    assert.equal(s.stats, 'Išsiųsta');
    assert.equal(s.sender, 'Gavėjas gavo ✓');
    // A browser download has no saved path: the receiver's card goes, the toast says saved.
    await waitFor(() => cardState(b, offerId).then((x) => x === null), 'receiver card removed', 30000);
    assert.ok((await b.evaluate('window.__toasts')).includes('Failas išsaugotas'));
    assert.deepEqual(router.log.filter((m) => m.offerId === offerId).map((m) => m.type), ['file-offer', 'file-accept', 'file-received']);
  });

  await t.test('a refused offer: the sender card turns refused, the receiver keeps nothing', async () => {
    const offerId = await send(a, '2', 'no.txt', 5000, 3);
    await offerCardOn(b, offerId);
    await click(b, offerId, 'p2p-reject-btn');
    const s = await waitFor(() => cardState(a, offerId).then((x) => x && x.classes.includes('p2p-file-rejected') && x), 'refused', 30000);
    assert.equal(s.sender, 'Gavėjas atmetė');
    assert.equal(await cardState(b, offerId), null);
    assert.equal((await stored(b, '1')).some((e) => e.id === offerId), false);
    assert.equal(await b.evaluate('window.__saved.length'), 1);
  });

  await t.test('a transfer cancelled half-way is not saved by the receiver', async () => {
    await a.evaluate('window.__toasts.length = 0; 0');
    const offerId = await send(a, '2', 'cut.bin', 20 * MIB, 11);
    // Cancel from inside the page at the first progress report, so it lands mid-transfer.
    await a.evaluate(`(() => {
      const c = [...document.querySelectorAll('#friends-chat-messages [data-offer-id]')].find((x) => x.dataset.offerId === ${JSON.stringify(offerId)});
      const mo = new MutationObserver(() => {
        if (/^Siunčiama\\.\\.\\. /.test(c.querySelector('.p2p-file-stats').textContent)) { mo.disconnect(); c.querySelector('.p2p-cancel-btn').click(); }
      });
      mo.observe(c, { childList: true, characterData: true, subtree: true });
    })()`);
    await offerCardOn(b, offerId);
    await click(b, offerId, 'p2p-accept-btn');
    await waitFor(() => b.evaluate('window.__toasts.includes("Siuntimas nutrūko. Failas neišsaugotas.")'), 'receiver notices the cut', 30000);
    const s = await cardState(a, offerId);
    assert.equal(s.stats, 'Atšauktas');
    assert.match(s.size, / – atšauktas$/);
    assert.ok(s.classes.includes('p2p-file-timeout') && s.classes.includes('p2p-file-rejected'));
    assert.equal((await stored(a, '2')).some((e) => e.id === offerId), false);
    assert.equal(await b.evaluate('window.__saved.length'), 1);
    assert.equal(router.log.some((m) => m.offerId === offerId && m.type === 'file-received'), false);
  });

  await t.test('with the transfer switched off in the configuration no offer leaves the page', async () => {
    await a.evaluate('APP_CONFIG.p2pEnabled = false; 0');
    const before = router.log.length;
    const offerId = await send(a, '2', 'off.bin', 3000, 5);
    // No offer leaving shows as nothing arriving, over a window this long.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(router.log.slice(before).some((m) => m.type === 'file-offer'), false);
    assert.equal(await cardState(b, offerId), null);
    await a.evaluate(`P2PFile.abortSend(${JSON.stringify(offerId)}); APP_CONFIG.p2pEnabled = true; 0`);
  });
});

// ---------------------------------------------------------------- the relay resend

// The native side of the sending page, played in the page: this build's native transfer is
// switched off, so this double answers the start commands the way a native transfer would, with
// the events the page listens to. A start without relayOnly never connects and asks for the relay
// fallback; a relay-only start sends the file over a real data channel, through the TURN server
// only (the engine's own sender with a relay transport policy), and reports the kind of its
// selected local candidate. Signaling goes through a socket of its own to the test's router.
const NATIVE_DOUBLE = `(() => {
  const listeners = new Map();
  const emit = (name, payload) => { for (const fn of [...(listeners.get(name) || [])]) fn({ payload }); };
  const files = new Map();
  const log = [];
  let ws = null;
  window.__nativeFiles = files;
  window.__nativeLog = log;
  window.__nativeConnect = (url, me) => new Promise((resolve, reject) => {
    ws = new WebSocket(url);
    ws.onopen = () => ws.send(JSON.stringify({ type: 'signaling-register', userId: me }));
    ws.onerror = () => reject(new Error('router'));
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === 'signaling-registered') resolve(true);
      else if (m.type === 'file-accept') P2PFile.handleFileAccept(m.offerId, m.answer);
      else if (m.type === 'webrtc-ice-candidate') P2PFile.addIceCandidateSender(m.fromId, m.candidate);
      else if (m.type === 'file-received') emit('p2p-file-received', { offerId: m.offerId });
      else if (m.type === 'file-reject') emit('p2p-file-reject', { offerId: m.offerId });
    };
  });
  const reportCandidateKind = (offerId, pc) => {
    pc.addEventListener('connectionstatechange', async () => {
      if (pc.connectionState !== 'connected') return;
      const stats = await pc.getStats();
      let pair = null;
      stats.forEach((r) => { if (r.type === 'transport' && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId); });
      const local = pair && stats.get(pair.localCandidateId);
      window.__selectedLocalType = local ? local.candidateType : null;
      emit('p2p-ice-state', { offerId, state: 'connected' });
      emit('p2p-ice-candidate-type', { offerId, type: local && local.candidateType === 'relay' ? 'TURN' : (local ? local.candidateType : '') });
    });
  };
  const commands = {
    get_webrtc_credentials: () => ({ authToken: 'tok', authUrl: '', relayOnly: false, stunOnly: false }),
    api_request: (a) => (String(a.path).startsWith('/api/turn-credentials') ? window.__turn : {}),
    call_send_signaling: ({ targetId, msg }) => { if (ws && ws.readyState === 1) ws.send(JSON.stringify({ ...msg, targetId })); return null; },
    p2p_abort_send: (a) => { log.push({ cmd: 'p2p_abort_send', ...a }); P2PFile.abortSend(a.offerId); return null; },
    async p2p_send_start(a) {
      log.push({ cmd: 'p2p_send_start', filePath: a.filePath, stunOnly: a.stunOnly, relayOnly: a.relayOnly });
      if (!a.relayOnly) {
        const offerId = 'fdirect-' + Date.now();
        emit('p2p-send-started', { offerId, clientSendId: a.clientSendId });
        setTimeout(() => {
          emit('p2p-connection-failed', { offerId, state: 'failed' });
          emit('p2p-need-relay-fallback', { offerId });
        }, 300);
        return null;
      }
      const file = files.get(a.filePath);
      const keep = { stun: APP_CONFIG.p2pStunOnly, relay: APP_CONFIG.p2pRelayOnly };
      APP_CONFIG.p2pStunOnly = false;
      APP_CONFIG.p2pRelayOnly = true;
      let offerId = '';
      let t0 = 0;
      try {
        offerId = await P2PFile.startSendFile(file, a.fileName, a.fileSize, a.targetId, (p) => {
          if (!t0) t0 = performance.now();
          const secs = (performance.now() - t0) / 1000;
          emit('p2p-send-progress', { offerId, sent: p.sent, total: p.total, percent: p.percent, bytesPerSec: secs > 0 ? Math.round(p.sent / secs) : 0 });
        }, (id) => emit('p2p-send-complete', { offerId: id }), () => {});
      } finally {
        APP_CONFIG.p2pStunOnly = keep.stun;
        APP_CONFIG.p2pRelayOnly = keep.relay;
      }
      window.__relayIceServers = P2PFile.offers().get(offerId).pc.getConfiguration().iceServers;
      reportCandidateKind(offerId, P2PFile.offers().get(offerId).pc);
      emit('p2p-send-started', { offerId, clientSendId: a.clientSendId });
      return null;
    },
  };
  window.__QUILLAMAR__ = {
    core: { invoke: (name, args = {}) => { const f = commands[name]; return f ? Promise.resolve().then(() => f(args)) : Promise.resolve(null); } },
    event: {
      listen: async (name, fn) => {
        listeners.set(name, [...(listeners.get(name) || []), fn]);
        return () => listeners.set(name, (listeners.get(name) || []).filter((f) => f !== fn));
      },
      unlisten() {}, emit() {},
    },
  };
})();`;

async function openNativePeer(pageUrl, me, friend, routerUrl, turn) {
  const b = await launchChromium({ bridge: false, args: ['--disable-features=WebRtcHideLocalIpsWithMdns'] });
  await b.client.Page.addScriptToEvaluateOnNewDocument({ source: NATIVE_DOUBLE });
  await b.navigate(pageUrl);
  await waitFor(() => b.evaluate('!!window.P2PFile && !!document.getElementById("toast")'), 'page script', 60000);
  await b.evaluate(PAGE_HELPERS);
  await b.evaluate(`window.__turn = ${JSON.stringify({ urls: [turn.url], username: turn.username, credential: turn.credential })}; 0`);
  await b.evaluate(`__nativeConnect(${JSON.stringify(routerUrl)}, ${JSON.stringify(me)}).then(() => {
    setupP2PNativeListeners(window.__QUILLAMAR__.event);
    mainView = 'friends'; selectedFriend = { id: ${JSON.stringify(friend)} };
    showActiveFriendPanel(${JSON.stringify(friend)}); return true; })`);
  return b;
}

test('a native send that cannot connect directly goes again through a TURN relay and arrives whole', { timeout: 200000 }, async (t) => {
  const router = await startSignalingRouter();
  const turn = await startTurn();
  const pages = await startPageServer('http://127.0.0.1:9', {
    configExtra: { p2pEnabled: true, p2pStunOnly: true, p2pStunUrl: 'stun:127.0.0.1:9', signalingUrl: router.url },
  });
  const a = await openNativePeer(pages.url, '1', '2', router.url, turn);
  const b = await openPeer(pages.url, '2', '1');
  t.after(async () => { await a.close(); await b.close(); pages.stop(); router.close(); turn.stop(); });
  // The receiving page may use the relay too: both ends' relayed addresses are on the loopback
  // network, where the server relays between them (a loopback relay cannot reach the machine's
  // other addresses). Its credentials come from the test, not from a service.
  await b.evaluate(`APP_CONFIG.p2pStunOnly = false;
    P2PFile.getTurnCredentials = async () => (${JSON.stringify({ urls: [turn.url], username: turn.username, credential: turn.credential })}); 0`);

  const size = 3 * MIB + 123;
  const direct = await a.evaluate(`(async () => {
    const f = __makeFile('relay.bin', ${size}, 13);
    window.__sentHash = await __hex(f);
    __nativeFiles.set('/home/u/relay.bin', f);
    return sendP2PFileNative('2', { fileOrPath: '/home/u/relay.bin', filename: 'relay.bin', fileSize: ${size} });
  })()`);
  assert.match(direct, /^fdirect-/);
  // The direct attempt's card goes; a relayed one takes its place and its offer reaches the friend.
  const offer = await waitFor(() => b.evaluate(`(() => {
    const c = document.querySelector('#friends-chat-messages .p2p-file-offer');
    return c ? c.dataset.offerId : null;
  })()`), 'relayed offer on the receiver', 60000);
  assert.equal(await cardState(a, direct), null);
  const relayed = await cardState(a, offer);
  assert.match(relayed.size, / – siunčiu draugui \(TURN\)$/);
  assert.deepEqual(await a.evaluate('__nativeLog'), [
    { cmd: 'p2p_send_start', filePath: '/home/u/relay.bin', stunOnly: true, relayOnly: false },
    { cmd: 'p2p_abort_send', offerId: direct, silent: true },
    { cmd: 'p2p_send_start', filePath: '/home/u/relay.bin', stunOnly: false, relayOnly: true },
  ]);
  assert.equal(await a.evaluate(`[...document.querySelectorAll('#friends-chat-messages .p2p-file-sending')].find((c) => c.dataset.offerId === ${JSON.stringify(offer)}).hasAttribute('data-timestamp')`), false);
  assert.deepEqual(await a.evaluate('__relayIceServers.map((s) => s.urls).flat()'), ['stun:127.0.0.1:9', 'stun:127.0.0.1:3478', turn.url]);

  await click(b, offer, 'p2p-accept-btn');
  await waitFor(() => b.evaluate('window.__saved.length === 1'), 'saved file', 120000);
  assert.equal(await b.evaluate('window.__saved[0].size'), size);
  assert.equal(await b.evaluate('__hex(window.__saved[0])'), await a.evaluate('window.__sentHash'));
  // The data went through the relay: the sender's selected pair starts at its relayed candidate,
  // and the card's progress said so.
  assert.equal(await a.evaluate('window.__selectedLocalType'), 'relay');
  assert.match(turn.log(), /ALLOCATE/i);
  const done = await waitFor(() => cardState(a, offer).then((x) => x && x.classes.includes('p2p-file-received-by-peer') && x), 'receipt', 60000);
  assert.ok(done.classes.includes('p2p-file-sent'));
  assert.equal(done.stats, 'Gavėjas gavo ✓');
  assert.equal(await a.evaluate(`_p2pIceTypeByOfferId[${JSON.stringify(offer)}]`), 'TURN');
  // The direct attempt's stored copy stays as it was (it comes back as an interrupted send).
  const entries = await stored(a, '2');
  assert.deepEqual(entries.map((e) => [e.id, e.status]), [[direct, 'sending'], [offer, 'sent']]);
  assert.deepEqual(router.log.filter((m) => m.offerId === offer).map((m) => m.type), ['file-offer', 'file-accept', 'file-received']);
});
