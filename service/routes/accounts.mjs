// Accounts: registration, sign-in and sign-out, the own profile (display name and picture).
// Passwords are kept as salted scrypt hashes; a session is a random 32-byte token of which only
// the SHA-256 digest is stored.
import crypto from 'node:crypto';
import { tokenDigest } from '../store.mjs';

const SCRYPT_KEY_BYTES = 32;
const hashPassword = (password, salt) => crypto.scryptSync(String(password), salt, SCRYPT_KEY_BYTES).toString('hex');
const sameHash = (a, b) => a.length === b.length && crypto.timingSafeEqual(Buffer.from(a, 'hex'), Buffer.from(b, 'hex'));

export const MAX_NAME = 32;
// A profile picture is a data URL of a small JPEG (128 by 128 from the page's editor).
export const MAX_AVATAR_CHARS = 512 * 1024;

export function validAvatar(v) {
  return v === null || (typeof v === 'string' && /^data:image\/[a-z0-9.+-]+[;,]/i.test(v) && v.length <= MAX_AVATAR_CHARS);
}

export default function register({ route, sendJson, fail, readJson, userOf, bearer, db, save, hub, signaling, CORS }) {
  const accountBy = (pred) => Object.values(db.accounts).find(pred);
  const issueToken = (userId) => {
    const token = crypto.randomBytes(32).toString('hex');
    db.sessions[tokenDigest(token)] = userId;
    return token;
  };

  route('OPTIONS', /^\/.*$/, (req, res) => {
    res.writeHead(204, CORS);
    res.end();
  });

  route('POST', '/api/login', (req, res, { body }) => {
    const b = readJson(res, body);
    if (!b) return;
    if (typeof b.password !== 'string' || (typeof b.email !== 'string' && typeof b.phone !== 'string')) {
      return fail(res, 400, 'Neteisinga užklausa');
    }
    const acc = typeof b.email === 'string'
      ? accountBy((a) => a.email && a.email.toLowerCase() === b.email.trim().toLowerCase())
      : accountBy((a) => a.phone === b.phone || a.user.username.toLowerCase() === b.phone.trim().toLowerCase());
    if (!acc || !sameHash(hashPassword(b.password, acc.salt), acc.hash)) {
      return fail(res, 401, 'Neteisingi prisijungimo duomenys');
    }
    const token = issueToken(acc.user.id);
    save();
    sendJson(res, 200, { ok: true, user: acc.user, token });
  });

  route('POST', '/api/register', (req, res, { body }) => {
    const b = readJson(res, body);
    if (!b) return;
    const username = typeof b.username === 'string' ? b.username.trim() : '';
    const password = typeof b.password === 'string' ? b.password : '';
    const email = typeof b.email === 'string' && b.email.trim() ? b.email.trim() : null;
    const phone = typeof b.phone === 'string' && b.phone.trim() ? b.phone.trim() : null;
    if (!username || username.length > MAX_NAME || /[\s@]/.test(username)) return fail(res, 400, 'Netinkamas vartotojo vardas');
    if (password.length < 6) return fail(res, 400, 'Slaptažodis per trumpas');
    if (password.length > 1024) return fail(res, 400, 'Slaptažodis per ilgas');
    if (!email && !phone) return fail(res, 400, 'Reikia el. pašto arba telefono');
    if (email && (email.length > 254 || !email.includes('@'))) return fail(res, 400, 'Netinkamas el. paštas');
    if (phone && phone.length > 32) return fail(res, 400, 'Netinkamas telefono numeris');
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
    const salt = crypto.randomBytes(16).toString('hex');
    db.accounts[user.id] = { user, email, phone, salt, hash: hashPassword(password, salt) };
    const token = issueToken(user.id);
    save();
    sendJson(res, 201, { ok: true, user, token });
  });

  route('POST', '/api/logout', (req, res) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const digest = tokenDigest(bearer(req));
    delete db.sessions[digest];
    save();
    hub.closeSession(digest);
    signaling?.closeSession(digest);
    sendJson(res, 200, { ok: true });
  });

  route('GET', '/api/me', (req, res) => {
    const acc = userOf(req, res);
    if (acc) sendJson(res, 200, { user: acc.user });
  });

  route('PATCH', '/api/me', (req, res, { body }) => {
    const acc = userOf(req, res);
    if (!acc) return;
    const b = readJson(res, body);
    if (!b) return;
    if ('displayName' in b && typeof b.displayName !== 'string') return fail(res, 400, 'Netinkamas vardas');
    if ('avatar' in b && !validAvatar(b.avatar)) return fail(res, 400, 'Netinkamas paveikslėlis');
    if (typeof b.displayName === 'string' && b.displayName.trim()) acc.user.displayName = b.displayName.trim().slice(0, MAX_NAME);
    if ('avatar' in b) acc.user.avatar = b.avatar;
    save();
    sendJson(res, 200, { user: acc.user });
  });
}
