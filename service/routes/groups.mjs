// Group chats: a creator and up to ten of the creator's friends. Only members read, post to or
// change a group; the creator removes members, anyone leaves. Every change is pushed to the members
// (old and new) as groups_changed, every message as group_message.
import crypto from 'node:crypto';
import { validAvatar } from './accounts.mjs';
import { MAX_TEXT } from './dms.mjs';
import { groupConv } from '../store.mjs';

export const MAX_GROUP_MEMBERS = 11;   // the creator and ten friends
export const MAX_GROUP_NAME = 100;
// A name made of the members' shown names (32 characters each) may be longer than a typed one.
const MAX_STORED_NAME = MAX_GROUP_MEMBERS * 34;
const GROUP_ID = /^[A-Za-z0-9_-]{1,80}$/;
// Ids from the page are looked up as own keys only (Object.hasOwn): "constructor" is no group and nobody.

export default function register(ctx) {
  const { route, sendJson, fail, readJson, userOf, db, save, hub, store } = ctx;
  const areFriends = (a, b) => (db.friends[a] || []).includes(b);

  const changed = (ids) => { for (const id of new Set(ids)) hub.sendTo(id, { type: 'groups_changed' }); };
  // The group for a member, or null after answering 404 / 403.
  const memberGroup = (res, me, id) => {
    const g = Object.hasOwn(db.groups, id) ? db.groups[id] : null;
    if (!g) { fail(res, 404, 'Nerasta grupė'); return null; }
    if (!g.memberIds.includes(me)) { fail(res, 403, 'Neturite prieigos'); return null; }
    return g;
  };
  // New member ids: a list of the caller's friends' ids; a text error otherwise.
  const checkNewMembers = (me, ids) => {
    if (!Array.isArray(ids) || ids.some((x) => typeof x !== 'string')) return 'memberIds turi būti id sąrašas';
    for (const id of ids) {
      if (id === me) continue;
      if (!Object.hasOwn(db.accounts, id)) return 'Vartotojas nerastas: ' + id.slice(0, 64);
      if (!areFriends(me, id)) return 'Pakviesti galima tik draugus';
    }
    return null;
  };
  const checkName = (name) => {
    if (name === undefined || name === null) return null;
    if (typeof name !== 'string') return 'Netinkamas pavadinimas';
    if (name.length > MAX_STORED_NAME) return 'Pavadinimas per ilgas';
    return null;
  };

  route('GET', '/api/groups', (req, res) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const groups = Object.values(db.groups).filter((g) => g.memberIds.includes(acc.user.id));
    sendJson(res, 200, { groups });
  });

  // The page makes the id; posting a known id again (the page brings back a group it still holds)
  // answers the stored group to its members.
  route('POST', '/api/groups', async (req, res, { body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    const me = acc.user.id;
    const id = b.id === undefined ? 'group_' + Date.now() + '_' + crypto.randomBytes(4).toString('hex') : b.id;
    // Nor a name every object has: "__proto__" would not even be stored as a key, and the group's
    // messages are kept under the same id.
    if (typeof id !== 'string' || !GROUP_ID.test(id) || Object.hasOwn(Object.prototype, id)) return fail(res, 400, 'Netinkamas grupės id');
    if (db.groups[id]) {
      const g = memberGroup(res, me, id);
      if (g) sendJson(res, 200, g);
      return;
    }
    const bad = checkNewMembers(me, b.memberIds) || checkName(b.name) ||
      (b.avatar !== undefined && !validAvatar(b.avatar) ? 'Netinkamas paveikslėlis' : null);
    if (bad) return fail(res, 400, bad);
    const memberIds = [me, ...new Set(b.memberIds.filter((x) => x !== me))];
    if (memberIds.length < 2) return fail(res, 400, 'Grupei reikia bent vieno draugo');
    if (memberIds.length > MAX_GROUP_MEMBERS) return fail(res, 400, `Grupėje gali būti daugiausia ${MAX_GROUP_MEMBERS} nariai`);
    const g = { id, name: typeof b.name === 'string' ? b.name.trim() : '', avatar: b.avatar ?? null, memberIds, createdBy: me };
    db.groups[id] = g;
    await save();
    changed(memberIds);
    sendJson(res, 201, g);
  });

  // Rename or a new picture, by any member.
  route('PATCH', /^\/api\/groups\/([^/]+)$/, async (req, res, { params: [id], body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    const bad = checkName(b.name) || ('avatar' in b && !validAvatar(b.avatar) ? 'Netinkamas paveikslėlis' : null);
    if (bad) return fail(res, 400, bad);
    if (typeof b.name === 'string' && b.name.trim().length > MAX_GROUP_NAME) return fail(res, 400, 'Pavadinimas per ilgas');
    const g = memberGroup(res, acc.user.id, id);
    if (!g) return;
    if (typeof b.name === 'string') g.name = b.name.trim();
    if ('avatar' in b) g.avatar = b.avatar;
    await save();
    changed(g.memberIds);
    sendJson(res, 200, g);
  });

  route('POST', /^\/api\/groups\/([^/]+)\/members$/, async (req, res, { params: [id], body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    const me = acc.user.id;
    const bad = checkNewMembers(me, b.memberIds);
    if (bad) return fail(res, 400, bad);
    const g = memberGroup(res, me, id);
    if (!g) return;
    const next = [...new Set([...g.memberIds, ...b.memberIds])];
    if (next.length > MAX_GROUP_MEMBERS) return fail(res, 400, `Grupėje gali būti daugiausia ${MAX_GROUP_MEMBERS} nariai`);
    g.memberIds = next;
    await save();
    changed(next);
    sendJson(res, 200, g);
  });

  // A member leaves (their own id); the creator removes anyone.
  route('DELETE', /^\/api\/groups\/([^/]+)\/members\/([^/]+)$/, async (req, res, { params: [id, who] }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const me = acc.user.id;
    const g = memberGroup(res, me, id);
    if (!g) return;
    if (who !== me && g.createdBy !== me) return fail(res, 403, 'Šalinti narius gali tik grupės kūrėjas');
    if (!g.memberIds.includes(who)) return fail(res, 404, 'Narys nerastas');
    const before = g.memberIds;
    g.memberIds = before.filter((x) => x !== who);
    if (g.memberIds.length === 0) {
      delete db.groups[id];
      store.messages.removeAll(groupConv(id));
    }
    await save();
    changed(before);
    sendJson(res, 200, { ok: true });
  });

  // The whole history, oldest first; ?after=<message id> only the messages newer than that one,
  // ?before=<message id> those older, ?limit=N the newest N of them (and hasMore).
  route('GET', /^\/api\/groups\/([^/]+)\/messages$/, (req, res, { params: [id], url }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    if (!memberGroup(res, acc.user.id, id)) return;
    const page = ctx.historyPage(res, groupConv(id), url);
    if (!page) return;
    const paged = url.searchParams.get('limit') !== null;
    sendJson(res, 200, { messages: page.list.map(ctx.outMessage), ...(paged ? { hasMore: page.hasMore } : {}) });
  });

  route('POST', /^\/api\/groups\/([^/]+)\/messages$/, async (req, res, { params: [id], body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    if (typeof b.text !== 'string' || !b.text.trim()) return fail(res, 400, 'Tuščia žinutė');
    if (b.text.length > MAX_TEXT) return fail(res, 400, `Žinutė per ilga (daugiausia ${MAX_TEXT} simbolių)`);
    const me = acc.user.id;
    const g = memberGroup(res, me, id);
    if (!g) return;
    const m = ctx.newMessage(me, b.text);
    store.messages.add(groupConv(id), m);
    await save();
    const out = ctx.outMessage(m);
    for (const member of g.memberIds) hub.sendTo(member, { type: 'group_message', groupId: id, message: out });
    sendJson(res, 201, out);
  });
}
