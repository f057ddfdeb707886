// The server screens against the local service itself: the page's requests go to a running
// service, and the frames of each user's direct-message socket are handed to that user's page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';
import { startService } from '../service/harness.mjs';

async function pageOf(svc, acc) {
  const api = async (method, path, { body, headers }) => {
    const r = await fetch(svc.base + path, { method, headers, body: method === 'GET' ? undefined : body });
    const text = await r.text();
    let json = {};
    try { json = text ? JSON.parse(text) : {}; } catch (_) { json = {}; }
    return { status: r.status, json };
  };
  const p = await loadPage({
    bridge: false,
    api,
    config: { authUrl: svc.base, signalingUrl: svc.base.replace(/^http/, 'ws') },
    storage: { quillamar_lang: 'lt', quillamar_auth: JSON.stringify({ user: acc.user, token: acc.token, authUrl: svc.base }) },
  });
  const { win } = p;
  win.eval('connectDmWebSocket = function () {};');
  // No chat-room endpoint behind the signaling address here: chat sockets never open.
  win.WebSocket = class { constructor() { this.readyState = 0; } send() {} close() { this.readyState = 3; } };
  const alerts = [];
  win.alert = (m) => alerts.push(m);
  win.confirm = () => true;
  const ws = await svc.connect(acc.token);
  const pump = setInterval(() => {
    // The harness may close the window before this page's own after-hook stops the pump: a frame
    // that arrives then (a relay comes once its write is on disk) goes to no page.
    if (!win.document) return clearInterval(pump);
    // Frames the socket client queued are handed over in arrival order.
    for (const f of ws.frames ? ws.frames.splice(0) : []) win.handleDmSocketMessage(f);
  }, 5);
  const $ = (id) => win.document.getElementById(id);
  return { ...p, $, alerts, ws, done: () => { clearInterval(pump); p.close(); } };
}

const waitFor = async (fn, what) => {
  for (let i = 0; i < 200; i++) {
    if (fn()) return;
    await idle();
  }
  assert.fail('timed out waiting for ' + what);
};

test('create, rename and add channels, invite, join, and see it live on the other page', async (t) => {
  const svc = await startService();
  t.after(() => svc.stop());
  const [a, b] = [await svc.register('aiste'), await svc.register('bronius')];
  const A = await pageOf(svc, a);
  const B = await pageOf(svc, b);
  t.after(() => { A.done(); B.done(); });

  A.$('add-server-btn').click();
  A.$('server-name-input').value = 'Komanda';
  A.$('server-modal-create').click();
  const rows = (P) => [...P.$('channels-nav').querySelectorAll('.channel-item-name')].map((n) => n.textContent);
  await waitFor(() => A.win.eval('currentServer && currentServer.name') === 'Komanda' && rows(A).length, 'the created server to open');
  assert.deepEqual(rows(A), ['🔊 Balsas', '💬 bendras']);

  // Rename the text channel and add one; both are saved on the service.
  const row = [...A.$('channels-nav').querySelectorAll('.channel-item')].find((r) => r.dataset.channelType === 'text');
  row.dispatchEvent(new A.win.MouseEvent('contextmenu', { bubbles: true }));
  A.$('channel-context-menu').querySelector('[data-action="rename"]').click();
  A.$('channel-name-input').value = 'pokalbiai';
  A.$('channel-modal-save').click();
  await waitFor(() => rows(A).includes('💬 pokalbiai'), 'the renamed channel');
  A.$('channels-nav').querySelector('.channel-group-text .channel-add-btn').click();
  A.$('channel-name-input').value = 'žinios';
  A.$('channel-modal-save').click();
  await waitFor(() => rows(A).includes('💬 žinios'), 'the added channel');
  const serverId = A.win.eval('currentServer.id');
  const listed = await svc.call('GET', `/api/servers/${serverId}/channels`, { token: a.token });
  assert.deepEqual(listed.json.channels.map((c) => c.name).sort(), ['Balsas', 'pokalbiai', 'žinios'].sort());

  // The invitation, and B joins with it.
  A.$('header-add-friends-btn').click();
  await waitFor(() => /\/i\/[A-Za-z0-9]+$/.test(A.$('invite-server-link').value), 'the invite code');
  const code = A.$('invite-server-link').value;
  B.$('join-server-btn').click();
  B.$('join-invite-input').value = 'NERA' + 'x'.repeat(8);
  B.$('join-server-confirm').click();
  await waitFor(() => B.alerts.length === 1, 'the refusal');
  assert.match(B.alerts[0], /^Klaida: /);
  B.$('join-invite-input').value = code;
  B.$('join-server-confirm').click();
  await waitFor(() => B.win.eval('currentServer && currentServer.id') === serverId && rows(B).length === 3, 'B to open the joined server');
  assert.deepEqual(rows(B).sort(), ['🔊 Balsas', '💬 pokalbiai', '💬 žinios'].sort());

  // Both in the same text channel: A's message reaches B; A's edit is saved and reaches B.
  const open = async (P) => {
    [...P.$('channels-nav').querySelectorAll('.channel-item')].find((r) => r.textContent.includes('pokalbiai')).click();
    await waitFor(() => !P.$('text-channel-view').classList.contains('hidden'), 'the text channel');
  };
  await open(A);
  await open(B);
  A.$('message-input').value = 'Sveiki <visi>';
  A.$('message-form').dispatchEvent(new A.win.Event('submit', { bubbles: true, cancelable: true }));
  const texts = (P) => [...P.$('messages').querySelectorAll('.message[data-message-id] .message-text')].map((n) => n.textContent);
  await waitFor(() => texts(B).includes('Sveiki <visi>'), 'the message on B');
  assert.deepEqual(texts(A), ['Sveiki <visi>']);
  const rowA = A.$('messages').querySelector('.message[data-message-id]');
  A.win.startInlineMessageEdit(rowA, rowA.querySelector('.message-text'), { id: rowA.dataset.messageId, authorId: a.id, text: 'Sveiki <visi>' }, false);
  rowA.querySelector('.message-edit-input').value = 'Sveiki visi!';
  rowA.querySelector('.message-edit-input').dispatchEvent(new A.win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await waitFor(() => texts(B).includes('Sveiki visi!'), 'the edit on B');

  // A deletes the server: B's rail loses it.
  const tile = A.$('server-list').querySelector(`[data-server-id="${serverId}"]`);
  tile.dispatchEvent(new A.win.MouseEvent('contextmenu', { bubbles: true }));
  A.$('server-context-menu').querySelector('[data-action="delete"]').click();
  await waitFor(() => !B.$('server-list').querySelector(`[data-server-id="${serverId}"]`), 'B to lose the server');
  assert.equal(B.win.eval('currentServer'), null);
});
