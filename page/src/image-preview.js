// ---------------------------------------------------------------- image preview
// A message image in a full-window viewer: fitted, or zoomed to twice its size and panned with the
// mouse; saved through the native save dialog, opened in the browser, copied. The share dialog is
// a shell without recipients.
import { $, hasBridge, invoke } from './bridge.js';
import { el, setChildren } from './dom.js';
import { pageHooks } from './hooks.js';
import { tr } from './ui.js';

var IMAGE_PREVIEW_SCALE = 2;
var IMAGE_PREVIEW_DRAG_PX = 3;
var imagePreviewDrag = { x: 0, y: 0, startX: 0, startY: 0, imgStartX: 0, imgStartY: 0, active: false, didDrag: false };
var imagePreviewFilename = '';
var imagePreviewZoomed = false;
var imagePreviewPannable = false;
var shareModalImageSrc = '';
var imagePreviewMenuOutside = null;

function resetImagePreviewDrag() {
  imagePreviewDrag = { x: 0, y: 0, startX: 0, startY: 0, imgStartX: 0, imgStartY: 0, active: false, didDrag: false };
}

function imagePreviewOpen() {
  const modal = $('image-preview-modal');
  return !!modal && modal.classList.contains('visible');
}

function applyImagePreviewTransform() {
  const box = $('image-preview-container');
  if (!box) return;
  box.style.transform = imagePreviewZoomed
    ? 'translate(calc(-50% + ' + imagePreviewDrag.x + 'px), calc(-50% + ' + imagePreviewDrag.y + 'px)) scale(' + IMAGE_PREVIEW_SCALE + ')'
    : 'translate(-50%, -50%)';
  box.classList.toggle('zoomed', imagePreviewZoomed);
  box.classList.toggle('pannable', imagePreviewZoomed && imagePreviewPannable);
  const zoom = $('image-preview-zoom');
  if (zoom) setPreviewGlyph(zoom, imagePreviewZoomed ? 'zoomOut' : 'zoomIn');
}

// The toolbar's glyphs come from the Windows icon font; where it is missing (another system) the
// page's own icon font stands in, so that no button shows an empty box.
var PREVIEW_GLYPHS = {
  zoomIn: ['\uE8A3', 'zoom_in'], zoomOut: ['\uE71F', 'zoom_out'], share: ['\uE72D', 'share'], save: ['\uE896', 'download'],
  open: ['\uE8A7', 'open_in_new'], more: ['\uE712', 'more_horiz'], close: ['\uE711', 'close'],
};
var previewIconFontPresent = null;

function windowsIconFontPresent() {
  if (previewIconFontPresent != null) return previewIconFontPresent;
  let ctx = null;
  try { ctx = document.createElement('canvas').getContext('2d'); } catch (_) { ctx = null; }
  if (!ctx) {
    previewIconFontPresent = false;
    return false;
  }
  ctx.font = '32px monospace';
  const plain = ctx.measureText('\uE8A3\uE896\uE712').width;
  ctx.font = '32px "Segoe MDL2 Assets", monospace';
  previewIconFontPresent = ctx.measureText('\uE8A3\uE896\uE712').width !== plain;
  return previewIconFontPresent;
}

function setPreviewGlyph(btn, name) {
  const [glyph, icon] = PREVIEW_GLYPHS[name];
  if (windowsIconFontPresent()) btn.textContent = glyph;
  else setChildren(btn, el('span', { class: 'material-icons' }, icon));
}

// The modal's size and the image's zoomed size, per axis.
function imagePreviewSizes() {
  const modal = $('image-preview-modal');
  const img = $('image-preview-img');
  const vw = (modal && modal.clientWidth) || window.innerWidth;
  const vh = (modal && modal.clientHeight) || window.innerHeight;
  const w = (img && img.offsetWidth) || 0;
  const h = (img && img.offsetHeight) || 0;
  return { vw, vh, sw: w * IMAGE_PREVIEW_SCALE, sh: h * IMAGE_PREVIEW_SCALE };
}

function clampPan(offset, view, size) {
  const limit = (view + size) / 2;
  return Math.max(-limit, Math.min(limit, offset));
}

function openImagePreview(src, filename) {
  if (!src) return;
  const modal = $('image-preview-modal');
  const img = $('image-preview-img');
  if (!modal || !img) return;
  imagePreviewFilename = filename ? String(filename) : '';
  img.src = String(src);
  imagePreviewZoomed = false;
  imagePreviewPannable = false;
  resetImagePreviewDrag();
  applyImagePreviewTransform();
  modal.classList.add('visible');
  document.body.classList.add('image-preview-open');
}

function closeImagePreviewMenu() {
  const menu = $('image-preview-menu');
  if (menu) menu.classList.add('hidden');
  if (imagePreviewMenuOutside) {
    document.removeEventListener('click', imagePreviewMenuOutside, true);
    imagePreviewMenuOutside = null;
  }
}

function closeImagePreview() {
  closeImagePreviewMenu();
  const modal = $('image-preview-modal');
  if (modal) modal.classList.remove('visible');
  imagePreviewZoomed = false;
  imagePreviewPannable = false;
  resetImagePreviewDrag();
  applyImagePreviewTransform();
  document.body.classList.remove('image-preview-open');
}

function toggleImageZoom() {
  imagePreviewZoomed = !imagePreviewZoomed;
  imagePreviewDrag.x = 0;
  imagePreviewDrag.y = 0;
  if (imagePreviewZoomed) {
    const s = imagePreviewSizes();
    imagePreviewPannable = s.sw > s.vw || s.sh > s.vh;
  } else {
    imagePreviewPannable = false;
  }
  applyImagePreviewTransform();
}

function onImagePreviewPress(ev) {
  imagePreviewDrag.didDrag = false;
  if (ev.button !== 0 || !imagePreviewZoomed || !imagePreviewPannable) return;
  ev.preventDefault();
  Object.assign(imagePreviewDrag, { active: true, startX: ev.clientX, startY: ev.clientY, imgStartX: imagePreviewDrag.x, imgStartY: imagePreviewDrag.y });
  document.body.classList.add('image-preview-grabbing');
}

function onImagePreviewMove(ev) {
  const d = imagePreviewDrag;
  if (!d.active) return;
  const dx = ev.clientX - d.startX;
  const dy = ev.clientY - d.startY;
  if (Math.abs(dx) > IMAGE_PREVIEW_DRAG_PX || Math.abs(dy) > IMAGE_PREVIEW_DRAG_PX) d.didDrag = true;
  const s = imagePreviewSizes();
  const fits = s.sw <= s.vw && s.sh <= s.vh;
  d.x = fits ? 0 : clampPan(d.imgStartX + dx, s.vw, s.sw);
  d.y = fits ? 0 : clampPan(d.imgStartY + dy, s.vh, s.sh);
  applyImagePreviewTransform();
}

function onImagePreviewRelease() {
  if (!imagePreviewDrag.active) return;
  imagePreviewDrag.active = false;
  document.body.classList.remove('image-preview-grabbing');
}

// ---------------------------------------------------------------- save, open, copy

function previewSafeName(name) {
  return String(name).replace(/[/\\:*?"<>|]/g, '_');
}

function extensionFromMime(mime) {
  const sub = String(mime || '').split('/')[1] || '';
  const ext = sub.split(/[;+]/)[0].trim().toLowerCase();
  if (!ext) return 'png';
  return ext === 'jpeg' ? 'jpg' : ext;
}

function previewDefaultName(ext) {
  let name = previewSafeName(imagePreviewFilename || 'nuotrauka_' + Date.now());
  if (!name.includes('.')) name += '.' + ext;
  return name;
}

function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result || '').replace(/^[^,]*,/, ''));
    reader.onerror = () => reject(reader.error || new Error('read'));
    reader.readAsDataURL(blob);
  });
}

function openInNewWindow(src) {
  try { window.open(src, '_blank', 'noopener'); } catch (_) { /* nothing more to try */ }
}

async function saveImagePreview() {
  const src = ($('image-preview-img') && $('image-preview-img').getAttribute('src')) || '';
  if (!src) return;
  try {
    if (!hasBridge()) throw new Error('no bridge');
    let base64;
    let ext;
    const m = /^data:([^;,]*)[^,]*,/.exec(src);
    if (m) {
      ext = extensionFromMime(m[1]);
      base64 = src.slice(src.indexOf(',') + 1);
    } else {
      const res = await fetch(src);
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const blob = await res.blob();
      ext = extensionFromMime(blob.type || (res.headers && res.headers.get && res.headers.get('content-type')));
      base64 = await blobToBase64(blob);
    }
    await invoke('save_image', { imageBase64: base64, defaultName: previewDefaultName(ext) });
  } catch (_) {
    openInNewWindow(src);
  }
}

async function openImagePreviewInBrowser() {
  const src = ($('image-preview-img') && $('image-preview-img').getAttribute('src')) || '';
  if (!src) return;
  if (!hasBridge()) {
    openInNewWindow(src);
    return;
  }
  try {
    if (/^https?:/i.test(src)) {
      await invoke('plugin:opener|open_url', { url: src });
    } else if (/^data:/i.test(src)) {
      try {
        await invoke('plugin:opener|open_url', { url: src });
      } catch (_) {
        await invoke('open_image_in_browser', { dataUrl: src });
      }
    } else {
      openInNewWindow(src);
    }
  } catch (_) {
    openInNewWindow(src);
  }
}

async function copyPreviewImage() {
  closeImagePreviewMenu();
  const src = ($('image-preview-img') && $('image-preview-img').getAttribute('src')) || '';
  try {
    const res = await fetch(src);
    const blob = await res.blob();
    await navigator.clipboard.write([new window.ClipboardItem({ [blob.type || 'image/png']: blob })]);
  } catch (_) { /* copying is best effort */ }
}

async function copyPreviewLink() {
  closeImagePreviewMenu();
  const src = ($('image-preview-img') && $('image-preview-img').getAttribute('src')) || '';
  try { await navigator.clipboard.writeText(src); } catch (_) { /* copying is best effort */ }
}

function showPreviewInfo() {
  closeImagePreviewMenu();
  const img = $('image-preview-img');
  if (!img) return;
  const w = img.naturalWidth || img.offsetWidth || 0;
  const h = img.naturalHeight || img.offsetHeight || 0;
  window.alert('Išsami informacija\n\nPlotis: ' + w + ' px\nAukštis: ' + h + ' px');
}

function toggleImagePreviewMenu(btn) {
  const menu = $('image-preview-menu');
  if (!menu) return;
  if (!menu.classList.contains('hidden')) {
    closeImagePreviewMenu();
    return;
  }
  const r = btn.getBoundingClientRect();
  menu.style.left = r.left + 'px';
  menu.style.top = (r.bottom + 4) + 'px';
  menu.classList.remove('hidden');
  setTimeout(() => {
    if (menu.classList.contains('hidden')) return;
    imagePreviewMenuOutside = (ev) => { if (!menu.contains(ev.target)) closeImagePreviewMenu(); };
    document.addEventListener('click', imagePreviewMenuOutside, true);
  }, 0);
}

// ---------------------------------------------------------------- share dialog

function shareModalOpen() {
  const modal = $('share-modal');
  return !!modal && modal.classList.contains('visible');
}

function openShareModal(src) {
  if (!src) return;
  closeImagePreview();
  shareModalImageSrc = String(src);
  const thumb = $('share-modal-thumb');
  if (thumb) thumb.src = shareModalImageSrc;
  const count = $('share-modal-count');
  if (count) count.textContent = '1 vaizdas';
  for (const id of ['share-search-input', 'share-message-input']) if ($(id)) $(id).value = '';
  const list = $('share-recipients');
  if (list) setChildren(list, el('div', { class: 'modal-hint', dataset: { i18n: 'share_no_recipients' } },
    tr('share_no_recipients', 'Neturite draugų ar kanalų. Pridėkite draugų arba pasirinkite serverį.')));
  const modal = $('share-modal');
  if (modal) modal.classList.add('visible');
}

// Closing (except by Send) goes back to the preview of the same image, without its file name.
function closeShareModal(reopenImage) {
  const modal = $('share-modal');
  if (modal) modal.classList.remove('visible');
  const src = shareModalImageSrc;
  shareModalImageSrc = '';
  if (reopenImage !== false && src) openImagePreview(src);
}

// ---------------------------------------------------------------- bindings

(function bindImagePreview() {
  const modal = $('image-preview-modal');
  if (!modal) return;
  for (const [id, name] of [['image-preview-zoom', 'zoomIn'], ['image-preview-share', 'share'], ['image-preview-download', 'save'],
    ['image-preview-open-new', 'open'], ['image-preview-menu-btn', 'more'], ['image-preview-close', 'close']]) {
    if ($(id)) setPreviewGlyph($(id), name);
  }
  const stage = $('image-preview-stage');
  const box = $('image-preview-container');
  const img = $('image-preview-img');
  const on = (id, fn) => { const n = $(id); if (n) n.addEventListener('click', (ev) => { ev.stopPropagation(); fn(ev); }); };
  on('image-preview-zoom', toggleImageZoom);
  on('image-preview-share', () => openShareModal(img.getAttribute('src')));
  on('image-preview-download', saveImagePreview);
  on('image-preview-open-new', openImagePreviewInBrowser);
  on('image-preview-menu-btn', (ev) => toggleImagePreviewMenu(ev.currentTarget));
  on('image-preview-close', closeImagePreview);
  on('image-preview-copy', copyPreviewImage);
  on('image-preview-copy-link', copyPreviewLink);
  on('image-preview-info', showPreviewInfo);
  const toggleUnlessPanned = (ev) => {
    ev.stopPropagation();
    if (imagePreviewDrag.didDrag) {
      imagePreviewDrag.didDrag = false;
      return;
    }
    toggleImageZoom();
  };
  if (img) {
    img.addEventListener('mousedown', onImagePreviewPress);
    img.addEventListener('click', toggleUnlessPanned);
  }
  if (box) box.addEventListener('click', toggleUnlessPanned);
  window.addEventListener('mousemove', onImagePreviewMove);
  window.addEventListener('mouseup', onImagePreviewRelease);
  // The bare backdrop: the modal itself or the stage around the image.
  modal.addEventListener('click', (ev) => { if (ev.target === modal || ev.target === stage) closeImagePreview(); });
  modal.addEventListener('wheel', (ev) => { ev.preventDefault(); ev.stopPropagation(); }, { passive: false });

  const share = $('share-modal');
  if (share) {
    share.addEventListener('click', (ev) => { if (ev.target === share) closeShareModal(true); });
    on('share-modal-close', () => closeShareModal(true));
    on('share-send-btn', () => closeShareModal(false));
  }

  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    if (shareModalOpen()) closeShareModal(true);
    else if ($('image-preview-menu') && !$('image-preview-menu').classList.contains('hidden')) closeImagePreviewMenu();
    else if (imagePreviewOpen()) closeImagePreview();
  });

  // Any message image in a list opens here, whichever area drew it.
  document.addEventListener('click', (ev) => {
    const t = ev.target;
    if (!t || !t.classList || !t.classList.contains('message-image')) return;
    // An image whose own handler already opened it.
    if (imagePreviewOpen() && $('image-preview-img').getAttribute('src') === t.getAttribute('src')) return;
    const inList = t.closest && t.closest('#text-channel-view, #friends-chat-messages');
    if (inList) openImagePreview(t.getAttribute('src'), t.dataset.filename || '');
  });
})();

pageHooks.provide('openImagePreview', openImagePreview);

export {
  imagePreviewFilename, imagePreviewZoomed, openImagePreview, openShareModal,
};
