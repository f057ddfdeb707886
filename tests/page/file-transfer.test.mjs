import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';
import { chatPage, friend, msg, ME, FakeClock } from './fixture.mjs';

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

test('native offers: a repeated event shows one card; accepting against the refusing side toasts and removes it', async () => {
  const { p, ev, area } = await nativePage();
  ev.emit('p2p-file-offer', offerEvent);
  ev.emit('p2p-file-offer', offerEvent);
  assert.equal(area.querySelectorAll('.p2p-file-offer').length, 1);
  area.querySelector('.p2p-accept-btn').click();
  await idle();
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
  await idle();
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
  await idle();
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
    await idle();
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

// ---------------------------------------------------------------- actions bar and card menu

// The menu's place for a button at (left, top, right, bottom) in a 1000 × 800 window, the menu
// being 180 × 60: under and left-aligned, right-aligned near the right edge, above near the bottom.
const MENU_PLACES = [
  { rect: [100, 100, 128, 126], want: ['100px', '130px'] },
  { rect: [900, 100, 928, 126], want: ['748px', '130px'] },
  { rect: [100, 740, 128, 766], want: ['100px', '676px'] },
  { rect: [900, 740, 928, 766], want: ['748px', '676px'] },
  { rect: [2, 2, 30, 28], want: ['8px', '32px'] },
];

test('card menu: opens at its place, copies the file name, deletes card and entry, closes on an outside click', async () => {
  const p = await loadPage({});
  const w = p.win;
  Object.defineProperty(w, 'innerWidth', { value: 1000, configurable: true });
  Object.defineProperty(w, 'innerHeight', { value: 800, configurable: true });
  const menu = p.doc.getElementById('p2p-card-context-menu');
  Object.defineProperty(menu, 'offsetWidth', { value: 180, configurable: true });
  Object.defineProperty(menu, 'offsetHeight', { value: 60, configurable: true });
  const copied = [];
  Object.defineProperty(w.navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { copied.push(t); } } });
  w.initP2PCardContextMenu();
  const area = p.doc.getElementById('friends-chat-messages');
  w.saveP2PCardToStorage('5', { id: 's9', type: 'sender', fileName: 'ataskaita.pdf', fileSize: 4096, status: 'sent' });
  const card = w.renderP2PCardFromStorage('5', w.getP2PCardsFromStorage()['5'][0]);
  area.append(card);
  const more = card.querySelector('.p2p-action-more');
  for (const { rect: [left, top, right, bottom], want } of MENU_PLACES) {
    more.getBoundingClientRect = () => ({ left, top, right, bottom, width: right - left, height: bottom - top });
    more.click();
    assert.equal(menu.classList.contains('hidden'), false);
    assert.deepEqual([menu.style.left, menu.style.top], want, `button at ${left},${top}`);
  }
  assert.deepEqual([...menu.children].map((b) => [b.id, b.textContent]),
    [['p2p-menu-copy', w.t('copy_filename')], ['p2p-menu-delete', w.t('delete_card')]]);
  assert.ok(card.classList.contains('message-menu-open'));
  await idle();
  p.doc.body.click();
  assert.ok(menu.classList.contains('hidden'), 'an outside click closes the menu');
  assert.equal(card.classList.contains('message-menu-open'), false);

  more.click();
  p.doc.getElementById('p2p-menu-copy').click();
  await idle();
  assert.deepEqual(copied, ['ataskaita.pdf']);
  assert.equal(p.doc.getElementById('toast').textContent, w.t('toast_copied'));
  assert.ok(menu.classList.contains('hidden'));

  more.click();
  p.doc.getElementById('p2p-menu-delete').click();
  assert.equal(card.isConnected, false);
  assert.equal(stored(p)['5'], undefined);
  assert.equal(p.doc.getElementById('toast').textContent, w.t('toast_card_removed'));
  p.close();
});

test('actions bar: reply and forward say soon, the reaction button adds the picked emoji to the card', async () => {
  const p = await loadPage({});
  const w = p.win;
  const picks = [];
  w.showEmojiPicker = (target, anchor, onClose, options) => picks.push(options);
  const card = w.createP2PSenderCard({ friendId: '5', fileName: 'a.bin', fileSize: 10, filePath: '/tmp/a.bin' });
  p.doc.getElementById('friends-chat-messages').append(card);
  card.querySelector('.p2p-action-reply').click();
  assert.equal(p.doc.getElementById('toast').textContent, w.t('toast_reply_soon'));
  card.querySelector('.p2p-action-forward').click();
  assert.equal(p.doc.getElementById('toast').textContent, w.t('toast_forward_soon'));
  card.querySelector('.p2p-action-react').click();
  assert.equal(picks.length, 1);
  assert.equal(picks[0].emojiOnly, true);
  picks[0].onEmojiSelect('👍');
  assert.deepEqual(JSON.parse(card.dataset.reactions), { '👍': 1 });
  assert.equal(card.querySelector('.message-reaction-emoji').textContent, '👍');
  // A send card learns its offer id later: the menu's delete still finds the entry by it.
  card.dataset.offerId = 'f5';
  w.saveP2PCardToStorage('5', { id: 'f5', type: 'sender', fileName: 'a.bin', fileSize: 10, status: 'sending' });
  card.querySelector('.p2p-action-more').click();
  p.doc.getElementById('p2p-menu-delete').click();
  assert.equal(stored(p)['5'], undefined);
  p.close();
});

// ---------------------------------------------------------------- native progress and connection events

async function nativePageWith(bridge = {}) {
  const p = await loadPage({
    bridge: { p2p_receive_accept: () => null, p2p_send_start: () => Promise.reject(REFUSAL), ...bridge },
    storage: { quillamar_auth: JSON.stringify({ token: 'tok', user: { id: 1 } }) },
    config: { p2pStunOnly: true },
  });
  const ev = fakeEvents();
  p.win.setupP2PNativeListeners(ev);
  p.win.eval('mainView = "friends"; selectedFriend = { id: "4" }; showActiveFriendPanel("4");');
  const area = p.win.getActiveFriendPanel();
  const toast = () => p.doc.getElementById('toast').textContent;
  const card = (offerId) => [...area.querySelectorAll('[data-offer-id]')].find((c) => c.dataset.offerId === offerId);
  const text = (c, cls) => c.querySelector('.' + cls).textContent;
  const strip = () => ({
    shown: !p.doc.getElementById('p2p-progress-in-chat').classList.contains('hidden'),
    fill: p.doc.getElementById('p2p-progress-fill').style.width,
    stats: p.doc.getElementById('p2p-progress-stats').textContent,
  });
  // A native send started and answered with its offer id.
  const started = async (offerId, file = '/tmp/' + offerId) => {
    const sending = p.win.sendP2PFileNative('4', { fileOrPath: file, filename: offerId + '.bin', fileSize: 4 * 1048576 });
    await idle();
    const start = p.calls.filter((c) => c.name === 'p2p_send_start').at(-1).args;
    ev.emit('p2p-send-started', { clientSendId: start.clientSendId, offerId });
    await sending;
    return card(offerId);
  };
  return { p, ev, area, toast, card, text, strip, started };
}

const MIB = 1048576;

test('native send progress: percent, speed, remaining time and the kind of connection on strip and card', async () => {
  const { p, ev, text, strip, started } = await nativePageWith();
  const c = await started('f90');
  const ROWS = [
    { type: null, p: { sent: MIB, total: 4 * MIB, percent: 25, bytesPerSec: MIB }, line: '25% · ↑ 1.0 MB/s · ~3 s · Tiesioginis', prefix: 'Siunčiama... ' },
    { type: 'turn', p: { sent: 2 * MIB, total: 4 * MIB, percent: 50, bytesPerSec: 0 }, line: '50% · Per serverį', prefix: 'Siunčiama... ' },
    { type: 'srflx', p: { sent: 4 * MIB, total: 4 * MIB, percent: 100, bytesPerSec: 2048 }, line: '100% · ↑ 2.0 KB/s · Tiesioginis', prefix: 'Išsiunčiama... ' },
  ];
  for (const row of ROWS) {
    if (row.type) ev.emit('p2p-ice-candidate-type', { offerId: 'f90', type: row.type });
    ev.emit('p2p-send-progress', { offerId: 'f90', ...row.p });
    assert.deepEqual(strip(), { shown: true, fill: row.p.percent + '%', stats: row.line }, row.line);
    assert.equal(text(c, 'p2p-file-stats'), row.prefix + row.line);
    assert.equal(c.querySelector('.p2p-progress-fill-card').style.width, row.p.percent + '%');
  }
  assert.ok(p.console.some((l) => l.text === '[P2P] f90 Kandidatas: turn'));
  ev.emit('p2p-ice-candidate-type', { offerId: 'f90' });
  assert.ok(p.console.some((l) => l.text === '[P2P] f90 Kandidatas: ?'));
  // A progress report without an offer id moves only the strip; a cancelled card stays as it is.
  c.querySelector('.p2p-cancel-btn').click();
  ev.emit('p2p-send-progress', { offerId: 'f90', sent: 3 * MIB, total: 4 * MIB, percent: 75, bytesPerSec: 0 });
  assert.equal(text(c, 'p2p-file-stats'), 'Atšauktas');
  p.close();
});

test('native receive: accepted, connected, progress, then interrupted; a failed connection and its toast', async () => {
  const { p, ev, area, toast, card, text, strip } = await nativePageWith();
  ev.emit('p2p-file-offer', { ...offerEvent, offerId: 'f91' });
  ev.emit('p2p-file-offer', { ...offerEvent, offerId: 'f92' });
  const c = card('f91');
  c.querySelector('.p2p-accept-btn').click();
  await idle();
  assert.equal(text(c, 'p2p-file-stats'), 'Priimama...');
  assert.deepEqual(strip(), { shown: true, fill: '0%', stats: 'Gaunama...' });
  ev.emit('p2p-connection-connected', { offerId: 'f91' });
  assert.equal(text(c, 'p2p-file-stats'), 'Ryšys sukurtas');
  for (const state of ['connected', 'Disconnected', 'checking']) ev.emit('p2p-ice-state', { offerId: 'f91', state });
  assert.deepEqual(p.console.filter((l) => l.text.startsWith('[P2P ICE]')).map((l) => l.text),
    ['[P2P ICE] f91 P2P ryšys sukurtas', '[P2P ICE] f91 P2P ryšys sukurtas', '[P2P ICE] f91 checking']);

  ev.emit('p2p-receive-progress', { offerId: 'f91', received: 10 * MIB, total: 20 * MIB, percent: 50, bytesPerSec: 2 * MIB });
  const line = 'Gaunama... 50% · ↓ 2.0 MB/s · ~5 s · Tiesioginis';
  assert.equal(text(c, 'p2p-file-stats'), line);
  assert.deepEqual(strip(), { shown: true, fill: '50%', stats: line });
  assert.equal(c.querySelector('.p2p-progress-bar').classList.contains('hidden'), false);
  ev.emit('p2p-receive-progress', { offerId: 'f91', received: 20 * MIB, total: 20 * MIB, percent: 100 });
  assert.equal(text(c, 'p2p-file-stats'), 'Išsaugoma... 100% · Tiesioginis');

  ev.emit('p2p-receive-interrupted', { offerId: 'f91', fromId: '4', received: 8 * MIB, total: 20 * MIB, percent: 40 });
  assert.equal(text(c, 'p2p-file-stats'), 'Siuntimas nutruko (40% gauta)');
  assert.equal(text(c, 'p2p-file-size'), '20.0 MB – siuntimas nutruko');
  assert.ok(c.classList.contains('p2p-file-interrupted'));
  assert.ok(c.querySelector('.p2p-progress-bar').classList.contains('hidden'));
  assert.equal(strip().shown, false);
  assert.equal(toast(), p.win.t('toast_transfer_aborted', { percent: 40 }));
  assert.equal(p.win.getP2PCardsFromStorage()['4'].find((e) => e.id === 'f91').status, 'interrupted');
  // The callbacks are gone: a late progress report changes nothing.
  ev.emit('p2p-receive-progress', { offerId: 'f91', received: 9 * MIB, total: 20 * MIB, percent: 45 });
  assert.equal(text(c, 'p2p-file-stats'), 'Siuntimas nutruko (40% gauta)');

  ev.emit('p2p-connection-failed', { offerId: 'f92', state: 'failed' });
  const f = card('f92');
  assert.equal(text(f, 'p2p-receiver-status'), 'Ryšys nepavyko');
  assert.equal(text(f, 'p2p-file-size'), '20.0 MB – ryšys nepavyko');
  assert.equal(toast(), p.win.t('toast_p2p_relay_hint'));
  // A card the sender already withdrew keeps its words.
  ev.emit('p2p-file-offer', { ...offerEvent, offerId: 'f93' });
  ev.emit('p2p-file-reject', { offerId: 'f93' });
  ev.emit('p2p-connection-failed', { offerId: 'f93', state: 'failed' });
  assert.equal(text(card('f93'), 'p2p-receiver-status'), '');
  assert.equal(text(card('f93'), 'p2p-file-size'), '20.0 MB – atšauktas');
  assert.ok(area.contains(card('f93')));
  p.close();
});

test('the strip\'s P2P button points to the developer tools', async () => {
  const { p, toast } = await nativePageWith();
  p.doc.getElementById('p2p-debug-btn').click();
  assert.equal(toast(), p.win.t('toast_p2p_devtools_hint'));
  p.close();
});

// ---------------------------------------------------------------- resending through a relay

test('relay fallback: the direct send is dropped silently and the same file goes again, relayed only', async () => {
  const { p, ev, area, toast, card, text, started } = await nativePageWith();
  await started('f94', '/home/u/big.iso');
  ev.emit('p2p-need-relay-fallback', { offerId: 'f94' });
  await idle();
  assert.deepEqual({ ...p.calls.find((c) => c.name === 'p2p_abort_send').args }, { offerId: 'f94', silent: true });
  assert.equal(card('f94'), undefined);
  const start = p.calls.filter((c) => c.name === 'p2p_send_start').at(-1).args;
  assert.deepEqual([start.filePath, start.fileName, start.fileSize, start.targetId, start.stunOnly, start.relayOnly],
    ['/home/u/big.iso', 'f94.bin', 4 * MIB, '4', false, true]);
  const fresh = area.querySelector('.p2p-file-sending');
  assert.equal(text(fresh, 'p2p-file-size'), '4.0 MB – siunčiu draugui (TURN)');
  assert.equal('timestamp' in fresh.dataset, false);
  ev.emit('p2p-send-started', { clientSendId: start.clientSendId, offerId: 'f95' });
  await idle();
  assert.equal(fresh.dataset.offerId, 'f95');
  const entry = () => p.win.getP2PCardsFromStorage()['4'].find((e) => e.id === 'f95');
  assert.equal(entry().status, 'sending');
  assert.equal(entry().filePath, '/home/u/big.iso');
  // Cancelling the relayed send leaves its size line, bar and stored entry.
  fresh.querySelector('.p2p-cancel-btn').click();
  assert.deepEqual({ ...p.calls.filter((c) => c.name === 'p2p_abort_send').at(-1).args }, { offerId: 'f95' });
  assert.equal(text(fresh, 'p2p-file-stats'), 'Atšauktas');
  assert.ok(fresh.classList.contains('p2p-file-timeout') && fresh.classList.contains('p2p-file-rejected'));
  assert.equal(text(fresh, 'p2p-file-size'), '4.0 MB – siunčiu draugui (TURN)');
  assert.equal(fresh.querySelector('.p2p-progress-bar').classList.contains('hidden'), false);
  assert.equal(entry().status, 'sending');
  assert.equal(toast(), p.win.t('toast_transfer_cancelled'));
  assert.equal(fresh.querySelector('.p2p-cancel-btn'), null);
  p.close();
});

test('relay fallback is not taken for a finished or closed-chat send, nor for an unknown offer', async () => {
  const CASES = [
    { name: 'sent', prepare: (ev) => ev.emit('p2p-send-complete', { offerId: 'f96' }) },
    { name: 'refused', prepare: (ev) => ev.emit('p2p-file-reject', { offerId: 'f96' }) },
    { name: 'cancelled', prepare: (ev, c) => c.querySelector('.p2p-cancel-btn').click() },
    { name: 'another chat open', prepare: (ev, c, p) => p.win.eval('selectedFriend = { id: "7" };') },
    { name: 'unknown offer', offerId: 'f00', prepare: () => {} },
  ];
  for (const row of CASES) {
    const { p, ev, started } = await nativePageWith();
    const c = await started('f96');
    row.prepare(ev, c, p);
    const before = p.calls.length;
    ev.emit('p2p-need-relay-fallback', { offerId: row.offerId || 'f96' });
    await idle();
    const after = p.calls.slice(before).map((x) => x.name);
    assert.equal(after.includes('p2p_send_start'), false, row.name);
    assert.equal(after.includes('p2p_abort_send'), false, row.name);
    p.close();
  }
});

test('retry: an interrupted native send starts again from its path; a stored one too, only with an open chat', async () => {
  const { p, ev, area, card, started } = await nativePageWith();
  await started('f97', '/tmp/again.bin');
  ev.emit('p2p-send-error', { offerId: 'f97', error: 'ICE failed' });
  const cut = card('f97');
  assert.deepEqual(ownButtons(cut).map((b) => b.textContent), ['Bandyti iš naujo', 'Ištrinti']);
  cut.querySelector('.p2p-retry-btn').click();
  await idle();
  assert.equal(cut.isConnected, false);
  assert.equal((p.win.getP2PCardsFromStorage()['4'] || []).some((e) => e.id === 'f97'), false);
  const again = p.calls.filter((c) => c.name === 'p2p_send_start').at(-1).args;
  assert.deepEqual([again.filePath, again.fileName, again.fileSize, again.relayOnly], ['/tmp/again.bin', 'f97.bin', 4 * MIB, false]);
  assert.equal(area.querySelectorAll('.p2p-file-sending').length, 1);

  // A stored interrupted send: nothing happens while no chat is open.
  p.win.saveP2PCardToStorage('4', { id: 'f98', type: 'sender', fileName: 'old.bin', fileSize: 300, filePath: '/tmp/old.bin', status: 'interrupted' });
  const old = p.win.renderP2PCardFromStorage('4', p.win.getP2PCardsFromStorage()['4'].find((e) => e.id === 'f98'));
  area.append(old);
  p.win.eval('mainView = "servers";');
  const n = p.calls.length;
  old.querySelector('.p2p-retry-btn').click();
  await idle();
  assert.ok(old.isConnected);
  assert.equal(p.calls.length, n);
  p.win.eval('mainView = "chats";');
  old.querySelector('.p2p-retry-btn').click();
  await idle();
  assert.equal(old.isConnected, false);
  assert.equal(p.calls.filter((c) => c.name === 'p2p_send_start').at(-1).args.filePath, '/tmp/old.bin');
  p.close();
});

// ---------------------------------------------------------------- live cards while a chat reloads

test('a reload sets the live cards aside and puts them back among the messages, once each', async () => {
  const T = Date.UTC(2026, 11, 15, 10, 0, 0);
  // While held, the history waits for the test to let it go.
  let held = false;
  let release = null;
  const history = [msg('m1', 'f1', 'Jonas', 'pirma', T), msg('m2', ME.id, 'Aš Pats', 'antra', T + 2000)];
  const p = await chatPage({ routes: {
    'GET /api/dms/f1/messages': () => (held ? new Promise((r) => { release = () => r({ messages: history }); }) : { messages: history }),
  } });
  const w = p.win;
  const panel = await p.openChat(friend('f1', 'Jonas'));
  // A live send between the two messages, sent to the friend and stored; a stored copy of the
  // same offer and one older stored card.
  const live = w.createP2PSenderCard({ friendId: 'f1', fileName: 'a.bin', fileSize: 10, timestamp: T + 1000 });
  live.dataset.offerId = 'f10';
  live.classList.add('p2p-file-sent');
  panel.append(live);
  w.saveP2PCardToStorage('f1', { id: 'f10', type: 'sender', fileName: 'a.bin', fileSize: 10, status: 'sending', timestamp: T + 1000 });
  w.saveP2PCardToStorage('f1', { id: 'f11', type: 'receiver', fileName: 'b.bin', fileSize: 20, fromId: 'f1', status: 'pending', timestamp: T + 3000 });
  w.setupFileTransferHandlers();

  held = true;
  const reloading = w.loadFriendsChatMessages(0);
  await idle();
  assert.equal(live.isConnected, false, 'set aside while the history is fetched');
  assert.deepEqual([...w.p2pCardsByFriendId.f1], [live]);
  // A receipt that comes meanwhile still reaches the card.
  w.DmSignaling.handleMessage({ type: 'file-received', fromId: 'f1', offerId: 'f10' });
  assert.equal(live.querySelector('.p2p-sender-status').textContent, 'Gavėjas gavo ✓');
  release();
  await reloading;
  const order = [...panel.children].filter((n) => !n.classList.contains('date-separator'))
    .map((n) => n.dataset.messageId || n.dataset.offerId);
  assert.deepEqual(order, ['m1', 'f10', 'm2', 'f11']);
  assert.equal(panel.querySelector('[data-offer-id="f10"]'), live, 'the live card itself, not its stored copy');
  assert.deepEqual([...w.p2pCardsByFriendId.f1], []);
  assert.equal(panel.querySelector('[data-message-id="m2"]').classList.contains('message-continuation'), false,
    'a card ends a run of grouped messages');
  p.close();
});

// ---------------------------------------------------------------- the browser offer's timeout

// A peer connection that gets as far as a local offer; the test plays the answer or its absence.
const FAKE_RTC = `
window.__pcs = [];
window.RTCPeerConnection = class {
  constructor(cfg) { this.cfg = cfg; this.closed = false; this.remoteDescription = null; this.added = []; window.__pcs.push(this); }
  createDataChannel(label, opts) { this.dc = { label, opts, readyState: 'connecting', send() {}, close() {}, addEventListener() {}, removeEventListener() {} }; return this.dc; }
  async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
  async setLocalDescription(d) { this.localDescription = d; }
  async setRemoteDescription(d) { this.remoteDescription = d; }
  async addIceCandidate(c) { this.added.push(c); }
  close() { this.closed = true; }
};`;

test('a browser offer without an answer ends after 60 s; an answer at 59 s keeps it going', async () => {
  const p = await loadPage({ bridge: false, config: { p2pEnabled: true, p2pStunOnly: true } });
  const w = p.win;
  w.eval(FAKE_RTC);
  const offers = [];
  w.DmSignaling.sendFileOffer = (to, payload) => offers.push([to, payload.offerId, payload.fileName]);
  w.eval('mainView = "friends"; selectedFriend = { id: "4" }; showActiveFriendPanel("4");');
  const area = w.getActiveFriendPanel();
  const clock = new FakeClock(w, { intervals: false });
  const file = new w.File(['x'.repeat(100)], 'a.bin');
  const late = await w.sendP2PFileBrowser('4', { fileOrPath: file, filename: 'a.bin', fileSize: 100 });
  const kept = await w.sendP2PFileBrowser('4', { fileOrPath: file, filename: 'a.bin', fileSize: 100 });
  assert.deepEqual(offers, [['4', late, 'a.bin'], ['4', kept, 'a.bin']]);
  const [pcLate, pcKept] = w.__pcs;
  assert.equal(pcLate.dc.label, 'file');
  assert.deepEqual([...pcLate.cfg.iceServers].map((s) => s.urls), ['stun:stun.l.google.com:19302', 'stun:127.0.0.1:3478']);
  const card = (id) => [...area.querySelectorAll('[data-offer-id]')].find((c) => c.dataset.offerId === id);
  clock.advance(59000);
  await w.P2PFile.handleFileAccept(kept, { type: 'answer', sdp: 'v=0 answer' });
  w.P2PFile.addIceCandidateSender('4', { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host' }, kept);
  clock.advance(999);
  assert.equal(pcLate.closed, false, 'not before 60 s');
  assert.equal(card(late).querySelector('.p2p-sender-status').textContent, '');
  clock.advance(1);
  assert.equal(pcLate.closed, true);
  assert.equal(card(late).querySelector('.p2p-sender-status').textContent, 'Gavėjas neatsakė');
  assert.ok(card(late).classList.contains('p2p-file-timeout'));
  assert.equal(card(late).querySelector('.p2p-cancel-btn'), null);
  assert.equal(p.doc.getElementById('toast').textContent, w.t('toast_receiver_offline'));
  assert.equal(w.P2PFile.offers().has(late), false);
  // The answered offer has no timer left: long after, it is still waiting for its channel.
  clock.advance(10 * 60000);
  assert.equal(pcKept.closed, false);
  assert.equal(pcKept.remoteDescription.sdp, 'v=0 answer');
  assert.equal(w.P2PFile.offers().get(kept).receivedAnswer, true);
  assert.ok(card(kept).querySelector('.p2p-cancel-btn'));
  assert.equal(pcKept.added.length, 1, 'a candidate after the answer goes in at once');
  p.close();
});
