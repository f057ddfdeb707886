// A media server for the tests that speaks the room protocol of the page's LiveKit client library:
// protobuf signal messages over a websocket at /rtc, a publisher and a subscriber peer connection
// per participant (werift in Node), and a selective forwarder that sends every published audio
// track's RTP on to each other participant of the room, unmixed.
//
//   const lk = await startLivekitServer({ apiKey, apiSecret });   // a free loopback port
//   lk.url                  // ws://127.0.0.1:PORT, the service's LiveKit URL
//   lk.setForwardMedia(false)   // keeps signaling, drops every forwarded RTP packet
//   lk.rooms()              // { roomName: [{ identity, name, tracks: [{ sid, muted, packets }] }] }
//   await lk.close()
//
// Only the single-connection signal path (/rtc/v1) is refused, with the 404 its validate URL
// answers on a server without it, so the client takes the two-connection path at /rtc. Access
// tokens are checked with the API key and secret the service signs with; a bad or expired token is
// refused at the upgrade, and /rtc/validate answers 401 with the reason, as the client expects.
import crypto from 'node:crypto';
import http from 'node:http';
import {
  DisconnectReason, JoinResponse, LeaveRequest, LeaveRequest_Action, ParticipantInfo, ParticipantInfo_State,
  ParticipantPermission, ParticipantUpdate, Pong, Room, ServerInfo, ServerInfo_Edition, SessionDescription,
  SignalRequest, SignalResponse, SignalTarget, TrackInfo, TrackPublishedResponse, TrackSource, TrackType,
  TrickleRequest,
} from '@livekit/protocol';
import { TokenVerifier } from 'livekit-server-sdk';
import { MediaStream, MediaStreamTrack, RTCPeerConnection, RTCRtpCodecParameters } from 'werift';
import { WebSocketServer } from 'ws';

const SERVER_VERSION = '1.8.0';
const PROTOCOL = 16;

const sid = (prefix) => prefix + '_' + crypto.randomBytes(6).toString('hex');

function peerConfig() {
  return {
    codecs: {
      audio: [new RTCRtpCodecParameters({ mimeType: 'audio/opus', clockRate: 48000, channels: 2, payloadType: 111 })],
      video: [],
    },
    // Everything is on this machine: a STUN server on loopback where nothing answers, since werift
    // asks a public one when none is given.
    iceServers: [{ urls: 'stun:127.0.0.1:9' }],
    iceStunGatherTimeout: 1,
    iceUseIpv6: false,
    iceUseTcp: false,
    iceAdditionalHostAddresses: ['127.0.0.1'],
  };
}

// `control`: also answers GET /__control/rooms (the snapshot of rooms()) and
// POST /__control/forward?on=0|1 (setForwardMedia), for a server running in a process of its own.
export async function startLivekitServer({ apiKey, apiSecret, host = '127.0.0.1', port = 0, forwardMedia = true, control = false, log = () => {} } = {}) {
  if (!apiKey || !apiSecret) throw new Error('startLivekitServer: apiKey and apiSecret are required');
  const verifier = new TokenVerifier(apiKey, apiSecret);
  const rooms = new Map(); // name -> { sid, name, createdAt, participants: Map<sid, Participant> }
  let forwarding = forwardMedia;

  async function checkToken(token) {
    if (!token) return { error: 'no access token' };
    let claims;
    try {
      claims = await verifier.verify(token);
    } catch (e) {
      return { error: 'invalid token: ' + (e && e.message ? e.message : String(e)) };
    }
    const identity = claims.sub || claims.identity;
    const video = claims.video || {};
    if (!identity) return { error: 'invalid token: no identity' };
    if (!video.roomJoin || !video.room) return { error: 'permissions denied: no room join grant' };
    return { identity: String(identity), name: String(claims.name || identity), room: String(video.room), video };
  }

  // The client fetches the validate URL from the page's origin.
  const CORS = { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' };
  const httpServer = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/rtc/v1/validate' || url.pathname === '/rtc/v1') {
      res.writeHead(404, CORS);
      return res.end('not found');
    }
    if (control && url.pathname === '/__control/rooms') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(snapshot()));
    }
    if (control && url.pathname === '/__control/forward' && req.method === 'POST') {
      forwarding = url.searchParams.get('on') === '1';
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ forwarding }));
    }
    if (url.pathname === '/rtc/validate') {
      const who = await checkToken(url.searchParams.get('access_token'));
      res.writeHead(who.error ? 401 : 200, CORS);
      return res.end(who.error || 'success');
    }
    res.writeHead(404, CORS);
    res.end('not found');
  });
  const wss = new WebSocketServer({ noServer: true });

  httpServer.on('upgrade', async (req, socket, head) => {
    const url = new URL(req.url, 'http://x');
    const refuse = (status, text) => {
      socket.end(`HTTP/1.1 ${status}\r\nContent-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
    };
    if (url.pathname !== '/rtc') return refuse('404 Not Found', 'not found');
    const who = await checkToken(url.searchParams.get('access_token'));
    if (who.error) {
      log('refused: ' + who.error);
      return refuse('401 Unauthorized', who.error);
    }
    wss.handleUpgrade(req, socket, head, (ws) => join(ws, who, url.searchParams.get('auto_subscribe') !== '0'));
  });

  // ------------------------------------------------------------------ participants

  function infoOf(p) {
    return new ParticipantInfo({
      sid: p.sid,
      identity: p.identity,
      name: p.name,
      state: p.state,
      tracks: [...p.tracks.values()].filter((t) => t.published).map((t) => t.info),
      joinedAt: BigInt(Math.floor(p.joinedAt / 1000)),
      joinedAtMs: BigInt(p.joinedAt),
      version: p.version,
      permission: new ParticipantPermission({
        canSubscribe: p.grants.canSubscribe !== false,
        canPublish: p.grants.canPublish !== false,
        canPublishData: p.grants.canPublishData !== false,
      }),
      isPublisher: [...p.tracks.values()].some((t) => t.published),
    });
  }

  function send(p, kind, value) {
    if (p.ws.readyState !== 1) return;
    p.ws.send(new SignalResponse({ message: { case: kind, value } }).toBinary());
  }

  // Everyone else in the room learns of p's current state.
  function broadcastUpdate(p) {
    p.version += 1;
    const update = new ParticipantUpdate({ participants: [infoOf(p)] });
    for (const other of p.room.participants.values()) if (other !== p) send(other, 'update', update);
  }

  function join(ws, who, autoSubscribe) {
    let room = rooms.get(who.room);
    if (!room) {
      room = { sid: sid('RM'), name: who.room, createdAt: Date.now(), participants: new Map() };
      rooms.set(who.room, room);
    }
    for (const other of room.participants.values()) {
      if (other.identity === who.identity) leave(other, DisconnectReason.DUPLICATE_IDENTITY, true);
    }
    const p = {
      sid: sid('PA'), identity: who.identity, name: who.name, room, ws, grants: who.video, autoSubscribe,
      state: ParticipantInfo_State.JOINED, joinedAt: Date.now(), version: 1,
      tracks: new Map(), // track sid -> { info, cid, published, remote, packets }
      forwards: new Map(), // publisher's track sid -> { track, sender } on this participant's subscriber connection
      pub: new RTCPeerConnection(peerConfig()),
      sub: new RTCPeerConnection(peerConfig()),
      pendingCandidates: { [SignalTarget.PUBLISHER]: [], [SignalTarget.SUBSCRIBER]: [] },
      subNegotiating: false, subAgain: false, gone: false,
    };
    room.participants.set(p.sid, p);
    log(`join ${room.name} ${p.identity} ${p.sid}`);
    for (const [pc, target] of [[p.pub, SignalTarget.PUBLISHER], [p.sub, SignalTarget.SUBSCRIBER]]) {
      pc.onIceCandidate.subscribe((c) => {
        if (!c) return;
        const j = typeof c.toJSON === 'function' ? c.toJSON() : c;
        send(p, 'trickle', new TrickleRequest({ candidateInit: JSON.stringify(j), target }));
      });
    }
    p.pub.onTrack.subscribe((track) => bindPublished(p, track));
    p.pub.connectionStateChange.subscribe((s) => {
      if (s === 'connected' && p.state === ParticipantInfo_State.JOINED) {
        p.state = ParticipantInfo_State.ACTIVE;
        broadcastUpdate(p);
      }
    });

    const others = [...room.participants.values()].filter((o) => o !== p);
    send(p, 'join', new JoinResponse({
      room: new Room({ sid: room.sid, name: room.name, creationTime: BigInt(Math.floor(room.createdAt / 1000)), numParticipants: room.participants.size }),
      participant: infoOf(p),
      otherParticipants: others.map(infoOf),
      serverVersion: SERVER_VERSION,
      subscriberPrimary: false,
      pingTimeout: 15,
      pingInterval: 5,
      serverInfo: new ServerInfo({ edition: ServerInfo_Edition.Standard, version: SERVER_VERSION, protocol: PROTOCOL, nodeId: 'ND_test' }),
    }));
    for (const other of others) send(other, 'update', new ParticipantUpdate({ participants: [infoOf(p)] }));
    if (autoSubscribe) {
      for (const other of others) for (const t of other.tracks.values()) if (t.published) subscribe(p, other, t);
    }

    ws.on('message', (data) => {
      let req;
      try {
        req = SignalRequest.fromBinary(new Uint8Array(data));
      } catch (e) {
        log(`bad signal message from ${p.identity}: ${e.message}`);
        return;
      }
      handle(p, req.message).catch((e) => log(`${req.message.case} from ${p.identity} failed: ${e && e.stack ? e.stack : e}`));
    });
    ws.on('close', () => leave(p, DisconnectReason.CLIENT_INITIATED, false));
    ws.on('error', () => {});
  }

  async function handle(p, msg) {
    if (p.gone) return;
    const v = msg.value;
    switch (msg.case) {
      case 'offer': {
        await p.pub.setRemoteDescription({ type: 'offer', sdp: v.sdp });
        await flushCandidates(p, SignalTarget.PUBLISHER);
        await p.pub.setLocalDescription(await p.pub.createAnswer());
        send(p, 'answer', new SessionDescription({ type: 'answer', sdp: p.pub.localDescription.sdp, id: v.id }));
        break;
      }
      case 'answer': {
        await p.sub.setRemoteDescription({ type: 'answer', sdp: v.sdp });
        await flushCandidates(p, SignalTarget.SUBSCRIBER);
        p.subNegotiating = false;
        if (p.subAgain) negotiateSubscriber(p);
        break;
      }
      case 'trickle': {
        let init;
        try { init = JSON.parse(v.candidateInit); } catch (_) { return; }
        const pc = v.target === SignalTarget.SUBSCRIBER ? p.sub : p.pub;
        if (!init || !init.candidate) return;
        if (!pc.remoteDescription) p.pendingCandidates[v.target].push(init);
        else await pc.addIceCandidate(init).catch(() => {});
        break;
      }
      case 'addTrack': {
        if (v.type !== TrackType.AUDIO) {
          log(`${p.identity}: only audio tracks are forwarded, ${TrackType[v.type]} refused`);
          return;
        }
        const info = new TrackInfo({
          sid: sid('TR'), type: TrackType.AUDIO, name: v.name, muted: v.muted, source: v.source || TrackSource.MICROPHONE,
          mimeType: 'audio/opus', disableDtx: v.disableDtx, stereo: v.stereo, disableRed: true, stream: v.stream,
        });
        p.tracks.set(info.sid, { info, cid: v.cid, published: false, remote: null, packets: 0 });
        send(p, 'trackPublished', new TrackPublishedResponse({ cid: v.cid, track: info }));
        break;
      }
      case 'mute': {
        const t = p.tracks.get(v.sid);
        if (!t) return;
        t.info.muted = v.muted;
        if (t.published) broadcastUpdate(p);
        break;
      }
      case 'leave':
        leave(p, DisconnectReason.CLIENT_INITIATED, false);
        break;
      case 'ping':
        send(p, 'pong', BigInt(Date.now()));
        break;
      case 'pingReq':
        send(p, 'pongResp', new Pong({ lastPingTimestamp: v.timestamp, timestamp: BigInt(Date.now()) }));
        break;
      default:
        // Subscription settings, layer and quality hints, state sync: nothing to do for audio-only rooms.
        break;
    }
  }

  async function flushCandidates(p, target) {
    const pc = target === SignalTarget.SUBSCRIBER ? p.sub : p.pub;
    const list = p.pendingCandidates[target].splice(0);
    for (const c of list) await pc.addIceCandidate(c).catch(() => {});
  }

  // The publisher connection delivered a track: match it to its announced track, publish it to the
  // room and forward its RTP.
  function bindPublished(p, remote) {
    if (remote.kind !== 'audio') return;
    const waiting = [...p.tracks.values()].filter((t) => !t.remote);
    const t = waiting.find((x) => x.cid && (x.cid === remote.id || x.cid === remote.streamId)) || waiting[0];
    if (!t) {
      log(`${p.identity}: audio arrived for no announced track`);
      return;
    }
    t.remote = remote;
    remote.onReceiveRtp.subscribe((rtp) => {
      t.packets += 1;
      if (!forwarding) return;
      for (const other of p.room.participants.values()) {
        const f = other !== p && other.forwards.get(t.info.sid);
        if (f) f.track.writeRtp(rtp);
      }
    });
    t.published = true;
    broadcastUpdate(p);
    for (const other of p.room.participants.values()) if (other !== p && other.autoSubscribe) subscribe(other, p, t);
  }

  // A sending track on subscriber's connection carrying publisher's track; the stream id tells the
  // client whose track it is ("participant sid|track sid").
  function subscribe(subscriber, publisher, t) {
    if (subscriber.gone || subscriber.forwards.has(t.info.sid)) return;
    const track = new MediaStreamTrack({ kind: 'audio', id: t.info.sid });
    const sender = subscriber.sub.addTrack(track, new MediaStream({ id: publisher.sid + '|' + t.info.sid }));
    subscriber.forwards.set(t.info.sid, { track, sender, publisher: publisher.sid });
    negotiateSubscriber(subscriber);
  }

  function unsubscribeFrom(subscriber, publisherSid) {
    let changed = false;
    for (const [trackSid, f] of subscriber.forwards) {
      if (f.publisher !== publisherSid) continue;
      subscriber.forwards.delete(trackSid);
      try { subscriber.sub.removeTrack(f.sender); } catch (_) { /* connection already closed */ }
      changed = true;
    }
    if (changed) negotiateSubscriber(subscriber);
  }

  async function negotiateSubscriber(p) {
    if (p.gone) return;
    if (p.subNegotiating) {
      p.subAgain = true;
      return;
    }
    p.subNegotiating = true;
    p.subAgain = false;
    try {
      await p.sub.setLocalDescription(await p.sub.createOffer());
      send(p, 'offer', new SessionDescription({ type: 'offer', sdp: p.sub.localDescription.sdp }));
    } catch (e) {
      p.subNegotiating = false;
      log(`subscriber offer for ${p.identity} failed: ${e && e.message}`);
    }
  }

  function leave(p, reason, tell) {
    if (p.gone) return;
    p.gone = true;
    log(`leave ${p.room.name} ${p.identity} ${DisconnectReason[reason]}`);
    if (tell) {
      send(p, 'leave', new LeaveRequest({ canReconnect: false, reason, action: LeaveRequest_Action.DISCONNECT }));
    }
    p.room.participants.delete(p.sid);
    p.state = ParticipantInfo_State.DISCONNECTED;
    p.version += 1;
    const update = new ParticipantUpdate({ participants: [infoOf(p)] });
    for (const other of p.room.participants.values()) {
      send(other, 'update', update);
      unsubscribeFrom(other, p.sid);
    }
    if (p.room.participants.size === 0) rooms.delete(p.room.name);
    for (const t of p.tracks.values()) if (t.remote) t.remote.stop();
    p.pub.close().catch(() => {});
    p.sub.close().catch(() => {});
    try { if (tell) p.ws.close(); } catch (_) { /* gone */ }
  }

  function snapshot() {
    const out = {};
    for (const [name, r] of rooms) {
      out[name] = [...r.participants.values()].map((p) => ({
        identity: p.identity, name: p.name, sid: p.sid,
        tracks: [...p.tracks.values()].map((t) => ({ sid: t.info.sid, muted: t.info.muted, published: t.published, packets: t.packets })),
      }));
    }
    return out;
  }

  await new Promise((resolve, reject) => {
    httpServer.once('error', reject);
    httpServer.listen(port, host, resolve);
  });
  const bound = httpServer.address().port;
  let closing = null;

  return {
    url: `ws://${host}:${bound}`,
    port: bound,
    setForwardMedia(on) { forwarding = !!on; },
    rooms: snapshot,
    close() {
      closing ??= (async () => {
        for (const r of [...rooms.values()]) for (const p of [...r.participants.values()]) leave(p, DisconnectReason.SERVER_SHUTDOWN, true);
        for (const ws of wss.clients) ws.terminate();
        await new Promise((r) => httpServer.close(() => r()));
      })();
      return closing;
    },
  };
}
