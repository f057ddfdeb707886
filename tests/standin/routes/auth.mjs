// Accounts of the stand-in service: sign-in, registration, profile, the first lists the page
// loads after sign-in, and the update manifest. Every answer carries CORS headers so that the
// page also works when it runs in a plain browser without the native proxy.
//
// Control hooks:
//   POST /__control/latest {"version", "notes", "platforms"}  what /latest.json answers
//   POST /__control/friend-requests {"count": N}               the pending request count
//   POST /__control/users {}                                   answers the registered users (no secrets)
import crypto from 'node:crypto';

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
};

const hashPassword = (password, salt) => crypto.scryptSync(String(password), salt, 32).toString('hex');

function readJson(body) {
  if (!body.length) return {};
  try {
    const v = JSON.parse(body.toString('utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

export default function register({ state, route, sendJson, bearer, onReset, control }) {
  const json = (res, status, value) => sendJson(res, status, value, CORS);

  onReset(() => {
    state.data.accounts = new Map();   // id -> {user, email, phone, salt, hash}
    state.data.sessions = new Map();   // token -> user id
    state.data.servers = [];
    state.data.friendRequestCount = 0;
    state.data.latest = { version: '0.4.68', notes: '', platforms: {} };
    state.data.nextUserNumber = 1;
  });

  control('latest', (req, res, body) => { state.data.latest = body; sendJson(res, 200, { ok: true }); });
  control('friend-requests', (req, res, body) => {
    state.data.friendRequestCount = Number(body.count) || 0;
    sendJson(res, 200, { ok: true });
  });
  control('users', (req, res) => {
    sendJson(res, 200, [...state.data.accounts.values()].map((a) => ({ ...a.user, email: a.email, phone: a.phone })));
  });

  const accountBy = (pred) => [...state.data.accounts.values()].find(pred);
  const issueToken = (userId) => {
    const token = crypto.randomBytes(24).toString('hex');
    state.data.sessions.set(token, userId);
    state.tokens.add(token);   // other route modules accept it through requireAuth
    return token;
  };
  const signedIn = (req, res) => {
    const id = state.data.sessions.get(bearer(req) ?? '');
    const acc = id && state.data.accounts.get(id);
    if (!acc) {
      json(res, 401, { error: 'Unauthorized' });
      return null;
    }
    return acc;
  };

  route('OPTIONS', /^\/.*$/, (req, res) => {
    res.writeHead(204, CORS);
    res.end();
  });

  route('POST', '/api/login', (req, res, { body }) => {
    const b = readJson(body);
    if (!b || typeof b.password !== 'string') return json(res, 400, { ok: false, error: 'Neteisinga užklausa' });
    const acc = typeof b.email === 'string'
      ? accountBy((a) => a.email && a.email.toLowerCase() === b.email.trim().toLowerCase())
      : typeof b.phone === 'string' ? accountBy((a) => a.phone === b.phone || a.user.username === b.phone) : null;
    if (!acc || hashPassword(b.password, acc.salt) !== acc.hash) {
      return json(res, 401, { ok: false, error: 'Neteisingi prisijungimo duomenys' });
    }
    json(res, 200, { ok: true, user: acc.user, token: issueToken(acc.user.id) });
  });

  route('POST', '/api/register', (req, res, { body }) => {
    const b = readJson(body);
    if (!b) return json(res, 400, { ok: false, error: 'Neteisinga užklausa' });
    const username = typeof b.username === 'string' ? b.username.trim() : '';
    const password = typeof b.password === 'string' ? b.password : '';
    const email = typeof b.email === 'string' ? b.email.trim() : null;
    const phone = typeof b.phone === 'string' ? b.phone : null;
    if (!username || username.length > 32) return json(res, 400, { ok: false, error: 'Netinkamas vartotojo vardas' });
    if (password.length < 6) return json(res, 400, { ok: false, error: 'Slaptažodis per trumpas' });
    if (!email && !phone) return json(res, 400, { ok: false, error: 'Reikia el. pašto arba telefono' });
    if (accountBy((a) => a.user.username.toLowerCase() === username.toLowerCase())) {
      return json(res, 409, { ok: false, error: 'Toks vartotojo vardas jau užimtas' });
    }
    if (email && accountBy((a) => a.email && a.email.toLowerCase() === email.toLowerCase())) {
      return json(res, 409, { ok: false, error: 'Šis el. paštas jau naudojamas' });
    }
    const n = state.data.nextUserNumber++;
    const user = {
      id: 'user-' + n,
      username,
      displayName: typeof b.displayName === 'string' && b.displayName.trim() ? b.displayName.trim().slice(0, 32) : username,
      avatar: null,
      userCode: String(1000 + n),
    };
    const salt = crypto.randomBytes(8).toString('hex');
    state.data.accounts.set(user.id, { user, email, phone, salt, hash: hashPassword(password, salt) });
    json(res, 201, { ok: true, user, token: issueToken(user.id) });
  });

  route('GET', '/api/me', (req, res) => {
    const acc = signedIn(req, res);
    if (acc) json(res, 200, { user: acc.user });
  });

  route('PATCH', '/api/me', (req, res, { body }) => {
    const acc = signedIn(req, res);
    if (!acc) return;
    const b = readJson(body);
    if (!b) return json(res, 400, { error: 'Neteisinga užklausa' });
    if (typeof b.displayName === 'string' && b.displayName.trim()) acc.user.displayName = b.displayName.trim().slice(0, 32);
    if ('avatar' in b) {
      if (b.avatar !== null && !(typeof b.avatar === 'string' && b.avatar.startsWith('data:image/'))) {
        return json(res, 400, { error: 'Netinkamas paveikslėlis' });
      }
      acc.user.avatar = b.avatar;
    }
    json(res, 200, { user: acc.user });
  });

  route('GET', '/api/servers', (req, res) => {
    if (signedIn(req, res)) json(res, 200, { servers: state.data.servers });
  });

  route('GET', '/api/friends/requests/count', (req, res) => {
    if (signedIn(req, res)) json(res, 200, { count: state.data.friendRequestCount });
  });

  route('GET', '/latest.json', (req, res) => json(res, 200, state.data.latest));
}
