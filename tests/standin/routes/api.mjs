// Service API paths used by the native proxy, the uploads and the invitation lookup.
const PNG_1x1 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

export default function register({ state, route, sendJson, requireAuth, onReset, control }) {
  onReset(() => { state.data.invites = new Map(); state.data.nextMessageId = 1; });
  // POST /__control/invite {"code": "...", "invite": {...}}: what /api/invite/{code} answers.
  control('invite', (req, res, body) => {
    state.data.invites.set(body.code, body.invite);
    sendJson(res, 200, { ok: true });
  });

  // Who the bearer token belongs to, for the proxy's checks (the accounts routes own /api/me).
  route('GET', '/api/whoami', (req, res) => {
    if (requireAuth(req, res)) sendJson(res, 200, { id: 'u1', username: 'standin' });
  });

  // Answers what it received, for checks of method, headers and body on the wire.
  route('*', '/api/echo', (req, res, { body }) => {
    if (!requireAuth(req, res)) return;
    sendJson(res, 200, { method: req.method, contentType: req.headers['content-type'] ?? null, body: body.toString('utf8') });
  });

  const messageFrom = (parts, extra) => {
    const field = (n) => parts.find((p) => p.name === n);
    const file = field('file');
    return {
      id: 'm' + state.data.nextMessageId++,
      author: field('author')?.text ?? null,
      text: field('text')?.text ?? null,
      image_filename: field('image_filename')?.text ?? null,
      file_size: file ? file.size : null,
      ...extra,
    };
  };
  const upload = (extra) => (req, res, { entry, params }) => {
    if (!requireAuth(req, res)) return;
    if (!entry.parts) return sendJson(res, 400, { error: 'multipart expected' });
    sendJson(res, 201, messageFrom(entry.parts, extra(params)));
  };
  route('POST', /^\/api\/servers\/([^/]+)\/channels\/([^/]+)\/messages$/, upload(([s, c]) => ({ server_id: s, channel_id: c })));
  route('POST', /^\/api\/dms\/([^/]+)\/messages$/, upload(([f]) => ({ friend_id: f })));

  // The invitation lookup is public: a request that carries credentials is refused.
  route('GET', /^\/api\/invite\/([^/]+)$/, (req, res, { params: [code] }) => {
    if (req.headers.authorization !== undefined) return sendJson(res, 400, { error: 'Authorization not expected' });
    const invite = state.data.invites.get(code);
    if (invite === undefined) return sendJson(res, 404, { error: 'Kvietimas nerastas' });
    sendJson(res, 200, invite);
  });

  route('GET', /^\/img\/([^/]+)$/, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG_1x1.length });
    res.end(PNG_1x1);
  });
}
