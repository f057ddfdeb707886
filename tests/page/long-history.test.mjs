// A long history is drawn from its end: the last rows at once, the older ones in slices after.
// Whatever is drawn, and however late, it is the same history: every message in order, a date
// separator before each day, continuation rows where the same author goes on, and rows that
// answer their actions; code that looks up a chat's panel finds all of its rows.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, friend, msg, ME, FakeSocket, idle } from './fixture.mjs';
import { manualFrames } from './harness.mjs';
import { waitFor } from '../lib/wait.mjs';

const JONAS = friend('f1', 'Jonas');
const N = 700;
const DAY = 86400000;
const t0 = new Date(2025, 2, 1, 9, 0).getTime();

// Runs of one to four messages by either author, a minute apart, three days; a long pause now
// and then (no continuation after it).
function history() {
  const out = [];
  let mine = false;
  let pauses = 0;
  for (let i = 0; i < N; i++) {
    if (i % 4 === 0 || i % 7 === 3) mine = !mine;
    if (i % 50 === 0) pauses += 3600000;
    const day = Math.floor((i * 3) / N);
    const t = t0 + day * DAY + i * 60000 + pauses;
    out.push(msg('m' + i, mine ? ME.id : 'f1', mine ? 'Aš Pats' : 'Jonas', 'žinutė ' + i, t));
  }
  return out;
}

// What the drawn panel must hold, worked out from the records alone.
function expected(messages) {
  const out = [];
  let prev = null;
  for (const m of messages) {
    const d = new Date(m.timestamp);
    const sameDay = prev && new Date(prev.timestamp).toDateString() === d.toDateString();
    if (!sameDay) out.push('sep');
    const cont = !!prev && sameDay && prev.authorId === m.authorId && m.timestamp - prev.timestamp <= 600000;
    out.push(m.id + (cont ? '+' : ''));
    prev = m;
  }
  return out;
}

// The entries in order, the older ones out of the blocks they are drawn in.
const entries = (panel) => [...panel.children].flatMap((c) => c.classList.contains('message-history-chunk') ? [...c.children] : [c]);
const drawn = (panel) => entries(panel).map((c) => c.classList.contains('date-separator') ? 'sep'
  : c.dataset.messageId + (c.classList.contains('message-continuation') ? '+' : ''));

async function allDrawn(p, panel, n = N) {
  if (p.frames) await p.frames.drawUntil(() => p.rows(panel).length >= n);
  else await waitFor(() => p.rows(panel).length >= n, 'every row drawn').catch(() => {});
  return p.rows(panel).length;
}

test('a long history: the last rows at once, scrolled to; then every row in order with separators and continuations', async () => {
  const messages = history();
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': () => ({ messages: [...messages].reverse() }) } });
  p.frames = manualFrames(p.win);
  const panel = await p.openChat(JONAS);
  const first = p.rows(panel).length;
  assert.ok(first > 0 && first < N, `only the last rows at first (${first})`);
  assert.equal(p.rows(panel).at(-1).dataset.messageId, 'm' + (N - 1));
  assert.equal(panel.dataset.loaded, '1');
  assert.ok(p.scrolls.some((s) => s.id === 'm' + (N - 1) && s.block === 'end'), 'scrolled to the last message');
  assert.equal(await allDrawn(p, panel), N);
  assert.deepEqual(drawn(panel), expected(messages));
  assert.equal(panel.childNodes.length, panel.children.length, 'nothing but rows and separators is left');
  // Rows of the older slices answer their actions like the last ones.
  p.win.confirm = () => true;
  const oldOwn = p.rows(panel).find((r) => r.dataset.authorId === ME.id);
  oldOwn.querySelector('.message-action-more').click();
  const menu = p.doc.getElementById('message-context-menu');
  assert.deepEqual([...menu.querySelectorAll('[data-action]')].map((b) => b.dataset.action), ['edit', 'copy', 'report', 'delete']);
  p.close();
});

test('a push for a row not drawn yet finds it: the panel is drawn whole first', async () => {
  const messages = history();
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': () => ({ messages }) } });
  p.setSocket(new FakeSocket());
  const panel = await p.openChat(JONAS);
  assert.ok(p.rows(panel).length < N);
  const push = (data) => p.win.handleDmSocketMessage(data);
  push({ type: 'dm_message_edited', fromUserId: 'f1', friendId: ME.id, messageId: 'm1',
    message: msg('m1', 'f1', 'Jonas', 'pataisyta seniai', messages[1].timestamp) });
  push({ type: 'dm_reaction', fromUserId: 'f1', friendId: ME.id, messageId: 'm2', reactions: { '👍': ['f1'] } });
  push({ type: 'dm_message_deleted', fromUserId: 'f1', friendId: ME.id, messageId: 'm3' });
  assert.equal(p.rows(panel).length, N - 1, 'all rows are in, less the deleted one');
  const row = (id) => panel.querySelector(`[data-message-id="${id}"]`);
  assert.equal(row('m1').querySelector('.message-text').textContent, 'pataisyta seniai');
  assert.equal(row('m2').querySelector('.message-reaction').textContent, '👍1');
  assert.equal(row('m3'), null);
  await idle();
  assert.equal(p.rows(panel).length, N - 1, 'no slice comes after the panel was drawn whole');
  assert.equal(panel.querySelectorAll('[data-message-id="m1"]').length, 1);
  p.close();
});

test('a history still being drawn when the account changes is dropped with its panel', async () => {
  const p = await chatPage({ routes: { 'GET /api/dms/f1/messages': () => ({ messages: history() }) } });
  const panel = await p.openChat(JONAS);
  assert.ok(p.rows(panel).length < N);
  // Another account on the same page: the previous account's panels go.
  p.win.localStorage.setItem('quillamar_auth', JSON.stringify({ user: { id: 'u2', username: 'kitas' }, token: 'tok-u2' }));
  assert.equal(p.win.findFriendPanel('f1'), null);
  await idle();
  assert.equal(panel.isConnected, false);
  assert.ok(p.rows(panel).length < N, 'no more slices go into a dropped panel');
  p.close();
});
