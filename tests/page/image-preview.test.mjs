// The image preview: opening from a message image, closing by button, backdrop and Escape, zoom
// and pan, the share dialog's way back, and the name a saved image is offered under.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, idle } from './harness.mjs';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

async function previewPage(bridge = {}) {
  const p = await loadPage({ bridge, storage: { quillamar_lang: 'lt' } });
  const { win, doc } = p;
  const modal = doc.getElementById('image-preview-modal');
  const img = doc.getElementById('image-preview-img');
  const box = doc.getElementById('image-preview-container');
  const open = () => modal.classList.contains('visible');
  const key = (k) => doc.dispatchEvent(new win.KeyboardEvent('keydown', { key: k, bubbles: true }));
  // Layout the preview measures: a 1000 x 800 window and the shown image's size.
  const size = (el, w, h) => {
    Object.defineProperty(el, 'offsetWidth', { value: w, configurable: true });
    Object.defineProperty(el, 'offsetHeight', { value: h, configurable: true });
  };
  Object.defineProperty(modal, 'clientWidth', { value: 1000, configurable: true });
  Object.defineProperty(modal, 'clientHeight', { value: 800, configurable: true });
  const mouse = (target, type, x, y) => target.dispatchEvent(new win.MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 }));
  return { ...p, modal, img, box, open, key, size, mouse };
}

test('a message image opens the preview; the close button, the backdrop and Escape close it', async () => {
  const p = await previewPage();
  const list = p.doc.createElement('div');
  list.id = 'messages';
  p.doc.getElementById('text-channel-view').append(list);
  list.append(p.win.eval('renderMessageFileEl')(PNG, 'image/png', 'foto.png'));
  const closers = [
    ['close button', () => p.doc.getElementById('image-preview-close').click()],
    ['backdrop', () => p.modal.dispatchEvent(new p.win.MouseEvent('click', { bubbles: true }))],
    ['Escape', () => p.key('Escape')],
  ];
  for (const [name, close] of closers) {
    list.querySelector('img.message-image').click();
    assert.equal(p.open(), true, name + ': opened');
    assert.equal(p.img.getAttribute('src'), PNG);
    assert.equal(p.win.eval('imagePreviewFilename'), 'foto.png');
    assert.equal(p.doc.body.classList.contains('image-preview-open'), true, 'the page behind does not scroll');
    close();
    assert.equal(p.open(), false, name + ': closed');
    assert.equal(p.doc.body.classList.contains('image-preview-open'), false);
  }
  // A click on the image itself is no backdrop click.
  p.win.openImagePreview(PNG, 'a.png');
  p.size(p.img, 300, 200);
  p.img.click();
  assert.equal(p.open(), true);
  assert.equal(p.win.eval('imagePreviewZoomed'), true);
  p.win.openImagePreview('', 'x');
  assert.equal(p.img.getAttribute('src'), PNG, 'nothing opens without a source');
  p.close();
});

test('zoom and pan: a press without moving toggles zoom, a drag pans within bounds, a small image does not pan', async () => {
  const p = await previewPage();
  p.win.openImagePreview(PNG, 'a.png');
  p.size(p.img, 800, 600);
  assert.equal(p.box.style.transform, 'translate(-50%, -50%)');
  p.doc.getElementById('image-preview-zoom').click();
  assert.equal(p.box.style.transform, 'translate(calc(-50% + 0px), calc(-50% + 0px)) scale(2)');
  assert.equal(p.box.classList.contains('pannable'), true);
  // A drag of 100 px right and 5000 px down: the vertical offset stops at (800 + 1200) / 2.
  p.mouse(p.img, 'mousedown', 10, 10);
  p.mouse(p.win, 'mousemove', 110, 5010);
  p.mouse(p.win, 'mouseup', 110, 5010);
  assert.equal(p.box.style.transform, 'translate(calc(-50% + 100px), calc(-50% + 1000px)) scale(2)');
  p.img.click();
  assert.equal(p.win.eval('imagePreviewZoomed'), true, 'the click that ends a pan does not toggle');
  // Within 3 px the press is a click.
  p.mouse(p.img, 'mousedown', 10, 10);
  p.mouse(p.win, 'mousemove', 13, 12);
  p.mouse(p.win, 'mouseup', 13, 12);
  p.img.click();
  assert.equal(p.win.eval('imagePreviewZoomed'), false);
  assert.equal(p.box.style.transform, 'translate(-50%, -50%)');
  // A small image whose doubled size fits zooms but stays put.
  p.size(p.img, 200, 100);
  p.img.click();
  assert.equal(p.win.eval('imagePreviewZoomed'), true);
  assert.equal(p.box.classList.contains('pannable'), false);
  p.mouse(p.img, 'mousedown', 0, 0);
  p.mouse(p.win, 'mousemove', 300, 300);
  p.mouse(p.win, 'mouseup', 300, 300);
  assert.equal(p.box.style.transform, 'translate(calc(-50% + 0px), calc(-50% + 0px)) scale(2)');
  p.close();
});

test('Escape closes the share dialog first and shows the preview again; then the menu; then the preview', async () => {
  const p = await previewPage();
  p.win.openImagePreview(PNG, 'a.png');
  p.doc.getElementById('image-preview-share').click();
  const share = p.doc.getElementById('share-modal');
  assert.equal(share.classList.contains('visible'), true);
  assert.equal(p.open(), false, 'never both at once');
  assert.equal(p.doc.getElementById('share-recipients').textContent, 'Neturite draugų ar kanalų. Pridėkite draugų arba pasirinkite serverį.');
  p.key('Escape');
  assert.equal(share.classList.contains('visible'), false);
  assert.equal(p.open(), true);
  assert.equal(p.win.eval('imagePreviewFilename'), '', 'back without its file name');
  p.doc.getElementById('image-preview-menu-btn').click();
  const menu = p.doc.getElementById('image-preview-menu');
  assert.equal(menu.classList.contains('hidden'), false);
  p.key('Escape');
  assert.equal(menu.classList.contains('hidden'), true);
  assert.equal(p.open(), true);
  p.key('Escape');
  assert.equal(p.open(), false);
  // Send closes the dialog without the preview.
  p.win.openShareModal(PNG);
  p.doc.getElementById('share-send-btn').click();
  assert.equal(share.classList.contains('visible'), false);
  assert.equal(p.open(), false);
  p.close();
});

test('save offers a safe name; details; a refused opener falls back to the browser command', async () => {
  const opened = [];
  const p = await previewPage({
    save_image: () => null,
    'plugin:opener|open_url': ({ url }) => { if (url.startsWith('data:')) throw 'refused'; opened.push(url); },
    open_image_in_browser: () => null,
  });
  const names = [
    ['a:b', PNG, 'a_b.png'],
    ['x.jpg', PNG, 'x.jpg'],
    ['', 'data:image/jpeg;base64,/9j/', /^nuotrauka_\d+\.jpg$/],
    ['<|>?"*\\/', 'data:image/webp;base64,UklG', '________.webp'],
  ];
  for (const [name, src, want] of names) {
    p.calls.length = 0;
    p.win.openImagePreview(src, name);
    p.doc.getElementById('image-preview-download').click();
    await idle();
    const call = p.calls.find((c) => c.name === 'save_image');
    assert.equal(call.args.imageBase64, src.slice(src.indexOf(',') + 1));
    if (want instanceof RegExp) assert.match(call.args.defaultName, want);
    else assert.equal(call.args.defaultName, want, name);
  }
  p.win.openImagePreview(PNG, 'a.png');
  p.doc.getElementById('image-preview-open-new').click();
  await idle();
  assert.deepEqual(p.calls.filter((c) => c.name === 'open_image_in_browser').map((c) => c.args.dataUrl), [PNG]);
  p.win.openImagePreview('http://127.0.0.1:8767/img/i1', 'a.png');
  p.doc.getElementById('image-preview-open-new').click();
  await idle();
  assert.deepEqual(opened, ['http://127.0.0.1:8767/img/i1']);
  Object.defineProperty(p.img, 'naturalWidth', { value: 640, configurable: true });
  Object.defineProperty(p.img, 'naturalHeight', { value: 480, configurable: true });
  p.doc.getElementById('image-preview-info').click();
  assert.deepEqual(p.calls.filter((c) => c.name === '#alert').map((c) => c.args), ['Išsami informacija\n\nPlotis: 640 px\nAukštis: 480 px']);
  p.close();
});
