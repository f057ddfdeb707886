// The composer: its limits, a failed send that keeps what was typed and attached, and files that
// reach it by a native drop, a document drop, a paste or the attach button.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';
import { ME } from './fixture.mjs';
import { waitFor } from '../lib/wait.mjs';

const MiB = 1024 * 1024;
const PNG = 'data:image/png;base64,iVBORw0KGgo=';

// A signed-in page with the native bridge; the service is a route table reached through
// api_request (and through fetch for the page's own multipart uploads).
async function composerPage({ routes = {}, native = {} } = {}) {
  const requests = [];
  const table = {
    'GET /api/me': () => ({ user: ME }),
    'GET /api/servers': () => ({ servers: [] }),
    'GET /api/friends/requests/count': () => ({ count: 0 }),
    'GET /api/dms/unread': () => ({ unread: {} }),
    'GET /api/friends': () => ({ friends: [] }),
    ...routes,
  };
  const route = async (method, path, body) => {
    requests.push({ method, path, body });
    const h = table[method + ' ' + path];
    if (!h) return { status: 404, json: { error: 'Nerasta' } };
    const r = await h({ method, path, body });
    return r && typeof r.status === 'number' ? r : { status: 200, json: r || {} };
  };
  const p = await loadPage({
    storage: { quillamar_lang: 'lt', quillamar_auth: JSON.stringify({ user: ME, token: 'tok', authUrl: 'http://127.0.0.1:8767' }) },
    bridge: {
      api_request: async ({ path, method, body }) => {
        const r = await route(method, path, body ? JSON.parse(body) : null);
        if (r.status >= 400) throw (r.json && r.json.error) || 'API klaida';
        return r.json;
      },
      ...native,
    },
    api: async (method, path, { body }) => route(method, path, body),
  });
  await idle();
  requests.length = 0;
  const { win, doc } = p;
  const list = doc.createElement('div');
  list.id = 'messages';
  doc.getElementById('text-channel-view').prepend(list);
  // What the channel view does when it first shows a text channel.
  doc.getElementById('text-channel-view').append(win.pageHooks.call('channelComposer'));
  const openChannel = (type = 'text') => win.eval(`mainView = 'server'; selectedFriend = null; currentServer = { id: 's1', name: 'S' };
    currentChannel = { id: 'c1', name: 'bendras', channel_type: '${type}' };`);
  const openDm = (f = { id: 'f1', displayName: 'Jonas', username: 'jonas' }) => { win.__f = f; win.eval(`mainView = 'friends'; selectedFriend = window.__f;`); };
  // Values from the page's realm, as plain data.
  const plain = (v) => (v == null ? v : JSON.parse(JSON.stringify(v)));
  const calls = (name) => p.calls.filter((c) => c.name === name).map((c) => plain(c.args));
  const toast = () => doc.getElementById('toast').textContent;
  const input = () => doc.getElementById('message-input');
  const staged = () => plain(win.eval('stagedImage'));
  const stagedDm = () => plain(win.eval('stagedImageDm'));
  const shift = (down) => win.dispatchEvent(new win.KeyboardEvent(down ? 'keydown' : 'keyup', { key: 'Shift' }));
  return { ...p, requests, list, openChannel, openDm, calls, toast, input, staged, stagedDm, shift };
}

const posted = (p, prefix) => p.requests.filter((r) => r.method === 'POST' && r.path.startsWith(prefix));
const file = (win, size, name, type) => new win.File([new Uint8Array(size)], name, { type });
const dataUrlOf = (length) => 'data:image/png;base64,' + 'A'.repeat(length - 'data:image/png;base64,'.length);

test('the composers: ids, order of the row, field limits', async () => {
  const p = await composerPage();
  for (const [form, ids] of [
    ['message-form', ['attach-btn', 'message-input', 'emoji-btn', 'message-send-btn']],
    ['friends-chat-form', ['friends-attach-btn', 'friends-chat-input', 'friends-emoji-btn', 'friends-send-btn']],
  ]) {
    const f = p.doc.getElementById(form);
    assert.ok(f, form);
    const shown = [...f.querySelectorAll('button, input:not([type=file]), textarea')].filter((n) => !n.closest('.composer-staged')).map((n) => n.id);
    assert.deepEqual(shown, ids, form);
    const field = p.doc.getElementById(ids[1]);
    assert.equal(field.getAttribute('maxlength'), '2000');
    assert.equal(field.getAttribute('autocomplete'), 'one-time-code');
  }
  assert.equal(p.input().placeholder, 'Rašyk žinutę... (Enter siunčia)');
  assert.ok(p.doc.getElementById('message-form-staged') && p.doc.getElementById('friends-chat-staged'));
  assert.deepEqual([p.win.getMaxFileBase64(), p.win.getMaxFileBytes(), p.win.getMaxFileSizeMB()], [22020096, 15728640, 15]);
  p.close();
});

test('size limits: a data URL up to 21 MiB stages, a page upload up to 15 MiB goes, a bigger direct-chat file opens the limit dialog', async () => {
  const p = await composerPage({ routes: { 'POST /api/servers/s1/channels/c1/messages': () => ({ status: 201, json: { id: 'm', text: '(failas)', timestamp: 1 } }) } });
  p.openChannel();
  const cases = [
    ['data URL of exactly 22,020,096 characters', () => p.win.stageImageFromBase64(dataUrlOf(22020096), 'a.png', false), true],
    ['one character more', () => p.win.stageImageFromBase64(dataUrlOf(22020097), 'b.png', false), false],
  ];
  for (const [name, act, stages] of cases) {
    p.win.clearStagedImage();
    p.doc.getElementById('toast').textContent = '';
    await act();
    assert.equal(!!p.staged(), stages, name);
    assert.equal(p.toast(), stages ? '' : 'Failas per didelis (max 15MB)', name);
  }
  for (const [size, goes] of [[15 * MiB, true], [15 * MiB + 1, false]]) {
    p.requests.length = 0;
    await p.win.sendMessageWithFormData(file(p.win, size, 'x.bin', 'application/octet-stream'));
    await idle();
    assert.equal(posted(p, '/api/servers/').length, goes ? 1 : 0, 'page upload of ' + size);
  }
  p.openDm();
  for (const [size, modal] of [[15 * MiB, false], [15 * MiB + 1, true]]) {
    p.win.clearStagedImageDm();
    p.win.hideDmFileLimitModal();
    p.win.eval('stageDmFile')(file(p.win, size, 'didelis.zip', 'application/zip'), false);
    assert.equal(p.doc.getElementById('dm-file-limit-modal').classList.contains('visible'), modal, 'direct chat ' + size);
    assert.equal(!!p.stagedDm(), !modal);
  }
  assert.equal(p.doc.getElementById('dm-file-limit-filename').textContent, '"didelis.zip" per didelis (max 15MB).');
  assert.equal(p.win.eval('p2pPendingFile').filename, 'didelis.zip');
  p.close();
});

test('a failed channel send keeps the text and the attachment and says why; the next try sends them', async () => {
  let answer = { status: 500, json: { error: 'Serveris pavargo' } };
  const p = await composerPage({
    routes: { 'POST /api/servers/s1/channels/c1/messages': () => answer },
    native: { read_image_file: () => [PNG, 'foto.png'], post_message_with_file: () => ({ ok: false, error: 'Failas per didelis (max 100MB)' }) },
  });
  p.openChannel();
  const box = p.doc.getElementById('message-form-staged');
  const cases = [
    ['inline picture, service error', () => p.win.showStagedPreview(PNG, 'foto.png'), 'Serveris pavargo'],
    ['file by path, native refusal', () => p.win.stageImageFromPath('/home/a/foto.png', 'foto.png'), 'Failas per didelis (max 100MB)'],
  ];
  for (const [name, stage, why] of cases) {
    await stage();
    p.input().value = 'žiūrėk';
    await p.win.sendMessage(null);
    await idle();
    assert.equal(p.input().value, 'žiūrėk', name + ': text kept');
    assert.ok(p.staged(), name + ': attachment kept');
    assert.equal(box.classList.contains('hidden'), false, name + ': its box still shows');
    assert.equal(p.toast(), why, name);
    assert.equal(p.list.querySelectorAll('.message').length, 0, name + ': nothing looks sent');
  }
  assert.deepEqual(p.calls('post_message_with_file'), [{ serverId: 's1', channelId: 'c1', author: 'Aš Pats', text: 'žiūrėk', imagePath: '/home/a/foto.png', imageFilename: 'foto.png' }]);
  // The toast for the kind of failure.
  const toastFor = [
    ['request truncated', 'Užklausa nukirsta – bandyk mažesnį failą (max 15MB)'],
    ['HTTP 401', 'Prisijunk iš naujo'],
    ['Failed to fetch', 'Nepasiekiamas serveris. Patikrink internetą.'],
    ['', 'Nepavyko išsiųsti'],
  ];
  for (const [err, want] of toastFor) assert.equal(p.win.eval('channelSendErrorText')(new p.win.Error(err)), want, err);
  // Sent: the row shows, the composer empties.
  p.win.showStagedPreview(PNG, 'foto.png');
  answer = { status: 201, json: { id: 'm1', authorId: ME.id, author: 'Aš Pats', text: 'žiūrėk', image: PNG, timestamp: Date.now() } };
  await p.win.sendMessage(null);
  await idle();
  assert.equal(p.input().value, '');
  assert.equal(p.staged(), null);
  assert.equal(box.classList.contains('hidden'), true);
  assert.equal(p.list.querySelectorAll('.message').length, 1);
  assert.equal(p.list.querySelector('.message').querySelector('img.message-image').dataset.filename, 'foto.png');
  assert.deepEqual(posted(p, '/api/servers/').at(-1).body, { author: 'Aš Pats', text: 'žiūrėk', image: PNG, image_filename: 'foto.png' });
  p.close();
});

test('a failed direct-chat file send puts the text and the file back', async () => {
  let fail = true;
  const p = await composerPage({
    routes: { 'POST /api/dms/f1/messages': () => (fail ? { status: 500, json: { error: 'Nepavyko įrašyti' } } : { id: 'd1', authorId: ME.id, text: 'tau', timestamp: Date.now() }) },
  });
  p.openDm();
  p.win.showStagedPreviewDm(PNG, 'foto.png');
  const field = p.doc.getElementById('friends-chat-input');
  field.value = 'tau';
  await p.win.eval('submitFriendsChatForm')(null);
  await idle();
  assert.equal(field.value, 'tau');
  assert.deepEqual(p.stagedDm(), { base64: PNG, filename: 'foto.png' });
  assert.equal(p.doc.getElementById('friends-chat-staged').classList.contains('hidden'), false);
  assert.equal(p.toast(), 'Nepavyko įrašyti');
  fail = false;
  await p.win.eval('submitFriendsChatForm')(null);
  await idle();
  assert.equal(field.value, '');
  assert.equal(p.stagedDm(), null);
  p.close();
});

test('native drops reach the composer: staged, or sent at once with Shift; outside a chat a hint', async () => {
  const p = await composerPage({
    native: {
      read_image_file: ({ path }) => [PNG, path.split('/').pop()],
      get_file_size: () => 1000,
      post_message_with_file: (a) => ({ ok: true, id: 'm1', authorId: ME.id, author: a.author, text: a.text, imageId: 'i1', timestamp: Date.now() }),
      post_dm_with_file: (a) => ({ ok: true, id: 'd1', authorId: ME.id, text: '(failas)', imageId: 'i2', image_filename: a.imageFilename, timestamp: Date.now() }),
    },
  });
  const drop = (paths) => p.win.__quillamarHandleDroppedPaths(paths);
  assert.equal(typeof p.win.__quillamarShowDropOverlay, 'function');
  // Nowhere to go.
  p.win.eval(`mainView = 'server'; currentServer = null; currentChannel = null;`);
  await drop(['/tmp/a.png']);
  assert.equal(p.toast(), 'Pasirink teksto kanalą');
  p.openChannel('voice');
  p.doc.getElementById('toast').textContent = '';
  await drop('/tmp/a.png');
  assert.equal(p.toast(), 'Pasirink teksto kanalą');
  // Channel: staged by path with a thumbnail; only the first path counts.
  p.openChannel();
  await drop(['/home/a/pirmas.png', '/home/a/antras.png']);
  await idle();
  assert.deepEqual(p.staged(), { path: '/home/a/pirmas.png', filename: 'pirmas.png' });
  assert.equal(p.doc.querySelector('#message-form-staged .composer-staged-img').getAttribute('src'), PNG);
  // With Shift: posted at once, "(failas)" as its text.
  p.win.clearStagedImage();
  p.shift(true);
  await drop(['C:\\Users\\a\\klipas.mp4']);
  p.shift(false);
  assert.deepEqual(p.calls('post_message_with_file').at(-1), { serverId: 's1', channelId: 'c1', author: 'Aš Pats', text: '(failas)', imagePath: 'C:\\Users\\a\\klipas.mp4', imageFilename: 'klipas.mp4' });
  assert.equal(p.list.querySelectorAll('.message').length, 1);
  assert.equal(p.staged(), null);
  // Direct chat: staged as a data URL; with Shift sent at once with an empty text.
  p.openDm();
  await drop(['/home/a/foto.png']);
  assert.deepEqual(p.stagedDm(), { base64: PNG, filename: 'foto.png' });
  p.shift(true);
  await drop(['/home/a/foto.png']);
  p.shift(false);
  assert.deepEqual(p.calls('post_dm_with_file'), [{ friendId: 'f1', text: '', imagePath: '/home/a/foto.png', imageFilename: 'foto.png' }]);
  // The drag from another program took the focus while Shift was down: still held at the drop.
  p.win.clearStagedImageDm();
  p.shift(true);
  p.win.dispatchEvent(new p.win.Event('blur'));
  await drop(['/home/a/antra.png']);
  assert.equal(p.calls('post_dm_with_file').length, 2);
  assert.equal(p.stagedDm(), null);
  // Its keyup was missed in the background: the next click tells it is up.
  p.doc.body.dispatchEvent(new p.win.MouseEvent('mousedown', { bubbles: true, shiftKey: false }));
  await drop(['/home/a/trecia.png']);
  assert.equal(p.calls('post_dm_with_file').length, 2);
  assert.deepEqual(p.stagedDm(), { base64: PNG, filename: 'trecia.png' });
  p.close();
});

test('document drops and pastes reach the composer; text never stages', async () => {
  const p = await composerPage();
  const dropEvent = (files, shiftKey = false) => {
    const ev = new p.win.Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'dataTransfer', { value: { files, types: files.length ? ['Files'] : ['text/plain'] } });
    Object.defineProperty(ev, 'shiftKey', { value: shiftKey });
    p.doc.body.dispatchEvent(ev);
    return ev;
  };
  const pasteEvent = (target, items) => {
    const ev = new p.win.Event('paste', { bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'clipboardData', { value: { items } });
    target.dispatchEvent(ev);
    return ev;
  };
  const pic = () => file(p.win, 8, 'ekranas.png', 'image/png');
  // The overlay names where a drop goes.
  p.openChannel();
  const enter = new p.win.Event('dragenter', { bubbles: true });
  Object.defineProperty(enter, 'dataTransfer', { value: { types: ['Files'] } });
  p.doc.body.dispatchEvent(enter);
  const overlay = p.doc.getElementById('drop-overlay-full');
  assert.equal(overlay.classList.contains('hidden'), false);
  assert.equal(overlay.querySelector('.drop-overlay-title').textContent, 'Įkelti į #bendras');
  // A dragged text selection is taken and ignored.
  assert.equal(dropEvent([]).defaultPrevented, true);
  assert.equal(overlay.classList.contains('hidden'), true);
  assert.equal(p.staged(), null);
  dropEvent([pic()]);
  await waitFor(() => p.staged(), 'the dropped picture read and staged');
  assert.equal(p.staged().filename, 'ekranas.png');
  assert.match(p.staged().base64, /^data:image\/png;base64,/);
  // Paste: plain text goes on as text; an image is staged and the text dropped.
  p.win.clearStagedImage();
  const text = { kind: 'string', type: 'text/plain', getAsFile: () => null };
  assert.equal(pasteEvent(p.input(), [text]).defaultPrevented, false);
  await idle();
  assert.equal(p.staged(), null);
  assert.equal(pasteEvent(p.input(), [text, { kind: 'file', type: 'image/png', getAsFile: pic }]).defaultPrevented, true);
  await waitFor(() => p.staged(), 'the pasted picture read and staged');
  assert.equal(p.staged().filename, 'ekranas.png');
  // In a direct chat the File itself is staged.
  p.openDm();
  pasteEvent(p.doc.getElementById('friends-chat-input'), [{ kind: 'file', type: 'image/png', getAsFile: pic }]);
  assert.equal(p.stagedDm().filename, 'ekranas.png');
  assert.ok(p.stagedDm().file);
  // Outside any chat a document drop says where to go.
  p.win.eval(`mainView = 'server'; selectedFriend = null; currentChannel = null;`);
  dropEvent([pic()]);
  assert.equal(p.toast(), 'Pasirink teksto kanalą arba draugą');
  p.close();
});

test('the attach buttons stage through the native picker; the emoji buttons open the picker for their field', async () => {
  let chosen = '/home/a/dok.pdf';
  const p = await composerPage({ native: { pick_file_for_message: () => chosen, read_image_file: () => { throw 'Nepavyko skaityti: x'; }, get_file_size: () => 10 } });
  p.openChannel();
  p.shift(true);
  p.doc.getElementById('attach-btn').click();
  await idle();
  p.shift(false);
  assert.deepEqual(p.staged(), { path: '/home/a/dok.pdf', filename: 'dok.pdf' }, 'always staged, Shift or not');
  assert.equal(p.doc.querySelector('#message-form-staged .composer-staged-icon').classList.contains('hidden'), false);
  assert.equal(p.calls('post_message_with_file').length, 0);
  p.openDm();
  p.doc.getElementById('friends-attach-btn').click();
  await idle();
  assert.deepEqual(p.stagedDm(), { path: '/home/a/dok.pdf', filename: 'dok.pdf' });
  chosen = null;
  p.win.clearStagedImageDm();
  p.doc.getElementById('friends-attach-btn').click();
  await idle();
  assert.equal(p.stagedDm(), null, 'a cancelled dialog stages nothing');
  // Emoji into the field the button belongs to.
  for (const [btn, field] of [['emoji-btn', 'message-input'], ['friends-emoji-btn', 'friends-chat-input']]) {
    p.doc.getElementById(field).value = '';
    p.doc.getElementById(btn).click();
    assert.equal(p.doc.getElementById('emoji-picker').classList.contains('hidden'), false, btn);
    p.doc.querySelector('#emoji-scroll .emoji-cell').click();
    assert.notEqual(p.doc.getElementById(field).value, '', btn + ' filled ' + field);
  }
  p.close();
});
