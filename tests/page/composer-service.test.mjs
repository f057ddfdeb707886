// The composer and the message actions against the real local service: a picture sent as a data
// URL and a file sent as the page's own multipart form come back as messages whose attachment the
// service serves; a reaction and an edit are kept by the service.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from '../service/harness.mjs';
import { loadPage, idle } from './harness.mjs';

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// The page's requests go to the service; a form made in the page is rebuilt for Node's fetch.
async function forward(base, method, path, { headers, body }) {
  let data = body;
  if (body && typeof body === 'object' && typeof body.entries === 'function') {
    data = new FormData();
    for (const [k, v] of body.entries()) {
      if (typeof v === 'string') data.append(k, v);
      else data.append(k, new Blob([Buffer.from(await v.arrayBuffer())], { type: v.type }), v.name);
    }
  }
  const h = { ...headers };
  if (data instanceof FormData) delete h['Content-Type'];
  const r = await fetch(base + path, { method, headers: h, body: data });
  const text = await r.text();
  return { status: r.status, raw: text || '{}' };
}

test('sending a picture and a file, reacting and editing, on the real service', { timeout: 60000 }, async () => {
  const svc = await startService();
  let p;
  try {
    const reg = await svc.call('POST', '/api/register', { body: { username: 'ana', displayName: 'Ana', password: 'slaptas1', email: 'ana@x.lt' } });
    assert.equal(reg.status < 300, true, reg.text);
    const { token, user } = reg.json;
    const server = (await svc.call('POST', '/api/servers', { token, body: { name: 'Kiemas', icon: null } })).json;
    const channel = (await svc.call('GET', `/api/servers/${server.id}/channels`, { token })).json.channels.find((c) => c.channel_type === 'text');
    p = await loadPage({
      bridge: false,
      config: { authUrl: svc.base },
      storage: { quillamar_lang: 'lt', quillamar_auth: JSON.stringify({ user, token, authUrl: svc.base }) },
      api: (method, path, init) => forward(svc.base, method, path, init),
    });
    await idle();
    const { win, doc } = p;
    const list = doc.createElement('div');
    list.id = 'messages';
    doc.getElementById('text-channel-view').prepend(list);
    doc.getElementById('text-channel-view').append(win.pageHooks.call('channelComposer'));
    win.__s = server;
    win.__c = channel;
    win.eval(`mainView = 'server'; currentServer = window.__s; currentChannel = window.__c; nickname = 'Anutė';`);

    win.showStagedPreview(PNG, 'taškas.png');
    doc.getElementById('message-input').value = 'žiūrėk';
    await win.sendMessage(null);
    await idle();
    await win.sendMessageWithFormData(new win.File([new Uint8Array([1, 2, 3])], 'duomenys.bin', { type: 'application/octet-stream' }));
    await idle();
    const stored = (await svc.call('GET', `/api/servers/${server.id}/channels/${channel.id}/messages`, { token })).json.messages;
    assert.deepEqual(stored.map((m) => [m.author, m.authorId, m.text, m.image_filename]),
      [['Anutė', user.id, 'žiūrėk', 'taškas.png'], ['Anutė', user.id, '(failas)', 'duomenys.bin']]);
    const rows = [...list.querySelectorAll('.message')];
    assert.equal(rows.length, 2);
    assert.equal(doc.getElementById('message-input').value, '');
    // The attachments the rows show are the service's.
    for (const [row, m] of rows.map((r, i) => [r, stored[i]])) {
      const src = row.querySelector('img, a.message-file-link').getAttribute(row.querySelector('img') ? 'src' : 'href');
      assert.equal(src, svc.base + '/img/' + m.imageId + '?token=' + encodeURIComponent(token));
      assert.equal((await fetch(src)).status, 200);
      assert.equal((await fetch(svc.base + '/img/' + m.imageId)).status, 401, 'not without the token');
    }
    // A reaction and an edit are kept.
    win.addReactionToMessage(rows[0], '👍');
    await idle();
    rows[0].querySelector('.message-action-more').click();
    doc.querySelector('[data-action="edit"]').click();
    const area = rows[0].querySelector('.message-edit-input');
    area.value = 'pataisyta';
    area.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await idle();
    const after = (await svc.call('GET', `/api/servers/${server.id}/channels/${channel.id}/messages`, { token })).json.messages[0];
    assert.deepEqual(after.reactions, { '👍': [user.id] });
    assert.equal(after.text, 'pataisyta');
    assert.equal(rows[0].querySelector('.message-reaction-count').textContent, '1');
  } finally {
    if (p) p.close();
    await svc.stop();
  }
});
