import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, friend, msg, ME, FakeSocket, idle } from './fixture.mjs';

const E = (s) => '<span class="chat-emoji">' + s + '</span>';
const A = (u) => '<a class="chat-link" href="' + u + '" target="_blank" rel="noopener noreferrer">' + u + '</a>';

test('formatChatMessageText: links, markup-looking text, emoji and line breaks', async () => {
  const p = await chatPage();
  const cases = [
    ['', ''],
    ['labas', 'labas'],
    ['<b>bold</b> & "q" \'a\'', '&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &#39;a&#39;'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['see https://example.com/a?b=1.', 'see ' + A('https://example.com/a?b=1.')],
    ['HTTP://X.LT/path', A('HTTP://X.LT/path')],
    ['https://a.lt/x?y=1&z=2', A('https://a.lt/x?y=1') + '&amp;z=2'],
    ['https://a.lt/"><script>', A('https://a.lt/') + '&quot;&gt;&lt;script&gt;'],
    ['ftp://a.lt and www.a.lt', 'ftp://a.lt and www.a.lt'],
    ['https://a.lt👍', A('https://a.lt') + E('👍')],
    ['ok 👍🏽!', 'ok ' + E('👍🏽') + '!'],
    ['🇱🇹', E('🇱🇹')],
    ['© 2025', E('©') + ' 2025'],
    ['❤️', E('❤️')],
    ['1️⃣ 123', '1️⃣ 123'],
    ['a\nb\n\nc', 'a\nb\n\nc'],
  ];
  for (const [input, want] of cases) assert.equal(p.win.formatChatMessageText(input), want, JSON.stringify(input));
  // Without grapheme segmentation: one emoji with at most one skin tone per span.
  p.win.eval('Intl.Segmenter = undefined;');
  for (const [input, want] of [['ok 👍🏽!', 'ok ' + E('👍🏽') + '!'], ['🇱🇹', E('🇱') + E('🇹')], ['1️⃣', '1️⃣'], ['🏽', '🏽']]) {
    assert.equal(p.win.formatChatMessageText(input), want, 'fallback ' + JSON.stringify(input));
  }
  p.close();
});

test('a drawn row shows user text as text: no element comes from the message, links are anchors', async () => {
  const hostile = '<b>x</b><img src=x onerror="window.__pwned=1"> https://a.lt/p 😀';
  const p = await chatPage({ routes: {
    'GET /api/dms/f1/messages': () => ({ messages: [msg('m1', 'f1', '<i>Jonas</i>', hostile, Date.now())] }),
  } });
  const panel = await p.openChat(friend('f1', '<i>Jonas</i>'));
  const text = panel.querySelector('.message-text');
  assert.equal(text.textContent, hostile);
  assert.deepEqual([...text.querySelectorAll('*')].map((n) => n.tagName + '.' + n.className), ['A.chat-link', 'SPAN.chat-emoji']);
  assert.equal(text.querySelector('a').getAttribute('href'), 'https://a.lt/p');
  assert.equal(panel.querySelector('.message-author').textContent, '<i>Jonas</i>');
  assert.equal(panel.querySelector('i, b, img'), null);
  assert.equal(p.doc.getElementById('chat-header-title').textContent, '<i>Jonas</i>');
  assert.equal(p.win.__pwned, undefined);
  p.close();
});

test('continuation and date rules', async () => {
  const p = await chatPage();
  const { isMessageContinuation: cont } = p.win;
  const t0 = new Date(2025, 0, 5, 12, 0, 0).getTime();
  const late = new Date(2025, 0, 5, 23, 58).getTime();
  const early = new Date(2025, 0, 6, 0, 3).getTime();
  const a = { authorId: 'a', author: 'A' };
  const cases = [
    ['10 minutes to the millisecond', a, a, t0, t0 + 600000, true],
    ['10 minutes and 1 ms', a, a, t0, t0 + 600001, false],
    ['across midnight', a, a, late, early, false],
    ['no timestamp', a, a, t0, undefined, true],
    ['negative gap', a, a, t0, t0 - 5000, true],
    ['other author id', a, { authorId: 'b', author: 'A' }, t0, t0 + 1, false],
    ['names ignoring case without ids', { author: 'Jonas' }, { author: 'jONAS' }, t0, t0 + 1, true],
    ['no previous row', null, a, t0, t0 + 1, false],
  ];
  for (const [name, prev, m, pt, mt, want] of cases) {
    assert.equal(cont({ ...m, timestamp: mt }, prev, prev ? String(pt) : undefined), want, name);
  }
  assert.equal(p.win.formatMessageDate(new Date(2025, 0, 5, 9, 5).getTime()), '2025 m. sausio 5 d.');
  assert.equal(p.win.getDateKey(new Date(2025, 0, 5, 9, 5).getTime()), '2025-0-5');
  assert.equal(p.win.getDateKey(0), '');
  p.close();
});

test('reactions: the service state, own marks, toggling and what goes over the socket', async () => {
  const p = await chatPage({ routes: {
    'GET /api/dms/f1/messages': () => ({ messages: [
      msg('m1', 'f1', 'Jonas', 'labas', Date.now(), { reactions: { '👍': ['f1', ME.id], '😂': ['f1'], bad: 'x' } }),
      msg(undefined, 'f1', 'Jonas', 'be id', Date.now()),
    ] }),
  } });
  const ws = new FakeSocket();
  p.setSocket(ws);
  const panel = await p.openChat(friend('f1', 'Jonas'));
  const [row, noId] = p.rows(panel);
  assert.deepEqual(JSON.parse(row.dataset.reactions), { '👍': 2, '😂': 1, bad: 0 });
  assert.deepEqual(JSON.parse(row.dataset.myReactions), ['👍']);
  const buttons = () => [...row.querySelectorAll('.message-reaction')].map((b) => [b.textContent, b.classList.contains('own'), b.title]);
  assert.deepEqual(buttons().slice(0, 2), [['👍2', true, '👍 2'], ['😂1', false, '😂 1']]);
  assert.ok(row.querySelector('.message-reaction-add'), 'an add button follows the reactions');

  p.win.addReactionToMessage(row, '👍');
  assert.equal(ws.sent.length, 0, 'an emoji already chosen changes nothing');
  row.querySelector('.message-reaction').click();
  assert.equal(JSON.parse(row.dataset.reactions)['👍'], 1);
  p.win.toggleReactionOnMessage(row, '😂');
  assert.equal(JSON.parse(row.dataset.reactions)['😂'], 2);
  p.win.toggleReactionOnMessage(row, '🎉');
  p.win.toggleReactionOnMessage(row, '🎉');
  assert.equal('🎉' in JSON.parse(row.dataset.reactions), false, 'the button goes when its count reaches 0');
  assert.equal(buttons().some(([t]) => t.startsWith('🎉')), false);
  assert.deepEqual(ws.sent, [
    { type: 'dm_reaction', friendId: 'f1', messageId: 'm1', emoji: '👍', add: false },
    { type: 'dm_reaction', friendId: 'f1', messageId: 'm1', emoji: '😂', add: true },
    { type: 'dm_reaction', friendId: 'f1', messageId: 'm1', emoji: '🎉', add: true },
    { type: 'dm_reaction', friendId: 'f1', messageId: 'm1', emoji: '🎉', add: false },
  ]);
  p.win.addReactionToMessage(noId, '🔥');
  ws.readyState = 3;
  p.win.addReactionToMessage(row, '🔥');
  assert.equal(ws.sent.length, 4, 'nothing is sent without a message id or an open socket');
  assert.equal(JSON.parse(row.dataset.reactions)['🔥'], 1, 'the change stays on the page');
  row.dataset.reactions = '{broken';
  assert.equal(JSON.stringify(p.win.getMessageReactions(row)), '{}');
  p.close();
});

const twoAuthors = () => ({
  'GET /api/dms/f1/messages': () => ({ messages: [
    msg('mine', ME.id, 'Aš Pats', 'mano žinutė', Date.now() - 5000),
    msg('theirs', 'f1', 'Jonas', 'jo žinutė', Date.now()),
  ] }),
});

const menuEntries = (p, row) => {
  row.querySelector('.message-action-more').click();
  const menu = p.doc.getElementById('message-context-menu');
  return menu.classList.contains('hidden') ? [] : [...menu.querySelectorAll('[data-action]')].map((b) => b.dataset.action);
};

test('edit and delete are offered on own messages only', async () => {
  const p = await chatPage({ routes: twoAuthors() });
  const panel = await p.openChat(friend('f1', 'Jonas'));
  const [mine, theirs] = p.rows(panel);
  assert.deepEqual(menuEntries(p, mine), ['edit', 'copy', 'report', 'delete']);
  p.win.closeMessageContextMenu();
  assert.deepEqual(menuEntries(p, theirs), ['copy', 'report']);
  // Ownership is the user id's: a record with the own name but no id, or another id, is not own.
  assert.equal(p.win.eval('isOwnMessage')({ author: 'aš pats' }), false);
  assert.equal(p.win.eval('isOwnMessage')({ author: 'Aš Pats', authorId: 'u2' }), false);
  assert.equal(p.win.eval('isOwnMessage')({ author: 'Jonas', authorId: ME.id }), true);
  p.close();
});

test('editing in place: PATCH with the new text; blank or unchanged text sends nothing; a refusal keeps the old text', async () => {
  let refuse = false;
  const p = await chatPage({ routes: { ...twoAuthors(),
    'PATCH /api/dms/f1/messages/mine': () => (refuse ? { status: 403, json: { error: 'Tik savo žinutes' } } : {}),
  } });
  const panel = await p.openChat(friend('f1', 'Jonas'));
  const [mine] = p.rows(panel);
  const edit = async (value, key = 'Enter') => {
    assert.deepEqual(menuEntries(p, mine), ['edit', 'copy', 'report', 'delete']);
    p.doc.querySelector('[data-action="edit"]').click();
    const area = mine.querySelector('.message-edit-input');
    assert.ok(area, 'the text became an edit box');
    area.value = value;
    area.dispatchEvent(new p.win.KeyboardEvent('keydown', { key, bubbles: true }));
    await idle();
  };
  await edit('   ');
  await edit('mano žinutė');
  await edit('kitas', 'Escape');
  assert.equal(p.calls('PATCH', '/api/dms/').length, 0);
  await edit('pataisyta <b>');
  assert.deepEqual(p.calls('PATCH', '/api/dms/').map((r) => r.body), [{ text: 'pataisyta <b>' }]);
  assert.equal(mine.querySelector('.message-text').textContent, 'pataisyta <b>');
  assert.equal(p.toast(), 'Žinutė pakeista');
  refuse = true;
  await edit('dar kartą');
  assert.equal(mine.querySelector('.message-text').textContent, 'pataisyta <b>');
  assert.equal(p.toast(), 'Tik savo žinutes');
  p.close();
});

test('deleting: confirmed DELETE removes the row; a refusal keeps it', async () => {
  let status = 500;
  const p = await chatPage({ routes: { ...twoAuthors(),
    'DELETE /api/dms/f1/messages/mine': () => (status === 200 ? {} : { status, json: { error: 'Diskas pilnas' } }),
  } });
  p.win.confirm = () => true;
  const panel = await p.openChat(friend('f1', 'Jonas'));
  const [mine] = p.rows(panel);
  menuEntries(p, mine);
  p.doc.querySelector('[data-action="delete"]').click();
  await idle();
  assert.ok(mine.isConnected);
  assert.equal(p.toast(), 'Diskas pilnas');
  status = 200;
  menuEntries(p, mine);
  p.doc.querySelector('[data-action="delete"]').click();
  await idle();
  assert.equal(mine.isConnected, false);
  assert.equal(p.calls('DELETE', '/api/dms/f1/messages/mine').length, 2);
  assert.equal(p.rows(panel).length, 1);
  p.close();
});
