// The direct-message websocket at /ws?token=…: one user may hold several sockets (windows,
// machines); every push goes to all of them. Route modules handle the frames a page sends with
// hub.on(type, fn(account, message, socket)); unknown types and bad frames are answered with an
// {"type": "error"} frame and the socket stays open.
import { WebSocketServer } from 'ws';
import { tokenDigest } from './store.mjs';

// A page's frames are small: direct messages of at most a few thousand characters, typing notices,
// reactions and call-signaling messages (SDP offers of a few KiB).
export const MAX_FRAME_BYTES = 64 * 1024;

export function createHub({ server, store }) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME_BYTES });
  const socketsByUser = new Map();   // user id -> Set of sockets
  const handlers = new Map();
  let ctx = null;

  const send = (ws, msg) => {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(msg));
  };
  const sendTo = (userId, msg, except = null) => {
    for (const ws of socketsByUser.get(String(userId)) || []) if (ws !== except) send(ws, msg);
  };
  const isOnline = (userId) => (socketsByUser.get(String(userId))?.size ?? 0) > 0;
  const friendsOf = (userId) => ctx?.db.friends[userId] || [];

  server.on('upgrade', (req, socket, head) => {
    const refuse = (status, text) => {
      const body = JSON.stringify({ ok: false, error: text });
      socket.end(`HTTP/1.1 ${status} ${status === 401 ? 'Unauthorized' : 'Not Found'}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    };
    let url;
    try { url = new URL(req.url, 'http://127.0.0.1'); } catch { return refuse(404, 'Not found'); }
    if (url.pathname !== '/ws') return refuse(404, 'Not found');
    const token = url.searchParams.get('token');
    const acc = store.accountByToken(token);
    if (!acc) return refuse(401, 'Unauthorized');
    wss.handleUpgrade(req, socket, head, (ws) => {
      ws.session = tokenDigest(token);
      opened(ws, acc.user.id);
    });
  });

  function opened(ws, userId) {
    ws.userId = userId;
    let set = socketsByUser.get(userId);
    const first = !set || set.size === 0;
    if (!set) socketsByUser.set(userId, (set = new Set()));
    set.add(ws);
    if (first) for (const f of friendsOf(userId)) sendTo(f, { type: 'friend_online', userId });

    ws.on('message', async (data, isBinary) => {
      const acc = store.sessionUser(ws.session) === userId && ctx.db.accounts[userId];
      if (!acc) return ws.close(4001, 'Unauthorized');
      if (isBinary) return send(ws, { type: 'error', error: 'Tikėtasi tekstinio JSON kadro' });
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        return send(ws, { type: 'error', error: 'Neteisingas JSON' });
      }
      if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') {
        return send(ws, { type: 'error', error: 'Tikėtasi objekto su "type"' });
      }
      const h = handlers.get(msg.type);
      if (!h) return send(ws, { type: 'error', error: 'Nežinomas tipas: ' + msg.type.slice(0, 64), for: msg.type.slice(0, 64) });
      try {
        // A handler that writes answers once the write is on the disk.
        const err = await h(acc, msg, ws);
        if (typeof err === 'string') send(ws, { type: 'error', error: err, for: msg.type });
      } catch (e) {
        console.error('[service] websocket', msg.type, e);
        send(ws, { type: 'error', error: e?.notDurable ? e.message : 'Serverio klaida', for: msg.type });
      }
    });
    // A frame over the limit closes the socket with 1009 (RFC 6455 section 7.4.1).
    ws.on('error', () => {});
    ws.on('close', () => {
      set.delete(ws);
      if (set.size === 0) {
        socketsByUser.delete(userId);
        for (const f of friendsOf(userId)) sendTo(f, { type: 'friend_offline', userId });
      }
    });
  }

  return {
    attach(c) { ctx = c; },
    on(type, fn) { handlers.set(type, fn); },
    send, sendTo, isOnline,
    broadcast(msg) { for (const set of socketsByUser.values()) for (const ws of set) send(ws, msg); },
    // Closes the sockets opened with a session that has ended.
    closeSession(digest) { for (const ws of wss.clients) if (ws.session === digest) ws.close(4001, 'Unauthorized'); },
    closeAll() { for (const ws of wss.clients) ws.terminate(); },
  };
}
