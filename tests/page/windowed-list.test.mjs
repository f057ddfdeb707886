// A long chat's list holds the rows near the view only: scrolled from its newest message to its
// first and back, the rows in the DOM stay few, every message goes by once and in order, each day
// keeps one separator, and the rows dropped below come back on the way down. A picture that loads
// above the view does not move it; a new message goes in at the bottom when the list reaches it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, serversPage, friend, msg, ME } from './fixture.mjs';
import { waitFor } from '../lib/wait.mjs';
import { manualFrames } from './harness.mjs';

const JONAS = friend('f1', 'Jonas');
const DAY = 86400000;
const ROW_PX = 40;
const VIEW_PX = 400;
const PENDING_PX = 200;   // the room a picture takes before it loads (styles.css)
const LOADED_PX = 320;    // the picture once loaded
const MAX_ROWS = 600;     // what "few" means here: the window and a page on each side, well under N
const BLOCK_MAX = 25;     // rows in a block of a page drawn while scrolling: far fewer than a page
const t0 = new Date(2025, 2, 1, 9, 0).getTime();

function history(n, days) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const mine = i % 5 < 2;
    const t = t0 + Math.floor((i * days) / n) * DAY + i * 1000;
    out.push(msg('m' + i, mine ? ME.id : 'f1', mine ? 'Aš Pats' : 'Jonas', 'žinutė ' + i, t));
  }
  return out;
}

// The service's paging: ?limit=N the newest N; ?before=<id> those older than that message;
// ?after=<id> alone those right after it, oldest first; hasMore: more on the far side of the page.
function pagedRoute(all) {
  return (req) => {
    const q = new URLSearchParams(req.path.split('?')[1] || '');
    const at = (id) => all.findIndex((m) => m.id === id);
    const limit = q.has('limit') ? Number(q.get('limit')) : all.length;
    let lo = 0;
    let hi = all.length;
    if (q.has('before')) hi = at(q.get('before'));
    if (q.has('after')) lo = at(q.get('after')) + 1;
    if (hi < 0 || lo < 1 && q.has('after')) return { status: 404, json: { error: 'Žinutė nerasta' } };
    if (q.has('after') && !q.has('before')) {
      const end = Math.min(hi, lo + limit);
      return { messages: all.slice(lo, end), hasMore: end < hi };
    }
    const start = Math.max(lo, hi - limit);
    return { messages: all.slice(start, hi), hasMore: start > lo };
  };
}

// The box laid out as jsdom does not: each row and separator ROW_PX high (a row with a picture
// more), top to bottom in document order, a view of VIEW_PX.
function layOut(win, box, list) {
  let top = 0;
  const lines = () => [...list.querySelectorAll('.message, .date-separator')];
  // One pass in document order: a picture adds its height to the row it is in.
  const extent = () => {
    const at = new Map();
    let y = 0;
    let line = null;
    for (const n of list.querySelectorAll('.message, .date-separator, .message-image')) {
      if (n.classList.contains('message-image')) {
        const h = n.classList.contains('message-media-pending') ? PENDING_PX : LOADED_PX;
        at.get(line).height += h;
        y += h;
        continue;
      }
      line = n;
      at.set(n, { top: y, height: ROW_PX });
      y += ROW_PX;
    }
    return { at, total: y };
  };
  const max = () => Math.max(0, extent().total - VIEW_PX);
  Object.defineProperty(box, 'clientHeight', { configurable: true, get: () => VIEW_PX });
  Object.defineProperty(box, 'scrollHeight', { configurable: true, get: () => Math.max(VIEW_PX, extent().total) });
  Object.defineProperty(box, 'scrollTop', { configurable: true, get: () => top, set: (v) => { top = Math.max(0, Math.min(v, max())); } });
  const rect = (y, h) => ({ top: y, bottom: y + h, height: h, left: 0, right: 0, width: 0, x: 0, y });
  win.Element.prototype.getBoundingClientRect = function () {
    if (this === box) return rect(0, VIEW_PX);
    const { at } = extent();
    const own = this.closest('.message, .date-separator');
    const inside = own ? [own] : [...this.querySelectorAll('.message, .date-separator')];
    if (!inside.length) return rect(-top, 0);
    const first = at.get(inside[0]);
    const last = at.get(inside.at(-1));
    return rect(first.top - top, last.top + last.height - first.top);
  };
  return { lines, extent };
}

// Our own message, stored at the end of the history.
function postRoute(all, textOf) {
  return ({ body }) => {
    const m = msg('own' + all.length, ME.id, 'Aš Pats', textOf(body), all.at(-1).timestamp + 1000);
    all.push(m);
    return m;
  };
}

// Up a page at a time until rows below the view were dropped.
async function scrollUntilDropped(p, list, box) {
  for (let step = 0; step < 50 && !list.dataset.newerAfter; step++) {
    const was = ids(list)[0];
    box.scrollTop = 0;
    box.dispatchEvent(new p.win.Event('scroll'));
    await waitFor(() => ids(list)[0] !== was, 'an older page drawn');
  }
  assert.ok(list.dataset.newerAfter, 'rows below dropped');
}

const chats = [
  {
    name: 'a direct chat',
    async open(all) {
      const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': pagedRoute(all), 'POST /api/dms/f1/messages': postRoute(all, (b) => b.text) } });
      const list = await p.openChat(JONAS);
      return { p, list, box: p.doc.getElementById('friends-chat-messages'),
        send: async (text) => {
          p.doc.getElementById('friends-chat-input').value = text;
          p.doc.getElementById('friends-chat-form').dispatchEvent(new p.win.Event('submit', { cancelable: true }));
          await p.idle();
        },
        push: async (m) => { p.win.handleDmSocketMessage({ type: 'dm_message', fromUserId: 'f1', message: m }); await p.idle(); } };
    },
  },
  {
    name: 'a text channel',
    async open(all) {
      const path = '/api/servers/s1/channels/c1/messages';
      const p = await serversPage({ routes: { ['GET ' + path]: pagedRoute(all), ['POST ' + path]: postRoute(all, (b) => b.text) } });
      await p.openServer('s1');
      await p.openChannel('c1');
      p.lastSocket().open();
      await p.idle();
      return { p, list: p.$('messages'), box: p.$('messages-container'),
        send: async (text) => {
          p.$('message-input').value = text;
          p.$('message-form').dispatchEvent(new p.win.Event('submit', { bubbles: true, cancelable: true }));
          await p.idle();
        },
        push: async (m) => { p.lastSocket().push({ type: 'chat-message', message: m }); await p.idle(); } };
    },
  },
];

const ids = (list) => [...list.querySelectorAll('.message[data-message-id]')].map((r) => r.dataset.messageId);

// The rows held are a run of the history, in its order, each once; one separator per day, before
// the first row of that day held.
function checkWindow(list, all, what) {
  const held = ids(list);
  assert.ok(held.length <= MAX_ROWS, `${what}: ${held.length} rows in the DOM`);
  const start = all.findIndex((m) => m.id === held[0]);
  assert.deepEqual(held, all.slice(start, start + held.length).map((m) => m.id), `${what}: a run of the history in order`);
  const days = [...list.querySelectorAll('.date-separator')].map((s) => s.dataset.dateKey);
  assert.equal(new Set(days).size, days.length, `${what}: one separator per day`);
  const lead = list.querySelector('.date-separator, .message[data-message-id]');
  assert.ok(lead.classList.contains('date-separator'), `${what}: the first row held is under its day's date`);
  return { first: start, last: start + held.length - 1 };
}

for (const chat of chats) {
  test(`${chat.name}: scrolled to the first message and back, few rows held, every message once in order`, async () => {
    const N = 2000;
    const all = history(N, 8);
    const { p, list, box, push } = await chat.open(all);
    await waitFor(() => ids(list).at(-1) === 'm' + (N - 1) && !p.win.isMessageHistoryPending(list), 'the newest page drawn');
    layOut(p.win, box, list);
    box.scrollTop = box.scrollHeight;

    // Up: each older page goes in above, each run held starts earlier than the last; together they
    // cover the history from its first message.
    let { first, last } = checkWindow(list, all, 'opened');
    const firstFrom = [first];
    let dropped = false;
    for (let step = 0; step < 200 && first > 0; step++) {
      box.scrollTop = 0;
      box.dispatchEvent(new p.win.Event('scroll'));
      const was = first;
      await waitFor(() => ids(list)[0] !== all[was].id, 'an older page drawn');
      ({ first, last } = checkWindow(list, all, 'going up, step ' + step));
      assert.ok(first < was);
      firstFrom.push(first);
      if (last < N - 1) dropped = true;
    }
    assert.equal(first, 0, 'the first message reached');
    assert.ok(dropped, 'rows far below were dropped on the way up');
    assert.ok(list.dataset.newerAfter, 'the list says where its newer rows went');
    // The top row is the oldest message under its date, and scrolling there asks for no more.
    assert.equal(ids(list)[0], 'm0');

    // Down: the dropped rows come back, a page at a time, in order, up to the newest message.
    const lastFrom = [last];
    for (let step = 0; step < 200 && last < N - 1; step++) {
      box.scrollTop = box.scrollHeight;
      box.dispatchEvent(new p.win.Event('scroll'));
      const was = last;
      await waitFor(() => ids(list).at(-1) !== all[was].id, 'a newer page drawn');
      ({ first, last } = checkWindow(list, all, 'going down, step ' + step));
      assert.ok(last > was);
      lastFrom.push(last);
    }
    assert.equal(last, N - 1, 'the newest message reached again');
    assert.ok(first > 0, 'rows far above were dropped on the way down');
    assert.equal(list.dataset.newerAfter || '', '', 'the list reaches the newest message again');

    // A message pushed now goes in at the bottom, once.
    await push(msg('n1', 'f1', 'Jonas', 'nauja', all.at(-1).timestamp + 1000));
    await waitFor(() => ids(list).at(-1) === 'n1', 'the new message at the bottom');
    assert.equal(ids(list).filter((id) => id === 'n1').length, 1);
    p.close();
  });

  test(`${chat.name}: a message pushed while the list holds an older part comes on the way down, once`, async () => {
    const N = 1500;
    const all = history(N, 3);
    const { p, list, box, push } = await chat.open(all);
    await waitFor(() => ids(list).at(-1) === 'm' + (N - 1) && !p.win.isMessageHistoryPending(list), 'the newest page drawn');
    layOut(p.win, box, list);
    await scrollUntilDropped(p, list, box);
    const late = msg('late', 'f1', 'Jonas', 'vėlyva', all.at(-1).timestamp + 1000);
    all.push(late);
    await push(late);
    await p.idle();
    assert.ok(!ids(list).includes('late'), 'not drawn next to older rows');
    for (let step = 0; step < 50 && ids(list).at(-1) !== 'late'; step++) {
      const was = ids(list).at(-1);
      box.scrollTop = box.scrollHeight;
      box.dispatchEvent(new p.win.Event('scroll'));
      await waitFor(() => ids(list).at(-1) !== was, 'a newer page drawn');
    }
    assert.equal(ids(list).at(-1), 'late');
    checkWindow(list, all, 'at the bottom again');
    p.close();
  });

  // Pages go in as small blocks, each rendered only near the view (a whole page rendered at once
  // takes longer than a frame); back at the newest message, the last rows are the list's own, so
  // that a new message goes on from the last one.
  test(`${chat.name}: pages go in as small blocks, and the rows at the newest end stay the list's own`, async () => {
    const N = 1500;
    const all = history(N, 3);
    const { p, list, box, push } = await chat.open(all);
    await waitFor(() => ids(list).at(-1) === 'm' + (N - 1) && !p.win.isMessageHistoryPending(list), 'the newest page drawn');
    layOut(p.win, box, list);
    const blocks = () => [...list.querySelectorAll('.message-history-chunk')].map((b) => b.querySelectorAll('.message').length);
    await scrollUntilDropped(p, list, box);
    assert.ok(blocks().length > 1 && Math.max(...blocks()) <= BLOCK_MAX, `going up: blocks of ${blocks()}`);
    for (let step = 0; step < 50 && list.dataset.newerAfter; step++) {
      const was = ids(list).at(-1);
      box.scrollTop = box.scrollHeight;
      box.dispatchEvent(new p.win.Event('scroll'));
      await waitFor(() => ids(list).at(-1) !== was, 'a newer page drawn');
      assert.ok(Math.max(...blocks()) <= BLOCK_MAX, `going down, step ${step}: blocks of ${blocks()}`);
    }
    assert.equal(list.dataset.newerAfter || '', '', 'the newest message reached again');
    checkWindow(list, all, 'at the bottom again');
    const rows = [...list.querySelectorAll('.message[data-message-id]')];
    assert.equal(rows.at(-1).parentNode, list, 'the last row is one of the list\'s own');
    // The last message is Jonas's: his next one a second later goes on under it, with no new date.
    assert.equal(all.at(-1).authorId, 'f1');
    const separators = list.querySelectorAll('.date-separator').length;
    await push(msg('n1', 'f1', 'Jonas', 'dar', all.at(-1).timestamp + 1000));
    await waitFor(() => ids(list).at(-1) === 'n1', 'the new message at the bottom');
    const added = list.querySelector('[data-message-id="n1"]');
    assert.equal(added.parentNode, list);
    assert.ok(added.classList.contains('message-continuation'), 'goes on from the last row');
    assert.equal(list.querySelectorAll('.date-separator').length, separators);
    p.close();
  });

  test(`${chat.name}: our own message sent while the list holds an older part shows the newest page with it`, async () => {
    const all = history(1500, 3);
    const { p, list, box, send } = await chat.open(all);
    await waitFor(() => ids(list).at(-1) === 'm1499' && !p.win.isMessageHistoryPending(list), 'the newest page drawn');
    layOut(p.win, box, list);
    await scrollUntilDropped(p, list, box);
    await send('mano');
    await waitFor(() => ids(list).at(-1) === all.at(-1).id && !p.win.isMessageHistoryPending(list), 'the newest page with our message');
    assert.equal(all.at(-1).text, 'mano');
    assert.equal(list.dataset.newerAfter || '', '');
    checkWindow(list, all, 'the newest page');
    p.close();
  });
}

// A page that comes while the view is still above the top rows goes in a block a frame (a whole
// page built and laid out at once is more than a frame has room for), the block nearest the view
// first; the view stays, and every state between is a run of the history under its dates. While
// the rest is to come, no other page is asked for; a view that reaches the top gets it at once.
test('a page that comes before the view is at the top goes in a block a frame; at the top, the rest at once', async () => {
  const N = 1500;
  const all = history(N, 30);
  const p = await chatPage({ clock: true, routes: { 'GET /api/dms/f1/messages': pagedRoute(all) } });
  const frames = manualFrames(p.win);
  // A frame painted: its callbacks, then the task each posted.
  const frame = async () => { frames.frame(); p.clock.advance(0); await p.idle(); };
  const list = await p.openChat(JONAS);
  const box = p.doc.getElementById('friends-chat-messages');
  for (let i = 0; i < 20 && (p.win.isMessageHistoryPending(list) || ids(list).length < 100); i++) await frame();
  assert.equal(ids(list).length, 100);
  layOut(p.win, box, list);
  const asked = () => p.calls('GET', '/api/dms/f1/messages').length;
  const row = (id) => list.querySelector(`[data-message-id="${id}"]`);
  const blocks = () => [...list.querySelectorAll('.message-history-chunk')].map((b) => b.querySelectorAll('.message').length);

  box.scrollTop = 1000;   // within reach of the top edge, a screen and more below it
  const watched = row(ids(list)[30]);
  const at = watched.getBoundingClientRect().top;
  const n = asked();
  box.dispatchEvent(new p.win.Event('scroll'));
  await p.idle();
  assert.equal(asked(), n + 1, 'the older page asked for');
  const counts = [ids(list).length];
  for (let i = 0; i < 10 && p.win.isMessageHistoryPending(list); i++) {
    assert.equal(watched.getBoundingClientRect().top, at, `frame ${i}: the watched row stays put`);
    checkWindow(list, all, `frame ${i}`);
    box.dispatchEvent(new p.win.Event('scroll'));
    await p.idle();
    assert.equal(asked(), n + 1, `frame ${i}: no other page asked for meanwhile`);
    await frame();
    counts.push(ids(list).length);
  }
  assert.ok(!p.win.isMessageHistoryPending(list), 'the page all in');
  assert.deepEqual(counts, [120, 140, 160, 180, 200], 'a block of 20 rows a frame');
  assert.equal(watched.getBoundingClientRect().top, at);
  assert.deepEqual(ids(list), all.slice(N - 200).map((m) => m.id));
  checkWindow(list, all, 'the page in');
  assert.deepEqual(blocks().slice(0, 5), [20, 20, 20, 20, 20], 'the page in blocks of its own');

  // The next page: its first block, and then the view at the top: the rest at once, and the page
  // after it asked for.
  box.scrollTop = 1000;
  box.dispatchEvent(new p.win.Event('scroll'));
  await p.idle();
  assert.equal(asked(), n + 2);
  assert.equal(ids(list).length, 220);
  assert.ok(p.win.isMessageHistoryPending(list));
  box.scrollTop = 0;
  box.dispatchEvent(new p.win.Event('scroll'));
  await p.idle();
  assert.equal(asked(), n + 3, 'the next page asked for');
  assert.ok(checkWindow(list, all, 'at the top').first <= N - 300, 'once the rest of this one was drawn at once');
  for (let i = 0; i < 10 && p.win.isMessageHistoryPending(list); i++) await frame();
  const { first } = checkWindow(list, all, 'three pages in');
  assert.equal(first, N - 400);
  p.close();
});

test('a picture that loads above the view leaves the view where it was; one below does not move it', async () => {
  const all = history(60, 1);
  all[10] = { ...all[10], imageId: 'img10', image_filename: 'a.png', mime_type: 'image/png', text: '' };
  all[55] = { ...all[55], imageId: 'img55', image_filename: 'b.png', mime_type: 'image/png', text: '' };
  all[30] = { ...all[30], imageId: 'img30', image_filename: 'c.png', mime_type: 'image/png', text: '', width: 640, height: 480 };
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': pagedRoute(all) } });
  const list = await p.openChat(JONAS);
  await waitFor(() => ids(list).length === 60 && !p.win.isMessageHistoryPending(list), 'the history drawn');
  const box = p.doc.getElementById('friends-chat-messages');
  layOut(p.win, box, list);
  const img = (id) => list.querySelector(`[data-message-id="${id}"] .message-image`);
  // The picture whose size the message gives takes that shape at once, with no box to give up.
  assert.equal(img('m30').getAttribute('width'), '640');
  assert.ok(!img('m30').classList.contains('message-media-pending'));
  assert.ok(img('m10').classList.contains('message-media-pending'), 'room kept until it loads');

  const row = (id) => list.querySelector(`[data-message-id="${id}"]`);
  box.scrollTop = 0;
  box.scrollTop = row('m20').getBoundingClientRect().top;   // m20 at the top of the view
  const watched = row('m22');
  const at = watched.getBoundingClientRect().top;
  img('m10').dispatchEvent(new p.win.Event('load'));
  assert.ok(!img('m10').classList.contains('message-media-pending'));
  assert.equal(watched.getBoundingClientRect().top, at, 'above: the watched row stays put');
  const top = box.scrollTop;
  img('m55').dispatchEvent(new p.win.Event('load'));
  assert.equal(box.scrollTop, top, 'below: the view is not moved');
  assert.equal(watched.getBoundingClientRect().top, at);
  p.close();
});
