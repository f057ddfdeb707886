// The servers themselves: the list, creation, the mutual servers of two users, joining by an
// invitation, reading, renaming and deleting.
import { refuse, own } from './shared.mjs';

export default function register(ctx, kit) {
  const { sendJson, db, save, signaling } = ctx;
  const { now, api, me, json, outServer, outMember, push, serversOf, memberServer, ownedServer, cleanName, cleanIcon, newId, newChannel, dropMessages, roomForOneMore, codeFrom, validInvite } = kit;

  api('GET', '/api/servers', (req, res) => {
    const acc = me(req, res);
    sendJson(res, 200, { servers: serversOf(acc.user.id).map(outServer) });
  });

  api('POST', '/api/servers', async (req, res, { body }) => {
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
    await save();
    sendJson(res, 201, outServer(s));
  });

  // Registered before the routes that take a server id, which "mutual" and "join" are not.
  api('GET', /^\/api\/servers\/mutual\/([^/]+)$/, (req, res, { params: [other] }) => {
    const acc = me(req, res);
    if (!own(db.accounts, other)) refuse(404, 'Vartotojas nerastas');
    const mutual = serversOf(acc.user.id).filter((s) => s.memberIds.includes(other)).map(outServer);
    sendJson(res, 200, { mutual, count: mutual.length });
  });

  api('POST', '/api/servers/join', async (req, res, { body }) => {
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
    await save();
    push(s, { type: 'server_member_joined', serverId: s.id, server: outServer(s), member: outMember(s, id) });
    sendJson(res, 200, outServer(s));
  });

  api('GET', /^\/api\/servers\/([^/]+)$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    sendJson(res, 200, outServer(memberServer(acc.user.id, sid)));
  });

  api('PATCH', /^\/api\/servers\/([^/]+)$/, async (req, res, { params: [sid], body }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    const b = json(res, body);
    if (!('name' in b) && !('icon' in b)) refuse(400, 'Nėra ką keisti: tikėtasi name arba icon');
    const name = 'name' in b ? cleanName(b.name, 'Įvesk serverio pavadinimą') : s.name;
    const icon = 'icon' in b ? cleanIcon(b.icon) : s.icon;
    s.name = name;
    s.icon = icon;
    await save();
    push(s, { type: 'server_updated', server: outServer(s) });
    sendJson(res, 200, outServer(s));
  });

  api('DELETE', /^\/api\/servers\/([^/]+)$/, async (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    const s = ownedServer(acc.user.id, sid);
    for (const c of s.channels) dropMessages(c);
    for (const [code, inv] of Object.entries(db.invites)) if (inv.serverId === s.id) delete db.invites[code];
    delete db.servers[s.id];
    await save();
    signaling.serverDeleted(s.id);
    push(s, { type: 'server_deleted', serverId: s.id });
    sendJson(res, 200, { ok: true });
  });
}
