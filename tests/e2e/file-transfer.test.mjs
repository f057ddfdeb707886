// Two pages in headless Chromium, without the native side, send files to each other over a
// WebRTC data channel. Their signaling sockets meet at a small router in this test that does what
// the service's signaling endpoint does: registration, then each message to its target with the
// sender's id as "fromId". The transfer is switched on by the test's page configuration only.
import test from 'node:test';
import assert from 'node:assert/strict';
import { WebSocketServer } from 'ws';
import { launchChromium, startPageServer, waitFor } from './page-browser.mjs';

const MIB = 1024 * 1024;

function startRouter() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  const byUser = new Map();
  const log = [];
  wss.on('connection', (ws) => {
    let me = '';
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(String(data)); } catch (_) { return; }
      if (msg.type === 'signaling-register') {
        me = String(msg.userId);
        byUser.set(me, ws);
        ws.send(JSON.stringify({ type: 'signaling-registered', userId: me }));
        return;
      }
      log.push({ from: me, to: msg.targetId, type: msg.type, offerId: msg.offerId });
      const peer = byUser.get(String(msg.targetId));
      const out = { ...msg, fromId: me };
      delete out.targetId;
      if (peer && peer.readyState === 1) peer.send(JSON.stringify(out));
    });
  });
  return new Promise((resolve) => wss.on('listening', () => resolve({
    url: `ws://127.0.0.1:${wss.address().port}`, log, close: () => { for (const c of wss.clients) c.terminate(); wss.close(); },
  })));
}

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
  const router = await startRouter();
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
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(router.log.slice(before).some((m) => m.type === 'file-offer'), false);
    assert.equal(await cardState(b, offerId), null);
    await a.evaluate(`P2PFile.abortSend(${JSON.stringify(offerId)}); APP_CONFIG.p2pEnabled = true; 0`);
  });
});
