// A chat's history comes a page at a time: the newest page when the chat opens, an older one each
// time the view nears the top, drawn above the rows without moving what the user looks at.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, serversPage, friend, msg, ME } from './fixture.mjs';
import { waitFor } from '../lib/wait.mjs';

const JONAS = friend('f1', 'Jonas');
const N = 1000;
const DAY = 86400000;
const ROW_PX = 40;
const t0 = new Date(2025, 2, 1, 9, 0).getTime();

// N messages over four days, the authors taking turns now and then.
function history() {
  const out = [];
  for (let i = 0; i < N; i++) {
    const mine = i % 5 < 2;
    const t = t0 + Math.floor((i * 4) / N) * DAY + i * 30000;
    out.push(msg('m' + i, mine ? ME.id : 'f1', mine ? 'Aš Pats' : 'Jonas', 'žinutė ' + i, t));
  }
  return out;
}

// The service's paging: ?limit=N the newest N, ?before=<id> those older than that message.
function pagedRoute(all) {
  return (req) => {
    const q = new URLSearchParams(req.path.split('?')[1] || '');
    const limit = q.has('limit') ? Number(q.get('limit')) : all.length;
    let end = all.length;
    if (q.has('before')) {
      end = all.findIndex((m) => m.id === q.get('before'));
      if (end < 0) return { status: 404, json: { error: 'Žinutė nerasta' } };
    }
    const start = Math.max(0, end - limit);
    return { messages: all.slice(start, end), hasMore: start > 0 };
  };
}

// The scrolling box laid out as jsdom does not: each row and separator ROW_PX high, a view of 400 px.
const lines = (panel) => [...panel.querySelectorAll('.message, .date-separator')];
function layOut(box, panel) {
  let top = 0;
  Object.defineProperty(box, 'clientHeight', { configurable: true, get: () => 400 });
  Object.defineProperty(box, 'scrollHeight', { configurable: true, get: () => lines(panel).length * ROW_PX });
  Object.defineProperty(box, 'scrollTop', {
    configurable: true,
    get: () => top,
    set: (v) => { top = Math.max(0, Math.min(v, lines(panel).length * ROW_PX - 400)); },
  });
}

// A direct chat and a text channel, each opened on a service that pages: the list of rows, the
// scrolling box, and the requests for the history.
const chats = [
  {
    name: 'a direct chat',
    async open(all) {
      const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': pagedRoute(all) } });
      const list = await p.openChat(JONAS);
      return { p, list, box: p.doc.getElementById('friends-chat-messages'), asked: () => p.calls('GET', '/api/dms/f1/messages') };
    },
  },
  {
    name: 'a text channel',
    async open(all) {
      const path = '/api/servers/s1/channels/c1/messages';
      const p = await serversPage({ routes: { ['GET ' + path]: pagedRoute(all) } });
      await p.openServer('s1');
      await p.openChannel('c1');
      return { p, list: p.$('messages'), box: p.$('messages-container'), asked: () => p.requests.filter((r) => r.method === 'GET' && r.path.startsWith(path)) };
    },
  },
];

for (const chat of chats) {
  test(`${chat.name}: the newest page first, older pages on scrolling up with the view kept, each day separated once`, async () => {
    const all = history();
    const { p, list: panel, box, asked } = await chat.open(all);
    const rows = () => [...panel.querySelectorAll('.message:not(.message-welcome)')];
    assert.equal(asked().length, 1);
    const limit = Number(new URLSearchParams(asked()[0].path.split('?')[1]).get('limit'));
    assert.ok(limit >= 50 && limit <= 100, `a page of 50 to 100 asked for (${limit})`);
    await waitFor(() => rows().length === limit && !p.win.isMessageHistoryPending(panel), 'the first page drawn');
    assert.equal(rows().at(-1).dataset.messageId, 'm' + (N - 1));
    assert.equal(rows()[0].dataset.messageId, 'm' + (N - limit));

    layOut(box, panel);
    // The user looks at the row 5 rows below the top; after the page goes in above, the same row
    // is at the same place in the view.
    box.scrollTop = 5 * ROW_PX;
    const watched = rows()[5];
    const offset = () => lines(panel).indexOf(watched) * ROW_PX - box.scrollTop;
    const before = offset();
    box.dispatchEvent(new p.win.Event('scroll'));
    await waitFor(() => rows().length === 2 * limit, 'the older page drawn');
    assert.match(asked()[1].path, new RegExp(`before=m${N - limit}(&|$)`));
    assert.equal(offset(), before, 'the watched row stays where it was in the view');

    // Up to the first message: every message once, in order, and one separator before each day.
    for (let pages = 2; pages < 20 && rows().length < N; pages++) {
      const n = rows().length;
      box.scrollTop = 0;
      box.dispatchEvent(new p.win.Event('scroll'));
      await waitFor(() => rows().length > n, 'another older page drawn');
    }
    assert.deepEqual(rows().map((r) => r.dataset.messageId), all.map((m) => m.id));
    const seps = [...panel.querySelectorAll('.date-separator')].map((s) => s.dataset.dateKey);
    assert.equal(seps.length, 4);
    assert.equal(new Set(seps).size, 4);
    // The oldest page said there was nothing before it: scrolling at the top asks for nothing more.
    const n = asked().length;
    box.dispatchEvent(new p.win.Event('scroll'));
    await p.idle();
    assert.equal(asked().length, n);
    p.close();
  });
}

test('a service that answers the whole history at once: every message drawn, no older page asked for', async () => {
  const all = history().slice(0, 300);
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': () => ({ messages: all }) } });
  const panel = await p.openChat(JONAS);
  await waitFor(() => p.rows(panel).length === all.length, 'every row drawn');
  const box = p.doc.getElementById('friends-chat-messages');
  box.dispatchEvent(new p.win.Event('scroll'));
  await p.idle();
  assert.equal(p.calls('GET', '/api/dms/f1/messages').length, 1);
  p.close();
});
