// ---------------------------------------------------------------- user bar
import { syncApi } from './api.js';
import { applyAvatarToElement } from './avatars.js';
import { $ } from './bridge.js';
import { unreadByFriendId } from './chats-store.js';
import { nickname, setNickname } from './session-store.js';
import { getAuth, isSignedIn } from './session.js';

function currentUser() {
  const a = getAuth();
  return a && a.user && typeof a.user === 'object' ? a.user : null;
}

function formatBadge(n) {
  return n > 99 ? '99+' : String(n);
}

function setBadge(el, count) {
  if (!el) return;
  if (count > 0) {
    el.textContent = formatBadge(count);
    el.classList.remove('hidden');
  } else {
    el.textContent = '';
    el.classList.add('hidden');
  }
}

function updateUserBarUsername() {
  const el = $('user-bar-username');
  if (!el) return;
  const u = isSignedIn() ? currentUser() : null;
  if (u && u.username) {
    el.textContent = '@' + u.username + (u.userCode ? ' · ' + u.userCode : '');
  } else {
    el.textContent = '';
  }
}

function updateChatsBadge() {
  const el = $('chats-badge');
  if (!isSignedIn()) return setBadge(el, 0);
  let sum = 0;
  for (const k of Object.keys(unreadByFriendId)) sum += Number(unreadByFriendId[k]) || 0;
  setBadge(el, sum);
}

async function updateFriendsBadge() {
  const el = $('friends-badge');
  if (!isSignedIn()) return setBadge(el, 0);
  try {
    const r = await syncApi('/api/friends/requests/count');
    setBadge(el, Number(r && r.count) || 0);
  } catch (_) {
    setBadge(el, 0);
  }
}

function showUserInBar(user) {
  setNickname((user && (user.displayName || user.username)) || nickname);
  const field = $('nickname-input');
  if (field) field.value = nickname;
  applyAvatarToElement($('user-avatar'), user, String(nickname).charAt(0).toUpperCase());
  updateUserBarUsername();
}

export {
  currentUser, formatBadge, showUserInBar, updateChatsBadge, updateFriendsBadge, updateUserBarUsername,
};
