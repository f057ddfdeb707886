// End to end: two app instances with their own profiles against the local service (test mode, on a
// free port, its data in a temporary folder). A and B register from the page; A asks B to be
// friends, B accepts, each sees the other online; they exchange direct messages both ways, live
// over the websocket; typing shows; A edits and deletes one of A's own messages, B cannot edit it;
// a group of three (the third user acts through the service's HTTP API) gets a message from each
// member; unread badges count and clear. Screenshots of both windows go to
// $QUILLAMAR_APP_BUILD/screenshots/chat-*.png. Needs an X display and the built app.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, startStandin } from './page-browser.mjs';
import { launchApp, appBinary, servicePageConfig } from './app.mjs';
import { MODULES } from '../../page/build.mjs';

const shots = path.join(process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app'), 'screenshots');
const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
// The screens these steps drive; until their modules are part of the page the steps are skipped.
const friendsPage = ['dm-socket', 'friends', 'chats-list'].every((m) => MODULES.includes(m));
const chatsPage = ['messages', 'dm-chat', 'groups'].every((m) => MODULES.includes(m));
const needFriends = !friendsPage && 'needs the friends page';
const needChats = needFriends || (!chatsPage && 'needs the direct chats page');

const js = (v) => JSON.stringify(v);

// Page helpers bound to one app window.
function pageOf(app, label) {
  const ev = (e) => app.evaluate(e);
  return {
    app, label, ev,
    waitFor: (e, ms = 15000) => app.waitFor(e, ms),
    visible: (id) => ev(`(() => { const e = document.getElementById(${js(id)}); return !!e && getComputedStyle(e).display !== 'none' && !e.hidden; })()`),
    text: (id) => ev(`document.getElementById(${js(id)})?.textContent ?? null`),
    click: (sel) => ev(`(() => { const e = document.querySelector(${js(sel)}); if (!e) throw new Error('no ' + ${js(sel)}); e.click(); return true; })()`),
    // Sets a field as typing does: the value, then an input event.
    type: (id, value) => ev(`(() => { const e = document.getElementById(${js(id)}); e.value = ${js(value)}; e.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`),
    submit: (id) => ev(`(() => { document.getElementById(${js(id)}).requestSubmit(); return true; })()`),
    shot: (name) => app.screenshot(path.join(shots, `chat-${label}-${name}.png`)),
    // A call through the native API proxy as the signed-in user: {ok, value} or {ok: false, value: error text}.
    api: (p, method = 'GET', body = null) => app.invoke('api_request', { path: p, method, body: body === null ? null : JSON.stringify(body), mode: 'auth' }),
  };
}

async function registerFromPage(p, { email, username, displayName }) {
  await p.waitFor(`(() => { const e = document.getElementById('auth-overlay'); return !!e && getComputedStyle(e).display !== 'none'; })()`, 30000);
  await p.ev(`(() => {
    document.getElementById('show-register').click();
    const set = (id, v) => { document.getElementById(id).value = v; };
    set('reg-email', ${js(email)}); set('reg-username', ${js(username)});
    set('reg-displayName', ${js(displayName)}); set('reg-password', 'slaptas1');
    document.querySelector('#register-form [type=submit]').click();
    return true;
  })()`);
}

test('two app instances chat through the local service', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 300000 }, async (t) => {
  appBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  fs.mkdirSync(shots, { recursive: true });
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-chat-e2e-'));
  let svc = null;
  let appA = null;
  let appB = null;
  t.after(async () => {
    await Promise.all([appA?.stop(), appB?.stop()]);
    await svc?.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  svc = await startStandin({ dataDir });
  const pageConfig = servicePageConfig(svc);
  const http = async (method, p, { token, body } = {}) => {
    const r = await fetch(svc.base + p, {
      method,
      headers: { ...(token ? { Authorization: 'Bearer ' + token } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: r.status, json: await r.json().catch(() => null) };
  };

  appA = await launchApp({ pageConfig });
  appB = await launchApp({ pageConfig });
  const A = pageOf(appA, 'a');
  const B = pageOf(appB, 'b');

  let a, b;
  await t.test('both register from the page and reach the main window', async () => {
    await registerFromPage(A, { email: 'austeja@example.lt', username: 'austeja', displayName: 'Austėja' });
    await A.waitFor(`document.getElementById('user-bar-username').textContent === '@austeja · 1001'`);
    await registerFromPage(B, { email: 'benas@example.lt', username: 'benas', displayName: 'Benas' });
    await B.waitFor(`document.getElementById('user-bar-username').textContent === '@benas · 1002'`);
    for (const p of [A, B]) {
      assert.equal(await p.visible('auth-overlay'), false, p.label);
      await p.shot('signed-in');
    }
    const users = await svc.control('users');
    a = users.find((u) => u.username === 'austeja');
    b = users.find((u) => u.username === 'benas');
    assert.deepEqual([a.displayName, b.displayName], ['Austėja', 'Benas']);
    // The sessions are the service's own: the native proxy reaches it with each user's token.
    const meA = await A.api('/api/me');
    assert.equal(meA.ok, true, String(meA.value));
    assert.equal(meA.value.user.id, a.id);
  });

  await t.test('A asks B to be friends, B accepts, each sees the other online', { skip: needFriends }, async () => {
    await A.click('#sidebar-toolbar-friends');
    await A.click('#add-friend-btn');
    await A.waitFor(`document.getElementById('add-friend-modal') && getComputedStyle(document.getElementById('add-friend-modal')).display !== 'none'`);
    await A.type('add-friend-search-input', 'benas');
    const result = `.invite-friend-item[data-user-id="${b.id}"] button`;
    await A.waitFor(`!!document.querySelector(${js(result)})`);
    await A.click(result);
    // B's requests badge follows the service's push.
    await B.waitFor(`document.getElementById('friends-badge').textContent.trim() === '1'`);
    await B.click('#sidebar-toolbar-friends');
    const accept = `.friends-pending-item[data-from-id="${a.id}"] .friends-pending-accept`;
    await B.waitFor(`!!document.querySelector(${js(accept)})`);
    await B.shot('friend-request');
    await B.click(accept);
    const online = (id) => `!!document.querySelector('#friends-list .friend-item[data-friend-id="${id}"] .friend-status-online')`;
    await B.waitFor(online(a.id));
    // A's list is drawn when the view is shown.
    await A.click('#sidebar-toolbar-chats');
    await A.click('#sidebar-toolbar-friends');
    await A.waitFor(online(b.id));
    await A.shot('friends');
  });

  await t.test('direct messages both ways, live; typing; unread badges count and clear; edits and deletions', { skip: needChats }, async () => {
    const panel = (friend) => `.friend-chat-panel[data-friend-id="${friend}"]`;
    const texts = (friend) => `[...document.querySelectorAll('${panel(friend)} .message-text')].map((e) => e.textContent)`;
    await A.click(`#friends-list .friend-item[data-friend-id="${b.id}"]`);
    await A.type('friends-chat-input', 'Labas, Benai!');
    await A.submit('friends-chat-form');
    await A.waitFor(`${texts(b.id)}.includes('Labas, Benai!')`);
    await A.type('friends-chat-input', 'Ar žaidi šiandien?');
    await A.submit('friends-chat-form');
    await A.waitFor(`${texts(b.id)}.includes('Ar žaidi šiandien?')`);
    // B has not opened the chat: two unread, on the friend's item and on the chats button.
    const badge = `document.querySelector('#friends-list .friend-item[data-friend-id="${a.id}"] .friend-item-badge')?.textContent.trim()`;
    await B.waitFor(`${badge} === '2'`);
    await B.waitFor(`document.getElementById('chats-badge').textContent.trim() === '2'`);
    await B.shot('unread');
    await B.click(`#friends-list .friend-item[data-friend-id="${a.id}"]`);
    await B.waitFor(`${texts(a.id)}.join('|') === 'Labas, Benai!|Ar žaidi šiandien?'`);
    await B.waitFor(`!${badge}`);
    // Loading the chat counted as reading it on the service too.
    assert.deepEqual(await B.api('/api/dms/unread'), { ok: true, value: { unread: {} } });

    // B types: A's open chat shows the typing line with B's name.
    await B.type('friends-chat-input', 'Ž');
    await A.waitFor(`getComputedStyle(document.getElementById('dm-typing-indicator')).display !== 'none' && document.getElementById('dm-typing-name').textContent === 'Benas'`);
    await B.type('friends-chat-input', 'Žaidžiu, 20 val.');
    await B.submit('friends-chat-form');
    await A.waitFor(`${texts(b.id)}.includes('Žaidžiu, 20 val.')`, 10000);
    await B.waitFor(`${texts(a.id)}.includes('Žaidžiu, 20 val.')`);

    // A edits and deletes A's own message; B's window follows; B cannot edit A's.
    const idOf = (p, friend, text) => p.ev(`[...document.querySelectorAll('${panel(friend)} .message')].find((m) => m.querySelector('.message-text')?.textContent === ${js(text)})?.dataset.messageId`);
    const first = await idOf(A, b.id, 'Labas, Benai!');
    const second = await idOf(A, b.id, 'Ar žaidi šiandien?');
    assert.ok(first && second);
    const edited = await A.api(`/api/dms/${b.id}/messages/${first}`, 'PATCH', { text: 'Labas, Benai! (pataisyta)' });
    assert.equal(edited.ok, true, String(edited.value));
    await B.waitFor(`${texts(a.id)}.includes('Labas, Benai! (pataisyta)')`);
    const refused = await B.api(`/api/dms/${a.id}/messages/${second}`, 'PATCH', { text: 'B keičia' });
    assert.deepEqual(refused, { ok: false, value: 'Keisti ir trinti galima tik savo žinutes' });
    const removed = await A.api(`/api/dms/${b.id}/messages/${second}`, 'DELETE');
    assert.equal(removed.ok, true, String(removed.value));
    await B.waitFor(`!document.querySelector('${panel(a.id)} [data-message-id="${second}"]')`);
    assert.deepEqual(await B.ev(texts(a.id)), ['Labas, Benai! (pataisyta)', 'Žaidžiu, 20 val.']);
    await A.shot('direct-chat');
    await B.shot('direct-chat');
  });

  await t.test('a group of three gets a message from each member', { skip: needChats }, async () => {
    // The third user acts through the HTTP API only.
    const reg = await http('POST', '/api/register', { body: { username: 'cyrus', displayName: 'Cyrus', password: 'slaptas1', email: 'cyrus@example.lt' } });
    assert.equal(reg.status, 201);
    const c = { id: reg.json.user.id, token: reg.json.token };
    for (const [p, who] of [[A, a], [B, b]]) {
      assert.equal((await http('POST', '/api/friends', { token: c.token, body: { friendId: who.id } })).status, 200);
      const ok = await p.api(`/api/friends/requests/${c.id}/accept`, 'POST');
      assert.equal(ok.ok, true, String(ok.value));
    }
    const groupId = 'group_' + Date.now() + '_e2e';
    const made = await A.api('/api/groups', 'POST', { id: groupId, name: 'Trijulė', avatar: null, memberIds: [b.id, c.id] });
    assert.equal(made.ok, true, String(made.value));
    const item = `#chats-nav .group-chat-item[data-group-id="${groupId}"]`;
    const texts = `[...document.querySelectorAll('.friend-chat-panel[data-friend-id="${groupId}"] .message-text')].map((e) => e.textContent)`;
    for (const p of [A, B]) {
      await p.click('#sidebar-toolbar-chats');
      await p.waitFor(`!!document.querySelector(${js(item)})`);
      await p.click(item);
    }
    await A.type('friends-chat-input', 'A grupei');
    await A.submit('friends-chat-form');
    await A.waitFor(`${texts}.includes('A grupei')`);
    await B.type('friends-chat-input', 'B grupei');
    await B.submit('friends-chat-form');
    await B.waitFor(`${texts}.includes('B grupei')`);
    assert.equal((await http('POST', `/api/groups/${groupId}/messages`, { token: c.token, body: { text: 'C grupei' } })).status, 201);
    for (const p of [A, B]) await p.waitFor(`['A grupei', 'B grupei', 'C grupei'].every((x) => ${texts}.includes(x))`);
    await A.shot('group');
    await B.shot('group');
  });
});
