// Servers: their members, text and voice channels, channel messages (files, edits, deletions,
// reactions) and invitations. Members read a server, its channels and messages and post to its
// text channels; the owner renames or deletes the server and creates, renames or deletes its
// channels; only a message's author (by user id) edits or deletes it. Every change is pushed to
// every socket of every member on the direct-message websocket.
//
// Routes (JSON; a refusal is {ok: false, error} with a 4xx status and changes nothing):
//   GET    /api/servers                              {servers: [Server]}
//   POST   /api/servers {name, icon}                 201 Server; it starts with the text channel
//                                                     "bendras" and the voice channel "Balsas"
//   GET    /api/servers/{id}                         Server
//   PATCH  /api/servers/{id} {name?, icon?}          Server                       owner
//   DELETE /api/servers/{id}                         {ok}                         owner
//   GET    /api/servers/{id}/members                 {members: [Member]}, in joining order
//   DELETE /api/servers/{id}/members/{userId}        {ok}; the own id leaves (not the owner), another id
//                                                     is removed by the owner
//   GET    /api/servers/mutual/{userId}              {mutual: [Server], count}
//   GET    /api/servers/{id}/channels                {channels: [Channel]}
//   POST   /api/servers/{id}/channels {name, channel_type "text" | "voice"}  201 Channel    owner
//   PATCH  /api/servers/{id}/channels/{cid} {name}   Channel                      owner
//   DELETE /api/servers/{id}/channels/{cid}          {ok}, with its messages     owner
//   GET    /api/servers/{id}/channels/{cid}/messages[?limit=N][&before=<message id>][&after=<message id>]
//                                                     {messages (oldest first), hasMore}
//   POST   /api/servers/{id}/channels/{cid}/messages {author, text, image?, image_filename?}
//          (image a base64 data URL, 15 MiB of file) or multipart author, text, image_filename,
//          file (at most 100 MiB)                   201 Message; the file is served at /img/{imageId}
//   PATCH  .../messages/{mid} {text}                 {ok, message}                author
//   DELETE .../messages/{mid}                        {ok}                         author
//   POST   .../messages/{mid}/reactions {emoji, add} {ok, reactions}
//   GET    /api/servers/{id}/invite[?maxUses=N]      {inviteCode, code, expiresAt, maxUses, uses}
//          inviteCode is the link "http://<host>/i/<code>"; the code is 12 random letters and digits,
//          valid 7 days; the caller's own unlimited code is answered again while it has a day left
//   POST   /api/servers/join {inviteCode}            the joined Server; takes the link or the code;
//          404 unknown code, 410 expired or used up, 409 already a member
//   GET    /api/invite/{code}                        {server, channels, expiresAt}; no sign-in
//   GET    /i/{code}                                 plain text for a browser that opens the link
// A member removed from a server (or who left it), and everyone when the server or a voice channel
// is deleted, leaves its voice channels and their voice presence at once (service/signaling.mjs).
// Records: Server {id, name, icon, ownerId}; Channel {id, name, channel_type, serverId};
// Member: the user record {id, username, displayName, avatar, userCode} with role ("owner" or
// "member") and isOnline; Message: the direct-message record, author being the nickname it was
// posted under (the display name when none was given).
//
// Pushes (to every socket of every member, the acting user's included):
//   channel_message          {serverId, channelId, message, fromUserId}
//   channel_message_edited   {serverId, channelId, messageId, message, fromUserId}
//   channel_message_deleted  {serverId, channelId, messageId, fromUserId}
//   channel_reaction         {serverId, channelId, messageId, reactions, fromUserId}
//   channel_created          {serverId, channel}
//   channel_updated          {serverId, channel}
//   channel_deleted          {serverId, channelId}
//   server_updated           {server}
//   server_member_joined     {serverId, server, member}
//   server_member_left       {serverId, userId, removedBy (null when the member left)}; also to
//                            the member who left
//   server_deleted           {serverId}
//   channel_typing           {serverId, channelId, fromUserId, displayName}; not to the typist
// Frames from the page: channel_reaction {serverId, channelId, messageId, emoji, add} and
// channel_typing {serverId, channelId}; refusals come back as {"type": "error"} frames.
//
// Test mode: POST /__control/clock {offsetMs} moves the clock that invitations expire by.
import crypto from 'node:crypto';
import { validAvatar, hasHiddenChars, NAME_CHARS_ERROR } from './accounts.mjs';
import { MAX_TEXT } from './dms.mjs';

export const MAX_NAME = 100;
export const MAX_AUTHOR = 64;
// An icon is a small picture kept in the server record and sent with every server list.
export const MAX_ICON_CHARS = 768 * 1024;
// The page's limit of a data URL it sends (about 15 MiB of file) and the native upload's limit.
export const MAX_FILE_BASE64 = 22020096;
export const MAX_CHANNEL_FILE_BYTES = 100 * 1024 * 1024;
export const MAX_SERVERS_PER_USER = 100;
export const MAX_CHANNELS = 100;
export const MAX_REACTION_KINDS = 20;
const MAX_EMOJI_CHARS = 32;
const MAX_PAGE = 500;
export const INVITE_TTL_MS = 7 * 24 * 60 * 60 * 1000;
// A code is answered again only while it stays valid this long, so that "valid for 7 days" holds.
const INVITE_REUSE_MIN_MS = 24 * 60 * 60 * 1000;
const CODE_LENGTH = 12;   // 62^12: about 71 bits
const CODE_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
const MIME = /^[a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]+$/i;
const CONTROL_CHARS = /[\u0000-\u001f\u007f]/;

class Refusal {
  constructor(status, text) { this.status = status; this.text = text; }
}
const refuse = (status, text) => { throw new Refusal(status, text); };
const ANSWERED = Symbol('answered');
const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

export default function register(ctx) {
  const { route, sendJson, fail, readJson, userOf, db, save, hub, signaling, store, control, onReset } = ctx;
  let clockOffset = 0;
  onReset(() => { clockOffset = 0; });
  control('clock', (req, res, body) => {
    clockOffset = Number(body.offsetMs) || 0;
    sendJson(res, 200, { ok: true });
  });
  const now = () => Date.now() + clockOffset;

  // Handlers throw their refusals: answered with the status and text, nothing stored. ANSWERED
  // is thrown where the answer went out already (401, a body that is not JSON).
  const api = (method, pattern, fn) => route(method, pattern, (req, res, m) => {
    try {
      return fn(req, res, m);
    } catch (e) {
      if (e === ANSWERED) return undefined;
      if (e instanceof Refusal) return fail(res, e.status, e.text);
      throw e;
    }
  });
  const me = (req, res) => {
    const acc = userOf(req, res);
    if (!acc) throw ANSWERED;
    return acc;
  };
  const json = (res, body) => {
    const b = readJson(res, body);
    if (!b) throw ANSWERED;
    return b;
  };

  // ------------------------------------------------------------------ records and rights

  const outServer = (s) => ({ id: s.id, name: s.name, icon: s.icon ?? null, ownerId: s.ownerId });
  const outChannel = (s, c) => ({ id: c.id, name: c.name, channel_type: c.channel_type, serverId: s.id });
  const outMember = (s, id) => {
    const u = db.accounts[id]?.user;
    return u && { ...u, role: id === s.ownerId ? 'owner' : 'member', isOnline: hub.isOnline(id) };
  };
  const outMessage = (m) => {
    const out = ctx.outMessage(m);
    if (m.author) out.author = m.author;
    return out;
  };
  const push = (s, msg, except = null) => {
    for (const id of new Set(s.memberIds)) if (id !== except) hub.sendTo(id, msg);
  };
  const serversOf = (userId) => Object.values(db.servers).filter((s) => s.memberIds.includes(userId));

  const memberServer = (userId, id) => {
    if (typeof id !== 'string' || !own(db.servers, id)) refuse(404, 'Serveris nerastas');
    const s = db.servers[id];
    if (!s.memberIds.includes(userId)) refuse(403, 'Nesate šio serverio narys');
    return s;
  };
  const ownedServer = (userId, id) => {
    const s = memberServer(userId, id);
    if (s.ownerId !== userId) refuse(403, 'Tai gali tik serverio savininkas');
    return s;
  };
  const channelOf = (s, cid) => {
    const c = s.channels.find((x) => x.id === cid);
    if (!c) refuse(404, 'Kanalas nerastas');
    return c;
  };
  const textChannel = (s, cid) => {
    const c = channelOf(s, cid);
    if (c.channel_type !== 'text') refuse(400, 'Balso kanale žinučių nėra');
    return c;
  };
  const messagesOf = (c) => (db.channelMessages[c.id] ||= []);
  const findMessage = (c, mid) => {
    const list = messagesOf(c);
    const i = list.findIndex((m) => m.id === mid);
    if (i < 0) refuse(404, 'Žinutė nerasta');
    return { list, i, m: list[i] };
  };
  const authored = (userId, found) => {
    if (found.m.authorId !== userId) refuse(403, 'Keisti ir trinti galima tik savo žinutes');
    return found;
  };

  // ------------------------------------------------------------------ input checks

  const cleanName = (v, empty) => {
    if (typeof v !== 'string') refuse(400, 'Netinkamas pavadinimas');
    const name = v.trim();
    if (!name) refuse(400, empty);
    if (name.length > MAX_NAME) refuse(400, `Pavadinimas per ilgas (daugiausia ${MAX_NAME} simbolių)`);
    if (CONTROL_CHARS.test(name)) refuse(400, 'Pavadinime negali būti valdymo simbolių');
    return name;
  };
  const cleanIcon = (v) => {
    if (v === undefined || v === null) return null;
    if (typeof v === 'string' && v.length > MAX_ICON_CHARS) refuse(413, `Ikona per didelė (daugiausia ${MAX_ICON_CHARS / 1024} KiB)`);
    if (!validAvatar(v)) refuse(400, 'Netinkama ikona: tikėtasi paveikslėlio data URL');
    return v;
  };
  const cleanType = (v) => {
    if (v === undefined) return 'text';
    const t = typeof v === 'string' ? v.toLowerCase() : null;
    if (t !== 'text' && t !== 'voice') refuse(400, 'channel_type turi būti "text" arba "voice"');
    return t;
  };
  const cleanText = (text, withFile) => {
    if (text === undefined || text === null) text = '';
    if (typeof text !== 'string') refuse(400, 'Trūksta teksto');
    if (text.length > MAX_TEXT) refuse(400, `Žinutė per ilga (daugiausia ${MAX_TEXT} simbolių)`);
    if (!withFile && !text.trim()) refuse(400, 'Tuščia žinutė');
    return text;
  };
  const cleanAuthor = (v) => {
    if (v === undefined || v === null) return '';
    if (typeof v !== 'string') refuse(400, 'Netinkamas autoriaus vardas');
    const a = v.trim();
    if (a.length > MAX_AUTHOR) refuse(400, `Autoriaus vardas per ilgas (daugiausia ${MAX_AUTHOR} simboliai)`);
    if (CONTROL_CHARS.test(a)) refuse(400, 'Netinkamas autoriaus vardas');
    if (hasHiddenChars(a)) refuse(400, NAME_CHARS_ERROR);
    return a;
  };
  const cleanFilename = (v) => {
    const name = typeof v === 'string' ? v.trim().replace(/[\u0000-\u001f\u007f]/g, '').slice(0, 255) : '';
    return name || null;
  };
  // A data URL "data:<type>[;…];base64,<bytes>" as {mime, data}.
  const decodeDataUrl = (v) => {
    if (typeof v !== 'string' || !v.startsWith('data:')) refuse(400, 'image turi būti base64 data URL');
    if (v.length > MAX_FILE_BASE64) refuse(413, 'Failas per didelis (max 15MB)');
    const comma = v.indexOf(',');
    const head = comma < 0 ? '' : v.slice(5, comma);
    if (!head.toLowerCase().endsWith(';base64')) refuse(400, 'image turi būti base64 data URL');
    const payload = v.slice(comma + 1);
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(payload) || payload.length % 4 === 1) refuse(400, 'Netinkamas base64 tekstas');
    const type = head.split(';')[0];
    return { mime: MIME.test(type) ? type.toLowerCase() : 'application/octet-stream', data: Buffer.from(payload, 'base64') };
  };

  const newId = (prefix) => prefix + crypto.randomBytes(8).toString('hex');
  const newChannel = (name, type) => ({ id: newId('ch-'), name, channel_type: type, createdAt: Date.now() });
  const dropMessages = (c) => {
    for (const m of db.channelMessages[c.id] || []) dropFile(m);
    delete db.channelMessages[c.id];
  };
  const dropFile = (m) => {
    if (!m.imageId) return;
    delete db.attachments[m.imageId];
    store.deleteAttachment(m.imageId);
  };
  const roomForOneMore = (userId) => {
    if (serversOf(userId).length >= MAX_SERVERS_PER_USER) refuse(400, `Galite būti daugiausia ${MAX_SERVERS_PER_USER} serverių narys`);
  };

  // ------------------------------------------------------------------ servers

  api('GET', '/api/servers', (req, res) => {
    const acc = me(req, res);
    sendJson(res, 200, { servers: serversOf(acc.user.id).map(outServer) });
  });

  api('POST', '/api/servers', (req, res, { body }) => {
    const acc = me(req, res);
    const b = json(res, body);
    const name = cleanName(b.name, 'Įvesk serverio pavadinimą');
    const icon = cleanIcon(b.icon);
    roomForOneMore(acc.user.id);
    const s = {
      id: newId('srv-'), name, icon, ownerId: acc.user.id, memberIds: [acc.user.id],
      channels: [newChannel('bendras', 'text'), newChannel('Balsas', 'voice')], createdAt: Date.now(),
    };
    db.servers[s.id] = s;
    save();
    sendJson(res, 201, outServer(s));
  });

  // Registered before the routes that take a server id, which "mutual" and "join" are not.
  api('GET', /^\/api\/servers\/mutual\/([^/]+)$/, (req, res, { params: [other] }) => {
    const acc = me(req, res);
    if (!own(db.accounts, other)) refuse(404, 'Vartotojas nerastas');
    const mutual = serversOf(acc.user.id).filter((s) => s.memberIds.includes(other)).map(outServer);
    sendJson(res, 200, { mutual, count: mutual.length });
  });

  api('POST', '/api/servers/join', (req, res, { body }) => {
    const acc = me(req, res);
    const b = json(res, body);
    if (typeof b.inviteCode !== 'string' || !b.inviteCode.trim()) refuse(400, 'Trūksta pakvietimo kodo');
    const inv = validInvite(codeFrom(b.inviteCode));
    const s = db.servers[inv.serverId];
    const id = acc.user.id;
    if (s.memberIds.includes(id)) refuse(409, 'Jau esate šiame serveryje');
    roomForOneMore(id);
    s.memberIds.push(id);
    inv.uses += 1;
    save();
    push(s, { type: 'server_member_joined', serverId: s.id, server: outServer(s), member: outMember(s, id) });
    sendJson(res, 200, outServer(s));
  });

  api('GET', /^\/api\/servers\/([^/]+)$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    sendJson(res, 200, outServer(memberServer(acc.user.id, sid)));
  });

  api('PATCH', /^\/api\/servers\/([^/]+)$/, (req, res, { params: [sid], body }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const b = json(res, body);
    if (!('name' in b) && !('icon' in b)) refuse(400, 'Nėra ką keisti: tikėtasi name arba icon');
    const name = 'name' in b ? cleanName(b.name, 'Įvesk serverio pavadinimą') : s.name;
    const icon = 'icon' in b ? cleanIcon(b.icon) : s.icon;
    s.name = name;
    s.icon = icon;
    save();
    push(s, { type: 'server_updated', server: outServer(s) });
    sendJson(res, 200, outServer(s));
  });

  api('DELETE', /^\/api\/servers\/([^/]+)$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    for (const c of s.channels) dropMessages(c);
    for (const [code, inv] of Object.entries(db.invites)) if (inv.serverId === s.id) delete db.invites[code];
    delete db.servers[s.id];
    save();
    signaling.serverDeleted(s.id);
    push(s, { type: 'server_deleted', serverId: s.id });
    sendJson(res, 200, { ok: true });
  });

  api('GET', /^\/api\/servers\/([^/]+)\/members$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    sendJson(res, 200, { members: s.memberIds.map((id) => outMember(s, id)).filter(Boolean) });
  });

  api('DELETE', /^\/api\/servers\/([^/]+)\/members\/([^/]+)$/, (req, res, { params: [sid, who] }) => {
    const acc = me(req, res);
    const id = acc.user.id;
    const s = memberServer(id, sid);
    if (who === id && s.ownerId === id) refuse(400, 'Savininkas negali palikti serverio – jį galima ištrinti');
    if (who !== id && s.ownerId !== id) refuse(403, 'Šalinti narius gali tik serverio savininkas');
    if (!s.memberIds.includes(who)) refuse(404, 'Narys nerastas');
    const before = { memberIds: [...s.memberIds] };
    s.memberIds = s.memberIds.filter((x) => x !== who);
    save();
    signaling.memberRemoved(s.id, who);
    push(before, { type: 'server_member_left', serverId: s.id, userId: who, removedBy: who === id ? null : id });
    sendJson(res, 200, { ok: true });
  });

  // ------------------------------------------------------------------ channels

  api('GET', /^\/api\/servers\/([^/]+)\/channels$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    sendJson(res, 200, { channels: s.channels.map((c) => outChannel(s, c)) });
  });

  api('POST', /^\/api\/servers\/([^/]+)\/channels$/, (req, res, { params: [sid], body }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const b = json(res, body);
    const name = cleanName(b.name, 'Įvesk kanalo pavadinimą');
    const type = cleanType(b.channel_type);
    if (s.channels.length >= MAX_CHANNELS) refuse(400, `Serveryje gali būti daugiausia ${MAX_CHANNELS} kanalų`);
    const c = newChannel(name, type);
    s.channels.push(c);
    save();
    push(s, { type: 'channel_created', serverId: s.id, channel: outChannel(s, c) });
    sendJson(res, 201, outChannel(s, c));
  });

  api('PATCH', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)$/, (req, res, { params: [sid, cid], body }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const c = channelOf(s, cid);
    const b = json(res, body);
    if (b.channel_type !== undefined && cleanType(b.channel_type) !== c.channel_type) {
      refuse(400, 'Kanalo tipo pakeisti negalima');
    }
    c.name = cleanName(b.name, 'Įvesk kanalo pavadinimą');
    save();
    push(s, { type: 'channel_updated', serverId: s.id, channel: outChannel(s, c) });
    sendJson(res, 200, outChannel(s, c));
  });

  api('DELETE', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)$/, (req, res, { params: [sid, cid] }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const c = channelOf(s, cid);
    dropMessages(c);
    s.channels = s.channels.filter((x) => x !== c);
    save();
    if (c.channel_type === 'voice') signaling.channelDeleted(s.id, c.id);
    push(s, { type: 'channel_deleted', serverId: s.id, channelId: c.id });
    sendJson(res, 200, { ok: true });
  });

  // ------------------------------------------------------------------ channel messages

  const MESSAGES = /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages$/;
  ctx.bodyLimit('POST', MESSAGES, { json: MAX_FILE_BASE64 + (256 << 10), multipart: MAX_CHANNEL_FILE_BYTES + (1 << 20) });

  api('GET', MESSAGES, (req, res, { params: [sid, cid], url }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    let list = messagesOf(textChannel(s, cid));
    const before = url.searchParams.get('before');
    const limitText = url.searchParams.get('limit');
    if (before !== null) {
      const i = list.findIndex((m) => m.id === before);
      if (i < 0) refuse(404, 'Žinutė nerasta');
      list = list.slice(0, i);
    }
    const after = url.searchParams.get('after');
    if (after !== null) {
      const i = list.findIndex((m) => m.id === after);
      if (i < 0) refuse(404, 'Žinutė nerasta');
      list = list.slice(i + 1);
    }
    let hasMore = false;
    if (limitText !== null) {
      const limit = Number(limitText);
      if (!Number.isInteger(limit) || limit < 1 || limit > MAX_PAGE) refuse(400, `limit turi būti 1..${MAX_PAGE}`);
      hasMore = list.length > limit;
      list = list.slice(-limit);
    }
    sendJson(res, 200, { messages: list.map(outMessage), hasMore });
  });

  api('POST', MESSAGES, (req, res, { params: [sid, cid], body, parts }) => {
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
    messagesOf(c).push(m);
    save();
    const out = outMessage(m);
    push(s, { type: 'channel_message', serverId: s.id, channelId: c.id, message: out, fromUserId: acc.user.id });
    sendJson(res, 201, out);
  });

  const MESSAGE = /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages\/([^/]+)$/;

  api('PATCH', MESSAGE, (req, res, { params: [sid, cid, mid], body }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const c = textChannel(s, cid);
    const { m } = authored(acc.user.id, findMessage(c, mid));
    const b = json(res, body);
    m.text = cleanText(b.text, false);
    m.edited = true;
    save();
    const out = outMessage(m);
    push(s, { type: 'channel_message_edited', serverId: s.id, channelId: c.id, messageId: m.id, message: out, fromUserId: acc.user.id });
    sendJson(res, 200, { ok: true, message: out });
  });

  api('DELETE', MESSAGE, (req, res, { params: [sid, cid, mid] }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const c = textChannel(s, cid);
    const { list, i, m } = authored(acc.user.id, findMessage(c, mid));
    list.splice(i, 1);
    dropFile(m);
    save();
    push(s, { type: 'channel_message_deleted', serverId: s.id, channelId: c.id, messageId: m.id, fromUserId: acc.user.id });
    sendJson(res, 200, { ok: true });
  });

  // One user's reaction added or taken back; the whole reaction state is pushed.
  const react = (userId, { serverId, channelId, messageId, emoji, add }) => {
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
    save();
    push(s, { type: 'channel_reaction', serverId: s.id, channelId: c.id, messageId: m.id, reactions, fromUserId: userId });
    return reactions;
  };

  api('POST', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages\/([^/]+)\/reactions$/, (req, res, { params: [serverId, channelId, messageId], body }) => {
    const acc = me(req, res);
    const b = json(res, body);
    const reactions = react(acc.user.id, { serverId, channelId, messageId, emoji: b.emoji, add: b.add });
    sendJson(res, 200, { ok: true, reactions });
  });

  // Frames answer a refusal with its text (sent back as an error frame).
  const frame = (fn) => (acc, msg, ws) => {
    try {
      return fn(acc, msg, ws);
    } catch (e) {
      if (e instanceof Refusal) return e.text;
      throw e;
    }
  };
  hub.on('channel_reaction', frame((acc, msg) => { react(acc.user.id, msg); }));
  hub.on('channel_typing', frame((acc, msg) => {
    if (typeof msg.serverId !== 'string' || typeof msg.channelId !== 'string') refuse(400, 'Trūksta serverId arba channelId');
    const s = memberServer(acc.user.id, msg.serverId);
    const c = textChannel(s, msg.channelId);
    push(s, { type: 'channel_typing', serverId: s.id, channelId: c.id, fromUserId: acc.user.id, displayName: acc.user.displayName }, acc.user.id);
  }));

  // ------------------------------------------------------------------ invitations

  const newCode = () => {
    for (;;) {
      let code = '';
      for (let i = 0; i < CODE_LENGTH; i++) code += CODE_CHARS[crypto.randomInt(CODE_CHARS.length)];
      if (!own(db.invites, code)) return code;
    }
  };
  // The code of a pasted link ("…/i/<code>…") or of a bare code.
  const codeFrom = (text) => {
    const t = text.trim();
    const at = t.indexOf('/i/');
    const m = at >= 0 ? /^[A-Za-z0-9]+/.exec(t.slice(at + 3)) : /^[A-Za-z0-9]+$/.exec(t);
    if (!m) refuse(400, 'Netinkamas pakvietimo kodas');
    return m[0];
  };
  const validInvite = (code) => {
    const inv = own(db.invites, code) ? db.invites[code] : null;
    if (!inv || !own(db.servers, inv.serverId)) refuse(404, 'Pakvietimas nerastas');
    if (now() >= inv.expiresAt) refuse(410, 'Pakvietimas nebegalioja');
    if (inv.maxUses !== null && inv.uses >= inv.maxUses) refuse(410, 'Pakvietimas išnaudotas');
    return inv;
  };
  const linkOf = (req, code) => {
    const host = req.headers.host;
    return host && /^[A-Za-z0-9.:[\]-]{1,255}$/.test(host) ? `http://${host}/i/${code}` : code;
  };
  const outInvite = (req, inv) => ({
    inviteCode: linkOf(req, inv.code), code: inv.code, expiresAt: inv.expiresAt, maxUses: inv.maxUses, uses: inv.uses,
  });

  api('GET', /^\/api\/servers\/([^/]+)\/invite$/, (req, res, { params: [sid], url }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    const maxText = url.searchParams.get('maxUses');
    let maxUses = null;
    if (maxText !== null) {
      maxUses = Number(maxText);
      if (!Number.isInteger(maxUses) || maxUses < 1 || maxUses > 1000) refuse(400, 'maxUses turi būti 1..1000');
    }
    const t = now();
    for (const [code, inv] of Object.entries(db.invites)) {
      if (t >= inv.expiresAt || (inv.maxUses !== null && inv.uses >= inv.maxUses)) delete db.invites[code];
    }
    let inv = maxUses === null && Object.values(db.invites).find((x) =>
      x.serverId === s.id && x.createdBy === acc.user.id && x.maxUses === null && x.expiresAt - t > INVITE_REUSE_MIN_MS);
    if (!inv) {
      inv = { code: newCode(), serverId: s.id, createdBy: acc.user.id, createdAt: t, expiresAt: t + INVITE_TTL_MS, maxUses, uses: 0 };
      db.invites[inv.code] = inv;
    }
    save();
    sendJson(res, 200, outInvite(req, inv));
  });

  // What an invitation leads to, for whoever holds the code: no sign-in.
  api('GET', /^\/api\/invite\/([^/]+)$/, (req, res, { params: [code] }) => {
    const inv = validInvite(code);
    const s = db.servers[inv.serverId];
    sendJson(res, 200, {
      server: { id: s.id, name: s.name, icon: s.icon ?? null },
      channels: s.channels.map((c) => ({ id: c.id, name: c.name, channel_type: c.channel_type })),
      expiresAt: inv.expiresAt,
    });
  });

  // The link opened outside the application (a browser): a plain text that says what to do.
  route('GET', /^\/i\/([A-Za-z0-9]+)$/, (req, res, { params: [code] }) => {
    let status = 200;
    let text;
    try {
      const s = db.servers[validInvite(code).serverId];
      text = `Quillamar pakvietimas į serverį „${s.name}“.\nĮklijuok šią nuorodą programoje: Prisijungti prie serverio.\n`;
    } catch (e) {
      if (!(e instanceof Refusal)) throw e;
      status = e.status;
      text = e.text + '\n';
    }
    const body = Buffer.from(text);
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length, 'X-Content-Type-Options': 'nosniff' });
    res.end(body);
  });
}
