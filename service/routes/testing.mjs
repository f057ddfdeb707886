// Test mode only: fixture routes for the native client's tests and control hooks. The fixture
// token ("standin-token", or those set through /__control/tokens) belongs to no account; requests
// that carry it are answered here, every other request falls through to the service's own routes.
//
// Control hooks:
//   POST /__control/invite {"code", "invite"}                what /api/invite/{code} answers for that code
//   POST /__control/latest {"version", "notes", "platforms"}  what /latest.json answers
//   POST /__control/users {}                                  the registered users (no secrets)
//   POST /__control/push {"userId"?, "message"}               a websocket push to one user or all
export default function register(ctx) {
  const { state, route, sendJson, bearer, onReset, control, PASS, db, hub, store } = ctx;
  const fixture = (req) => {
    const t = bearer(req);
    return t !== null && state.tokens.has(t);
  };
  const requireFixture = (req, res) => {
    if (fixture(req)) return true;
    sendJson(res, 401, { error: 'Unauthorized' });
    return false;
  };

  onReset(() => {
    state.data.invites = new Map();
    state.data.nextFixtureMessage = 1;
    state.data.latest = { version: '0.4.68', notes: '', platforms: {} };
    ctx.latestRelease = null;
  });
  control('invite', (req, res, body) => {
    state.data.invites.set(body.code, body.invite);
    sendJson(res, 200, { ok: true });
  });
  control('latest', (req, res, body) => {
    state.data.latest = body;
    ctx.latestRelease = body;
    sendJson(res, 200, { ok: true });
  });
  control('users', (req, res) => {
    sendJson(res, 200, Object.values(db.accounts).map((a) => ({ ...a.user, email: a.email, phone: a.phone })));
  });
  control('push', (req, res, body) => {
    if (body.userId) hub.sendTo(body.userId, body.message); else hub.broadcast(body.message);
    sendJson(res, 200, { ok: true });
  });

  route('GET', '/latest.json', (req, res) => sendJson(res, 200, state.data.latest));

  // Who the fixture token belongs to, for the proxy's checks.
  route('GET', '/api/whoami', (req, res) => {
    if (requireFixture(req, res)) sendJson(res, 200, { id: 'u1', username: 'standin' });
  });

  // Answers what it received, for checks of method, headers and body on the wire.
  route('*', '/api/echo', (req, res, { body }) => {
    if (!requireFixture(req, res)) return;
    sendJson(res, 200, { method: req.method, contentType: req.headers['content-type'] ?? null, body: body.toString('utf8') });
  });

  // Uploads with the fixture token: the form's fields echoed as a message record.
  const messageFrom = (parts, extra) => {
    const field = (n) => parts.find((p) => p.name === n);
    const file = field('file');
    return {
      id: 'm' + state.data.nextFixtureMessage++,
      author: field('author')?.text ?? null,
      text: field('text')?.text ?? null,
      image_filename: field('image_filename')?.text ?? null,
      file_size: file ? file.size : null,
      ...extra,
    };
  };
  const upload = (extra) => (req, res, { entry, params }) => {
    // A signed-in account's post is the service's own business.
    if (!fixture(req) && store.accountByToken(bearer(req))) return PASS;
    if (!requireFixture(req, res)) return;
    if (!entry.parts) return sendJson(res, 400, { error: 'multipart expected' });
    sendJson(res, 201, messageFrom(entry.parts, extra(params)));
  };
  route('POST', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages$/, upload(([s, c]) => ({ server_id: s, channel_id: c })));
  route('POST', /^\/api\/dms\/([^/]+)\/messages$/, upload(([f]) => ({ friend_id: f })));

  // The invitation lookup is public: a request for a scripted code that carries credentials is
  // refused. Other codes are the service's own invitations.
  route('GET', /^\/api\/invite\/([^/]+)$/, (req, res, { params: [code] }) => {
    const invite = state.data.invites.get(code);
    if (invite === undefined) return PASS;
    if (req.headers.authorization !== undefined) return sendJson(res, 400, { error: 'Authorization not expected' });
    sendJson(res, 200, invite);
  });
}
