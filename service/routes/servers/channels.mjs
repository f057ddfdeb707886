// A server's text and voice channels: the list, creation, renaming and deletion (with their
// messages).
import { refuse, MAX_CHANNELS } from './shared.mjs';

export default function register(ctx, kit) {
  const { sendJson, save, signaling } = ctx;
  const { api, me, json, outChannel, push, memberServer, ownedServer, channelOf, cleanName, cleanType, newChannel, dropMessages } = kit;

  api('GET', /^\/api\/servers\/([^/]+)\/channels$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    sendJson(res, 200, { channels: s.channels.map((c) => outChannel(s, c)) });
  });

  api('POST', /^\/api\/servers\/([^/]+)\/channels$/, async (req, res, { params: [sid], body }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const b = json(res, body);
    const name = cleanName(b.name, 'Įvesk kanalo pavadinimą');
    const type = cleanType(b.channel_type);
    if (s.channels.length >= MAX_CHANNELS) refuse(400, `Serveryje gali būti daugiausia ${MAX_CHANNELS} kanalų`);
    const c = newChannel(name, type);
    s.channels.push(c);
    await save();
    push(s, { type: 'channel_created', serverId: s.id, channel: outChannel(s, c) });
    sendJson(res, 201, outChannel(s, c));
  });

  api('PATCH', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)$/, async (req, res, { params: [sid, cid], body }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const c = channelOf(s, cid);
    const b = json(res, body);
    if (b.channel_type !== undefined && cleanType(b.channel_type) !== c.channel_type) {
      refuse(400, 'Kanalo tipo pakeisti negalima');
    }
    c.name = cleanName(b.name, 'Įvesk kanalo pavadinimą');
    await save();
    push(s, { type: 'channel_updated', serverId: s.id, channel: outChannel(s, c) });
    sendJson(res, 200, outChannel(s, c));
  });

  api('DELETE', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)$/, async (req, res, { params: [sid, cid] }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const c = channelOf(s, cid);
    dropMessages(c);
    s.channels = s.channels.filter((x) => x !== c);
    await save();
    if (c.channel_type === 'voice') signaling.channelDeleted(s.id, c.id);
    push(s, { type: 'channel_deleted', serverId: s.id, channelId: c.id });
    sendJson(res, 200, { ok: true });
  });
}
