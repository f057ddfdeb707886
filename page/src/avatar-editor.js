// ---------------------------------------------------------------- avatar editor
import { $ } from './bridge.js';
import { showToast, tr } from './ui.js';

function emptyAvatarEditState() {
  return { img: null, file: null, zoom: 0, rotate: 0, offsetX: 0, offsetY: 0, baseScale: 1, objectUrl: null, context: null, onApply: null };
}
var avatarEditState = emptyAvatarEditState();
// The editor's zoom, rotation or offset, as its controls change them.
function changeAvatarEdit(fields) {
  Object.assign(avatarEditState, fields);
}

function releaseAvatarUrl() {
  if (avatarEditState.objectUrl) {
    try { URL.revokeObjectURL(avatarEditState.objectUrl); } catch (_) { /* already gone */ }
    avatarEditState.objectUrl = null;
  }
}

function openAvatarEditModal(file, opts) {
  opts = opts || {};
  releaseAvatarUrl();
  const url = URL.createObjectURL(file);
  avatarEditState.objectUrl = url;
  const img = new Image();
  img.onload = () => {
    Object.assign(avatarEditState, {
      img, file, zoom: 0, rotate: 0, offsetX: 0, offsetY: 0,
      baseScale: 200 / Math.min(img.naturalWidth || img.width, img.naturalHeight || img.height),
      objectUrl: url, context: opts.context || 'user', onApply: opts.onApply || null,
    });
    const slider = $('avatar-edit-zoom-slider');
    if (slider) slider.value = '0';
    const copy = $('avatar-edit-img');
    if (copy) copy.src = url;
    updateAvatarEditPreview();
    if (avatarEditState.context !== 'group') $('settings-modal') && $('settings-modal').classList.remove('visible');
    $('avatar-edit-modal') && $('avatar-edit-modal').classList.add('visible');
  };
  img.onerror = () => {
    releaseAvatarUrl();
    showToast(tr('toast_photo_load_failed', 'Nepavyko įkelti nuotraukos'));
  };
  img.src = url;
}

function drawAvatar(ctx) {
  const s = avatarEditState;
  const scale = s.baseScale * (1 + (2 * s.zoom) / 100);
  ctx.clearRect(0, 0, 200, 200);
  ctx.save();
  ctx.beginPath();
  ctx.arc(100, 100, 100, 0, Math.PI * 2);
  ctx.clip();
  ctx.translate(100 + s.offsetX, 100 + s.offsetY);
  ctx.rotate((s.rotate * Math.PI) / 180);
  ctx.scale(scale, scale);
  const w = s.img.naturalWidth || s.img.width;
  const h = s.img.naturalHeight || s.img.height;
  ctx.drawImage(s.img, -w / 2, -h / 2, w, h);
  ctx.restore();
  return scale;
}

function updateAvatarEditPreview() {
  const s = avatarEditState;
  const canvas = $('avatar-edit-canvas');
  if (!s.img || !canvas) return;
  const ctx = canvas.getContext('2d');
  if (!ctx) return;
  const scale = drawAvatar(ctx);
  const copy = $('avatar-edit-img');
  if (copy) {
    copy.style.transform = 'translate(-50%, -50%) scale(' + scale + ') rotate(' + s.rotate + 'deg) translate(' +
      s.offsetX / scale + 'px, ' + s.offsetY / scale + 'px)';
  }
}

function getAvatarEditCanvasResult() {
  if (!avatarEditState.img) return null;
  updateAvatarEditPreview();
  const preview = $('avatar-edit-canvas');
  const out = document.createElement('canvas');
  out.width = 128;
  out.height = 128;
  const ctx = out.getContext('2d');
  if (!ctx || !preview) return null;
  ctx.drawImage(preview, 0, 0, 200, 200, 0, 0, 128, 128);
  return out.toDataURL('image/jpeg', 0.85);
}

function closeAvatarEditModal() {
  $('avatar-edit-modal') && $('avatar-edit-modal').classList.remove('visible');
  if (avatarEditState.context !== 'group') $('settings-modal') && $('settings-modal').classList.add('visible');
  releaseAvatarUrl();
  avatarEditState = emptyAvatarEditState();
}

export {
  avatarEditState, changeAvatarEdit, closeAvatarEditModal, getAvatarEditCanvasResult, openAvatarEditModal,
  updateAvatarEditPreview,
};
