// End to end: servers and channels in two app instances with their own profiles, against the
// local service (test mode, free port, data in a temporary folder). A creates a server, renames
// one of its channels and adds one; A makes an invitation and B joins with its code; each sees the
// other in the member list; they talk in a text channel, live; A drops an image file on the
// composer from another program (X drag-and-drop through the shell), B sees the image and opens
// the preview; both react and see the counts move; A edits and deletes A's own messages and B can
// do neither; A deletes the server and it leaves B's list. Input goes through the page's input
// pipeline (DevTools Input: mouse, keys, typed text) wherever a user would click or type.
// Screenshots of both windows: $QUILLAMAR_APP_BUILD/e2e-shots/servers-*.png. Needs an X display,
// xdotool, and the built app and drag source (shell/quillamar, shell/quillamar_drag_source).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, startStandin } from './page-browser.mjs';
import { launchApp, appBinary } from './app.mjs';
import { dragSourceBinary, dropFiles, placeWindow } from './system-drop.mjs';
import { picturePng } from './png.mjs';

const build = process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app');
const shots = path.join(build, 'e2e-shots');
const appWanted = !!process.env.QUILLAMAR_APP_BUILD;
const js = (v) => JSON.stringify(v);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Page helpers bound to one app window. Every lookup of an element that is not there fails with
// the selector in the message: a missing control is a failure, never a reason to skip a step.
function pageOf(app, label) {
  const ev = (e) => app.evaluate(e);
  const { Input } = app.client;
  const must = (sel) => `(() => { const e = document.querySelector(${js(sel)}); if (!e) throw new Error('no element ' + ${js(sel)}); return e; })()`;
  // The middle of an element in the page's coordinates, after scrolling it into view.
  const centre = (sel) => ev(`(() => { const e = ${must(sel)}; e.scrollIntoView({ block: 'nearest' });
    const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height }; })()`);
  const mouse = async (sel, button = 'left') => {
    const c = await centre(sel);
    if (!(c.w > 0 && c.h > 0)) throw new Error(`${label}: ${sel} is not laid out`);
    await Input.dispatchMouseEvent({ type: 'mouseMoved', x: c.x, y: c.y });
    await Input.dispatchMouseEvent({ type: 'mousePressed', x: c.x, y: c.y, button, clickCount: 1, buttons: button === 'left' ? 1 : 2 });
    await Input.dispatchMouseEvent({ type: 'mouseReleased', x: c.x, y: c.y, button, clickCount: 1 });
  };
  const key = async (k, { code = k, vk, text } = {}) => {
    await Input.dispatchKeyEvent({ type: text ? 'keyDown' : 'rawKeyDown', key: k, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk, text });
    await Input.dispatchKeyEvent({ type: 'keyUp', key: k, code, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk });
  };
  // The page's uncaught errors and console errors, shown with a failed step.
  const errors = [];
  app.client.Runtime.exceptionThrown(({ exceptionDetails: d }) => errors.push(d.exception?.description || d.text));
  app.client.Runtime.consoleAPICalled(({ type, args }) => {
    if (type === 'error') errors.push(args.map((a) => a.value ?? a.description ?? '').join(' '));
  });
  const p = {
    app, label, ev, must, errors,
    async waitFor(expr, what = expr, ms = 15000) {
      try {
        await app.waitFor(expr, ms);
      } catch {
        throw new Error(`${label}: timed out waiting for ${what}`);
      }
    },
    exists: (sel) => ev(`!!document.querySelector(${js(sel)})`),
    shown: (sel) => ev(`(() => { const e = document.querySelector(${js(sel)}); if (!e) return false;
      const s = getComputedStyle(e); return s.display !== 'none' && s.visibility !== 'hidden' && !e.classList.contains('hidden') && e.getClientRects().length > 0; })()`),
    text: (sel) => ev(`${must(sel)}.textContent.trim()`),
    value: (sel) => ev(`${must(sel)}.value`),
    click: (sel) => mouse(sel),
    rightClick: (sel) => mouse(sel, 'right'),
    async hover(sel) {
      const c = await centre(sel);
      await Input.dispatchMouseEvent({ type: 'mouseMoved', x: c.x, y: c.y });
    },
    // Focuses the field, selects what it holds, and types over it.
    async type(sel, text) {
      await ev(`(() => { const e = ${must(sel)}; e.focus(); if (e.select) e.select(); return true; })()`);
      await key('Delete', { vk: 46 });
      await Input.insertText({ text });
    },
    enter: () => key('Enter', { vk: 13, text: '\r' }),
    escape: () => key('Escape', { vk: 27 }),
    shot: (name) => app.screenshot(path.join(shots, `servers-${label}-${name}.png`)),
    // A call through the native API proxy as the signed-in user: {ok, value}.
    api: (pth, method = 'GET', body = null) => app.invoke('api_request', { path: pth, method, body: body === null ? null : JSON.stringify(body), mode: 'auth' }),
  };
  p.waitShown = (sel, ms) => p.waitFor(`(() => { const e = document.querySelector(${js(sel)}); if (!e) return false;
      const s = getComputedStyle(e); return s.display !== 'none' && s.visibility !== 'hidden' && !e.classList.contains('hidden') && e.getClientRects().length > 0; })()`, `${sel} shown`, ms);
  p.waitGone = (sel, ms) => p.waitFor(`!document.querySelector(${js(sel)})`, `${sel} gone`, ms);
  return p;
}

async function registerFromPage(p, { email, username, displayName }) {
  await p.waitShown('#auth-overlay', 30000);
  await p.click('#show-register');
  await p.type('#reg-email', email);
  await p.type('#reg-username', username);
  await p.type('#reg-displayName', displayName);
  await p.type('#reg-password', 'slaptas1');
  await p.click('#register-form [type=submit]');
}

// What the steps look for, in one place.
const rail = (id) => `#server-list [data-server-id="${id}"]`;
const channelRow = (id, type = 'text') => `#channels-nav [data-channel-id="${id}"][data-channel-type="${type}"]`;
const list = '#text-channel-view';
const row = (id) => `${list} .message[data-message-id="${id}"]`;
// The rows of messages (the welcome row of an empty channel has no id).
const rowTexts = `[...document.querySelectorAll('${list} .message[data-message-id] .message-text')].map((e) => e.textContent)`;
const idOfText = (text) => `[...document.querySelectorAll('${list} .message')].find((m) => m.querySelector('.message-text')?.textContent === ${js(text)})?.dataset.messageId ?? null`;
const reactionCount = (id, emoji) => `(() => { const b = [...document.querySelectorAll('${row(id)} .message-reaction')].find((x) => x.querySelector('.message-reaction-emoji')?.textContent === ${js(emoji)});
  return b ? b.querySelector('.message-reaction-count').textContent.trim() : null; })()`;
const memberNames = `[...document.querySelectorAll('#group-members-list .server-member-item')].map((e) => e.textContent)`;

test('servers and channels in two app instances', { skip: !appWanted && 'QUILLAMAR_APP_BUILD is not set', timeout: 360000 }, async (t) => {
  appBinary();
  dragSourceBinary();
  assert.ok(process.env.DISPLAY, 'DISPLAY is not set');
  fs.mkdirSync(shots, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-servers-e2e-'));
  const dataDir = path.join(work, 'service');
  let svc = null;
  let appA = null;
  let appB = null;
  t.after(async () => {
    await Promise.all([appA?.stop(), appB?.stop()]);
    await svc?.stop();
    fs.rmSync(work, { recursive: true, force: true });
  });
  svc = await startStandin({ dataDir });
  const pageConfig = { authUrl: svc.base, serverUrl: svc.base, signalingUrl: svc.base.replace(/^http/, 'ws') };
  // In Lithuanian, the page's own language, so that its texts can be checked as they are.
  const env = { LANG: 'lt_LT.UTF-8', LANGUAGE: 'lt' };
  appA = await launchApp({ pageConfig, env });
  appB = await launchApp({ pageConfig, env });
  const A = pageOf(appA, 'a');
  const B = pageOf(appB, 'b');
  // Side by side on the 1920 × 1080 screen, overlapping in the middle; the drag source sits
  // where neither window is.
  await placeWindow(appB, { x: 840, y: 270 });
  await placeWindow(appA, { x: 0, y: 0 });

  // Each step builds on the ones before: once one has failed, the rest fail without driving a
  // window that is not where they expect it. The image and reaction steps leave nothing the
  // later ones need, so their failures stop nothing.
  let failed = null;
  const step = (name, fn, { blocks = true } = {}) => t.test(name, async () => {
    if (failed) throw new Error(`not run: the step "${failed}" failed`);
    try {
      await fn();
    } catch (e) {
      if (blocks) failed = name;
      await Promise.allSettled([A.escape(), B.escape()]);
      await Promise.allSettled([A.shot('failed'), B.shot('failed')]);
      const seen = [A, B].map((p) => p.errors.length ? `\n${p.label}'s page errors:\n  ` + p.errors.slice(-8).join('\n  ') : '').join('');
      if (seen) e.message += seen;
      throw e;
    }
  });

  let a, b;
  const server = { id: null, name: 'Žvejų klubas' };
  const channel = { id: null, name: 'laimikiai' };
  const added = { id: null, name: 'planai' };

  await step('both register from the page', async () => {
    await registerFromPage(A, { email: 'austeja@example.lt', username: 'austeja', displayName: 'Austėja' });
    await A.waitFor(`document.getElementById('user-bar-username')?.textContent === '@austeja · 1001'`, 'A signed in', 20000);
    await registerFromPage(B, { email: 'benas@example.lt', username: 'benas', displayName: 'Benas' });
    await B.waitFor(`document.getElementById('user-bar-username')?.textContent === '@benas · 1002'`, 'B signed in', 20000);
    const users = await svc.control('users');
    a = users.find((u) => u.username === 'austeja');
    b = users.find((u) => u.username === 'benas');
    assert.ok(a && b, 'both accounts exist on the service');
  });

  await step('A creates a server from the create-server dialog', async () => {
    await A.click('#add-server-btn');
    await A.waitShown('#server-modal');
    await A.type('#server-name-input', server.name);
    await A.shot('create-server');
    await A.enter();
    await A.waitFor(`!!document.querySelector('#server-list [data-server-id]')`, 'the new server in the rail');
    const listed = await A.api('/api/servers');
    assert.equal(listed.ok, true, String(listed.value));
    assert.equal(listed.value.servers.length, 1);
    server.id = String(listed.value.servers[0].id);
    assert.equal(listed.value.servers[0].name, server.name);
    // The new server is open: its name heads the channel list and its rail item is marked.
    await A.waitFor(`document.getElementById('server-name')?.textContent.trim() === ${js(server.name)}`, 'the server name in the sidebar header');
    await A.waitFor(`document.querySelector(${js(rail(server.id))}).classList.contains('active')`, 'the rail item marked active');
    assert.equal(await A.shown('#server-modal'), false, 'the dialog closed');
    await A.waitFor(`!!document.querySelector('#channels-nav [data-channel-id][data-channel-type="text"]')`, 'a text channel listed');
  });

  await step('A renames a text channel and adds one; the service holds both', async () => {
    const first = await A.ev(`document.querySelector('#channels-nav [data-channel-id][data-channel-type="text"]').dataset.channelId`);
    channel.id = String(first);
    // Renaming: the channel's own menu, then its name field.
    await A.rightClick(channelRow(channel.id));
    await A.waitShown('#channel-context-menu');
    await A.click('#channel-context-menu [data-action="rename"]');
    await A.waitShown('#channel-modal');
    await A.type('#channel-name-input', channel.name);
    await A.enter();
    await A.waitFor(`document.querySelector(${js(channelRow(channel.id))})?.textContent.includes(${js(channel.name)})`, 'the renamed channel in the list');
    // Adding: the create-channel control of the channel list.
    await A.click('#channels-nav .channel-add-btn[data-channel-type="text"]');
    await A.waitShown('#channel-modal');
    await A.type('#channel-name-input', added.name);
    await A.click('#channel-modal-save');
    await A.waitFor(`[...document.querySelectorAll('#channels-nav [data-channel-id][data-channel-type="text"]')].some((e) => e.textContent.includes(${js(added.name)}))`, 'the added channel in the list');
    const chans = await A.api(`/api/servers/${server.id}/channels`);
    assert.equal(chans.ok, true, String(chans.value));
    const byId = Object.fromEntries(chans.value.channels.map((c) => [String(c.id), c]));
    assert.equal(byId[channel.id]?.name, channel.name, 'the rename reached the service');
    const made = chans.value.channels.find((c) => c.name === added.name);
    assert.ok(made, 'the new channel is on the service');
    assert.equal(String(made.channel_type).toLowerCase(), 'text');
    added.id = String(made.id);
    await A.shot('channels');
  });

  await step('A makes an invitation, B joins with its code, each sees the other as a member', async () => {
    await A.click('#header-add-friends-btn');
    await A.waitShown('#invite-server-modal');
    const link = '#invite-server-link';
    await A.waitFor(`(() => { const v = document.querySelector(${js(link)})?.value; return !!v && v !== 'Kraunama...'; })()`, 'the invitation code');
    const code = (await A.value(link)).trim();
    await A.shot('invite');
    await A.click('#invite-server-modal-close');
    await A.waitFor(`getComputedStyle(document.getElementById('invite-server-modal')).display === 'none'`, 'the invite dialog closed');

    await B.click('#join-server-btn');
    await B.waitShown('#join-server-modal');
    await B.type('#join-invite-input', code);
    await B.shot('join');
    await B.click('#join-server-confirm');
    await B.waitFor(`!!document.querySelector(${js(rail(server.id))})`, 'the joined server in B\'s rail');
    await B.waitFor(`document.getElementById('server-name')?.textContent.trim() === ${js(server.name)}`, 'the joined server open on B');
    // The header counts the server's online members before any channel is opened.
    await B.waitFor(`document.getElementById('chat-header-online-text')?.textContent === 'Prisijungę – 2'`, 'both members counted online on B');

    // Members are listed when a text channel is open; A's list is fetched again on opening one.
    await B.click(channelRow(channel.id));
    await A.click(channelRow(added.id));
    await A.click(channelRow(channel.id));
    for (const p of [A, B]) {
      await p.waitFor(`(() => { const n = ${memberNames}; return n.some((x) => x.includes('Austėja')) && n.some((x) => x.includes('Benas')); })()`, 'both in the member list');
      await p.shot('members');
    }
  });

  const sent = {};
  await step('A and B talk in the text channel, live', async () => {
    for (const p of [A, B]) await p.waitFor(`document.querySelector('#channels-nav .channel-item.active')?.dataset.channelId === ${js(channel.id)}`, 'the channel selected');
    const say = async (p, text) => {
      await p.type('#message-input', text);
      await p.enter();
      await p.waitFor(`${rowTexts}.includes(${js(text)})`, `"${text}" in the sender's list`);
    };
    await say(A, 'Labas visiems!');
    await B.waitFor(`${rowTexts}.includes('Labas visiems!')`, 'A\'s message on B');
    await say(B, 'Sveika, Austėja');
    await A.waitFor(`${rowTexts}.includes('Sveika, Austėja')`, 'B\'s message on A');
    await say(A, 'Šitą pataisysiu');
    await say(A, 'Šitą ištrinsiu');
    await B.waitFor(`${rowTexts}.includes('Šitą ištrinsiu')`, 'A\'s last message on B');
    // The input was emptied by each send.
    assert.equal(await A.value('#message-input'), '');
    // Both lists hold the same rows with the same ids, in the same order.
    const ids = (p) => p.ev(`[...document.querySelectorAll('${list} .message[data-message-id]')].map((m) => m.dataset.messageId)`);
    assert.deepEqual(await ids(B), await ids(A));
    for (const text of ['Labas visiems!', 'Sveika, Austėja', 'Šitą pataisysiu', 'Šitą ištrinsiu']) sent[text] = await A.ev(idOfText(text));
    assert.ok(Object.values(sent).every(Boolean), 'every sent row carries its id');
    // The author of a channel message is the sender's nickname.
    assert.equal(await B.ev(`${B.must(row(sent['Labas visiems!']) + ' .message-author')}.textContent.trim()`), 'Austėja');
    await A.shot('talk');
    await B.shot('talk');
  });

  let imageRowId = null;
  let imageSent = false;
  await step('A drops an image file on the composer from another program; B sees it and opens the preview', async () => {
    const file = path.join(work, 'ežeras.png');
    fs.writeFileSync(file, picturePng(320, 200));
    await placeWindow(appA, { x: 0, y: 0 });
    const drop = await dropFiles(appA, [file], { selector: '#message-input', source: { x: 1150, y: 60 } });
    assert.equal(drop.action, 'copy', 'the app took the drop');
    // Staged by its path in the composer; the drop overlay is gone.
    await A.waitShown('#message-form-staged');
    await A.waitFor(`document.getElementById('message-form-staged').textContent.includes('ežeras.png')`, 'the file name in the staged box');
    assert.equal(await A.shown('#drop-overlay-full'), false, 'the drop overlay hid on drop');
    await A.shot('staged');
    await A.type('#message-input', 'Štai ežeras');
    await A.enter();
    const img = `${list} .message img.message-image`;
    await A.waitFor(`!!document.querySelector(${js(img)})`, 'the image row on A');
    imageSent = true;
    await A.waitFor(`!document.getElementById('message-form-staged') || getComputedStyle(document.getElementById('message-form-staged')).display === 'none' || document.getElementById('message-form-staged').classList.contains('hidden')`, 'the staged box cleared after the send');
    await B.waitFor(`(() => { const i = document.querySelector(${js(img)}); return !!i && i.complete && i.naturalWidth === 320 && i.naturalHeight === 200; })()`, 'the image loaded on B', 20000);
    imageRowId = await B.ev(`document.querySelector(${js(img)}).closest('.message').dataset.messageId`);
    const src = await B.ev(`document.querySelector(${js(img)}).src`);
    assert.match(src, new RegExp('^' + svc.base.replace(/[.]/g, '\\.') + '/img/'), 'the attachment is served by the service');
    assert.equal(await B.ev(`document.querySelector(${js(row(imageRowId) + ' .message-text')})?.textContent`), 'Štai ežeras');
    // The service serves the very bytes that were dropped.
    const served = Buffer.from(await (await fetch(src)).arrayBuffer());
    assert.ok(served.equals(fs.readFileSync(file)), 'the served file equals the dropped one');
    await B.shot('image');

    await B.click(img);
    await B.waitShown('#image-preview-modal');
    await B.waitFor(`(() => { const i = document.getElementById('image-preview-img'); return i.src === ${js(src)} && i.complete && i.naturalWidth === 320; })()`, 'the preview showing the image');
    await B.shot('preview');
    await B.click('#image-preview-close');
    await B.waitFor(`getComputedStyle(document.getElementById('image-preview-modal')).display === 'none' || document.getElementById('image-preview-modal').classList.contains('hidden')`, 'the preview closed');
    await drop.finished;
  }, { blocks: false });

  await step('both react to a message and each sees the counts change', async () => {
    const id = sent['Labas visiems!'];
    // A picks the first emoji the picker offers, from the row's reaction button.
    await A.hover(row(id));
    await A.click(`${row(id)} .message-action-react`);
    await A.waitShown('#emoji-picker');
    await A.waitFor(`!!document.querySelector('#emoji-scroll .emoji-cell')`, 'emoji in the picker');
    const emoji = await A.ev(`(() => { const c = document.querySelector('#emoji-scroll .emoji-cell'); c.setAttribute('data-e2e-pick', '1'); return c.textContent; })()`);
    await A.click('#emoji-scroll [data-e2e-pick="1"]');
    await A.waitFor(`${reactionCount(id, emoji)} === '1'`, `A's ${emoji} counted 1`);
    await B.waitFor(`${reactionCount(id, emoji)} === '1'`, `A's ${emoji} on B`);
    // B adds the same one by clicking its button under the message: two, on both.
    const button = (p) => p.ev(`[...document.querySelectorAll('${row(id)} .message-reaction')].find((x) => x.querySelector('.message-reaction-emoji')?.textContent === ${js(emoji)}).setAttribute('data-e2e-reaction', '1'), true`);
    await button(B);
    await B.click(`${row(id)} [data-e2e-reaction="1"]`);
    await B.waitFor(`${reactionCount(id, emoji)} === '2'`, 'B\'s count 2');
    await A.waitFor(`${reactionCount(id, emoji)} === '2'`, 'B\'s reaction on A');
    assert.equal(await B.ev(`[...document.querySelectorAll('${row(id)} .message-reaction')].find((x) => x.querySelector('.message-reaction-emoji')?.textContent === ${js(emoji)}).classList.contains('own')`), true, 'B\'s reaction marked as own on B');
    await A.shot('reactions');
    await B.shot('reactions');
    // A takes A's back: one left, on both, and no longer A's own.
    await button(A);
    await A.click(`${row(id)} [data-e2e-reaction="1"]`);
    await A.waitFor(`${reactionCount(id, emoji)} === '1'`, 'A\'s count back to 1');
    await B.waitFor(`${reactionCount(id, emoji)} === '1'`, 'B sees 1 again');
    assert.equal(await A.ev(`[...document.querySelectorAll('${row(id)} .message-reaction')].find((x) => x.querySelector('.message-reaction-emoji')?.textContent === ${js(emoji)}).classList.contains('own')`), false, 'A\'s own mark gone');
    // The service holds the same: one reaction, B's.
    const held = await A.api(`/api/servers/${server.id}/channels/${channel.id}/messages`);
    assert.deepEqual(held.value.messages.find((m) => String(m.id) === id)?.reactions, { [emoji]: [b.id] });
  }, { blocks: false });

  await step('A edits and deletes A\'s own messages; B can do neither', async () => {
    await appA.evaluate('window.confirm = () => true');
    await appB.evaluate('window.confirm = () => true');
    const menuFor = async (p, id) => {
      await p.hover(row(id));
      await p.click(`${row(id)} .message-action-more`);
      await p.waitShown('#message-context-menu');
      return p.ev(`[...document.querySelectorAll('#message-context-menu [data-action]')].map((e) => e.dataset.action)`);
    };
    // B's menu on A's message offers neither edit nor delete; the service refuses both to B.
    const offered = await menuFor(B, sent['Šitą pataisysiu']);
    assert.equal(offered.includes('edit'), false, `B is offered ${offered}`);
    assert.equal(offered.includes('delete'), false, `B is offered ${offered}`);
    await B.escape();
    await B.ev(`document.body.click(), true`);
    const base = `/api/servers/${server.id}/channels/${channel.id}/messages`;
    const refusedEdit = await B.api(`${base}/${sent['Šitą pataisysiu']}`, 'PATCH', { text: 'B keičia' });
    assert.equal(refusedEdit.ok, false, 'B may not edit A\'s message');
    const refusedDelete = await B.api(`${base}/${sent['Šitą pataisysiu']}`, 'DELETE');
    assert.equal(refusedDelete.ok, false, 'B may not delete A\'s message');

    // A edits in place: the menu's edit entry, the edit box, Enter.
    const own = await menuFor(A, sent['Šitą pataisysiu']);
    assert.ok(own.includes('edit') && own.includes('delete'), `A is offered ${own}`);
    await A.click('#message-context-menu [data-action="edit"]');
    await A.waitFor(`!!document.querySelector(${js(row(sent['Šitą pataisysiu']) + ' .message-edit-input')})`, 'the edit box');
    await A.type(`${row(sent['Šitą pataisysiu'])} .message-edit-input`, 'Šitą pataisiau');
    await A.enter();
    await A.waitFor(`document.querySelector(${js(row(sent['Šitą pataisysiu']) + ' .message-text')})?.textContent === 'Šitą pataisiau'`, 'the edited text on A');
    await B.waitFor(`document.querySelector(${js(row(sent['Šitą pataisysiu']) + ' .message-text')})?.textContent === 'Šitą pataisiau'`, 'the edit on B');
    const afterEdit = await B.api(base);
    assert.equal(afterEdit.ok, true, String(afterEdit.value));
    assert.equal(afterEdit.value.messages.find((m) => String(m.id) === sent['Šitą pataisysiu'])?.text, 'Šitą pataisiau', 'the edit reached the service');

    // A deletes: the menu's delete entry, confirmed.
    await menuFor(A, sent['Šitą ištrinsiu']);
    await A.click('#message-context-menu [data-action="delete"]');
    await A.waitGone(row(sent['Šitą ištrinsiu']));
    await B.waitGone(row(sent['Šitą ištrinsiu']));
    const afterDelete = await B.api(base);
    assert.equal(afterDelete.value.messages.some((m) => String(m.id) === sent['Šitą ištrinsiu']), false, 'the deletion reached the service');
    assert.deepEqual(await B.ev(rowTexts), ['Labas visiems!', 'Sveika, Austėja', 'Šitą pataisiau', ...(imageSent ? ['Štai ežeras'] : [])]);
    await A.shot('edited');
    await B.shot('edited');
  });

  await step('A deletes the server from the rail\'s menu; it leaves B\'s list', async () => {
    await A.rightClick(rail(server.id));
    await A.waitShown('#server-context-menu');
    await A.shot('server-menu');
    await A.click('#server-context-menu [data-action="delete"]');
    await A.waitGone(rail(server.id));
    await A.waitFor(`document.getElementById('server-name')?.textContent.trim() === 'Pasirink serverį'`, 'A\'s empty server view');
    await B.waitGone(rail(server.id), 15000);
    await B.waitFor(`document.getElementById('chat-header-online-text')?.textContent === 'Prisijungę – 0'`, 'B\'s count of the deleted server gone');
    const left = await B.api('/api/servers');
    assert.deepEqual(left, { ok: true, value: { servers: [] } });
    await A.shot('server-deleted');
    await B.shot('server-deleted');
  });
});
