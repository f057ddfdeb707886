import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './harness.mjs';

const KEY = 'quillamar_p2p_cards';
const stored = (p) => JSON.parse(p.win.localStorage.getItem(KEY) || 'null');
// A card's own buttons, besides the four of its actions bar.
const ownButtons = (card) => [...card.querySelectorAll('button')].filter((b) => !b.closest('.p2p-card-actions'));
const ACTIONS = (w) => [['↩', w.t('msg_reply')], ['↪', w.t('msg_forward')], ['😊', w.t('msg_add_reaction')], ['⋮', w.t('msg_more')]];
const actionsOf = (card) => {
  const bar = card.firstElementChild;
  return bar && bar.classList.contains('p2p-card-actions') ? [...bar.children].map((b) => [b.textContent, b.title]) : null;
};

test('stored cards: same id replaced in place, new id appended, last removal drops the friend', async () => {
  const p = await loadPage({ storage: { [KEY]: 'not json' } });
  const w = p.win;
  assert.deepEqual({ ...w.getP2PCardsFromStorage() }, {});
  w.saveP2PCardToStorage('7', { id: 'a', type: 'sender', fileName: 'x', fileSize: 1, status: 'sending', timestamp: 1 });
  w.saveP2PCardToStorage('7', { id: 'b', type: 'receiver', fileName: 'y', fileSize: 2, fromId: '7', status: 'pending', timestamp: 2 });
  w.saveP2PCardToStorage('7', { id: 'a', type: 'sender', fileName: 'x', fileSize: 1, status: 'sent', timestamp: 3 });
  assert.deepEqual(stored(p)['7'].map((e) => [e.id, e.status]), [['a', 'sent'], ['b', 'pending']]);
  assert.deepEqual(Object.keys(stored(p)['7'][0]).sort(), ['fileName', 'fileSize', 'id', 'status', 'timestamp', 'type']);
  const d = w.saveP2PCardToStorage('8', { type: 'sender', fileName: 'z', fileSize: 3 });
  assert.match(d.id, /^p2p_\d+$/);
  assert.equal(typeof d.timestamp, 'number');
  w.removeP2PCardFromStorage('8', d.id);
  assert.equal('8' in stored(p), false);
  w.removeP2PCardFromStorage('7', 'a');
  assert.deepEqual(stored(p)['7'].map((e) => e.id), ['b']);
  p.close();
});

test('remaining time, speed and size texts', async () => {
  const p = await loadPage({});
  const w = p.win;
  for (const [s, want] of [[59.4, '~59 s'], [3599, '~60 min'], [3660, '~1 val 1 min'], [7200, '~2 val'], [0.5, ''], [Infinity, ''], [undefined, '']]) {
    assert.equal(w.formatP2PEta(s), want, 'eta ' + s);
  }
  for (const [b, want] of [[1048576, '1.0 MB/s'], [1536, '1.5 KB/s'], [512, '512 B/s'], [0.5, ''], [undefined, '']]) {
    assert.equal(w.formatP2PSpeed(b), want, 'speed ' + b);
  }
  assert.equal(w.formatP2PCardSize(20 * 1048576), '20.0 MB');
  assert.equal(w.formatP2PCardSize(500), '0.5 KB');
  assert.equal(w.formatP2PToastSize(500), '500 B');
  p.close();
});

// One stored entry per row: what comes back after a restart.
const RESTORED = [
  { entry: { id: 's1', type: 'sender', fileName: 'a.bin', fileSize: 2048, status: 'sent' },
    classes: ['p2p-file-sending', 'p2p-file-sent'], size: '2.0 KB – išsiųsta draugui', stats: '100%', buttons: [] },
  { entry: { id: 's2', type: 'sender', fileName: 'a.bin', fileSize: 2048, status: 'sending', filePath: '/tmp/a.bin' },
    classes: ['p2p-file-sending', 'p2p-file-interrupted'], size: '2.0 KB – siuntimas nutruko', stats: '', buttons: ['Bandyti iš naujo', 'Ištrinti'] },
  { entry: { id: 's3', type: 'sender', fileName: 'a.bin', fileSize: 2048, status: 'interrupted' },
    classes: ['p2p-file-sending', 'p2p-file-interrupted'], size: '2.0 KB – siuntimas nutruko', stats: '', buttons: ['Ištrinti'] },
  { entry: { id: 'r1', type: 'receiver', fileName: 'b.bin', fileSize: 2048, status: 'pending', fromId: '5' },
    classes: ['p2p-file-offer', 'p2p-file-interrupted'], size: '2.0 KB – siuntimas nutruko', stats: 'Siuntimas nutruko', buttons: [] },
  { entry: { id: 'r2', type: 'receiver', fileName: 'b.bin', fileSize: 2048, status: 'rejected', fromId: '5' },
    classes: ['p2p-file-offer', 'p2p-file-rejected'], size: '2.0 KB – atšauktas', stats: 'Siuntėjas atšaukė', buttons: [] },
];

test('stored entries render as the card of their state', async () => {
  const p = await loadPage({});
  for (const row of RESTORED) {
    const card = p.win.renderP2PCardFromStorage('5', row.entry);
    assert.deepEqual([...card.classList], row.classes, row.entry.id);
    assert.equal(card.dataset.offerId, row.entry.id);
    assert.equal(card.querySelector('.p2p-file-size').textContent, row.size, row.entry.id);
    assert.equal(card.querySelector('.p2p-file-stats').textContent, row.stats, row.entry.id);
    assert.deepEqual(ownButtons(card).map((b) => b.textContent), row.buttons, row.entry.id);
    assert.deepEqual(actionsOf(card), ACTIONS(p.win), row.entry.id);
  }
  p.close();
});

test('a received entry keeps its saved path; its open buttons exist only with the native side', async () => {
  const entry = { id: 'r3', type: 'receiver', fileName: 'c.bin', fileSize: 10, status: 'received', savedPath: 'C:\\Users\\u\\Downloads\\c.bin', fromId: '5' };
  for (const bridge of [{}, false]) {
    const p = await loadPage({ bridge });
    const card = p.win.renderP2PCardFromStorage('5', entry);
    assert.equal(card.className, 'p2p-file-received');
    assert.equal(card.querySelector('.p2p-saved-path').textContent, 'Išsaugota: Downloads/c.bin');
    assert.equal(card.querySelector('.p2p-saved-path').title, entry.savedPath);
    assert.equal(ownButtons(card).length, bridge ? 2 : 0);
    assert.deepEqual(actionsOf(card), ACTIONS(p.win));
    if (bridge) {
      card.querySelector('.p2p-open-btn').click();
      assert.deepEqual(JSON.parse(JSON.stringify(p.calls.at(-1))), { name: 'open_file', args: { path: entry.savedPath } });
    }
    p.close();
  }
});

test('without a messages area nothing renders; the remove button drops card and entry', async () => {
  const p = await loadPage({});
  const w = p.win;
  w.saveP2PCardToStorage('5', { id: 's3', type: 'sender', fileName: 'a', fileSize: 1, status: 'interrupted' });
  const card = w.renderP2PCardFromStorage('5', w.getP2PCardsFromStorage()['5'][0]);
  p.doc.getElementById('friends-chat-messages').append(card);
  card.querySelector('.p2p-remove-btn').click();
  assert.equal(card.isConnected, false);
  assert.equal(stored(p)['5'], undefined);
  p.doc.getElementById('friends-chat-messages').remove();
  assert.equal(w.renderP2PCardFromStorage('5', { id: 'x', type: 'sender' }), null);
  p.close();
});

test('the signaling transport drops file messages unless the configuration turns the transfer on', async () => {
  const FILE = ['file-offer', 'file-accept', 'file-reject', 'file-received'];
  for (const enabled of [false, 'true', true]) {
    const p = await loadPage({ config: { p2pEnabled: enabled } });
    const t = p.win.DmSignaling;
    for (const type of [...FILE, 'webrtc-ice-candidate']) t.send('9', { type, offerId: 'f1' });
    t.send('', { type: 'webrtc-ice-candidate' });
    const sent = p.calls.filter((c) => c.name === 'call_send_signaling');
    assert.deepEqual(sent.map((c) => c.args.msg.type), enabled === true ? [...FILE, 'webrtc-ice-candidate'] : ['webrtc-ice-candidate'], String(enabled));
    assert.ok(sent.every((c) => c.args.targetId === '9'));
    p.close();
  }
});

test('incoming messages reach their handler slots with the sender id', async () => {
  const p = await loadPage({ bridge: false });
  const t = p.win.DmSignaling;
  const got = [];
  t.onFileOffer = (from, m) => got.push(['offer', from, m.offerId]);
  t.onFileReject = (from, m) => got.push(['reject', from, m.offerId]);
  t.onIceCandidate = (from, c) => got.push(['ice', from, c.candidate]);
  t.onFileAccept = null;
  t.handleMessage({ type: 'file-offer', fromId: '4', offerId: 'f1' });
  t.handleMessage({ type: 'file-accept', fromId: '4', offerId: 'f1' });
  t.handleMessage({ type: 'file-reject', fromUserId: 4, offerId: 'f2' });
  t.handleMessage({ type: 'p2p-ice-candidate', fromId: '4', candidate: { candidate: 'c' } });
  t.handleMessage({ type: 'nonsense', fromId: '4' });
  assert.deepEqual(got, [['offer', '4', 'f1'], ['reject', '4', 'f2'], ['ice', '4', 'c']]);
  p.close();
});

test('an offer from a friend whose chat is closed waits in the queue with a toast', async () => {
  const p = await loadPage({ bridge: false });
  const w = p.win;
  w._friendsMap['4'] = { id: 4, displayName: 'Rūta' };
  w.eval('mainView = "friends"; selectedFriend = { id: "3" };');
  w.handleIncomingFileOffer('4', { offer: { type: 'offer', sdp: 'v=0' }, fileName: 'big.iso', fileSize: 20 * 1048576 + 1, offerId: 'f9' });
  w.handleIncomingFileOffer('4', { offer: { type: 'offer', sdp: 'v=0' }, fileName: 'x' }); // no offer id: ignored
  assert.deepEqual(JSON.parse(JSON.stringify(w.pendingFileOffersByFriendId['4'])),
    [{ fromId: '4', offer: { type: 'offer', sdp: 'v=0' }, offerId: 'f9', fileName: 'big.iso', fileSize: 20 * 1048576 + 1, totalChunks: 1281 }]);
  assert.match(p.doc.getElementById('toast').textContent, /Rūta.*big\.iso.*20\.0 MB/);
  p.close();
});

test('the size-limit dialog keeps its pending file and the P2P choice checks it', async () => {
  const p = await loadPage({});
  const w = p.win;
  const modal = p.doc.getElementById('dm-file-limit-modal');
  w.eval('mainView = "friends"; selectedFriend = { id: "3" };');
  w.showDmFileLimitModal('a.bin', '/tmp/a.bin', 0);
  assert.ok(modal.classList.contains('visible'));
  assert.equal(p.doc.getElementById('dm-file-limit-filename').textContent, '"a.bin" per didelis (max 15MB).');
  p.doc.getElementById('dm-file-limit-p2p').click();
  assert.ok(modal.classList.contains('visible'), 'no size: the dialog stays');
  w.showDmFileLimitModal('a.bin', new w.File(['x'], 'a.bin'), 1);
  p.doc.getElementById('dm-file-limit-p2p').click();
  assert.ok(modal.classList.contains('visible'), 'a browser file with the native side: the dialog stays');
  p.doc.getElementById('dm-file-limit-cancel').click();
  assert.equal(modal.classList.contains('visible'), false);
  w.showDmFileLimitModal('', null, 1);
  assert.equal(p.doc.getElementById('dm-file-limit-filename').textContent, 'Šis failas per didelis DM pokalbiui (max 15MB).');
  p.close();
});

// The native side's events as the page's listeners see them.
function fakeEvents() {
  const listeners = new Map();
  return {
    listen: async (name, fn) => {
      listeners.set(name, [...(listeners.get(name) || []), fn]);
      return () => listeners.set(name, (listeners.get(name) || []).filter((f) => f !== fn));
    },
    emit: (name, payload) => { for (const fn of listeners.get(name) || []) fn({ payload }); },
    count: (name) => (listeners.get(name) || []).length,
  };
}

const REFUSAL = 'P2P failų siuntimas išjungtas (žr. p2p P2P_FILE_TRANSFER_DISABLED).';

async function nativePage() {
  const p = await loadPage({
    bridge: { p2p_receive_accept: () => Promise.reject(REFUSAL), p2p_send_start: () => Promise.reject(REFUSAL) },
    storage: { quillamar_auth: JSON.stringify({ token: 'tok', user: { id: 1 } }) },
  });
  const ev = fakeEvents();
  p.win.setupP2PNativeListeners(ev);
  p.win.setupP2PNativeListeners(fakeEvents()); // once per page: a second call adds nothing
  p.win.eval('mainView = "friends"; selectedFriend = { id: "4" }; showActiveFriendPanel("4");');
  return { p, ev, area: p.win.getActiveFriendPanel() };
}

const offerEvent = { fromId: '4', offer: { type: 'offer', sdp: 'v=0' }, fileName: 'big.iso', fileSize: 20 * 1048576, offerId: 'f77' };
const settle = () => new Promise((r) => setTimeout(r, 10));

test('native offers: a repeated event shows one card; accepting against the refusing side toasts and removes it', async () => {
  const { p, ev, area } = await nativePage();
  ev.emit('p2p-file-offer', offerEvent);
  ev.emit('p2p-file-offer', offerEvent);
  assert.equal(area.querySelectorAll('.p2p-file-offer').length, 1);
  area.querySelector('.p2p-accept-btn').click();
  await settle();
  const accept = p.calls.find((c) => c.name === 'p2p_receive_accept').args;
  assert.deepEqual({ ...accept }, {
    fromId: '4', offerId: 'f77', offerSdp: 'v=0', offerType: 'offer', fileName: 'big.iso', fileSize: 20 * 1048576,
    stunOnly: false, relayOnly: false, authHost: '127.0.0.1', authUrl: 'http://127.0.0.1:8767', authToken: 'tok',
  });
  assert.equal(p.doc.getElementById('toast').textContent, p.win.t('toast_error'));
  assert.equal(area.querySelector('.p2p-file-offer'), null);
  const entry = p.win.getP2PCardsFromStorage()['4'][0];
  assert.equal(entry.status, 'pending');
  assert.ok(p.win.renderP2PCardFromStorage('4', entry).classList.contains('p2p-file-interrupted'));
  p.close();
});

test('native offers: rejecting sends the refusal through the native side and forgets the card', async () => {
  const { p, ev, area } = await nativePage();
  ev.emit('p2p-file-offer', { ...offerEvent, offerId: 'f78' });
  area.querySelector('.p2p-reject-btn').click();
  await settle();
  assert.deepEqual({ ...p.calls.find((c) => c.name === 'p2p_receive_reject').args }, { fromId: '4', offerId: 'f78' });
  assert.equal(area.children.length, 0);
  assert.equal(p.win.getP2PCardsFromStorage()['4'], undefined);
  p.close();
});

test('native offers: the sender cancelling turns the receiver card into a refused one', async () => {
  const { p, ev, area } = await nativePage();
  ev.emit('p2p-file-offer', { ...offerEvent, offerId: 'f79' });
  ev.emit('p2p-file-reject', { offerId: 'f79' });
  const card = area.querySelector('.p2p-file-offer');
  assert.ok(card.classList.contains('p2p-file-rejected'));
  assert.equal(card.querySelector('.p2p-file-stats').textContent, 'Siuntėjas atšaukė');
  assert.match(card.querySelector('.p2p-file-size').textContent, / – atšauktas$/);
  assert.deepEqual(ownButtons(card), []);
  assert.equal(p.win.getP2PCardsFromStorage()['4'][0].status, 'rejected');
  p.close();
});

test('native send: settles on its own start event, ignores others, and times out when none comes', async () => {
  const { p, ev, area } = await nativePage();
  const sending = p.win.sendP2PFileNative('4', { fileOrPath: '/tmp/big.iso', filename: 'big.iso', fileSize: 20 * 1048576 });
  await settle();
  const start = p.calls.find((c) => c.name === 'p2p_send_start').args;
  assert.match(start.clientSendId, /^s\d+-[0-9a-z]{1,7}$/);
  assert.equal(start.filePath, '/tmp/big.iso');
  assert.equal(start.targetId, '4');
  ev.emit('p2p-send-error', { clientSendId: 'other', offerId: 'fX', error: 'x' });
  ev.emit('p2p-send-started', { clientSendId: start.clientSendId, offerId: 'f80' });
  assert.equal(await sending, 'f80', p.doc.getElementById('toast').textContent);
  assert.equal(ev.count('p2p-send-started'), 0, 'start listeners removed once settled');
  assert.equal(area.querySelector('.p2p-file-sending').dataset.offerId, 'f80');
  assert.equal(p.win.getP2PCardsFromStorage()['4'][0].status, 'sending');

  p.win.P2P_OFFER_TIMEOUT_MS = 30;
  const timedOut = await p.win.sendP2PFileNative('4', { fileOrPath: '/tmp/b', filename: 'b', fileSize: 5 });
  assert.equal(timedOut, null);
  assert.equal(p.doc.getElementById('toast').textContent, 'P2P timeout');
  assert.equal(area.querySelectorAll('.p2p-file-sending').length, 1);
  assert.equal(p.win.getP2PCardsFromStorage()['4'].length, 1);
  p.close();
});

test('native send events: completion stores "sent", an error turns the card interrupted with a remove button', async () => {
  const { p, ev, area } = await nativePage();
  for (const offerId of ['f81', 'f82']) {
    const sending = p.win.sendP2PFileNative('4', { fileOrPath: '/tmp/' + offerId, filename: offerId, fileSize: 100 });
    await settle();
    const start = p.calls.filter((c) => c.name === 'p2p_send_start').at(-1).args;
    ev.emit('p2p-send-started', { clientSendId: start.clientSendId, offerId });
    await sending;
  }
  ev.emit('p2p-send-complete', { offerId: 'f81' });
  ev.emit('p2p-send-error', { offerId: 'f82', error: 'ICE failed' });
  const [done, cut] = [...area.querySelectorAll('.p2p-file-sending')];
  assert.ok(done.classList.contains('p2p-file-sent'));
  assert.equal(done.querySelector('.p2p-file-stats').textContent, 'Išsiųsta');
  assert.ok(cut.classList.contains('p2p-file-interrupted') && !cut.classList.contains('p2p-file-sent'));
  assert.match(cut.querySelector('.p2p-file-size').textContent, / – nutruko$/);
  assert.equal(p.doc.getElementById('toast').textContent, 'ICE failed');
  const byId = Object.fromEntries(p.win.getP2PCardsFromStorage()['4'].map((e) => [e.id, e]));
  assert.equal(byId.f81.status, 'sent');
  assert.equal(byId.f81.filePath, undefined);
  assert.equal(byId.f82.status, 'interrupted');
  assert.equal(byId.f82.filePath, '/tmp/f82');
  cut.querySelector('.p2p-remove-btn').click();
  assert.equal(p.win.getP2PCardsFromStorage()['4'].some((e) => e.id === 'f82'), false);
  p.close();
});
