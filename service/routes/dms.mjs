// Direct messages between friends: history with paging, sending (HTTP, multipart with a file, or
// send_dm on the websocket), edits and deletions of one's own messages, reactions, typing notices,
// unread counts, the call-signaling relay and the attachments under /img/.
import crypto from 'node:crypto';
import { isServiceType } from '../signaling.mjs';
import { dmConv, channelConv } from '../store.mjs';

export const MAX_TEXT = 4000;
export const MAX_DM_FILE_BYTES = 15 * 1024 * 1024;
const MAX_EMOJI_CHARS = 32;
const MAX_PAGE = 500;
// Attachment types served as themselves; anything else is served as bytes to download, so that a
// page or script uploaded as a file never runs from the service's origin.
const SAFE_TYPE = /^(image\/(png|jpeg|gif|webp|avif|heic)|video\/(mp4|webm)|audio\/(mpeg|mp3|ogg|webm|wav)|application\/pdf|text\/plain)$/i;

// Dotted versions compared part by part as numbers ("0.4.10" is newer than "0.4.9").
export function newer(a, b) {
  const pa = a.split('.').map((x) => parseInt(x, 10) || 0);
  const pb = b.split('.').map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    if ((pa[i] || 0) !== (pb[i] || 0)) return (pa[i] || 0) > (pb[i] || 0);
  }
  return false;
}

export const convKey = (a, b) => [String(a), String(b)].sort().join('|');
// Ids from the page are looked up as own keys only (Object.hasOwn): "constructor" is no user, group or file.

export default function register(ctx) {
  const { route, sendJson, fail, readJson, userOf, db, save, hub, store } = ctx;
  const messages = store.messages;
  const areFriends = (a, b) => (db.friends[a] || []).includes(b);

  // The record as the page reads it: the author's current name and picture.
  const outMessage = (m) => {
    const author = db.accounts[m.authorId]?.user;
    return {
      id: m.id,
      author: author?.displayName ?? m.author ?? 'Vartotojas',
      authorId: m.authorId,
      text: m.text,
      timestamp: m.timestamp,
      imageId: m.imageId ?? null,
      image: null,
      mime_type: m.mime_type ?? null,
      image_filename: m.image_filename ?? null,
      reactions: m.reactions || {},
      avatar: author?.avatar ?? null,
      ...(m.edited ? { edited: true } : {}),
    };
  };
  ctx.outMessage = outMessage;
  ctx.newMessage = (authorId, text, extra = {}) => ({
    id: 'm' + (db.nextMessageNumber++) + '-' + crypto.randomBytes(3).toString('hex'),
    authorId,
    text,
    timestamp: Date.now(),
    reactions: {},
    ...extra,
  });

  const checkText = (text, allowEmpty) => {
    if (typeof text !== 'string') return 'Trūksta teksto';
    if (!allowEmpty && !text.trim()) return 'Tuščia žinutė';
    if (text.length > MAX_TEXT) return `Žinutė per ilga (daugiausia ${MAX_TEXT} simbolių)`;
    return null;
  };
  const canWrite = (me, other) => {
    if (!Object.hasOwn(db.accounts, other)) return [404, 'Vartotojas nerastas'];
    if (!areFriends(me, other)) return [403, 'Rašyti galima tik draugams'];
    return null;
  };

  const deliver = async (me, other, m, viaSocket) => {
    messages.add(dmConv(convKey(me, other)), m);
    const un = (db.unread[other] ||= {});
    un[me] = (un[me] || 0) + 1;
    if (db.unread[me]) delete db.unread[me][other];
    await save();
    const out = outMessage(m);
    hub.sendTo(other, { type: 'dm_message', fromUserId: me, message: out });
    if (viaSocket) hub.sendTo(me, { type: 'dm_sent', message: out });
    return out;
  };

  // The page a history request asks for ({list, hasMore}), or null after answering 404 (an unknown
  // before or after id) or 400 (a limit out of range).
  const pageOf = (res, conv, url) => {
    const before = url.searchParams.get('before');
    const after = url.searchParams.get('after');
    const limitText = url.searchParams.get('limit');
    const limit = limitText === null ? null : Number(limitText);
    const badLimit = limitText !== null && (!Number.isInteger(limit) || limit < 1 || limit > MAX_PAGE);
    const page = messages.page(conv, { before, after, limit: badLimit ? 1 : limit });
    if (!page) { fail(res, 404, 'Žinutė nerasta'); return null; }
    if (badLimit) { fail(res, 400, `limit turi būti 1..${MAX_PAGE}`); return null; }
    return page;
  };
  ctx.historyPage = pageOf;

  route('GET', '/api/dms/unread', (req, res) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const unread = {};
    for (const [f, n] of Object.entries(db.unread[acc.user.id] || {})) if (n > 0 && db.accounts[f]) unread[f] = n;
    sendJson(res, 200, { unread });
  });

  // The whole history, oldest first; ?limit=N gives the newest N, ?before=<message id> those older
  // than that message, ?after=<message id> those newer (what a page missed while offline).
  // Loading the newest page counts as reading the chat.
  route('GET', /^\/api\/dms\/([^/]+)\/messages$/, async (req, res, { params: [other], url }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const me = acc.user.id;
    if (!Object.hasOwn(db.accounts, other)) return fail(res, 404, 'Vartotojas nerastas');
    const before = url.searchParams.get('before');
    const page = pageOf(res, dmConv(convKey(me, other)), url);
    if (!page) return;
    const { list, hasMore } = page;
    if (before === null && db.unread[me]?.[other]) {
      delete db.unread[me][other];
      await save();
    }
    sendJson(res, 200, { messages: list.map(outMessage), hasMore });
  });

  route('POST', /^\/api\/dms\/([^/]+)\/read$/, async (req, res, { params: [other] }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const unread = db.unread[acc.user.id];
    if (unread && Object.hasOwn(unread, other)) {
      delete unread[other];
      await save();
    }
    sendJson(res, 200, { ok: true });
  });

  route('POST', /^\/api\/dms\/([^/]+)\/messages$/, async (req, res, { params: [other], body, parts }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const me = acc.user.id;
    const refused = canWrite(me, other);
    if (refused) return fail(res, ...refused);
    if (parts !== undefined) {
      if (!parts) return fail(res, 400, 'Netinkama multipart forma');
      const field = (n) => parts.find((p) => p.name === n);
      const file = field('file');
      const text = field('text')?.text ?? '';
      const bad = checkText(text, !!file);
      if (bad) return fail(res, 400, bad);
      if (!file) {
        return sendJson(res, 201, await deliver(me, other, ctx.newMessage(me, text), false));
      }
      if (file.size > MAX_DM_FILE_BYTES) return fail(res, 413, 'Failas per didelis (max 15MB)');
      const imageId = crypto.randomBytes(16).toString('hex');
      const name = (field('image_filename')?.text || file.filename || 'failas').slice(0, 255);
      const mime = (file.contentType || 'application/octet-stream').slice(0, 127);
      store.putAttachment(imageId, file.data);
      db.attachments[imageId] = { mime, filename: name, size: file.size, owner: me, dm: convKey(me, other) };
      const m = ctx.newMessage(me, text, { imageId, mime_type: mime, image_filename: name });
      return sendJson(res, 201, await deliver(me, other, m, false));
    }
    const b = readJson(res, body);
    if (!b) return;
    const bad = checkText(b.text, false);
    if (bad) return fail(res, 400, bad);
    sendJson(res, 201, await deliver(me, other, ctx.newMessage(me, b.text), false));
  });

  // The message of the conversation, or null after answering; only its author may change it.
  const ownMessage = (req, res, other, id) => {
    const acc = userOf(req, res);
    if (!acc) return null;
    const m = messages.find(dmConv(convKey(acc.user.id, other)), id);
    if (!m) { fail(res, 404, 'Žinutė nerasta'); return null; }
    if (m.authorId !== acc.user.id) { fail(res, 403, 'Keisti ir trinti galima tik savo žinutes'); return null; }
    return { me: acc.user.id, m };
  };

  route('PATCH', /^\/api\/dms\/([^/]+)\/messages\/([^/]+)$/, async (req, res, { params: [other, id], body }) => {
    const b = readJson(res, body);
    if (!b) return;
    const bad = checkText(b.text, false);
    if (bad) return fail(res, 400, bad);
    const found = ownMessage(req, res, other, id);
    if (!found) return;
    const { m } = found;
    m.text = b.text;
    m.edited = true;
    await save();
    const push = { type: 'dm_message_edited', messageId: m.id, message: outMessage(m), friendId: other, fromUserId: found.me };
    hub.sendTo(other, push);
    hub.sendTo(found.me, push);
    sendJson(res, 200, { ok: true, message: outMessage(m) });
  });

  route('DELETE', /^\/api\/dms\/([^/]+)\/messages\/([^/]+)$/, async (req, res, { params: [other, id] }) => {
    const found = ownMessage(req, res, other, id);
    if (!found) return;
    messages.remove(found.m);
    ctx.dropAttachment(found.m);
    await save();
    const push = { type: 'dm_message_deleted', messageId: id, friendId: other, fromUserId: found.me };
    hub.sendTo(other, push);
    hub.sendTo(found.me, push);
    sendJson(res, 200, { ok: true });
  });

  // A message's file and its record go with the message.
  ctx.dropAttachment = (m) => {
    if (!m?.imageId || !Object.hasOwn(db.attachments, m.imageId)) return;
    delete db.attachments[m.imageId];
    store.deleteAttachment(m.imageId);
  };
  // Whether the user may read the message that holds the file: one of the two of its direct
  // chat, a member of the server of its channel. Records without a place (older data) are
  // looked for among the user's conversations and servers.
  const mayRead = (userId, id, meta) => {
    const convs = messages.convsWithFile(id);
    const holds = (conv) => convs.includes(conv);
    if (meta.dm) return meta.dm.split('|').includes(userId) && holds(dmConv(meta.dm));
    if (meta.serverId) {
      const s = Object.hasOwn(db.servers, meta.serverId) ? db.servers[meta.serverId] : null;
      return !!s && s.memberIds.includes(userId) && s.channels.some((c) => c.id === meta.channelId && holds(channelConv(c.id)));
    }
    for (const conv of convs) if (conv.startsWith('d:') && conv.slice(2).split('|').includes(userId)) return true;
    for (const s of Object.values(db.servers)) {
      if (s.memberIds.includes(userId) && s.channels.some((c) => holds(channelConv(c.id)))) return true;
    }
    return false;
  };

  // The page shows files with <img src>, which cannot carry a header: the token may come as
  // ?token= as well. An unknown file and one the user may not read look the same (404).
  route('GET', /^\/img\/([^/]+)$/, (req, res, { params: [id], url }) => {
    const meta = Object.hasOwn(db.attachments, id) ? db.attachments[id] : null;
    if (!meta) return ctx.PASS;
    const acc = store.accountByToken(ctx.bearer(req) ?? url.searchParams.get('token'));
    if (!acc) return sendJson(res, 401, { error: 'Unauthorized' });
    if (!mayRead(acc.user.id, id, meta)) return fail(res, 404, 'Failas nerastas');
    const bytes = store.getAttachment(id);
    if (!bytes) return ctx.PASS;
    const type = SAFE_TYPE.test(meta.mime) ? meta.mime : 'application/octet-stream';
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Length': bytes.length,
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': 'sandbox',
      'Cache-Control': 'private, max-age=31536000, immutable',
      'Access-Control-Allow-Origin': '*',
    });
    res.end(bytes);
  });

  // Websocket frames from the page.
  // A page older than the release the service knows of (ctx.latestRelease, null when it knows of
  // none) hears of the new version at once.
  hub.on('hello', (acc, msg, ws) => {
    ws.appVersion = typeof msg.version === 'string' ? msg.version.slice(0, 32) : null;
    const latest = ctx.latestRelease;
    if (latest && typeof latest.version === 'string' && ws.appVersion && newer(latest.version, ws.appVersion)) {
      hub.send(ws, { type: 'new_version', version: latest.version, notes: latest.notes ?? '',
        platforms: latest.platforms ?? {}, serverUrl: latest.serverUrl ?? '' });
    }
  });

  hub.on('send_dm', async (acc, msg) => {
    const me = acc.user.id;
    if (typeof msg.friendId !== 'string') return 'Trūksta friendId';
    const refused = canWrite(me, msg.friendId);
    if (refused) return refused[1];
    const text = typeof msg.text === 'string' ? msg.text.trim() : msg.text;
    const bad = checkText(text, false);
    if (bad) return bad;
    await deliver(me, msg.friendId, ctx.newMessage(me, text), true);
  });

  hub.on('dm_typing', (acc, msg) => {
    const me = acc.user.id;
    if (typeof msg.friendId !== 'string') return 'Trūksta friendId';
    // The page also sends notices for group chats, where no typing line is shown.
    if (Object.hasOwn(db.groups, msg.friendId)) return;
    if (!areFriends(me, msg.friendId)) return 'Rašyti galima tik draugams';
    hub.sendTo(msg.friendId, { type: 'dm_typing', fromUserId: me, displayName: acc.user.displayName });
  });

  hub.on('dm_reaction', async (acc, msg) => {
    const me = acc.user.id;
    const { friendId, messageId, emoji } = msg;
    if (typeof friendId !== 'string' || typeof messageId !== 'string') return 'Trūksta friendId arba messageId';
    // An emoji has a character beyond ASCII; plain words (and the names of object internals) do not.
    if (typeof emoji !== 'string' || emoji.length > MAX_EMOJI_CHARS || !/[^\u0000-\u007f]/.test(emoji)) return 'Netinkama reakcija';
    if (typeof msg.add !== 'boolean') return 'Trūksta add';
    const m = messages.find(dmConv(convKey(me, friendId)), messageId);
    if (!m) return 'Žinutė nerasta';
    const who = new Set(Object.prototype.hasOwnProperty.call(m.reactions, emoji) ? m.reactions[emoji] : []);
    if (msg.add) who.add(me); else who.delete(me);
    if (who.size) m.reactions[emoji] = [...who]; else delete m.reactions[emoji];
    await save();
    const push = { type: 'dm_reaction', messageId, reactions: m.reactions, friendId, fromUserId: me };
    hub.sendTo(friendId, push);
    hub.sendTo(me, push);
  });

  hub.on('dm_signaling', (acc, msg) => {
    const me = acc.user.id;
    if (typeof msg.targetId !== 'string') return 'Trūksta targetId';
    if (!msg.body || typeof msg.body !== 'object' || Array.isArray(msg.body)) return 'Trūksta body';
    if (!areFriends(me, msg.targetId)) return 'Skambinti galima tik draugams';
    // The body goes to the page's signaling dispatcher: none of the service's own frames, and
    // the sender is the one this socket signed in as.
    if (isServiceType(msg.body.type)) return 'Šio tipo žinučių persiųsti negalima: ' + String(msg.body.type).slice(0, 64);
    const { fromId, fromUserId, ...body } = msg.body;
    hub.sendTo(msg.targetId, { type: 'dm_signaling', fromUserId: me, body });
  });
}
