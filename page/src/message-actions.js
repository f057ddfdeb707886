// ---------------------------------------------------------------- channel rows and message actions
// A text channel's rows (appendMessage; each built by the channel view's createChannelMessageEl),
// the menu's copy and report entries, reactions on channel messages (kept by the service; the
// channel view applies what it pushes), and the one way a link in a message leaves the app: the
// shell's opener, for web, mail and phone addresses only.
// The day of the last separator or row appended to the open channel's list; the channel view sets
// it to null before it fills the list afresh.
import { apiPath, syncApi } from './api.js';
import { hasBridge, invoke } from './bridge.js';
import { channelMessageAvatarEl, createChannelMessageEl, showChannelNewest } from './channel-chat.js';
import { currentChannel, currentServer, lastChannelDateKey, selectedFriend, setLastChannelDateKey } from './chats-store.js';
import { el } from './dom.js';
import { pageHooks } from './hooks.js';
import { closeMessageContextMenu } from './message-edit.js';
import { applyServerReactionsToDiv, bindMessageActions, getDateKey, getMessageReactions, getMyReactions, isMessageContinuation, lastMessageRowOf, maybeAppendDateSeparator, renderMessageReactions, rowInDirectChat, sendDmReaction, setMessageReactions, setMyReactions, signedInUser } from './messages.js';
import { isSignedIn } from './session.js';
import { showToast, tr, userErrorText } from './ui.js';
import { holdsNewest } from './windowed-list.js';

var REPORT_REASON_MAX = 256;
var OPENER_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

function getChannelMessageAvatarHtml(msg) {
  return channelMessageAvatarEl(msg || {}).outerHTML;
}

// A channel row with its reactions and actions, ready to go into the list (appended here, or
// drawn with a whole history). opts.delegated: the list takes the rows' clicks.
function channelMessageRow(msg, continuation, opts) {
  const row = createChannelMessageEl(msg, continuation);
  // The service keeps a channel message's reactions: a row drawn again shows them.
  applyServerReactionsToDiv(row, msg);
  bindMessageActions(row, msg, opts);
  return row;
}

function channelListEl() {
  return pageHooks.call('channelMessageList') || null;
}

function appendMessage(msg, scroll) {
  const list = channelListEl();
  if (!list || !msg) return null;
  // The list holds an older part of the channel (live messages wait for the way down before they
  // get here): a message of ours shows with the newest page.
  if (!holdsNewest(list)) {
    showChannelNewest();
    return null;
  }
  const prev = lastMessageRowOf(list);
  const startKey = lastChannelDateKey != null ? lastChannelDateKey : (prev ? getDateKey(prev.timestamp) : null);
  const before = list.lastElementChild;
  setLastChannelDateKey(maybeAppendDateSeparator(list, msg.timestamp, startKey));
  const separated = list.lastElementChild !== before;
  const continuation = !separated && isMessageContinuation(msg, prev, prev && prev.timestamp);
  const row = channelMessageRow(msg, continuation);
  list.append(row);
  if (scroll !== false) {
    for (const box of [list, list.parentElement]) if (box) box.scrollTop = box.scrollHeight;
  }
  return row;
}

// ---------------------------------------------------------------- reactions on channel messages

function rowInChannelList(row) {
  const list = channelListEl();
  return !!(row && list && list.contains(row));
}

function sendMessageReaction(row, emoji, add) {
  if (rowInDirectChat(row)) return sendDmReaction(row, emoji, add);
  const id = row && row.dataset.messageId;
  const server = currentServer;
  const channel = currentChannel;
  if (!id || !server || !channel || !isSignedIn() || !rowInChannelList(row)) return false;
  syncApi(apiPath`/api/servers/${server.id}/channels/${channel.id}/messages/${id}/reactions`, { method: 'POST', body: { emoji, add: !!add } })
    .then((r) => {
      if (r && r.reactions && row.isConnected) {
        applyServerReactionsToDiv(row, { reactions: r.reactions });
        renderMessageReactions(row);
      }
    })
    .catch((e) => {
      showToast(userErrorText(e, 'toast_reaction_failed', 'Nepavyko pridėti reakcijos'));
      if (!row.isConnected) return;
      // The page's change goes back: the service did not take it.
      const counts = getMessageReactions(row);
      const mine = getMyReactions(row);
      if (add && mine.includes(emoji)) {
        const n = (Number(counts[emoji]) || 1) - 1;
        if (n <= 0) delete counts[emoji]; else counts[emoji] = n;
        setMyReactions(row, mine.filter((x) => x !== emoji));
      } else if (!add && !mine.includes(emoji)) {
        counts[emoji] = (Number(counts[emoji]) || 0) + 1;
        setMyReactions(row, mine.concat([emoji]));
      }
      setMessageReactions(row, counts);
      renderMessageReactions(row);
    });
  return true;
}

// ---------------------------------------------------------------- copy and report

async function copyMessageText(row) {
  const p = row && row.querySelector('.message-text');
  const text = p ? p.textContent.trim() : '';
  closeMessageContextMenu();
  if (!text) return;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    try {
      await navigator.clipboard.writeText(text);
      showToast(tr('toast_copied', 'Nukopijuota'));
    } catch (_) { /* a refused write shows nothing */ }
    return;
  }
  const area = el('textarea', { class: 'clipboard-helper', readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  try { document.execCommand('copy'); } catch (_) { /* best effort */ }
  area.remove();
  showToast(tr('toast_copied', 'Nukopijuota'));
}

async function reportMessage(row, msg, inDm) {
  const id = msg && msg.id != null ? String(msg.id) : (row && row.dataset.messageId) || '';
  if (!id) return;
  const body = { messageId: id };
  const me = signedInUser();
  if (inDm && selectedFriend && me && me.id != null) {
    const pair = [String(me.id), String(selectedFriend.id)].sort();
    Object.assign(body, { reportType: 'dm', userA: pair[0], userB: pair[1] });
  } else if (!inDm && currentServer && currentChannel) {
    Object.assign(body, { reportType: 'channel', serverId: String(currentServer.id), channelId: String(currentChannel.id) });
  } else {
    showToast(tr('toast_report_failed', 'Nepavyko pranešti'));
    return;
  }
  const answer = window.prompt(tr('report_reason_prompt', 'Kodėl pranešate apie šią žinutę? (nebūtina)'), '');
  closeMessageContextMenu();
  body.reason = String(answer == null ? '' : answer).slice(0, REPORT_REASON_MAX);
  // The keys in the order the service documents them.
  const ordered = { messageId: body.messageId, reason: body.reason, reportType: body.reportType };
  for (const k of ['userA', 'userB', 'serverId', 'channelId']) if (body[k] != null) ordered[k] = body[k];
  try {
    await syncApi('/api/report', { method: 'POST', body: ordered });
    showToast(tr('toast_report_sent', 'Pranešimas išsiųstas'));
  } catch (e) {
    showToast(userErrorText(e, 'toast_report_failed', 'Nepavyko pranešti'));
  }
}

// ---------------------------------------------------------------- links

// An address from a message leaves the app only through the shell's opener, and only as a web,
// mail or phone address; anything else is not opened at all.
function openExternalUrl(href) {
  let url;
  try { url = new URL(String(href), window.location.href); } catch (_) { return false; }
  if (!OPENER_SCHEMES.includes(url.protocol)) return false;
  if (hasBridge()) {
    invoke('plugin:opener|open_url', { url: url.href }).catch((e) => console.warn('open_url:', e));
  } else {
    try { window.open(url.href, '_blank', 'noopener'); } catch (_) { /* no window */ }
  }
  return true;
}

function onMessageLinkClick(ev) {
  const a = ev.target && ev.target.closest ? ev.target.closest('a.chat-link, a.message-file-link') : null;
  if (!a || !a.closest('.message')) return;
  const href = a.getAttribute('href') || '';
  // A file given inline is a download, which the web view handles by itself.
  if (a.classList.contains('message-file-link') && /^(data|blob):/i.test(href)) return;
  ev.preventDefault();
  openExternalUrl(href);
}

document.addEventListener('click', onMessageLinkClick);

appendMessage.row = channelMessageRow;
pageHooks.provide('appendChannelMessage', appendMessage);

export {
  appendMessage, copyMessageText, reportMessage, sendMessageReaction,
};
