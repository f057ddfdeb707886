// A direct message the service refuses after the user has typed anew keeps its text in the chat
// as not sent, and its send button sends it again.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, FakeSocket, friend, ME, idle } from './fixture.mjs';

test('a refused message with a new text in the composer is shown as not sent and sent again on request', async (t) => {
  const f = friend('f1', 'Jonas');
  const d = await chatPage({ routes: { 'GET /api/dms/f1/messages': { messages: [] } } });
  t.after(() => d.close());
  const ws = new FakeSocket();
  d.setSocket(ws);
  await d.openChat(f);
  const input = d.win.document.getElementById('friends-chat-input');
  input.value = 'pirmas';
  d.win.document.getElementById('friends-chat-form').requestSubmit();
  await idle();
  assert.deepEqual(ws.sent.filter((m) => m.type === 'send_dm').map((m) => m.text), ['pirmas']);
  input.value = 'antras, dar nebaigtas';
  ws.push({ type: 'error', error: 'Rašyti galima tik draugams', for: 'send_dm' });
  await idle();
  assert.equal(input.value, 'antras, dar nebaigtas', 'the new text stays as typed');
  assert.equal(d.toast(), 'Nepavyko išsiųsti: Rašyti galima tik draugams');
  const unsent = d.win.document.querySelector('.friend-chat-panel[data-friend-id="f1"] .message-unsent');
  assert.ok(unsent, 'the refused text is in the chat, marked');
  assert.equal(unsent.querySelector('.message-text').textContent, 'pirmas');
  unsent.querySelector('.message-unsent-retry').click();
  await idle();
  assert.deepEqual(ws.sent.filter((m) => m.type === 'send_dm').map((m) => m.text), ['pirmas', 'pirmas']);
  ws.push({ type: 'dm_sent', message: { id: 'm1', authorId: ME.id, author: ME.displayName, text: 'pirmas', timestamp: 1700000000000 } });
  await idle();
  assert.equal(d.win.document.querySelector('.message-unsent'), null, 'the mark goes');
  assert.deepEqual(d.rows(d.win.document.querySelector('.friend-chat-panel[data-friend-id="f1"]')).map((r) => r.dataset.messageId), ['m1']);
});
