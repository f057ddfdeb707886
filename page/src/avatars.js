// ---------------------------------------------------------------- avatars
// A URL inside CSS url('...'): characters that could end the string or the url() are
// percent-encoded. Plain Base64 picture data URLs hold none of them and pass unchanged.
import { el } from './dom.js';

function cssUrlValue(url) {
  const s = String(url == null ? '' : url);
  if (/^data:image\/[a-z0-9.+-]+;base64,[A-Za-z0-9+/=]*$/i.test(s)) return "'" + s + "'";
  const enc = s.replace(/['"()\\\s\u0000-\u001f\u007f]/g, (c) =>
    '%' + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
  return "'" + enc + "'";
}

function avatarLetter(user, fallbackLetter) {
  if (fallbackLetter) return String(fallbackLetter);
  const u = user || {};
  const name = u.displayName || u.username || '?';
  return String(name).charAt(0).toUpperCase() || '?';
}

function applyAvatarToElement(node, user, fallbackLetter) {
  if (!node) return;
  const letter = avatarLetter(user, fallbackLetter);
  if (user && user.avatar) {
    node.style.backgroundImage = 'url(' + cssUrlValue(user.avatar) + ')';
    node.style.backgroundSize = 'cover';
    node.style.backgroundPosition = 'center';
    node.textContent = '';
  } else {
    node.style.backgroundImage = '';
    node.style.backgroundSize = '';
    node.style.backgroundPosition = '';
    node.textContent = letter;
  }
}

// A list avatar: the picture when the user has one, else the letter.
function renderAvatar(user, fallbackLetter) {
  if (user && user.avatar) {
    const style = 'background-image:url(' + cssUrlValue(user.avatar) + ');background-size:cover;background-position:center';
    return el('span', { class: 'friend-avatar', style }, ' ');
  }
  return el('span', { class: 'friend-avatar' }, avatarLetter(user, fallbackLetter));
}

// The same avatar as markup, for a caller that still assembles a list as text.
function renderAvatarHtml(user, fallbackLetter) {
  return renderAvatar(user, fallbackLetter).outerHTML;
}

export {
  applyAvatarToElement, cssUrlValue, renderAvatar, renderAvatarHtml,
};
