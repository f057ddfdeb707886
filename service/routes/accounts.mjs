// Accounts: registration, sign-in and sign-out, the own profile (display name and picture).
// Passwords are kept as salted scrypt hashes; a session is a random 32-byte token of which only
// the SHA-256 digest is stored.
import crypto from 'node:crypto';
import { tokenDigest } from '../store.mjs';

const SCRYPT_KEY_BYTES = 32;
// On the thread pool: a hash takes tens of milliseconds, which the event loop (every other
// request and socket) must not wait for.
const hashPassword = (password, salt) => new Promise((resolve, reject) => {
  crypto.scrypt(String(password), salt, SCRYPT_KEY_BYTES, (e, key) => (e ? reject(e) : resolve(key.toString('hex'))));
});
const sameHash = (a, b) => a.length === b.length && crypto.timingSafeEqual(Buffer.from(a, 'hex'), Buffer.from(b, 'hex'));

export const MAX_NAME = 32;
// A profile picture is a data URL of a small JPEG (128 by 128 from the page's editor).
export const MAX_AVATAR_CHARS = 512 * 1024;

export const MIN_PASSWORD_CHARS = 6;
export const MAX_PASSWORD_BYTES = 1024;
// Names are shown to others: no control characters, nothing that turns the direction of the text
// around and nothing invisible, so that "\u202Eevil" cannot show reversed nor two names look alike.
const HIDDEN_CHARS = /[\p{Cc}\u061C\u180E\u200B-\u200F\u202A-\u202E\u2060-\u2064\u2066-\u2069\uFEFF]/u;
export const NAME_CHARS_ERROR = 'Varde negali būti valdymo, krypties keitimo ar nematomų simbolių';
export const hasHiddenChars = (v) => HIDDEN_CHARS.test(v);

export function passwordProblem(password) {
  if (password.trim().length < MIN_PASSWORD_CHARS) return 'Slaptažodis per trumpas';
  if (Buffer.byteLength(password, 'utf8') > MAX_PASSWORD_BYTES) return 'Slaptažodis per ilgas';
  return null;
}

// Sign-ins and registrations per address and per account within a window; above the limit the
// answer is 429 with Retry-After. QUILLAMAR_AUTH_LIMITS="perAddress,perAccount,windowSeconds";
// a test service has none unless set.
function authLimits(testMode) {
  const text = process.env.QUILLAMAR_AUTH_LIMITS ?? (testMode ? '' : '20,10,60');
  const [perAddress, perAccount, windowSeconds] = text.split(',').map(Number);
  if (!(perAddress > 0 && perAccount > 0 && windowSeconds > 0)) return null;
  return { perAddress, perAccount, windowMs: windowSeconds * 1000 };
}

export function validAvatar(v) {
  return v === null || (typeof v === 'string' && /^data:image\/[a-z0-9.+-]+[;,]/i.test(v) && v.length <= MAX_AVATAR_CHARS);
}

export default function register({ route, sendJson, fail, readJson, userOf, bearer, db, save, hub, signaling, CORS, store, testMode, control, onReset }) {
  const accountBy = (pred) => Object.values(db.accounts).find(pred);
  const issueToken = (userId) => {
    const token = crypto.randomBytes(32).toString('hex');
    store.startSession(tokenDigest(token), userId);
    return token;
  };

  const limits = authLimits(testMode);
  const attempts = new Map();   // "a:<address>" | "u:<account>" -> [times]
  // Seconds to wait before the next attempt under this key, or 0 (the attempt is then counted).
  const waitFor = (key, max) => {
    if (!limits) return 0;
    const now = store.now();
    const list = (attempts.get(key) || []).filter((t) => now - t < limits.windowMs);
    attempts.set(key, list);
    if (list.length >= max) return Math.max(1, Math.ceil((list[0] + limits.windowMs - now) / 1000));
    list.push(now);
    return 0;
  };
  const tooMany = (res, seconds) => sendJson(res, 429,
    { ok: false, error: `Per daug bandymų. Bandyk vėl po ${seconds} s.`, retryAfter: seconds },
    { 'Retry-After': String(seconds) });
  const addressOf = (req) => req.socket.remoteAddress || '';
  onReset(() => attempts.clear());
  if (testMode) {
    control('session-clock', (req, res, body) => {
      store.clockOffsetMs = Number(body.offsetMs) || 0;
      sendJson(res, 200, { ok: true });
    });
  }

  route('OPTIONS', /^\/.*$/, (req, res) => {
    res.writeHead(204, CORS);
    res.end();
  });

  route('POST', '/api/login', async (req, res, { body }) => {
    const b = readJson(res, body);
    if (!b) return;
    if (typeof b.password !== 'string' || (typeof b.email !== 'string' && typeof b.phone !== 'string')) {
      return fail(res, 400, 'Neteisinga užklausa');
    }
    if (Buffer.byteLength(b.password, 'utf8') > MAX_PASSWORD_BYTES) return fail(res, 400, 'Slaptažodis per ilgas');
    const acc = typeof b.email === 'string'
      ? accountBy((a) => a.email && a.email.toLowerCase() === b.email.trim().toLowerCase())
      : accountBy((a) => a.phone === b.phone || a.user.username.toLowerCase() === b.phone.trim().toLowerCase());
    const wait = waitFor('a:' + addressOf(req), limits?.perAddress) ||
      (acc ? waitFor('u:' + acc.user.id, limits?.perAccount) : 0);
    if (wait) return tooMany(res, wait);
    if (!acc || !sameHash(await hashPassword(b.password, acc.salt), acc.hash)) {
      return fail(res, 401, 'Neteisingi prisijungimo duomenys');
    }
    const token = issueToken(acc.user.id);
    await save();
    sendJson(res, 200, { ok: true, user: acc.user, token });
  });

  route('POST', '/api/register', async (req, res, { body }) => {
    const b = readJson(res, body);
    if (!b) return;
    const wait = waitFor('a:' + addressOf(req), limits?.perAddress);
    if (wait) return tooMany(res, wait);
    const username = typeof b.username === 'string' ? b.username.trim() : '';
    const password = typeof b.password === 'string' ? b.password : '';
    const email = typeof b.email === 'string' && b.email.trim() ? b.email.trim() : null;
    const phone = typeof b.phone === 'string' && b.phone.trim() ? b.phone.trim() : null;
    if ((typeof b.username === 'string' && hasHiddenChars(b.username)) || (typeof b.displayName === 'string' && hasHiddenChars(b.displayName))) {
      return fail(res, 400, NAME_CHARS_ERROR);
    }
    if (!username || username.length > MAX_NAME || /[\s@]/.test(username)) return fail(res, 400, 'Netinkamas vartotojo vardas');
    const weak = passwordProblem(password);
    if (weak) return fail(res, 400, weak);
    if (!email && !phone) return fail(res, 400, 'Reikia el. pašto arba telefono');
    if (email && (email.length > 254 || !email.includes('@'))) return fail(res, 400, 'Netinkamas el. paštas');
    if (phone && phone.length > 32) return fail(res, 400, 'Netinkamas telefono numeris');
    // Hashed before the checks below, so that no registration takes the name or address while
    // this one waits for its hash.
    const salt = crypto.randomBytes(16).toString('hex');
    const hash = await hashPassword(password, salt);
    if (accountBy((a) => a.user.username.toLowerCase() === username.toLowerCase())) {
      return fail(res, 409, 'Toks vartotojo vardas jau užimtas');
    }
    if (email && accountBy((a) => a.email && a.email.toLowerCase() === email.toLowerCase())) {
      return fail(res, 409, 'Šis el. paštas jau naudojamas');
    }
    if (phone && accountBy((a) => a.phone === phone)) return fail(res, 409, 'Šis telefono numeris jau naudojamas');
    const n = db.nextUserNumber++;
    const user = {
      id: 'user-' + n,
      username,
      displayName: typeof b.displayName === 'string' && b.displayName.trim() ? b.displayName.trim().slice(0, MAX_NAME) : username,
      avatar: null,
      userCode: String(1000 + n),
    };
    db.accounts[user.id] = { user, email, phone, salt, hash };
    const token = issueToken(user.id);
    await save();
    sendJson(res, 201, { ok: true, user, token });
  });

  route('POST', '/api/logout', async (req, res) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const digest = tokenDigest(bearer(req));
    store.endSession(digest);
    await save();
    hub.closeSession(digest);
    signaling?.closeSession(digest);
    sendJson(res, 200, { ok: true });
  });

  route('GET', '/api/me', (req, res) => {
    const acc = userOf(req, res);
    if (acc) sendJson(res, 200, { user: acc.user });
  });

  route('PATCH', '/api/me', async (req, res, { body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    if ('displayName' in b && typeof b.displayName !== 'string') return fail(res, 400, 'Netinkamas vardas');
    if (typeof b.displayName === 'string' && hasHiddenChars(b.displayName)) return fail(res, 400, NAME_CHARS_ERROR);
    if ('avatar' in b && !validAvatar(b.avatar)) return fail(res, 400, 'Netinkamas paveikslėlis');
    if (typeof b.displayName === 'string' && b.displayName.trim()) acc.user.displayName = b.displayName.trim().slice(0, MAX_NAME);
    if ('avatar' in b) acc.user.avatar = b.avatar;
    await save();
    sendJson(res, 200, { user: acc.user });
  });
}
