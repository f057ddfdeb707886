import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, friend, msg, ME, FakeSocket, FakeClock, idle } from './fixture.mjs';

const JONAS = friend('f1', 'Jonas');
const emptyChat = { 'GET /api/dms/f1/messages': () => ({ messages: [] }) };

const submit = async (p, text) => {
  const input = p.doc.getElementById('friends-chat-input');
  input.value = text;
  p.doc.getElementById('friends-chat-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
  await idle();
  return input;
};

const texts = (p, panel) => p.rows(panel).map((r) => r.querySelector('.message-text').textContent);

test('with the socket open a text goes as send_dm; each dm_sent is taken once, by the sends in order', async () => {
  const p = await chatPage({ routes: emptyChat });
  const ws = new FakeSocket();
  p.setSocket(ws);
  const panel = await p.openChat(JONAS);
  const input = await submit(p, '  pirmas  ');
  await submit(p, 'antras');
  assert.equal(input.value, '');
  assert.deepEqual(ws.sent, [{ type: 'send_dm', friendId: 'f1', text: 'pirmas' }, { type: 'send_dm', friendId: 'f1', text: 'antras' }]);
  assert.equal(p.calls('POST', '/api/dms/').length, 0, 'no HTTP while the socket is open');
  assert.equal(ws.listeners.size, 2, 'one listener per waiting send');
  ws.push({ type: 'dm_message', fromUserId: 'f1', message: msg('x', 'f1', 'Jonas', 'ne ack', Date.now()) });
  ws.push({ type: 'dm_sent' });
  assert.equal(p.rows(panel).length, 0, 'only a dm_sent that carries a message counts');
  ws.push({ type: 'dm_sent', message: msg('s1', ME.id, 'Aš Pats', 'pirmas', Date.now()) });
  assert.equal(ws.listeners.size, 1);
  ws.push({ type: 'dm_sent', message: msg('s2', ME.id, 'Aš Pats', 'antras', Date.now()) });
  assert.equal(ws.listeners.size, 0);
  ws.push({ type: 'dm_sent', message: msg('s3', ME.id, 'Aš Pats', 'svetimas', Date.now()) });
  await idle();
  assert.deepEqual(texts(p, panel), ['pirmas', 'antras']);
  assert.ok(panel.querySelector('.message-continuation'), 'the second own message continues the first');
  p.close();
});

test('an unanswered send_dm stops listening after 5 s and draws nothing', async () => {
  const p = await chatPage({ routes: emptyChat });
  const ws = new FakeSocket();
  p.setSocket(ws);
  const panel = await p.openChat(JONAS);
  const clock = new FakeClock(p.win);
  await submit(p, 'be atsakymo');
  assert.equal(ws.listeners.size, 1);
  clock.advance(4999);
  assert.equal(ws.listeners.size, 1, 'still listening just before 5 s');
  clock.advance(1);
  assert.equal(ws.listeners.size, 0);
  ws.push({ type: 'dm_sent', message: msg('late', ME.id, 'Aš Pats', 'be atsakymo', Date.now()) });
  assert.equal(p.rows(panel).length, 0);
  // The page then looks for the message in the history; let that finish before the window goes.
  await idle();
  p.close();
});

test('with the socket closed: reconnect, and POST in slices of 300 code units, never splitting a pair', async () => {
  const posted = [];
  const p = await chatPage({ routes: { ...emptyChat,
    'POST /api/dms/f1/messages': (req) => { posted.push(req.body.text); return msg('h' + posted.length, ME.id, 'Aš Pats', req.body.text, Date.now()); },
  } });
  const panel = await p.openChat(JONAS);
  await submit(p, 'a'.repeat(950));
  assert.equal(p.win.__reconnects, 1);
  assert.deepEqual(posted.map((t) => t.length), [300, 300, 300, 50]);
  assert.equal(p.rows(panel).length, 4);
  posted.length = 0;
  const text = 'b'.repeat(299) + '😀' + 'c';
  await submit(p, text);
  assert.deepEqual(posted.map((t) => t.length), [299, 3]);
  assert.equal(posted.join(''), text);
  p.close();
});

test('a send that fails keeps the text in the composer and says why', async () => {
  let failAt = 0;
  let n = 0;
  const p = await chatPage({ routes: { ...emptyChat,
    'POST /api/dms/f1/messages': (req) => {
      n += 1;
      if (n === failAt) return { status: 413, json: { error: 'client_max_body_size exceeded' } };
      if (failAt < 0) return { status: 403, json: { error: 'Jūs nesate draugai' } };
      return msg('h' + n, ME.id, 'Aš Pats', req.body.text, Date.now());
    },
  } });
  const panel = await p.openChat(JONAS);
  failAt = -1;
  let input = await submit(p, 'svarbi žinutė');
  assert.equal(input.value, 'svarbi žinutė');
  assert.equal(p.toast(), 'Jūs nesate draugai');
  assert.equal(p.rows(panel).length, 0);
  // The second of three slices is refused: the first shows, the rest stays to be sent again.
  n = 0;
  failAt = 2;
  const long = 'x'.repeat(300) + 'y'.repeat(300) + 'z'.repeat(10);
  input = await submit(p, long);
  assert.equal(p.rows(panel).length, 1);
  assert.equal(input.value, 'y'.repeat(300) + 'z'.repeat(10));
  assert.equal(p.toast(), 'Ryšio limitas. Perkrauk programą – WebSocket turėtų išspręsti.');
  // Over the socket: a send that throws keeps the text too.
  const ws = new FakeSocket();
  ws.failWith = 'InvalidStateError';
  p.setSocket(ws);
  input = await submit(p, 'per socketą');
  assert.equal(input.value, 'per socketą');
  assert.equal(p.toast(), 'InvalidStateError');
  p.close();
});

test('history is loaded once, in time order with date separators; opening resets the unread count', async () => {
  const day1 = new Date(2025, 0, 5, 12, 0).getTime();
  const day2 = new Date(2025, 0, 6, 12, 0).getTime();
  const p = await chatPage({ routes: {
    'GET /api/dms/f1/messages': () => ({ messages: [
      msg('c', 'f1', 'Jonas', 'trečia', day2), msg('a', 'f1', 'Jonas', 'pirma', day1), msg('b', 'f1', 'Jonas', 'antra', day1 + 60000),
    ] }),
    'GET /api/dms/f2/messages': () => ({ messages: [] }),
  } });
  p.win.eval('window.__unread = typeof unreadByFriendId !== "undefined" ? unreadByFriendId : (window.dmUnread = window.dmUnread || {});');
  p.win.__unread.f1 = 3;
  p.win.updateChatsBadge();
  assert.equal(p.doc.getElementById('chats-badge').textContent, '3');
  const panel = await p.openChat(JONAS);
  assert.equal(p.win.__unread.f1, 0);
  assert.ok(p.doc.getElementById('chats-badge').classList.contains('hidden'));
  assert.deepEqual([...panel.children].map((c) => c.classList.contains('date-separator') ? 'sep' : c.dataset.messageId),
    ['sep', 'a', 'b', 'sep', 'c']);
  assert.deepEqual(p.rows(panel).map((r) => r.classList.contains('message-continuation')), [false, true, false]);
  assert.equal(panel.dataset.loaded, '1');
  const empty = await p.openChat(friend('f2', 'Ona'));
  assert.equal(empty.textContent, 'Pradėk pokalbį!');
  assert.ok(panel.classList.contains('hidden') && !empty.classList.contains('hidden'), 'one panel shown at a time');
  await p.openChat(JONAS);
  await p.openChat(JONAS);
  assert.equal(p.calls('GET', '/api/dms/f1/messages').length, 1, 'a loaded panel is not loaded again');
  p.close();
});

test('a loaded panel scrolls to the first unread of several, else to the bottom', async () => {
  const t0 = Date.now() - 3600000;
  const p = await chatPage({ routes: {
    'GET /api/dms/f1/messages': () => ({ messages: Array.from({ length: 20 }, (_, i) => msg('m' + (i + 1), 'f1', 'Jonas', 't' + i, t0 + i * 1000)) }),
    'GET /api/dms/f2/messages': () => ({ messages: [] }),
  } });
  p.win.eval('window.__unread = typeof unreadByFriendId !== "undefined" ? unreadByFriendId : (window.dmUnread = window.dmUnread || {});');
  // A panel keeps its view for two frames and 50 ms after it opens: the frames are awaited, the
  // 50 ms are the page's clock's, from the first opening on (a real 50 ms left over from it would
  // scroll the panel again in the middle of a later check on a busy machine).
  const clock = new FakeClock(p.win, { intervals: false });
  const followed = async () => {
    await new Promise((r) => p.win.requestAnimationFrame(() => p.win.requestAnimationFrame(() => r())));
    await clock.pass(50);
  };
  await p.openChat(JONAS);
  await followed();
  await p.openChat(friend('f2', 'Ona'));
  await followed();
  const reopen = async (unread) => {
    p.win.__unread.f1 = unread;
    await p.openChat(friend('f2', 'Ona'));
    await followed();
    p.scrolls.length = 0;
    await p.openChat(JONAS);
    await followed();
    return p.scrolls.map((s) => s.id + ':' + s.block);
  };
  assert.deepEqual(await reopen(5), ['m16:center']);
  assert.deepEqual([...new Set(await reopen(1))], ['m20:end']);
  p.close();
});

test('a failed history load shows the error and is not retried when the chat is opened again', async () => {
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': () => ({ status: 500, json: { error: 'Duomenų bazė nepasiekiama' } }) } });
  const panel = await p.openChat(JONAS);
  assert.equal(panel.textContent, 'Klaida: Duomenų bazė nepasiekiama');
  await p.openChat(friend('f2', 'Ona'));
  await p.openChat(JONAS);
  assert.equal(panel.textContent, 'Klaida: Duomenų bazė nepasiekiama');
  assert.equal(p.calls('GET', '/api/dms/f1/messages').length, 1);
  p.close();
});

test('pushed messages: to the open chat, into a hidden panel, and the typing line', async () => {
  const p = await chatPage({ routes: { ...emptyChat, 'GET /api/dms/f2/messages': () => ({ messages: [] }) } });
  const ws = new FakeSocket();
  p.setSocket(ws);
  const jonas = await p.openChat(JONAS);
  const ona = await p.openChat(friend('f2', 'Ona'));
  p.win.appendDmMessageToPanel(jonas, msg('p1', 'f1', 'Jonas', 'paslėptam', Date.now()));
  assert.equal(p.rows(jonas).length, 1);
  assert.equal(jonas.textContent.includes('Pradėk pokalbį!'), false, 'the empty-chat line goes');
  const clock = new FakeClock(p.win);
  p.win.showDmTypingIndicator('');
  const line = p.doc.getElementById('dm-typing-indicator');
  assert.equal(p.doc.getElementById('dm-typing-name').textContent, 'Vartotojas');
  assert.equal(line.classList.contains('hidden'), false);
  p.win.appendDmMessageToDom(msg('p2', 'f2', 'Ona', 'atviram', Date.now()));
  assert.equal(p.rows(ona).length, 1);
  // Typing: one notice per input, then every 2 s until 3 s after the last input.
  for (let i = 0; i < 3; i++) p.doc.getElementById('friends-chat-input').dispatchEvent(new p.win.Event('input'));
  assert.equal(ws.sent.filter((m) => m.type === 'dm_typing').length, 3);
  clock.advance(3200);
  assert.deepEqual(ws.sent.map((m) => m.type + ':' + m.friendId), ['dm_typing:f2', 'dm_typing:f2', 'dm_typing:f2', 'dm_typing:f2']);
  clock.advance(1800);
  assert.equal(line.classList.contains('hidden'), true, 'the typing line hides after 5 s');
  p.close();
});

test("another account signing in on the same page does not see the previous account's panels", async () => {
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': () => ({ messages: [msg('m1', 'f1', 'Jonas', 'slapta', Date.now())] }) } });
  const panel = await p.openChat(JONAS);
  assert.equal(p.rows(panel).length, 1);
  p.win.eval('selectedFriend = null;');
  p.win.localStorage.setItem('quillamar_auth', JSON.stringify({ user: { id: 'u2', displayName: 'Kitas' }, token: 'tok-u2' }));
  assert.equal(p.win.findFriendPanel('f1'), null);
  assert.equal(p.doc.getElementById('friends-chat-messages').textContent.includes('slapta'), false);
  p.close();
});

test('a file goes as a form up to 15 MiB; one byte more is refused before the upload', async () => {
  const forms = [];
  const p = await chatPage({ routes: { ...emptyChat,
    'POST /api/dms/f1/messages': (req) => {
      forms.push(req.body);
      return msg('file' + forms.length, ME.id, 'Aš Pats', req.body.get('text'), Date.now(), { imageId: 'img' + forms.length, image_filename: req.body.get('image_filename') });
    },
  } });
  const panel = await p.openChat(JONAS);
  const limit = 15 * 1024 * 1024;
  const file = (n, name) => new p.win.File([new Uint8Array(n)], name);
  await p.win.sendDmWithFile({ file: file(limit + 1, 'per-didelis.bin') }, '');
  assert.equal(forms.length, 0);
  assert.equal(p.toast(), 'Failas per didelis (max 15MB)');
  await p.win.sendDmWithFile({ file: file(limit, 'nuotrauka.JPG') }, '  ');
  assert.equal(forms.length, 1);
  assert.equal(forms[0].get('text'), '(failas)');
  assert.equal(forms[0].get('image_filename'), 'nuotrauka.JPG');
  assert.equal(forms[0].get('file').size, limit);
  await p.win.sendDmWithFile({ base64: 'data:text/plain;base64,' + Buffer.from('labas').toString('base64'), filename: 'a.tiff' }, 'žr.');
  assert.equal(await forms[1].get('file').text(), 'labas');
  const [pic, doc] = p.rows(panel);
  assert.equal(pic.querySelector('.message-text'), null, 'a file with the placeholder text shows the file alone');
  assert.equal(new URL(pic.querySelector('img.message-image').src).pathname, '/img/img1', 'a .JPG without a type is a picture');
  assert.equal(doc.querySelector('.message-file-link').textContent, '📄 a.tiff', 'a .tiff is a download link');
  assert.equal(doc.querySelector('.message-text').textContent, 'žr.');
  p.close();
});

test('messages that come in while a chat history loads stay when the older history arrives', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': async () => { await gate; return { messages: [msg('h1', 'f1', 'Jonas', 'senesnė', Date.now() - 60000)] }; } } });
  const jonas = await p.openChat(JONAS);
  p.win.handleDmSocketMessage({ type: 'dm_message', fromUserId: 'f1', message: msg('p1', 'f1', 'Jonas', 'ką tik', Date.now()) });
  assert.deepEqual(texts(p, jonas), ['ką tik']);
  release();
  await idle();
  assert.deepEqual(texts(p, jonas), ['senesnė', 'ką tik']);
  p.close();
});
