// What the server routes share: the refusal mechanism, the records as the page reads them, the
// rights checks, the input checks and the invitation codes.
import crypto from 'node:crypto';
import { validAvatar, hasHiddenChars, NAME_CHARS_ERROR } from '../accounts.mjs';
import { MAX_TEXT } from '../dms.mjs';
import { channelConv } from '../../store.mjs';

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
export const MAX_EMOJI_CHARS = 32;
export const INVITE_TTL_MS = 7 * 24 * 60 * 60 * 1000;
// A code is answered again only while it stays valid this long, so that "valid for 7 days" holds.
export const INVITE_REUSE_MIN_MS = 24 * 60 * 60 * 1000;
const CODE_LENGTH = 12;   // 62^12: about 71 bits
const CODE_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
export const MIME = /^[a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]+$/i;
export const CONTROL_CHARS = /[\u0000-\u001f\u007f]/;

export class Refusal {
  constructor(status, text) { this.status = status; this.text = text; }
}
export const refuse = (status, text) => { throw new Refusal(status, text); };
export const ANSWERED = Symbol('answered');
export const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

export function serverKit(ctx) {
  const { route, sendJson, fail, readJson, userOf, db, hub, store, control, onReset } = ctx;
  let clockOffset = 0;
  onReset(() => { clockOffset = 0; });
  control('clock', (req, res, body) => {
    clockOffset = Number(body.offsetMs) || 0;
    sendJson(res, 200, { ok: true });
  });
  const now = () => Date.now() + clockOffset;

  // Handlers throw their refusals: answered with the status and text, nothing stored. ANSWERED
  // is thrown where the answer went out already (401, a body that is not JSON).
  const api = (method, pattern, fn) => route(method, pattern, async (req, res, m) => {
    try {
      return await fn(req, res, m);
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
  const findMessage = (c, mid) => {
    const m = store.messages.find(channelConv(c.id), mid);
    if (!m) refuse(404, 'Žinutė nerasta');
    return { m };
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
    for (const imageId of store.messages.removeAll(channelConv(c.id))) dropFile({ imageId });
  };
  const dropFile = (m) => {
    if (!m.imageId) return;
    delete db.attachments[m.imageId];
    store.deleteAttachment(m.imageId);
  };
  const roomForOneMore = (userId) => {
    if (serversOf(userId).length >= MAX_SERVERS_PER_USER) refuse(400, `Galite būti daugiausia ${MAX_SERVERS_PER_USER} serverių narys`);
  };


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

  return {
    now, api, me, json, outServer, outChannel, outMember, outMessage, push, serversOf, memberServer,
    ownedServer, channelOf, textChannel, findMessage, authored, cleanName, cleanIcon, cleanType, cleanText,
    cleanAuthor, cleanFilename, decodeDataUrl, newId, newChannel, dropMessages, dropFile, roomForOneMore,
    newCode, codeFrom, validInvite, linkOf, outInvite,
  };
}
