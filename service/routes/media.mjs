// Media credentials: short-lived TURN credentials for the native ICE agent and LiveKit room tokens
// for the page. Both are off until configured:
//   --turn-url URL (repeatable, or comma-separated)   env QUILLAMAR_TURN_URLS
//   --turn-secret S   (the relay's static-auth-secret)  env QUILLAMAR_TURN_SECRET
//   --turn-ttl SECONDS (default 86400)                 env QUILLAMAR_TURN_TTL
//   --livekit-url URL, --livekit-key K, --livekit-secret S
//                     env QUILLAMAR_LIVEKIT_URL, QUILLAMAR_LIVEKIT_KEY, QUILLAMAR_LIVEKIT_SECRET
//   --livekit-ttl SECONDS (default 21600)              env QUILLAMAR_LIVEKIT_TTL
//
// GET /api/turn-credentials?relay_only=0|1 -> {urls, username, credential, ttl, relayOnly}
//   The TURN REST scheme of a relay running with use-auth-secret: the user name is
//   "<expiry Unix seconds>:<user id>", the credential Base64(HMAC-SHA1(secret, user name)).
//   relay_only=1 leaves out the STUN URLs (a relay-only peer cannot use them).
// GET /api/livekit-token?room=ID      -> {url, token, room, identity}
//   ID is a voice channel's room ("serverId_channelId"); only members of that server get a token.
// GET /api/livekit-token-dm?peer=ID   -> the same for the room of the two users of a direct call
//   The token is an HS256 JWT of the media server's API key: iss the key, sub the identity (the
//   user id), name the display name, nbf/exp, and the video grant {room, roomJoin, canPublish,
//   canSubscribe, canPublishData}.
import crypto from 'node:crypto';
import { parseVoiceRoomId } from '../voice.mjs';

const argv = process.argv.slice(2);
function flagValues(name) {
  const out = [];
  for (let i = 0; i < argv.length - 1; i++) if (argv[i] === name) out.push(argv[i + 1]);
  return out;
}
const flag = (name, envName) => flagValues(name).at(-1) ?? process.env[envName] ?? '';
const positive = (text, dflt) => {
  const n = Number(text);
  return Number.isInteger(n) && n > 0 ? n : dflt;
};

export function mediaSettings() {
  const urlTexts = flagValues('--turn-url');
  if (!urlTexts.length && process.env.QUILLAMAR_TURN_URLS) urlTexts.push(process.env.QUILLAMAR_TURN_URLS);
  return {
    turnUrls: urlTexts.flatMap((t) => t.split(',')).map((u) => u.trim()).filter(Boolean),
    turnSecret: flag('--turn-secret', 'QUILLAMAR_TURN_SECRET'),
    turnTtl: positive(flag('--turn-ttl', 'QUILLAMAR_TURN_TTL'), 86400),
    livekitUrl: flag('--livekit-url', 'QUILLAMAR_LIVEKIT_URL').trim().replace(/\/+$/, ''),
    livekitKey: flag('--livekit-key', 'QUILLAMAR_LIVEKIT_KEY'),
    livekitSecret: flag('--livekit-secret', 'QUILLAMAR_LIVEKIT_SECRET'),
    livekitTtl: positive(flag('--livekit-ttl', 'QUILLAMAR_LIVEKIT_TTL'), 21600),
  };
}

// The TURN REST credential pair for one user.
export function turnCredential(secret, userId, ttl, nowSeconds = Math.floor(Date.now() / 1000)) {
  const username = `${nowSeconds + ttl}:${userId}`;
  const credential = crypto.createHmac('sha1', secret).update(username).digest('base64');
  return { username, credential };
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');

export function livekitToken({ key, secret, ttl, identity, name, room, nowSeconds = Math.floor(Date.now() / 1000) }) {
  const header = { alg: 'HS256', typ: 'JWT' };
  const claims = {
    iss: key,
    sub: identity,
    name,
    nbf: nowSeconds - 10,
    exp: nowSeconds + ttl,
    video: { room, roomJoin: true, canPublish: true, canSubscribe: true, canPublishData: true },
  };
  const signing = b64url(JSON.stringify(header)) + '.' + b64url(JSON.stringify(claims));
  return signing + '.' + b64url(crypto.createHmac('sha256', secret).update(signing).digest());
}

// Both users of a direct call derive the same room, whoever calls.
export const dmRoom = (a, b) => 'dm_' + [String(a), String(b)].sort().join('_');

export default function register({ route, sendJson, bearer, state, store, db }) {
  const settings = mediaSettings();

  // The caller's user id and display name: an account, or a fixture token of test mode (named by
  // the token itself); null after answering 401.
  const caller = (req, res) => {
    const t = bearer(req);
    const acc = store.accountByToken(t);
    if (acc) return { id: String(acc.user?.id ?? acc.id), name: acc.user?.displayName || acc.user?.username || '' };
    if (t !== null && state.tokens.has(t)) return { id: 'fixture-' + t, name: t };
    sendJson(res, 401, { error: 'Unauthorized' });
    return null;
  };

  route('GET', '/api/turn-credentials', (req, res, { url }) => {
    const who = caller(req, res);
    if (!who) return;
    if (!settings.turnUrls.length || !settings.turnSecret) {
      return sendJson(res, 503, { error: 'TURN nesukonfigūruotas' });
    }
    const relayOnly = url.searchParams.get('relay_only') === '1';
    const urls = settings.turnUrls.filter((u) => !relayOnly || !/^stuns?:/i.test(u));
    const { username, credential } = turnCredential(settings.turnSecret, who.id, settings.turnTtl);
    sendJson(res, 200, { urls, username, credential, ttl: settings.turnTtl, relayOnly }, { 'Cache-Control': 'no-store' });
  });

  const livekit = (res, who, room) => {
    if (!settings.livekitUrl || !settings.livekitKey || !settings.livekitSecret) {
      return sendJson(res, 503, { error: 'LiveKit nesukonfigūruotas' });
    }
    if (!room) return sendJson(res, 400, { error: 'Nenurodytas kambarys' });
    const token = livekitToken({
      key: settings.livekitKey, secret: settings.livekitSecret, ttl: settings.livekitTtl,
      identity: who.id, name: who.name || who.id, room,
    });
    sendJson(res, 200, { url: settings.livekitUrl, token, room, identity: who.id }, { 'Cache-Control': 'no-store' });
  };
  route('GET', '/api/livekit-token', (req, res, { url }) => {
    const who = caller(req, res);
    if (!who) return;
    const room = (url.searchParams.get('room') || '').trim();
    // A room token lets its holder into the channel's talk: the same rights as the voice socket's join.
    const ids = room ? parseVoiceRoomId(room) : null;
    if (room && settings.livekitUrl && settings.livekitKey && settings.livekitSecret) {
      // Own keys only, as for the join: "constructor_x" names no server.
      const server = ids && Object.hasOwn(db.servers, ids.serverId) ? db.servers[ids.serverId] : null;
      const channel = server && server.channels.find((c) => c.id === ids.channelId && c.channel_type === 'voice');
      if (!channel) return sendJson(res, 404, { error: 'Balso kanalas nerastas' });
      if (!server.memberIds.includes(who.id)) return sendJson(res, 403, { error: 'Nesate šio serverio narys' });
    }
    livekit(res, who, room);
  });
  route('GET', '/api/livekit-token-dm', (req, res, { url }) => {
    const who = caller(req, res);
    const peer = (url.searchParams.get('peer') || '').trim();
    if (who) livekit(res, who, peer ? dmRoom(who.id, peer) : '');
  });
}
