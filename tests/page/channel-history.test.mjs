// A long channel history is drawn from its end, like a direct chat's: the last rows at once and
// scrolled to, the older ones in slices after. However late they come it is the same history (every
// message in order, a date separator before each day, continuation rows), and a push for a row not
// drawn yet still finds it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { serversPage, idle, msg } from './fixture.mjs';
import { manualFrames } from './harness.mjs';

const N = 700;
const DAY = 86400000;
const t0 = new Date(2025, 2, 1, 9, 0).getTime();

// Runs of one to four messages by two authors, a minute apart, over three days; a long pause now
// and then (no continuation after it).
function history() {
  const out = [];
  let ona = false;
  let pauses = 0;
  for (let i = 0; i < N; i++) {
    if (i % 4 === 0 || i % 7 === 3) ona = !ona;
    if (i % 50 === 0) pauses += 3600000;
    const day = Math.floor((i * 3) / N);
    out.push(msg('m' + i, ona ? 'u2' : 'u3', ona ? 'Ona' : 'Jonas', 'žinutė ' + i, t0 + day * DAY + i * 60000 + pauses));
  }
  return out;
}

// What the drawn list must hold, worked out from the records alone.
function expected(messages) {
  const out = [];
  let prev = null;
  for (const m of messages) {
    const sameDay = prev && new Date(prev.timestamp).toDateString() === new Date(m.timestamp).toDateString();
    if (!sameDay) out.push('sep');
    const cont = !!prev && sameDay && prev.authorId === m.authorId && m.timestamp - prev.timestamp <= 600000;
    out.push(m.id + (cont ? '+' : ''));
    prev = m;
  }
  return out;
}

// The entries in order, the older ones out of the blocks they are drawn in.
const entries = (list) => [...list.children].flatMap((c) => c.classList.contains('message-history-chunk') ? [...c.children] : [c]);
const drawn = (list) => entries(list).map((c) => c.classList.contains('date-separator') ? 'sep'
  : c.dataset.messageId + (c.classList.contains('message-continuation') ? '+' : ''));

async function openLongChannel(messages, { frames = false } = {}) {
  const p = await serversPage({ db: { messages: { s1_c1: messages } } });
  if (frames) p.frames = manualFrames(p.win);
  await p.openServer('s1');
  await p.openChannel('c1');
  return p;
}

test('a long channel history: the last rows at once, scrolled to; then every row in order with separators and continuations', async () => {
  const messages = history();
  messages[N - 5].reactions = { '🎉': ['u2', 'u3'] };
  const p = await openLongChannel(messages, { frames: true });
  const list = p.$('messages');
  const first = p.listRows().length;
  assert.ok(first > 0 && first < N, `only the last rows at first (${first})`);
  assert.equal(p.listRows().at(-1).dataset.messageId, 'm' + (N - 1));
  assert.ok(p.scrolls.some((s) => s.id === 'm' + (N - 1) && s.block === 'end'), 'scrolled to the last message');
  // The rows are the message view's: reactions kept by the service, and the actions bar.
  const reacted = list.querySelector(`[data-message-id="m${N - 5}"]`);
  assert.equal(reacted.querySelector('.message-reaction').textContent, '🎉2');
  await p.frames.drawUntil(() => p.listRows().length >= N);
  assert.equal(p.listRows().length, N);
  assert.deepEqual(drawn(list), expected(messages));
  assert.equal(list.childNodes.length, list.children.length, 'nothing but rows and separators is left');
  // The rows drawn after the first ones are in blocks, each sized before it is first rendered; the
  // first rows stay in the list itself.
  const per = p.win.eval('HISTORY_CHUNK_ROWS');
  const blocks = [...list.children].filter((c) => c.classList.contains('message-history-chunk'));
  const loose = [...list.children].filter((c) => !blocks.includes(c) && c.classList.contains('message'));
  assert.equal(blocks.reduce((n, b) => n + b.querySelectorAll('.message').length, 0) + loose.length, N);
  assert.ok(loose.length === first, `the first rows are not moved (${loose.length} of ${first})`);
  assert.ok(per > 1 && blocks.length >= Math.ceil((N - first) / per) && blocks.every((b) => b.querySelectorAll('.message').length <= per));
  assert.ok(blocks.every((b) => /^auto \d+px$/.test(b.style.getPropertyValue('contain-intrinsic-size'))), 'each block is sized');
  // A row of an older slice answers its menu like the last ones.
  list.querySelector('[data-message-id="m0"] .message-action-more').click();
  const menu = p.$('message-context-menu');
  assert.ok([...menu.querySelectorAll('[data-action]')].map((b) => b.dataset.action).includes('copy'));
  // A live message goes after the whole history, on the same day's rows.
  p.lastSocket().open();
  const last = messages[N - 1];
  p.lastSocket().push({ type: 'chat-message', message: msg('new', last.authorId, last.author, 'nauja', last.timestamp + 60000) });
  assert.deepEqual(drawn(list), [...expected(messages), 'new+']);
  p.close();
});

test('a push for a channel row not drawn yet finds it: the list is drawn whole first', async () => {
  const messages = history();
  const p = await openLongChannel(messages);
  const list = p.$('messages');
  assert.ok(p.listRows().length < N);
  const push = (data) => p.win.handleDmSocketMessage({ serverId: 's1', channelId: 'c1', ...data });
  push({ type: 'channel_message_edited', messageId: 'm1', message: msg('m1', 'u2', 'Ona', 'pataisyta seniai', messages[1].timestamp) });
  push({ type: 'channel_reaction', messageId: 'm2', reactions: { '👍': ['u3'] } });
  push({ type: 'channel_message_deleted', messageId: 'm3' });
  assert.equal(p.listRows().length, N - 1, 'all rows are in, less the deleted one');
  const row = (id) => list.querySelector(`[data-message-id="${id}"]`);
  assert.equal(row('m1').querySelector('.message-text').textContent, 'pataisyta seniai');
  assert.equal(row('m2').querySelector('.message-reaction').textContent, '👍1');
  assert.equal(row('m3'), null);
  await idle();
  assert.equal(p.listRows().length, N - 1, 'no slice comes after the list was drawn whole');
  assert.equal(list.querySelectorAll('[data-message-id="m1"]').length, 1);
  p.close();
});

test('a search in a channel still being drawn looks through the whole history', async () => {
  const p = await openLongChannel(history());
  assert.ok(p.listRows().length < N);
  p.win.applyChatSearch('žinutė 7');
  const shown = p.listRows().filter((r) => !r.classList.contains('search-hidden')).map((r) => r.dataset.messageId);
  assert.deepEqual(shown, ['m7', ...Array.from({ length: 10 }, (_, i) => 'm' + (70 + i))]);
  p.close();
});

test('messages that come in while a channel history loads stay when the older history arrives', async () => {
  let release;
  const gate = new Promise((r) => { release = r; });
  const old = msg('m-old', 'u3', 'Jonas', 'senesnė', Date.now() - 60000);
  const p = await serversPage({
    routes: {
      'GET /api/servers/s1/channels/c1/messages': async () => { await gate; return { messages: [old] }; },
      'POST /api/servers/s1/channels/c1/messages': ({ body }) => msg('m-own', 'u1', body.author, body.text, Date.now()),
    },
  });
  await p.openServer('s1');
  await p.openChannel('c1');
  // The history was read before these two were stored: a member's push and our own send.
  await p.push({ type: 'channel_message', serverId: 's1', channelId: 'c1', message: msg('m-push', 'u2', 'Ona', 'labas', Date.now()) });
  p.$('message-input').value = 'sveiki';
  p.$('message-form').dispatchEvent(new p.win.Event('submit', { bubbles: true, cancelable: true }));
  await idle();
  release();
  await idle();
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m-old', 'm-push', 'm-own']);
  // The cache holds them too: back to the channel from another one, all three are drawn.
  await p.openChannel('v1', 'voice');
  await p.openChannel('c1');
  await idle();
  assert.deepEqual(p.listRows().map((r) => r.dataset.messageId), ['m-old', 'm-push', 'm-own']);
  p.close();
});
