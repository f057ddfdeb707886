// The GIF tab against a fixture server that answers the GIF service's search and trending calls.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { loadPage, idle, FakeClock } from './harness.mjs';
import { track } from '../lib/fixtures.mjs';
import { waitFor as until } from '../lib/wait.mjs';

const KEY = 'a'.repeat(32);
const gif = (id, images) => ({ id, images });
const img = (name) => ({ url: 'http://gifs.test/' + name + '.gif' });

// Starts the fixture; `answer(url)` gives {status, body} for each request, all of which are kept.
async function fixture(answer) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://fixture');
    requests.push(url);
    const { status = 200, body = {} } = answer(url) || {};
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + server.address().port;
  return { base, requests, close: track(() => new Promise((r) => { server.close(r); server.closeAllConnections(); }), 'GIF fixture server') };
}

// The page, with its fetches to the fixture's address carried over real HTTP.
async function gifPage(fx, config, languages = ['lt']) {
  return loadPage({
    bridge: false,
    languages,
    config: { giphyApiUrl: fx.base, ...config },
    api: async (method, pathAndQuery, { url }) => {
      if (url.origin !== fx.base) return { status: 404, json: {} };
      const r = await fetch(url.href, { method });
      return { status: r.status, raw: await r.text() };
    },
  });
}


function openGifTab(p) {
  const anchor = p.doc.createElement('button');
  p.doc.body.append(anchor);
  p.win.showEmojiPicker(null, anchor, () => {});
  p.doc.querySelector('.emoji-picker-tab[data-tab="gif"]').click();
}

test('without a key the tab asks for a GIPHY key in config.js, in every language, and asks nothing', async () => {
  const fx = await fixture(() => ({ body: { data: [] } }));
  for (const lang of ['lt', 'en-US']) {
    const want = 'Pridėk GIPHY API raktą į config.js (https://developers.giphy.com)';
    const p = await gifPage(fx, { giphyApiKey: '' }, [lang]);
    const clock = new FakeClock(p.win);
    openGifTab(p);
    await idle();
    const notice = p.doc.getElementById('gif-notice');
    assert.equal(notice.classList.contains('hidden'), false);
    assert.equal(notice.textContent, want, lang);
    assert.equal(p.doc.getElementById('gif-grid').children.length, 0);
    const search = p.doc.getElementById('emoji-picker-search');
    assert.equal(search.placeholder, 'Ieškoti GIPHY');
    search.value = 'cat';
    search.dispatchEvent(new p.win.Event('input'));
    await clock.pass(350);
    assert.equal(await p.win.fetchGiphySearch('cat'), null);
    p.close();
  }
  assert.equal(fx.requests.length, 0, 'no request without a key');
  await fx.close();
});

test('with a key: one trending call per switch, quick keystrokes make one search, previews by rendition order', async () => {
  const fx = await fixture((url) => (url.pathname === '/v1/gifs/trending'
    ? { body: { data: [gif('t1', { fixed_height: img('t1-fh'), original: img('t1-orig') }), gif('t2', {})] } }
    : { body: { data: url.searchParams.get('q') === 'none' ? [] : [gif('s1', { downsized_small: img('s1-ds'), downsized: img('s1-d') })] } }));
  const p = await gifPage(fx, { giphyApiKey: KEY });
  const anchor = p.doc.createElement('button');
  p.doc.body.append(anchor);
  for (let i = 0; i < 3; i++) p.win.showEmojiPicker(null, anchor, () => {});
  p.doc.querySelector('.emoji-picker-tab[data-tab="gif"]').click();
  await until(() => p.doc.querySelector('#gif-grid .gif-cell'), 'the trending list');
  assert.equal(fx.requests.length, 1, 'several openings, one trending call');
  const trending = fx.requests[0];
  assert.equal(trending.pathname, '/v1/gifs/trending');
  assert.equal(trending.search, '?api_key=' + KEY + '&limit=20&offset=0&rating=g');
  const previews = () => [...p.doc.querySelectorAll('#gif-grid .gif-cell img')].map((i) => [i.getAttribute('src'), i.getAttribute('loading')]);
  assert.deepEqual(previews(), [['http://gifs.test/t1-fh.gif', 'lazy']], 'a GIF without a preview is skipped');

  const search = p.doc.getElementById('emoji-picker-search');
  const clock = new FakeClock(p.win);
  for (const text of ['c', 'ca', 'cat', 'cat ', ' cat d']) {
    search.value = text;
    search.dispatchEvent(new p.win.Event('input'));
    await clock.pass(30);
  }
  await clock.pass(269);
  assert.equal(fx.requests.length, 1, 'nothing before 300 ms of quiet');
  await clock.pass(1);
  await until(() => fx.requests.length > 1, 'the search');
  await clock.pass(1000);
  assert.equal(fx.requests.length, 2, 'five keystrokes, one search');
  assert.equal(fx.requests[1].pathname, '/v1/gifs/search');
  assert.equal(fx.requests[1].search, '?api_key=' + KEY + '&q=cat%20d&limit=20&offset=0&rating=g&lang=en');
  assert.deepEqual(previews(), [['http://gifs.test/s1-ds.gif', 'lazy']]);
  assert.deepEqual({ ...p.win.gifUrls(gif('x', { downsized_small: img('p'), downsized: img('d') })) },
    { preview: 'http://gifs.test/p.gif', send: 'http://gifs.test/d.gif' });

  search.value = 'none';
  search.dispatchEvent(new p.win.Event('input'));
  await clock.pass(300);
  await until(() => !p.doc.getElementById('gif-notice').classList.contains('hidden'), 'the empty notice');
  assert.equal(p.doc.getElementById('gif-notice').textContent, p.win.t('gif_empty'));
  p.close();
  await fx.close();
});

test('an error status or an unreachable service gives no data and the failure notice', async () => {
  const fx = await fixture(() => ({ status: 500, body: { message: 'boom' } }));
  const p = await gifPage(fx, { giphyApiKey: KEY });
  assert.equal(await p.win.fetchGiphyTrending(), null);
  openGifTab(p);
  await until(() => p.doc.getElementById('gif-notice').textContent, 'the notice');
  assert.equal(p.doc.getElementById('gif-notice').textContent, p.win.t('toast_load_failed'));
  await fx.close();
  assert.equal(await p.win.fetchGiphySearch('x'), null, 'refused connection');
  p.close();
});

test('a chosen GIF goes to the open direct chat or the channel composer as giphy.gif; a failed download keeps the picker', async () => {
  const bytes = 'GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff';
  const fx = await fixture(() => ({ body: { data: [] } }));
  const p = await loadPage({
    bridge: false,
    languages: ['lt'],
    config: { giphyApiUrl: fx.base, giphyApiKey: KEY },
    api: async (method, pathAndQuery, { url }) => (url.href === 'http://gifs.test/ok.gif' ? { status: 200, raw: bytes } : { status: 404, raw: '' }),
  });
  const w = p.win;
  const sent = [];
  w.sendDmWithFile = (staged, text) => sent.push(['dm', staged, text]);
  w.stageImageFromBase64 = (dataUrl, name, direct) => sent.push(['channel', dataUrl, name, direct]);
  const picker = p.doc.getElementById('emoji-picker');
  const want = 'data:image/gif;base64,' + Buffer.from(bytes, 'latin1').toString('base64');

  openGifTab(p);
  await w.chooseGif('http://gifs.test/missing.gif');
  assert.equal(p.doc.getElementById('toast').textContent, w.t('toast_gif_failed'));
  assert.equal(picker.classList.contains('hidden'), false, 'a failed download leaves the picker open');
  assert.equal(sent.length, 0);

  w.eval(`mainView = 'friends'; selectedFriend = { id: 'f1' };`);
  await w.chooseGif('http://gifs.test/ok.gif');
  assert.deepEqual(JSON.parse(JSON.stringify(sent.pop())), ['dm', { base64: want, filename: 'giphy.gif' }, '']);
  assert.equal(picker.classList.contains('hidden'), true, 'sent: the picker closes');

  openGifTab(p);
  w.eval(`mainView = 'server'; selectedFriend = null;`);
  await w.chooseGif('http://gifs.test/ok.gif');
  assert.deepEqual(sent.pop(), ['channel', want, 'giphy.gif', true]);
  p.close();
  await fx.close();
});
