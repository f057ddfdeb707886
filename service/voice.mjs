// Voice channels of servers on the signaling listener: a socket opened with a signed-in token
// (header or ?token=, checked at the upgrade by signaling.mjs) becomes a voice socket with its
// first {"type": "join", "roomId", "userId", "nickname"}. The room id is the server id, "_" and the
// voice channel id; the user must be the token's user and a member of that server, else the
// socket gets {"type": "voice-error", "error"} and is closed with 4003.
//
// In:  join · offer {targetId, offer} · answer {targetId, answer} · ice-candidate {targetId,
//      candidate} · leave
// Out: peers {roomId, peers: [{id, nickname}]}   to the joiner: the members already there
//      joined {roomId, userId, peers}            a repeated join of a socket already in the room
//      user-joined {roomId, userId, nickname}    to the others
//      user-left {roomId, userId}                to the others, on leave, another join or socket loss;
//                                                a "leave" also closes the socket (1000)
//      offer / answer / ice-candidate            relayed to the target's voice socket in the same
//                                                room with "fromId" (and the sender's "nickname")
// One user holds one place per room: a second socket joining for the same user replaces the first,
// which is closed (4000). Members show in the server's voice presence while their socket lives.
// A place ends as soon as a join would be refused: the member is removed from the server or leaves
// it, the server or the voice channel is deleted. The others hear "user-left", presence follows,
// and the socket gets the refusal's voice-error and is closed with 4003.
// The service pings every voice socket (RFC 6455 section 5.5.2) and ends one that has not answered
// the previous ping.
//
// Control hooks (test mode):
//   POST /__control/voice {}                  {rooms: {roomId: [{id, nickname}]}, received: [{fromId,
//                                              type, targetId, roomId, candidate? (the line)}],
//                                              pings: n (sent so far), pongs: n (answers so far)}
//   POST /__control/voice-ping {userId?, intervalMs?}  pings the voice sockets (of one user) now;
//                                              intervalMs changes the ping interval
//   POST /__control/voice-kill {userId}       ends the user's voice sockets without a close frame
export const VOICE_PING_MS = 20_000;
const KEEP_RECEIVED = 1000;
const MAX_NICKNAME = 64;

const text = (v) => (typeof v === 'string' ? v : '');

// "srv-1_ch-2" -> {serverId, channelId}; the split is at the first "_", which must be inside.
export function parseVoiceRoomId(roomId) {
  const i = roomId.indexOf('_');
  if (i <= 0 || i === roomId.length - 1) return null;
  return { serverId: roomId.slice(0, i), channelId: roomId.slice(i + 1) };
}

export function createVoice({ send, presence }) {
  const rooms = new Map();   // room id -> Map user id -> {ws, nickname}
  const sockets = new Set(); // every voice socket
  const log = { received: [], pings: 0, pongs: 0 };
  let ctx = null;
  let pingMs = VOICE_PING_MS;
  let timer = null;

  const members = (roomId, except = null) =>
    [...(rooms.get(roomId) || [])].filter(([id]) => id !== except).map(([id, m]) => ({ id, nickname: m.nickname }));
  const toRoom = (roomId, msg, except = null) => {
    for (const [id, m] of rooms.get(roomId) || []) if (id !== except) send(m.ws, msg);
  };

  // Takes the socket out of its room: the others learn of it, presence follows.
  const leave = (ws) => {
    const roomId = ws.voiceRoom;
    if (!roomId) return;
    ws.voiceRoom = null;
    const room = rooms.get(roomId);
    const me = ws.tokenUser;
    if (!room || room.get(me)?.ws !== ws) return;
    room.delete(me);
    if (room.size === 0) rooms.delete(roomId);
    toRoom(roomId, { type: 'user-left', roomId, userId: me });
    const ids = parseVoiceRoomId(roomId);
    if (ids) presence.remove(ids.serverId, ids.channelId, me, ws);
  };

  const refuse = (ws, error) => {
    send(ws, { type: 'voice-error', error });
    ws.close(4003, 'Forbidden');
  };

  // The join's refusals that also end a place held already (see evict).
  const NO_SERVER = 'Serveris nerastas';
  const NOT_MEMBER = 'Nesate šio serverio narys';
  const NO_CHANNEL = 'Balso kanalas nerastas';

  function join(ws, msg) {
    const me = ws.tokenUser;
    const roomId = text(msg.roomId);
    const claimed = typeof msg.userId === 'string' || typeof msg.userId === 'number' ? String(msg.userId) : null;
    if (claimed !== me) return refuse(ws, 'userId nesutampa su prisijungusiu naudotoju');
    const ids = parseVoiceRoomId(roomId);
    if (!ids) return refuse(ws, 'Neteisingas roomId');
    // Own keys only: a room id such as "constructor_x" names no server.
    const servers = ctx?.db.servers;
    const server = servers && Object.hasOwn(servers, ids.serverId) ? servers[ids.serverId] : null;
    if (!server) return refuse(ws, NO_SERVER);
    if (!server.memberIds.includes(me)) return refuse(ws, NOT_MEMBER);
    const channel = server.channels.find((c) => c.id === ids.channelId);
    if (!channel || channel.channel_type !== 'voice') return refuse(ws, NO_CHANNEL);
    const nickname = text(msg.nickname).slice(0, MAX_NICKNAME) || 'User';

    if (ws.voiceRoom === roomId && rooms.get(roomId)?.get(me)?.ws === ws) {
      return send(ws, { type: 'joined', roomId, userId: me, peers: members(roomId, me) });
    }
    leave(ws);
    if (!rooms.has(roomId)) rooms.set(roomId, new Map());
    const room = rooms.get(roomId);
    const before = room.get(me);
    if (before) {
      // The same user on a newer socket: the older one loses its place and its connection.
      before.ws.voiceRoom = null;
      room.delete(me);
      toRoom(roomId, { type: 'user-left', roomId, userId: me });
      before.ws.close(4000, 'Replaced');
    }
    send(ws, { type: 'peers', roomId, peers: members(roomId) });
    toRoom(roomId, { type: 'user-joined', roomId, userId: me, nickname });
    room.set(me, { ws, nickname });
    ws.voiceRoom = roomId;
    presence.add(ids.serverId, ids.channelId, me, nickname, ws);
  }

  // The places in one server's rooms (of one channel, of one user, or all) that a join would now
  // refuse: each leaves as on "leave", then its socket is refused with the join's own text.
  function evict(serverId, { channelId = null, userId = null }, error) {
    for (const [roomId, room] of [...rooms]) {
      const ids = parseVoiceRoomId(roomId);
      if (ids?.serverId !== serverId || (channelId !== null && ids.channelId !== channelId)) continue;
      for (const [id, m] of [...room]) {
        if (userId !== null && id !== userId) continue;
        leave(m.ws);
        refuse(m.ws, error);
      }
    }
  }

  function relay(ws, msg) {
    const roomId = ws.voiceRoom;
    const target = text(msg.targetId);
    if (!roomId || !target) return;
    const me = ws.tokenUser;
    const line = msg.type === 'ice-candidate' && typeof msg.candidate?.candidate === 'string' ? msg.candidate.candidate.slice(0, 256) : undefined;
    log.received.push({ fromId: me, type: msg.type, targetId: target, roomId, ...(line === undefined ? {} : { candidate: line }) });
    if (log.received.length > KEEP_RECEIVED) log.received.splice(0, log.received.length - KEEP_RECEIVED);
    const to = rooms.get(roomId)?.get(target);
    if (!to) return;
    const { fromUserId, ...rest } = msg;
    send(to.ws, { ...rest, fromId: me, nickname: rooms.get(roomId).get(me)?.nickname ?? 'User' });
  }

  const handlers = {
    join,
    offer: relay,
    answer: relay,
    'ice-candidate': relay,
    // Having left, the socket has nothing more to carry: the client's loop ends with it.
    leave: (ws) => { leave(ws); ws.close(1000, 'Left'); },
  };

  const pingAll = (userId = null) => {
    for (const ws of sockets) {
      if (userId !== null && ws.tokenUser !== userId) continue;
      if (ws.readyState !== ws.OPEN) continue;
      if (!ws.voiceAlive) { ws.terminate(); continue; }
      ws.voiceAlive = false;
      ws.ping();
      log.pings++;
    }
  };
  const schedule = () => {
    if (timer) clearInterval(timer);
    timer = setInterval(() => pingAll(), pingMs);
    timer.unref();
  };
  schedule();

  return {
    // Whether the frame belongs here: a join, or any voice type on a socket that has joined.
    handles(ws, msg) {
      return msg.type === 'join' || (ws.voiceSocket === true && Object.hasOwn(handlers, msg.type));
    },
    handle(ws, msg) {
      if (!ws.voiceSocket) {
        ws.voiceSocket = true;
        ws.voiceAlive = true;
        ws.on('pong', () => { ws.voiceAlive = true; log.pongs++; });
        sockets.add(ws);
      }
      handlers[msg.type](ws, msg);
    },
    memberRemoved(serverId, userId) { evict(serverId, { userId }, NOT_MEMBER); },
    serverDeleted(serverId) { evict(serverId, {}, NO_SERVER); },
    channelDeleted(serverId, channelId) { evict(serverId, { channelId }, NO_CHANNEL); },
    closed(ws) {
      if (!ws.voiceSocket) return;
      sockets.delete(ws);
      leave(ws);
    },
    attach(c) {
      ctx = c;
      c.onReset(() => { log.received = []; log.pings = 0; });
      if (!c.testMode) return;
      c.control('voice', (req, res) => {
        const view = Object.fromEntries([...rooms.keys()].map((r) => [r, members(r)]));
        c.sendJson(res, 200, { rooms: view, received: log.received, pings: log.pings, pongs: log.pongs });
      });
      c.control('voice-ping', (req, res, body) => {
        if (Number.isInteger(body.intervalMs) && body.intervalMs > 0) { pingMs = body.intervalMs; schedule(); }
        const before = log.pings;
        pingAll(body.userId === undefined ? null : String(body.userId));
        c.sendJson(res, 200, { ok: true, pinged: log.pings - before });
      });
      c.control('voice-kill', (req, res, body) => {
        let n = 0;
        for (const ws of sockets) if (ws.tokenUser === String(body.userId)) { ws.terminate(); n++; }
        c.sendJson(res, 200, { ok: true, sockets: n });
      });
    },
    close() { if (timer) clearInterval(timer); },
  };
}
