// Friends, friend requests and the user search. A friendship is kept on both sides; a request
// from A to B that meets B's request to A becomes a friendship at once. Each change is pushed as
// friend_requests_changed to the users concerned.

export const MAX_SEARCH_RESULTS = 20;
// Ids from the page are looked up as own keys only (Object.hasOwn): "constructor" is nobody.

export default function register(ctx) {
  const { route, sendJson, fail, readJson, userOf, db, save, hub } = ctx;

  const friendsOf = (id) => db.friends[id] || (db.friends[id] = []);
  const areFriends = (a, b) => (db.friends[a] || []).includes(b);
  const requestBetween = (from, to) => db.requests.findIndex((r) => r.from === from && r.to === to);
  const publicUser = (id) => db.accounts[id]?.user;
  ctx.areFriends = areFriends;

  const befriend = (a, b) => {
    if (!areFriends(a, b)) friendsOf(a).push(b);
    if (!areFriends(b, a)) friendsOf(b).push(a);
    db.requests = db.requests.filter((r) => !((r.from === a && r.to === b) || (r.from === b && r.to === a)));
  };
  // The pushes of a new friendship, once it is stored.
  const announceFriends = (a, b) => {
    for (const [x, y] of [[a, b], [b, a]]) {
      hub.sendTo(x, { type: 'friend_requests_changed' });
      if (hub.isOnline(y)) hub.sendTo(x, { type: 'friend_online', userId: y });
    }
  };

  route('GET', '/api/friends', (req, res) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const friends = (db.friends[acc.user.id] || []).map(publicUser).filter(Boolean)
      .map((u) => ({ ...u, isOnline: hub.isOnline(u.id) }));
    sendJson(res, 200, { friends });
  });

  route('POST', '/api/friends', async (req, res, { body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    if (typeof b.friendId !== 'string' || !b.friendId) return fail(res, 400, 'Trūksta friendId');
    const me = acc.user.id;
    const other = b.friendId;
    if (other === me) return fail(res, 400, 'Negalite pridėti savęs');
    if (!Object.hasOwn(db.accounts, other)) return fail(res, 404, 'Vartotojas nerastas');
    if (areFriends(me, other)) return fail(res, 409, 'Jūs jau draugai');
    if (requestBetween(me, other) >= 0) return fail(res, 409, 'Prašymas jau išsiųstas');
    const accepts = requestBetween(other, me) >= 0;
    if (accepts) befriend(me, other);
    else db.requests.push({ from: me, to: other, at: Date.now() });
    await save();
    if (accepts) announceFriends(me, other);
    else hub.sendTo(other, { type: 'friend_requests_changed' });
    sendJson(res, 200, { ok: true });
  });

  route('DELETE', /^\/api\/friends\/([^/]+)$/, async (req, res, { params: [other] }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const me = acc.user.id;
    const pending = db.requests.some((r) => (r.from === me && r.to === other) || (r.from === other && r.to === me));
    if (!areFriends(me, other) && !pending) return fail(res, 404, 'Nesate draugai');
    db.friends[me] = (db.friends[me] || []).filter((x) => x !== other);
    // A request to a name such as "constructor" (older data may hold one) goes like any other;
    // such a name has no list of its own to change.
    if (Object.hasOwn(db.friends, other)) db.friends[other] = db.friends[other].filter((x) => x !== me);
    db.requests = db.requests.filter((r) => !((r.from === me && r.to === other) || (r.from === other && r.to === me)));
    await save();
    hub.sendTo(other, { type: 'friend_requests_changed' });
    sendJson(res, 200, { ok: true });
  });

  route('GET', '/api/friends/requests', (req, res) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const requests = db.requests.filter((r) => r.to === acc.user.id).map((r) => {
      const u = publicUser(r.from);
      return u && { from: u.id, username: u.username, displayName: u.displayName, avatar: u.avatar };
    }).filter(Boolean);
    sendJson(res, 200, { requests });
  });

  route('GET', '/api/friends/requests/count', (req, res) => {
    const acc = userOf(req, res);
    if (acc) sendJson(res, 200, { count: db.requests.filter((r) => r.to === acc.user.id && db.accounts[r.from]).length });
  });

  route('POST', /^\/api\/friends\/requests\/([^/]+)\/(accept|reject)$/, async (req, res, { params: [from, what] }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const me = acc.user.id;
    const i = requestBetween(from, me);
    if (i < 0) return fail(res, 404, 'Prašymas nerastas');
    if (what === 'accept') befriend(me, from);
    else db.requests.splice(i, 1);
    await save();
    if (what === 'accept') {
      announceFriends(me, from);
    } else {
      hub.sendTo(from, { type: 'friend_requests_changed' });
      hub.sendTo(me, { type: 'friend_requests_changed' });
    }
    sendJson(res, 200, { ok: true });
  });

  route('GET', /^\/api\/friends\/status\/([^/]+)$/, (req, res, { params: [other] }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const me = acc.user.id;
    const status = areFriends(me, other) ? 'friend'
      : requestBetween(me, other) >= 0 ? 'pending_sent'
      : requestBetween(other, me) >= 0 ? 'pending_received' : 'none';
    sendJson(res, 200, { status });
  });

  route('GET', /^\/api\/friends\/mutual\/([^/]+)$/, (req, res, { params: [other] }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const theirs = new Set(Object.hasOwn(db.friends, other) ? db.friends[other] : []);
    const mutual = (db.friends[acc.user.id] || []).filter((x) => theirs.has(x)).map(publicUser).filter(Boolean);
    sendJson(res, 200, { mutual, count: mutual.length });
  });

  // By user name (a leading "@" allowed) or the exact user code, never by shown name: shown names
  // are not unique and anyone may take anyone's. The own account is left out.
  route('GET', '/api/users/search', (req, res, { url }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const q = (url.searchParams.get('q') || '').trim().replace(/^@/, '').toLowerCase();
    if (q.length < 2) return fail(res, 400, 'Įvesk bent 2 simbolius');
    if (q.length > 64) return fail(res, 400, 'Per ilga paieška');
    const users = Object.values(db.accounts).map((a) => a.user)
      .filter((u) => u.id !== acc.user.id && (u.username.toLowerCase().includes(q) || u.userCode === q))
      .slice(0, MAX_SEARCH_RESULTS)
      .map((u) => ({ ...u, isOnline: areFriends(acc.user.id, u.id) ? hub.isOnline(u.id) : undefined }));
    sendJson(res, 200, { users });
  });
}
