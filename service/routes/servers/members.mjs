// A server's members: the list, leaving and removal by the owner.
import { refuse } from './shared.mjs';

export default function register(ctx, kit) {
  const { sendJson, save, signaling } = ctx;
  const { api, me, outMember, push, memberServer } = kit;

  api('GET', /^\/api\/servers\/([^/]+)\/members$/, (req, res, { params: [sid] }) => {
    const acc = me(req, res);
    const s = memberServer(acc.user.id, sid);
    sendJson(res, 200, { members: s.memberIds.map((id) => outMember(s, id)).filter(Boolean) });
  });

  api('DELETE', /^\/api\/servers\/([^/]+)\/members\/([^/]+)$/, async (req, res, { params: [sid, who] }) => {
    const acc = me(req, res);
    const id = acc.user.id;
    const s = memberServer(id, sid);
    if (who === id && s.ownerId === id) refuse(400, 'Savininkas negali palikti serverio – jį galima ištrinti');
    if (who !== id && s.ownerId !== id) refuse(403, 'Šalinti narius gali tik serverio savininkas');
    if (!s.memberIds.includes(who)) refuse(404, 'Narys nerastas');
    const before = { memberIds: [...s.memberIds] };
    s.memberIds = s.memberIds.filter((x) => x !== who);
    await save();
    signaling.memberRemoved(s.id, who);
    push(before, { type: 'server_member_left', serverId: s.id, userId: who, removedBy: who === id ? null : id });
    sendJson(res, 200, { ok: true });
  });
}
