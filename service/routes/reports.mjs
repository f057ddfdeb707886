// Reports of messages, kept for whoever runs the service. A user reports only a message they can
// read: one of their direct or group chats ({reportType "dm", userA, userB}: the own id and the
// friend's or the group's id), or a channel of a server they belong to ({reportType "channel",
// serverId, channelId}). The report keeps a copy of the message as it was, since its author may
// edit or delete it afterwards. Reporting the same message again answers success and stores nothing.
import { convKey } from './dms.mjs';
import { dmConv, groupConv, channelConv } from '../store.mjs';

export const MAX_REASON = 256;
const own = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);

export default function register({ route, sendJson, fail, readJson, userOf, db, save, store }) {
  // The conversation the reporter may read, or a refusal {status, text}.
  const dmList = (me, b) => {
    if (typeof b.userA !== 'string' || typeof b.userB !== 'string') return { status: 400, text: 'Trūksta userA arba userB' };
    if (b.userA !== me && b.userB !== me) return { status: 403, text: 'Pranešti galima tik apie savo pokalbių žinutes' };
    const other = b.userA === me ? b.userB : b.userA;
    if (own(db.groups, other)) {
      if (!db.groups[other].memberIds.includes(me)) return { status: 403, text: 'Pranešti galima tik apie savo pokalbių žinutes' };
      return groupConv(other);
    }
    return dmConv(convKey(me, other));
  };
  const channelList = (me, b) => {
    if (typeof b.serverId !== 'string' || typeof b.channelId !== 'string') return { status: 400, text: 'Trūksta serverId arba channelId' };
    if (!own(db.servers, b.serverId)) return { status: 404, text: 'Serveris nerastas' };
    const s = db.servers[b.serverId];
    if (!s.memberIds.includes(me)) return { status: 403, text: 'Nesate šio serverio narys' };
    const c = s.channels.find((x) => x.id === b.channelId);
    if (!c) return { status: 404, text: 'Kanalas nerastas' };
    return channelConv(c.id);
  };

  route('POST', '/api/report', async (req, res, { body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    const me = acc.user.id;
    if (typeof b.messageId !== 'string' || !b.messageId) return fail(res, 400, 'Trūksta messageId');
    if (b.reportType !== 'dm' && b.reportType !== 'channel') return fail(res, 400, 'Netinkamas reportType');
    if (b.reason !== undefined && b.reason !== null && typeof b.reason !== 'string') return fail(res, 400, 'Netinkama priežastis');
    const conv = b.reportType === 'dm' ? dmList(me, b) : channelList(me, b);
    if (typeof conv !== 'string') return fail(res, conv.status, conv.text);
    const m = store.messages.find(conv, b.messageId);
    if (!m) return fail(res, 404, 'Žinutė nerasta');
    if (db.reports.some((r) => r.by === me && r.messageId === m.id)) return sendJson(res, 200, { ok: true });
    const report = {
      by: me, at: Date.now(), messageId: m.id, reason: (b.reason || '').slice(0, MAX_REASON), reportType: b.reportType,
      message: { authorId: m.authorId, text: m.text, timestamp: m.timestamp, imageId: m.imageId ?? null },
    };
    for (const k of b.reportType === 'dm' ? ['userA', 'userB'] : ['serverId', 'channelId']) report[k] = b[k];
    db.reports.push(report);
    await save();
    sendJson(res, 200, { ok: true });
  });
}
