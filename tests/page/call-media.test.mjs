// The camera connection of a direct call and the LiveKit call: early camera candidates kept until
// the description they belong to, the camera's relay switches, and the LiveKit path up to the
// token request and the connect attempt (no LiveKit server runs here: the wrapper's connect fails).
import test from 'node:test';
import assert from 'node:assert/strict';
import { Wire, callPage, until, idle } from './call-fixture.mjs';

const A = { id: 'a', username: 'aldona', displayName: 'Aldona' };
const B = { id: 'b', username: 'bronius', displayName: 'Bronius' };

// A browser peer connection that only keeps what the page does with it.
function installFakeRtc(win) {
  const made = [];
  class FakePc {
    constructor(config) {
      this.config = config;
      this.added = [];
      this.tracks = [];
      this.remoteDescription = null;
      this.localDescription = null;
      this.signalingState = 'stable';
      this.connectionState = 'new';
      made.push(this);
    }
    addTrack(t) { this.tracks.push(t); return { track: t }; }
    getSenders() { return this.tracks.map((track) => ({ track })); }
    async createOffer() { return { type: 'offer', sdp: 'v-offer' }; }
    async createAnswer() { return { type: 'answer', sdp: 'v-answer' }; }
    async setLocalDescription(d) { this.localDescription = d; this.signalingState = d.type === 'offer' ? 'have-local-offer' : 'stable'; }
    async setRemoteDescription(d) { this.remoteDescription = d; this.signalingState = d.type === 'offer' ? 'have-remote-offer' : 'stable'; }
    async addIceCandidate(c) { this.added.push({ ...c, afterRemote: !!this.remoteDescription }); }
    close() { this.connectionState = 'closed'; }
  }
  win.RTCPeerConnection = FakePc;
  const track = () => ({ kind: 'video', enabled: true, stopped: false, stop() { this.stopped = true; } });
  const streams = [];
  Object.defineProperty(win.navigator, 'mediaDevices', {
    configurable: true,
    value: {
      getUserMedia: async (c) => {
        const t = track();
        const s = { constraints: c, getTracks: () => [t], getVideoTracks: () => [t] };
        streams.push(s);
        return s;
      },
    },
  });
  return { made, streams };
}

test('camera candidates that come before the offer or the answer are kept and applied after it', async () => {
  const wire = new Wire();
  const b = await callPage(wire, B, { friends: [A] });
  const rtc = installFakeRtc(b.win);
  const v = b.win.DmVideoCall;
  // B accepted a video call and waits for A's audio offer; A's camera candidates overtake A's camera offer.
  b.win.eval(`_nativeCallCalleeWaitingForOffer = 'a'; window._dmCallRecvRemoteVideo = true;`);
  await v.handleCandidate('a', { candidate: 'candidate:1 1 udp 9 10.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: '0' });
  await v.handleCandidate('a', 'candidate:2 1 udp 5 1.2.3.4 6000 typ srflx');
  await v.handleCandidate('x', 'candidate:3 1 udp 5 1.2.3.5 6000 typ srflx');
  await v.handleOffer('a', { type: 'offer', sdp: 'a-camera' });
  assert.equal(rtc.made.length, 1);
  const pc = rtc.made[0];
  assert.deepEqual(pc.added.map((c) => [c.candidate.split(' ')[0], c.sdpMLineIndex, c.afterRemote]),
    [['candidate:1', 0, true], ['candidate:2', null, true]], 'both kept, the stranger\'s dropped');
  assert.equal(pc.tracks.length, 0, 'voice-only acceptance: no camera of its own');
  assert.equal(rtc.streams.length, 0);
  const sent = wire.sent('b', 'dm-video-answer');
  assert.deepEqual(sent.map((e) => e.msg.answer), [{ type: 'answer', sdp: 'v-answer' }, { type: 'answer', sdp: 'v-answer' }]);
  b.close();

  // The caller side: candidates before the answer wait for it.
  const a = await callPage(new Wire(), A, { friends: [B] });
  const rtcA = installFakeRtc(a.win);
  a.native.call = { peerId: 'b', phase: 'connecting', isCaller: true };
  await a.win.syncMediaSessionFromNative();
  a.win._dmCallIsVideo = true;
  await a.win.DmVideoCall.startAsCaller('b', {});
  const pcA = rtcA.made[0];
  assert.equal(pcA.signalingState, 'have-local-offer');
  await a.win.DmVideoCall.handleCandidate('b', { candidate: 'candidate:9 1 udp 1 5.6.7.8 7000 typ relay', sdpMid: '0', sdpMLineIndex: 0 });
  assert.equal(pcA.added.length, 0, 'held before the answer');
  await a.win.DmVideoCall.handleAnswer('b', { type: 'answer', sdp: 'b-camera' });
  assert.deepEqual(pcA.added.map((c) => c.afterRemote), [true]);
  // A second copy of the answer finds no pending offer.
  await a.win.DmVideoCall.handleAnswer('b', { type: 'answer', sdp: 'b-camera' });
  assert.equal(pcA.remoteDescription.sdp, 'b-camera');
  a.close();
});

test('a hang-up while the camera opens leaves no camera running and sends no offer', async () => {
  const wire = new Wire();
  const a = await callPage(wire, A, { friends: [B] });
  const rtc = installFakeRtc(a.win);
  let open;
  const gum = a.win.navigator.mediaDevices.getUserMedia;
  a.win.navigator.mediaDevices.getUserMedia = (c) => new Promise((r) => { open = () => r(gum(c)); });
  a.win._dmCallIsVideo = true;
  const started = a.win.DmVideoCall.startAsCaller('b', {});
  await idle();
  a.win.DmVideoCall.stop();
  open();
  await started;
  await idle();
  assert.equal(rtc.streams[0].getTracks()[0].stopped, true);
  assert.equal(rtc.made.length, 0);
  assert.equal(wire.sent('a', 'dm-video-offer').length, 0);
  a.close();
});

// [stored switches, configuration, policy of the camera connection]; the STUN server is the
// configuration's p2pStunUrl, else the built-in one.
const CAMERA_RELAY = [
  [{}, {}, 'all'],
  [{}, { p2pStunUrl: 'stun:127.0.0.1:3478' }, 'all'],
  [{}, { p2pRelayOnly: true }, 'relay'],
  [{ quillamar_dm_no_force_relay: '1' }, { p2pRelayOnly: true }, 'all'],
  [{ quillamar_dm_force_relay: '1' }, {}, 'relay'],
  [{ quillamar_force_relay_only: '1' }, {}, 'all'],
];

test('the camera connection: no-force wins, then the direct-call force, then the configuration; the general force is not asked', async () => {
  for (const [storage, config, policy] of CAMERA_RELAY) {
    const a = await callPage(new Wire(), A, { friends: [B], storage, config });
    const rtc = installFakeRtc(a.win);
    const asked = [];
    a.win.P2PFile.getTurnCredentials = async (o) => { asked.push(o); return { urls: ['turn:t.example:3478'], username: 'u', credential: 'c' }; };
    await a.win.DmVideoCall.startAsCaller('b', { force: true });
    const cfg = rtc.made[0].config;
    assert.equal(cfg.iceTransportPolicy, policy, JSON.stringify(storage) + JSON.stringify(config));
    assert.deepEqual(asked.map((o) => (o === undefined ? o : { ...o })), [policy === 'relay' ? { relayOnly: true } : undefined]);
    assert.deepEqual(JSON.parse(JSON.stringify(cfg.iceServers.map((s) => s.urls))),
      [config.p2pStunUrl || 'stun:stun.l.google.com:19302', 'turn:t.example:3478']);
    a.close();
  }
});

// The wrapper the voice-channel page installs, standing in for the LiveKit client: its connect
// fails the way the client does when no server answers.
function fakeWrapper(win, { fail = 'could not establish signal connection' } = {}) {
  const calls = [];
  win.__QUILLAMAR_VOICE_LIVEKIT__ = {
    quillamarLivekitConnect: async (o) => { calls.push(['connect', o]); if (fail) throw new Error(fail); return { ok: true, hasMic: true }; },
    quillamarLivekitDisconnect: async () => { calls.push(['disconnect']); },
    quillamarLivekitSetMuted: async (m) => { calls.push(['muted', m]); },
  };
  return calls;
}

test('LiveKit call: a voice call with a LiveKit URL invites for LiveKit, requests the token on acceptance and tries to connect', async () => {
  const wire = new Wire();
  const token = (a) => ({ url: 'ws://127.0.0.1:9/livekit', token: 'lk-token-for-' + a.path.split('=')[1] });
  const a = await callPage(wire, A, { friends: [B], native: { livekitUrl: 'ws://127.0.0.1:9', api: { livekitToken: token } } });
  const b = await callPage(wire, B, { friends: [A], native: { livekitUrl: 'ws://127.0.0.1:9', api: { livekitToken: token } } });
  const wa = fakeWrapper(a.win);
  fakeWrapper(b.win);
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  assert.equal(a.calls.some((c) => c.name === 'call_start'), false, 'no native call');
  assert.deepEqual({ ...a.native.livekit }, { active: true, peerId: 'b', nickname: 'Bronius', isCaller: true, phase: 'calling', connectedAtMs: 0 });
  assert.deepEqual(wire.sent('a', 'call-invite').map((e) => ({ ...e.msg })), [
    { type: 'call-invite', video: false, livekitDm: true, fromId: 'a' }, { type: 'call-invite', video: false, livekitDm: true, fromId: 'a' }]);
  await until(() => b.phase() === 'incoming', 'B rings');
  b.$('call-accept-btn').click();
  await until(() => wa.length > 0, 'A tries to connect');
  const tokenReq = a.calls.find((c) => c.name === 'api_request' && c.args.path.startsWith('/api/livekit'));
  assert.deepEqual({ ...tokenReq.args }, { path: '/api/livekit-token-dm?peer=b', method: 'GET', body: null, mode: 'auth' });
  const opts = wa[0][1];
  assert.equal(opts.url, 'ws://127.0.0.1:9/livekit');
  assert.equal(opts.token, 'lk-token-for-b');
  assert.equal(opts.enableMic, true);
  assert.equal(typeof opts.onDisconnected, 'function');
  // No server: the connect fails, the record is cleared, the peer is told.
  await until(() => a.phase() === null, 'A back to idle');
  assert.ok(a.toasts.includes('could not establish signal connection'));
  assert.equal(a.native.livekit.active, false);
  assert.ok(wire.sent('a', 'call-reject').length >= 1);
  a.close();
  b.close();
});

test('LiveKit call: refusals before the connect leave the record cleared', async () => {
  const cases = [
    [{ livekitUrl: null }, 'LiveKit URL nesukonfigūruotas'],
    [{ livekitUrl: 'ws://lk', api: { livekitToken: () => ({ url: 'ws://lk' }) } }, 'LiveKit: neteisingas serverio atsakymas'],
    [{ livekitUrl: 'ws://lk', api: { livekitToken: () => Promise.reject('LiveKit nesukonfigūruotas serveryje') } }, 'LiveKit nesukonfigūruotas serveryje'],
  ];
  for (const [native, text] of cases) {
    const a = await callPage(new Wire(), A, { friends: [B], native });
    fakeWrapper(a.win, { fail: null });
    await assert.rejects(a.win.DmLivekitCall.connect('b', 'Bronius', true), (e) => String(e && e.message ? e.message : e) === text, text);
    assert.ok(!a.native.livekit || a.native.livekit.active === false, text);
    a.close();
  }
});

test('LiveKit call: connected with the full current time, a voice mute applied, a leave that does not hang up twice', async () => {
  const a = await callPage(new Wire(), A, { friends: [B], native: { livekitUrl: 'ws://lk', api: { livekitToken: () => ({ url: 'ws://lk', token: 't' }) } } });
  const calls = fakeWrapper(a.win, { fail: null });
  a.native.voiceMuted = true;
  let hangups = 0;
  const real = a.win.finalizeNativeCallHangup;
  a.win.finalizeNativeCallHangup = async () => { hangups += 1; return real(); };
  const before = Date.now();
  await a.win.DmLivekitCall.connect('b', 'Bronius', true);
  assert.equal(a.native.livekit.phase, 'connected');
  assert.ok(a.native.livekit.connectedAtMs >= before && String(a.native.livekit.connectedAtMs).length === 13);
  assert.deepEqual(calls.filter((c) => c[0] === 'muted'), [['muted', true]]);
  assert.equal(a.win.DmLivekitCall.isActive, true);
  assert.equal(await a.win.DmLivekitCall.toggleMute(), false);
  await a.win.DmLivekitCall.disconnect();
  // The wrapper reports the room gone after our own leave: no second hang-up.
  calls.find((c) => c[0] === 'connect')[1].onDisconnected();
  await idle();
  assert.equal(hangups, 0);
  assert.equal(a.native.livekit.active, false);
  a.close();
});
