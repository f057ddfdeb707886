// Channel rows, reactions with their counts, the message menu's ownership, copy and report, and
// links leaving the app only through the opener.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chatPage, ME, idle } from './fixture.mjs';
import { loadPage } from './harness.mjs';

// A page with an open text channel whose rows go into #messages.
async function channelPage(routes = {}) {
  const p = await chatPage({ routes });
  p.win.eval(`mainView = 'server'; currentServer = { id: 's1', name: 'Serveris' };
    currentChannel = { id: 'c1', name: 'bendras', channel_type: 'text' };`);
  const list = p.doc.createElement('div');
  list.id = 'messages';
  p.doc.getElementById('text-channel-view').prepend(list);
  p.list = list;
  return p;
}

const cm = (id, authorId, author, text, extra = {}) => ({ id, authorId, author, text, timestamp: Date.now(), ...extra });
const counts = (row) => [...row.querySelectorAll('.message-reaction')].map((b) =>
  b.querySelector('.message-reaction-emoji').textContent + b.querySelector('.message-reaction-count').textContent + (b.classList.contains('own') ? '*' : ''));

test('message text: mentions and code stay plain text; links and emoji are marked', async () => {
  const p = await channelPage();
  const cases = [
    ['@Jonas labas', '@Jonas labas'],
    ['`kodas` ir ```blokas```', '`kodas` ir ```blokas```'],
    ['<code>x</code>', '&lt;code&gt;x&lt;/code&gt;'],
    ['mailto:a@b.lt tel:+370', 'mailto:a@b.lt tel:+370'],
    ['javascript:alert(1)', 'javascript:alert(1)'],
    ['žr. https://a.lt/x 🙂', 'žr. <a class="chat-link" href="https://a.lt/x" target="_blank" rel="noopener noreferrer">https://a.lt/x</a> <span class="chat-emoji">🙂</span>'],
  ];
  for (const [input, want] of cases) assert.equal(p.win.formatChatMessageText(input), want, input);
  // A drawn channel row holds the same: names and text as text.
  const row = p.win.appendMessage(cm('m1', 'u2', '<b>Jonas</b>', '<img src=x> `k` @Aš'));
  assert.equal(row.querySelector('.message-author').textContent, '<b>Jonas</b>');
  assert.equal(row.querySelector('.message-text').textContent, '<img src=x> `k` @Aš');
  assert.equal(row.querySelector('.message-text img, .message-author b'), null);
  p.close();
});

test('channel rows: continuation, placeholder texts, attachment types and the author default', async () => {
  const p = await channelPage();
  const t0 = new Date(2025, 0, 5, 12, 0).getTime();
  const rows = [
    p.win.appendMessage(cm('1', 'u2', 'Jonas', 'a', { timestamp: t0 }), false),
    p.win.appendMessage(cm('2', 'u2', 'Jonas', 'b', { timestamp: t0 + 600000 }), false),
    p.win.appendMessage(cm('3', 'u2', 'Jonas', 'c', { timestamp: t0 + 1200001 }), false),
    p.win.appendMessage(cm('4', 'u3', '', '(failas)', { timestamp: t0 + 1200002, imageId: 'i1', image_filename: 'klipas.mov' }), false),
    p.win.appendMessage(cm('5', 'u3', '', '(failas) ir daugiau', { timestamp: t0 + 1200003, image: 'data:image/png;base64,AAAA' }), false),
    p.win.appendMessage(cm('6', 'u3', '', 'x', { timestamp: t0 + 1200004, image: 'file:///etc/passwd', image_filename: 'a.png' }), false),
  ];
  assert.deepEqual(rows.map((r) => r.classList.contains('message-continuation')), [false, true, false, false, true, true]);
  assert.equal(p.list.querySelectorAll('.date-separator').length, 1);
  assert.equal(rows[3].querySelector('.message-author').textContent, 'Anonimas');
  assert.equal(rows[3].querySelector('.message-text'), null);
  // The service hands files to readers only: the session's token rides along.
  assert.match(rows[3].querySelector('video').getAttribute('src'), /^http:\/\/127\.0\.0\.1:8767\/img\/i1\?token=[^&]+$/);
  assert.equal(rows[4].querySelector('.message-text').textContent, '(failas) ir daugiau');
  assert.equal(rows[4].querySelector('img.message-image').dataset.filename, '');
  assert.equal(rows[5].querySelector('.message-file'), null, 'a file address is no attachment source');
  const mime = (m) => p.win.channelAttachmentMime(m);
  assert.deepEqual([
    mime({ mime_type: 'audio/ogg', image_filename: 'a.png' }), mime({ image: 'data:image/gif;base64,R0' }), mime({ image_filename: 'A.HEIC' }),
    mime({ image_filename: 'x.mov' }), mime({ image_filename: 'x.7z' }), mime({}),
  ], ['audio/ogg', 'image/gif', 'image/heic', 'video/quicktime', 'application/octet-stream', 'application/octet-stream']);
  // A picture that does not load becomes a download link.
  const img = rows[4].querySelector('img');
  img.dispatchEvent(new p.win.Event('error'));
  assert.equal(rows[4].querySelector('.message-file-failed').textContent, '🖼 failas Atsisiųsti');
  p.close();
});

test('reaction counts: several users, own marks, adding and taking back through the service', async () => {
  let state = { '👍': ['u2', 'u3'], '😂': [ME.id] };
  let refuse = false;
  const p = await channelPage({
    'POST /api/servers/s1/channels/c1/messages/m1/reactions': ({ body }) => {
      if (refuse) return { status: 500, json: { error: 'Nepavyko' } };
      const who = new Set(state[body.emoji] || []);
      if (body.add) who.add(ME.id); else who.delete(ME.id);
      state = { ...state, [body.emoji]: [...who] };
      if (!who.size) delete state[body.emoji];
      return { ok: true, reactions: state };
    },
  });
  const row = p.win.appendMessage(cm('m1', 'u2', 'Jonas', 'labas', { reactions: state }));
  assert.deepEqual(counts(row), ['👍2', '😂1*']);
  const steps = [
    ['add 👍', () => p.win.addReactionToMessage(row, '👍'), ['👍3*', '😂1*']],
    ['add 👍 again: nothing', () => p.win.addReactionToMessage(row, '👍'), ['👍3*', '😂1*']],
    ['toggle 😂 off: its button goes', () => p.win.toggleReactionOnMessage(row, '😂'), ['👍3*']],
    ['toggle 🔥 on', () => p.win.toggleReactionOnMessage(row, '🔥'), ['👍3*', '🔥1*']],
    ['toggle 👍 off', () => p.win.toggleReactionOnMessage(row, '👍'), ['👍2', '🔥1*']],
  ];
  for (const [name, act, want] of steps) {
    act();
    await idle();
    assert.deepEqual(counts(row), want, name);
  }
  assert.deepEqual(p.calls('POST', '/api/servers/s1/channels/c1/messages/m1/reactions').map((r) => r.body),
    [{ emoji: '👍', add: true }, { emoji: '😂', add: false }, { emoji: '🔥', add: true }, { emoji: '👍', add: false }]);
  // A refusal puts the page's change back and says why.
  refuse = true;
  p.win.toggleReactionOnMessage(row, '🎉');
  assert.deepEqual(counts(row), ['👍2', '🔥1*', '🎉1*']);
  await idle();
  assert.deepEqual(counts(row), ['👍2', '🔥1*']);
  assert.equal(p.toast(), 'Nepavyko');
  // Unreadable reaction values count as empty.
  p.win.applyServerReactionsToDiv(row, { reactions: { '👍': 'u2', '❤️': ['u2', ME.id] } });
  p.win.renderMessageReactions(row);
  assert.deepEqual(counts(row), ['👍0', '❤️2*']);
  p.close();
});

test('ownership is decided by user id: a namesake cannot edit or delete', async () => {
  const p = await channelPage();
  const menu = (row) => {
    row.querySelector('.message-action-more').click();
    const m = p.doc.getElementById('message-context-menu');
    const got = [...m.querySelectorAll('[data-action]')].map((b) => b.dataset.action);
    p.win.closeMessageContextMenu();
    return got;
  };
  const cases = [
    ['own id, other name', cm('a', ME.id, 'Kitas', 'x'), ['edit', 'copy', 'report', 'delete']],
    ['own name, other id', cm('b', 'u9', ME.displayName, 'x'), ['copy', 'report']],
    ['own name, no id', { id: 'c', author: ME.displayName, text: 'x' }, ['copy', 'report']],
    ['own id as a number', cm('d', 1, 'X', 'x'), ['copy', 'report']],
  ];
  for (const [name, m, want] of cases) assert.deepEqual(menu(p.win.appendMessage(m)), want, name);
  p.close();
});

test('a channel edit is saved on the service before it shows; a refusal shows as a failure', async () => {
  let refuse = false;
  const p = await channelPage({
    'PATCH /api/servers/s1/channels/c1/messages/m1': () => (refuse ? { status: 403, json: { error: 'Tik autorius' } } : { ok: true }),
  });
  const row = p.win.appendMessage(cm('m1', ME.id, 'Aš', 'senas'));
  const edit = async (value) => {
    row.querySelector('.message-action-more').click();
    p.doc.querySelector('[data-action="edit"]').click();
    const area = row.querySelector('.message-edit-input');
    area.value = value;
    area.dispatchEvent(new p.win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await idle();
  };
  refuse = true;
  await edit('naujas');
  assert.equal(row.querySelector('.message-text').textContent, 'senas');
  assert.equal(p.toast(), 'Nepavyko išsaugoti: Tik autorius');
  refuse = false;
  await edit('naujas');
  assert.equal(row.querySelector('.message-text').textContent, 'naujas');
  assert.deepEqual(p.calls('PATCH', '/api/servers/').map((r) => r.body), [{ text: 'naujas' }, { text: 'naujas' }]);
  p.close();
});

test('copy and report from the menu', async () => {
  const p = await channelPage({ 'POST /api/report': () => ({ ok: true }) });
  const copied = [];
  Object.defineProperty(p.win.navigator, 'clipboard', { value: { writeText: async (t) => { copied.push(t); } }, configurable: true });
  const row = p.win.appendMessage(cm('m1', 'u2', 'Jonas', '  tekstas  '));
  const choose = (action) => {
    row.querySelector('.message-action-more').click();
    p.doc.querySelector(`[data-action="${action}"]`).click();
  };
  choose('copy');
  await idle();
  assert.deepEqual(copied, ['tekstas']);
  assert.equal(p.toast(), 'Nukopijuota');
  const answers = ['x'.repeat(300), null];
  p.win.prompt = () => answers.shift();
  choose('report');
  await idle();
  choose('report');
  await idle();
  assert.deepEqual(p.calls('POST', '/api/report').map((r) => r.body), [
    { messageId: 'm1', reason: 'x'.repeat(256), reportType: 'channel', serverId: 's1', channelId: 'c1' },
    { messageId: 'm1', reason: '', reportType: 'channel', serverId: 's1', channelId: 'c1' },
  ]);
  assert.equal(p.toast(), 'Pranešimas išsiųstas');
  p.close();
});

test('a link in a message opens only through the opener, and only with a web, mail or phone scheme', async () => {
  const p = await loadPage({ bridge: {} });
  p.win.eval(`mainView = 'server'; currentServer = { id: 's1' }; currentChannel = { id: 'c1', channel_type: 'text' };`);
  const list = p.doc.createElement('div');
  list.id = 'messages';
  p.doc.body.append(list);
  const cases = [
    ['https://a.lt/x', 'https://a.lt/x'],
    ['HTTP://A.LT', 'http://a.lt/'],
    ['mailto:a@b.lt', 'mailto:a@b.lt'],
    ['tel:+37060000000', 'tel:+37060000000'],
    ['file:///etc/passwd', null],
    ['quillamar://localhost/index.html', null],
    ['data:text/html,<b>x</b>', null],
    ['vbscript:x', null],
  ];
  for (const [href, opened] of cases) {
    p.calls.length = 0;
    const row = p.doc.createElement('div');
    row.className = 'message';
    const a = p.doc.createElement('a');
    a.className = 'chat-link';
    a.setAttribute('href', href);
    a.target = '_blank';
    row.append(a);
    list.append(row);
    const ev = new p.win.MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(ev);
    assert.equal(ev.defaultPrevented, true, href + ': the web view never follows it itself');
    assert.deepEqual(p.calls.filter((c) => c.name === 'plugin:opener|open_url').map((c) => c.args.url), opened ? [opened] : [], href);
  }
  p.close();
});
