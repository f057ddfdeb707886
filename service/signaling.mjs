// The signaling websocket, on a listener of its own (the page's signalingUrl). The upgrade must
// carry a signed-in account's token: "Authorization: Bearer …" (the native client) or ?token=…
// (a browser page, which cannot set headers); anything else is refused with 401. A socket then
// registers with {"type": "signaling-register", "userId"}; a user id other than the token's user
// is refused and the socket closed. Registered sockets exchange:
//   peer messages (any type with a text "targetId"): delivered to every socket registered for the
//     target, with "fromId" set to the sender (a "fromUserId" the sender put is removed), when
//     the two are friends and the type is not one of the service's own (isServiceType); anything
//     else is answered with {"type": "signaling-error", error, for} and goes nowhere;
//   voice rooms of direct calls: voice-room-register / -refresh / -leave / -query-dm /
//     -request-join, answered with voice-room-updated / -expired / -found / -request-sent /
//     -peer-wants-join / -error. A room is the direct chat of its host and one friend (the
//     "peerUserId" of its first registration); anyone else gets in only when a member asked for
//     through voice-room-request-join is admitted by the host, who registers the room again
//     naming that user as "peerUserId";
//   voice presence in servers: server-voice-subscribe / -unsubscribe / -lk-join / -lk-refresh /
//     -lk-leave, reported to subscribers as server-voice-presence; members of native voice
//     channels (service/voice.mjs) show there as long as their voice socket lives. Only members
//     of the server subscribe or lk-join (into a voice channel of that server); other such frames
//     are ignored. lk-refresh / -leave touch only the sender's own entry, which only such a join
//     makes and which the member's removal ends.
// A socket whose first frame is {"type": "join"} is a voice-channel socket instead (voice.mjs);
// it needs no registration.
//
// Control hooks (test mode):
//   POST /__control/signaling {}   {registrations: [{userId, at, via}], refused: [{reason, at}],
//                                   received: [{fromId, type, targetId}], relayRefused: [{fromId,
//                                   type, targetId, error}] (peer messages not passed on),
//                                   online: {userId: n}}
//   POST /__control/signaling-push {userId, message? | text? | binaryBase64? | oversizeBytes?,
//                                   close?}   frames to every socket registered for the user
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { tokenDigest } from './store.mjs';
import { createVoice } from './voice.mjs';

// Above the largest message the native client keeps (1 MiB), so that its own bound is testable.
export const MAX_SIGNALING_FRAME_BYTES = 4 << 20;
// A room lives while it is refreshed (the page refreshes every 30 s).
const ROOM_TTL_MS = 90_000;
// A server voice presence lives while it is refreshed (the page refreshes every 45 s).
const PRESENCE_TTL_MS = 135_000;
const KEEP_RECEIVED = 1000;

// Types that only the service sends or answers (registration, voice rooms, voice presence,
// errors): never relayed from one user to another, whatever the target.
export function isServiceType(type) {
  return typeof type !== 'string' || type === 'error' || type === 'p2p-registered' ||
    /^(signaling-|voice-room-|server-voice-)/.test(type);
}

export function createSignaling({ store, testMode }) {
  const server = http.createServer((req, res) => {
    res.writeHead(426, { 'Content-Type': 'text/plain' });
    res.end('websocket only');
  });
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_SIGNALING_FRAME_BYTES });
  const byUser = new Map();        // user id -> Set of registered sockets
  const rooms = new Map();         // room id -> {roomId, hostId, members: Set, invitees: Set, refreshed}
  const subscribers = new Map();   // server id -> Set of sockets
  const presence = new Map();      // server id -> Map channel id -> Map user id -> {nickname, ws, refreshed}
  const log = { registrations: [], refused: [], received: [], relayRefused: [] };

  // Peer messages go between friends only: a stranger can neither ring, nor offer a file, nor
  // end a call. Nor may a user's frame pass for one of the service's own.
  const areFriends = (a, b) => (store.data.friends[a] || []).includes(b);
  const relayRefusal = (me, type, targetId) => {
    if (isServiceType(type)) return 'Šio tipo žinučių persiųsti negalima: ' + type.slice(0, 64);
    if (targetId === me || !areFriends(me, targetId)) return 'Skambinti galima tik draugams';
    return null;
  };

  const send = (ws, msg) => { if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(msg)); };
  const sendTo = (userId, msg) => { for (const ws of byUser.get(String(userId)) || []) send(ws, msg); };
  const refuse = (socket, reason) => {
    log.refused.push({ reason, at: Date.now() });
    const body = JSON.stringify({ ok: false, error: 'Unauthorized' });
    socket.end(`HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
  };

  server.on('upgrade', (req, socket, head) => {
    let url;
    try { url = new URL(req.url, 'http://127.0.0.1'); } catch { return refuse(socket, 'bad url'); }
    const h = req.headers.authorization;
    let token = null;
    let via = null;
    if (h && h.startsWith('Bearer ')) { token = h.slice(7); via = 'header'; }
    else if (url.searchParams.get('token')) { token = url.searchParams.get('token'); via = 'query'; }
    if (!token) return refuse(socket, 'no token');
    const acc = store.accountByToken(token);
    if (!acc) return refuse(socket, 'invalid token');
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.session = tokenDigest(token);
      ws.tokenUser = String(acc.user.id);
      ws.via = via;
      ws.registered = null;
      ws.subscribed = new Set();
      opened(ws);
    });
  });

  // ---- voice rooms ----
  const roomView = (r) => ({ roomId: r.roomId, members: [...r.members], hostId: r.hostId, invitees: [...r.invitees] });
  const roomAudience = (r) => new Set([...r.members, ...r.invitees]);
  const announceRoom = (r) => { for (const u of roomAudience(r)) sendTo(u, { type: 'voice-room-updated', ...roomView(r) }); };
  const expireRoom = (r, also = null) => {
    rooms.delete(r.roomId);
    const to = roomAudience(r);
    if (also !== null) to.add(also);
    for (const u of to) sendTo(u, { type: 'voice-room-expired', roomId: r.roomId });
  };
  const leaveRoom = (r, userId) => {
    r.members.delete(userId);
    r.invitees.delete(userId);
    r.requests.delete(userId);
    if (r.members.size === 0) return expireRoom(r, userId);
    if (r.hostId === userId) r.hostId = [...r.members][0];
    announceRoom(r);
  };

  const roomHandlers = {
    'voice-room-register'(ws, me, msg) {
      const roomId = typeof msg.roomId === 'string' ? msg.roomId : '';
      if (!roomId) return send(ws, { type: 'voice-room-error', roomId, error: 'Trūksta roomId' });
      const peer = typeof msg.peerUserId === 'string' ? msg.peerUserId : String(msg.peerUserId ?? '');
      let r = rooms.get(roomId);
      if (!r) {
        if (peer && peer !== me && !areFriends(me, peer)) {
          return send(ws, { type: 'voice-room-error', roomId, error: 'Skambinti galima tik draugams' });
        }
        r = { roomId, hostId: me, members: new Set([me]), invitees: new Set(), requests: new Set(), refreshed: Date.now() };
        if (peer && peer !== me) r.invitees.add(peer);
        rooms.set(roomId, r);
      } else if (r.members.has(me) || r.invitees.has(me)) {
        r.invitees.delete(me);
        r.members.add(me);
        r.refreshed = Date.now();
        // The host lets in one who asked.
        if (r.hostId === me && peer && r.requests.delete(peer)) r.invitees.add(peer);
      } else {
        return send(ws, { type: 'voice-room-error', roomId, error: 'Neturi teisės prisijungti prie šio kambario' });
      }
      announceRoom(r);
    },
    'voice-room-refresh'(ws, me, msg) {
      const r = rooms.get(msg.roomId);
      if (r && r.members.has(me)) r.refreshed = Date.now();
      else send(ws, { type: 'voice-room-expired', roomId: typeof msg.roomId === 'string' ? msg.roomId : '' });
    },
    'voice-room-leave'(ws, me, msg) {
      const r = rooms.get(msg.roomId);
      if (r && (r.members.has(me) || r.invitees.has(me))) leaveRoom(r, me);
    },
    'voice-room-query-dm'(ws, me, msg) {
      const peer = String(msg.peerUserId ?? '');
      const r = [...rooms.values()].find((x) => roomAudience(x).has(me) && roomAudience(x).has(peer));
      if (!r) return send(ws, { type: 'voice-room-found', roomId: null, hostId: '', members: [] });
      send(ws, { type: 'voice-room-found', roomId: r.roomId, hostId: r.hostId, members: [...r.members] });
    },
    'voice-room-request-join'(ws, me, msg) {
      const roomId = typeof msg.roomId === 'string' ? msg.roomId : '';
      const r = rooms.get(roomId);
      if (!r) return send(ws, { type: 'voice-room-error', roomId, error: 'Kambarys nerastas' });
      // Asking is not joining: the host decides (see voice-room-register).
      if (!r.members.has(me) && !r.invitees.has(me)) r.requests.add(me);
      for (const u of r.members) sendTo(u, { type: 'voice-room-peer-wants-join', roomId, fromId: me });
      send(ws, { type: 'voice-room-request-sent', roomId });
    },
  };

  // ---- voice presence in servers ----
  const presenceOf = (serverId) => {
    const channels = {};
    for (const [channelId, users] of presence.get(serverId) || []) {
      if (users.size) channels[channelId] = [...users].map(([id, p]) => ({ id, nickname: p.nickname }));
    }
    return { type: 'server-voice-presence', serverId, channels };
  };
  const announcePresence = (serverId) => {
    const msg = presenceOf(serverId);
    for (const ws of subscribers.get(serverId) || []) send(ws, msg);
  };
  const dropPresence = (pred) => {
    const changed = new Set();
    for (const [serverId, channels] of presence) {
      for (const users of channels.values()) {
        for (const [id, p] of users) if (pred(id, p)) { users.delete(id); changed.add(serverId); }
      }
    }
    for (const s of changed) announcePresence(s);
  };
  // Drops one server's presence entries that match; the server's subscribers hear of a change.
  const dropPresenceIn = (serverId, pred) => {
    let changed = false;
    for (const [channelId, users] of presence.get(serverId) || []) {
      for (const id of [...users.keys()]) if (pred(channelId, id)) { users.delete(id); changed = true; }
    }
    if (changed) announcePresence(serverId);
  };
  const text = (v) => (typeof v === 'string' ? v : '');
  // The server if the user is one of its members, else null; own keys only, so that an id such
  // as "constructor" finds nothing.
  const memberServer = (serverId, userId) => {
    const s = Object.hasOwn(store.data.servers, serverId) ? store.data.servers[serverId] : null;
    return s && s.memberIds.includes(userId) ? s : null;
  };
  const unsubscribe = (serverId, ws) => {
    subscribers.get(serverId)?.delete(ws);
    if (subscribers.get(serverId)?.size === 0) subscribers.delete(serverId);
    ws.subscribed.delete(serverId);
  };
  const presenceHandlers = {
    'server-voice-subscribe'(ws, me, msg) {
      const serverId = text(msg.serverId);
      // Presence names who sits where: not for those outside the server.
      if (!serverId || !memberServer(serverId, me)) return;
      if (!subscribers.has(serverId)) subscribers.set(serverId, new Set());
      subscribers.get(serverId).add(ws);
      ws.subscribed.add(serverId);
      send(ws, presenceOf(serverId));
    },
    'server-voice-unsubscribe'(ws, me, msg) {
      unsubscribe(text(msg.serverId), ws);
    },
    'server-voice-lk-join'(ws, me, msg) {
      const serverId = text(msg.serverId);
      const channelId = text(msg.channelId);
      if (!serverId || !channelId) return;
      // As for a native join: a member, into a voice channel of the server; checked before the
      // user's present channel is left, so that a refused join changes nothing.
      const s = memberServer(serverId, me);
      if (!s || !s.channels.some((c) => c.id === channelId && c.channel_type === 'voice')) return;
      // One channel per user and server: joining another leaves the one before.
      for (const users of (presence.get(serverId) || new Map()).values()) users.delete(me);
      if (!presence.has(serverId)) presence.set(serverId, new Map());
      const channels = presence.get(serverId);
      if (!channels.has(channelId)) channels.set(channelId, new Map());
      const nickname = typeof msg.nickname === 'string' && msg.nickname ? msg.nickname.slice(0, 64) : 'User';
      channels.get(channelId).set(me, { nickname, ws, refreshed: Date.now() });
      announcePresence(serverId);
    },
    'server-voice-lk-refresh'(ws, me, msg) {
      const p = presence.get(text(msg.serverId))?.get(text(msg.channelId))?.get(me);
      if (p) p.refreshed = Date.now();
    },
    'server-voice-lk-leave'(ws, me, msg) {
      const users = presence.get(text(msg.serverId))?.get(text(msg.channelId));
      if (users?.delete(me)) announcePresence(text(msg.serverId));
    },
  };

  // Native voice members: present while their voice socket lives, not refreshed.
  const voice = createVoice({
    send,
    presence: {
      add(serverId, channelId, userId, nickname, ws) {
        for (const users of (presence.get(serverId) || new Map()).values()) users.delete(userId);
        if (!presence.has(serverId)) presence.set(serverId, new Map());
        const channels = presence.get(serverId);
        if (!channels.has(channelId)) channels.set(channelId, new Map());
        channels.get(channelId).set(userId, { nickname, ws, native: true, refreshed: Date.now() });
        announcePresence(serverId);
      },
      remove(serverId, channelId, userId, ws) {
        const users = presence.get(serverId)?.get(channelId);
        if (users?.get(userId)?.ws === ws && users.delete(userId)) announcePresence(serverId);
      },
    },
  });

  const sweep = setInterval(() => {
    const now = Date.now();
    for (const r of [...rooms.values()]) if (now - r.refreshed > ROOM_TTL_MS) expireRoom(r);
    dropPresence((id, p) => !p.native && now - p.refreshed > PRESENCE_TTL_MS);
  }, 5000);
  sweep.unref();

  function register(ws, msg) {
    const claimed = typeof msg.userId === 'string' || typeof msg.userId === 'number' ? String(msg.userId) : null;
    if (claimed === null || claimed !== ws.tokenUser) {
      log.refused.push({ reason: 'registration for another user', at: Date.now() });
      send(ws, { type: 'signaling-error', error: 'userId nesutampa su prisijungusiu naudotoju' });
      return ws.close(4003, 'Forbidden');
    }
    if (ws.registered === null) {
      ws.registered = claimed;
      if (!byUser.has(claimed)) byUser.set(claimed, new Set());
      byUser.get(claimed).add(ws);
    }
    log.registrations.push({ userId: claimed, at: Date.now(), via: ws.via });
    send(ws, { type: 'signaling-registered', userId: claimed });
  }

  function opened(ws) {
    ws.on('message', (data, isBinary) => {
      // A signed-out session loses its sockets at its next frame.
      if (store.sessionUser(ws.session) !== ws.tokenUser) return ws.close(4001, 'Unauthorized');
      if (isBinary) return;
      let msg;
      try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
      if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return;
      if (msg.type === 'signaling-register') return register(ws, msg);
      if (voice.handles(ws, msg)) return voice.handle(ws, msg);
      const me = ws.registered;
      if (me === null) return send(ws, { type: 'signaling-error', error: 'Pirmiausia užsiregistruok', for: msg.type.slice(0, 64) });
      if (typeof msg.targetId === 'string' && msg.targetId) {
        const type = msg.type.slice(0, 64);
        const refused = relayRefusal(me, msg.type, msg.targetId);
        if (refused) {
          log.relayRefused.push({ fromId: me, type, targetId: msg.targetId.slice(0, 64), error: refused, at: Date.now() });
          if (log.relayRefused.length > KEEP_RECEIVED) log.relayRefused.splice(0, log.relayRefused.length - KEEP_RECEIVED);
          return send(ws, { type: 'signaling-error', error: refused, for: type });
        }
        const { fromUserId, ...rest } = msg;
        log.received.push({ fromId: me, type, targetId: msg.targetId });
        if (log.received.length > KEEP_RECEIVED) log.received.splice(0, log.received.length - KEEP_RECEIVED);
        return sendTo(msg.targetId, { ...rest, fromId: me });
      }
      // Own keys only: a type such as "__proto__" or "valueOf" is no handler.
      const h = Object.hasOwn(roomHandlers, msg.type) ? roomHandlers[msg.type]
        : Object.hasOwn(presenceHandlers, msg.type) ? presenceHandlers[msg.type] : null;
      if (h) return h(ws, me, msg);
    });
    ws.on('error', () => {});
    ws.on('close', () => {
      const me = ws.registered;
      if (me !== null) {
        const set = byUser.get(me);
        set?.delete(ws);
        if (set && set.size === 0) byUser.delete(me);
      }
      for (const s of [...ws.subscribed]) unsubscribe(s, ws);
      voice.closed(ws);
      dropPresence((id, p) => p.ws === ws);
    });
  }

  return {
    server,
    attach(ctx) {
      voice.attach(ctx);
      ctx.onReset(() => {
        log.registrations = [];
        log.refused = [];
        log.received = [];
        log.relayRefused = [];
      });
      if (!testMode) return;
      ctx.control('signaling', (req, res) => {
        const online = Object.fromEntries([...byUser].map(([u, s]) => [u, s.size]));
        ctx.sendJson(res, 200, { ...log, online });
      });
      ctx.control('signaling-push', (req, res, body) => {
        let n = 0;
        for (const ws of byUser.get(String(body.userId)) || []) {
          if (ws.readyState !== ws.OPEN) continue;
          n++;
          if (body.close) { ws.close(1000, 'bye'); continue; }
          if (body.message !== undefined) ws.send(JSON.stringify(body.message));
          else if (body.text !== undefined) ws.send(String(body.text));
          else if (body.binaryBase64 !== undefined) ws.send(Buffer.from(body.binaryBase64, 'base64'), { binary: true });
          else if (body.oversizeBytes) ws.send(JSON.stringify({ type: 'call-reject', pad: 'x'.repeat(body.oversizeBytes) }));
        }
        ctx.sendJson(res, 200, { ok: true, sockets: n });
      });
    },
    // A user no longer in a server, a deleted server or voice channel: out of the voice rooms, and
    // out of the voice presence, LiveKit members included (they refresh only while connected).
    // Nor do they hear the server's presence any longer: after the emptied presence above, so that
    // their view of it is cleared.
    memberRemoved(serverId, userId) {
      voice.memberRemoved(serverId, String(userId));
      dropPresenceIn(serverId, (channelId, id) => id === String(userId));
      for (const ws of [...(subscribers.get(serverId) || [])]) if (ws.registered === String(userId)) unsubscribe(serverId, ws);
    },
    serverDeleted(serverId) {
      voice.serverDeleted(serverId);
      dropPresenceIn(serverId, () => true);
      for (const ws of [...(subscribers.get(serverId) || [])]) unsubscribe(serverId, ws);
    },
    channelDeleted(serverId, channelId) {
      voice.channelDeleted(serverId, channelId);
      dropPresenceIn(serverId, (c) => c === channelId);
    },
    closeSession(digest) { for (const ws of wss.clients) if (ws.session === digest) ws.close(4001, 'Unauthorized'); },
    closeAll() {
      clearInterval(sweep);
      voice.close();
      for (const ws of wss.clients) ws.terminate();
      server.closeAllConnections();
      server.close();
    },
  };
}
