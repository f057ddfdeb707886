// Channel messages: history pages, posting (JSON with a data URL or multipart with a file),
// edits and deletions by the author, reactions, and the typing and reaction frames.
import crypto from 'node:crypto';
import { MAX_TEXT } from '../dms.mjs';
import { channelConv } from '../../store.mjs';
import { Refusal, refuse, own, MAX_FILE_BASE64, MAX_CHANNEL_FILE_BYTES, MAX_REACTION_KINDS, MAX_EMOJI_CHARS, MIME, CONTROL_CHARS } from './shared.mjs';

export default function register(ctx, kit) {
  const { sendJson, db, save, hub, store } = ctx;
  const { api, me, json, outMessage, push, memberServer, textChannel, findMessage, authored, cleanText, cleanAuthor, cleanFilename, decodeDataUrl, dropFile } = kit;

  const MESSAGES = /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages$/;
  ctx.bodyLimit('POST', MESSAGES, { json: MAX_FILE_BASE64 + (256 << 10), multipart: MAX_CHANNEL_FILE_BYTES + (1 << 20) });

  api('GET', MESSAGES, (req, res, { params: [sid, cid], url }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const page = ctx.historyPage(res, channelConv(textChannel(s, cid).id), url);
    if (!page) return;
    sendJson(res, 200, { messages: page.list.map(outMessage), hasMore: page.hasMore });
  });

  api('POST', MESSAGES, async (req, res, { params: [sid, cid], body, parts }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const c = textChannel(s, cid);
    let author, text, file = null;
    if (parts !== undefined) {
      if (!parts) refuse(400, 'Netinkama multipart forma');
      const field = (n) => parts.find((p) => p.name === n);
      const textPart = field('text');
      if (textPart && textPart.text === null) refuse(400, `Žinutė per ilga (daugiausia ${MAX_TEXT} simbolių)`);
      const f = field('file');
      if (f) {
        if (f.size > MAX_CHANNEL_FILE_BYTES) refuse(413, 'Failas per didelis (max 100MB)');
        const type = (f.contentType || '').split(';')[0].trim();
        file = {
          data: f.data,
          mime: MIME.test(type) ? type.toLowerCase() : 'application/octet-stream',
          filename: cleanFilename(field('image_filename')?.text) || cleanFilename(f.filename) || 'failas',
        };
      }
      author = cleanAuthor(field('author')?.text);
      text = cleanText(textPart?.text, !!file);
    } else {
      const b = json(res, body);
      if (b.image !== undefined && b.image !== null) {
        file = { ...decodeDataUrl(b.image), filename: cleanFilename(b.image_filename) };
      }
      author = cleanAuthor(b.author);
      text = cleanText(b.text, !!file);
    }
    const extra = {};
    if (author) {
      // A nickname is the sender's own: not the name of another member, so that nobody writes as
      // someone else.
      const key = (v) => String(v ?? '').normalize('NFKC').toLowerCase();
      const taken = s.memberIds.some((id) => {
        const u = id !== acc.user.id && db.accounts[id]?.user;
        return u && (key(u.displayName) === key(author) || key(u.username) === key(author));
      });
      if (taken) refuse(400, 'Šis vardas priklauso kitam serverio nariui');
      extra.author = author;
    }
    if (file) {
      const imageId = crypto.randomBytes(16).toString('hex');
      store.putAttachment(imageId, file.data);
      db.attachments[imageId] = { mime: file.mime, filename: file.filename, size: file.data.length, owner: acc.user.id, serverId: s.id, channelId: c.id };
      Object.assign(extra, { imageId, mime_type: file.mime, image_filename: file.filename });
    }
    const m = ctx.newMessage(acc.user.id, text, extra);
    store.messages.add(channelConv(c.id), m);
    await save();
    const out = outMessage(m);
    push(s, { type: 'channel_message', serverId: s.id, channelId: c.id, message: out, fromUserId: acc.user.id });
    sendJson(res, 201, out);
  });

  const MESSAGE = /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages\/([^/]+)$/;

  api('PATCH', MESSAGE, async (req, res, { params: [sid, cid, mid], body }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const c = textChannel(s, cid);
    const { m } = authored(acc.user.id, findMessage(c, mid));
    const b = json(res, body);
    m.text = cleanText(b.text, false);
    m.edited = true;
    await save();
    const out = outMessage(m);
    push(s, { type: 'channel_message_edited', serverId: s.id, channelId: c.id, messageId: m.id, message: out, fromUserId: acc.user.id });
    sendJson(res, 200, { ok: true, message: out });
  });

  api('DELETE', MESSAGE, async (req, res, { params: [sid, cid, mid] }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const c = textChannel(s, cid);
    const { m } = authored(acc.user.id, findMessage(c, mid));
    store.messages.remove(m);
    dropFile(m);
    await save();
    push(s, { type: 'channel_message_deleted', serverId: s.id, channelId: c.id, messageId: m.id, fromUserId: acc.user.id });
    sendJson(res, 200, { ok: true });
  });

  // One user's reaction added or taken back; the whole reaction state is pushed.
  const react = async (userId, { serverId, channelId, messageId, emoji, add }) => {
    if (typeof serverId !== 'string' || typeof channelId !== 'string' || typeof messageId !== 'string') {
      refuse(400, 'Trūksta serverId, channelId arba messageId');
    }
    // An emoji has a character beyond ASCII; plain words (and the names of object internals) do not.
    if (typeof emoji !== 'string' || emoji.length > MAX_EMOJI_CHARS || !/[^\u0000-\u007f]/.test(emoji) || CONTROL_CHARS.test(emoji)) {
      refuse(400, 'Netinkama reakcija');
    }
    if (typeof add !== 'boolean') refuse(400, 'Trūksta add');
    const s = memberServer(userId, serverId);
    const c = textChannel(s, channelId);
    const { m } = findMessage(c, messageId);
    const reactions = m.reactions ||= {};
    const who = new Set(own(reactions, emoji) ? reactions[emoji] : []);
    if (add && !who.size && Object.keys(reactions).length >= MAX_REACTION_KINDS) {
      refuse(400, `Daugiausia ${MAX_REACTION_KINDS} skirtingų reakcijų`);
    }
    if (add) who.add(userId); else who.delete(userId);
    if (who.size) reactions[emoji] = [...who]; else delete reactions[emoji];
    await save();
    push(s, { type: 'channel_reaction', serverId: s.id, channelId: c.id, messageId: m.id, reactions, fromUserId: userId });
    return reactions;
  };

  api('POST', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages\/([^/]+)\/reactions$/, async (req, res, { params: [serverId, channelId, messageId], body }) => {
    const acc = me(req, res);
    const b = json(res, body);
    const reactions = await react(acc.user.id, { serverId, channelId, messageId, emoji: b.emoji, add: b.add });
    sendJson(res, 200, { ok: true, reactions });
  });

  // Frames answer a refusal with its text (sent back as an error frame).
  const frame = (fn) => async (acc, msg, ws) => {
    try {
      return await fn(acc, msg, ws);
    } catch (e) {
      if (e instanceof Refusal) return e.text;
      throw e;
    }
  };
  hub.on('channel_reaction', frame(async (acc, msg) => { await react(acc.user.id, msg); }));
  hub.on('channel_typing', frame((acc, msg) => {
    if (typeof msg.serverId !== 'string' || typeof msg.channelId !== 'string') refuse(400, 'Trūksta serverId arba channelId');
    const s = memberServer(acc.user.id, msg.serverId);
    const c = textChannel(s, msg.channelId);
    push(s, { type: 'channel_typing', serverId: s.id, channelId: c.id, fromUserId: acc.user.id, displayName: acc.user.displayName }, acc.user.id);
  }));
}
