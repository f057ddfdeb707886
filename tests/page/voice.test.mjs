// Voice channels in the page: the NativeVoice driver against a native side played by the fixture,
// the choice between a LiveKit room and the native mesh, the voice view's buttons, texts and
// member list, the user bar's mute, and the members shown under the channel.
import test from 'node:test';
import assert from 'node:assert/strict';
import { voicePage, idle } from './fixture.mjs';
import { loadPage } from './harness.mjs';

// Values made in the page's window compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const VOICE_COMMANDS = new Set([
  'get_livekit_url', 'api_request', 'get_webrtc_credentials', 'voice_channel_join', 'voice_channel_leave', 'voice_get_mute',
  'voice_set_mute', 'voice_toggle_mute', 'livekit_voice_session_set',
]);

// The voice commands the page sent from `from` on, without the service requests that are not the token's.
const voiceCalls = (p, from = 0) => p.calls.slice(from)
  .filter((c) => VOICE_COMMANDS.has(c.name) && (c.name !== 'api_request' || c.args.path.startsWith('/api/livekit-token')))
  .map((c) => (c.name === 'api_request' ? 'api_request ' + c.args.path : c.name));

async function inVoiceChannel(opts) {
  const p = await voicePage(opts);
  await p.openServer('s1');
  await p.openChannel('v1');
  return p;
}

// A LivekitClient stand-in: rooms record what the wrapper asks of them, the test fires room events.
function fakeLivekit(win, { failConnect = null, failMic = false } = {}) {
  const rooms = [];
  const RoomEvent = {
    ParticipantConnected: 'participantConnected', ParticipantDisconnected: 'participantDisconnected',
    Disconnected: 'disconnected', TrackSubscribed: 'trackSubscribed', TrackUnsubscribed: 'trackUnsubscribed',
  };
  class Room {
    constructor(opts) {
      this.opts = opts;
      this.handlers = new Map();
      this.remoteParticipants = new Map();
      this.mic = [];
      this.connectedWith = null;
      this.disconnects = 0;
      this.localParticipant = {
        setMicrophoneEnabled: async (on, o) => {
          this.mic.push(o === undefined ? [on] : [on, o]);
          if (failMic && on) throw new Error('NotAllowedError');
        },
      };
      rooms.push(this);
    }
    on(ev, fn) { this.handlers.set(ev, [...(this.handlers.get(ev) || []), fn]); return this; }
    fire(ev, ...args) { for (const fn of this.handlers.get(ev) || []) fn(...args); }
    removeAllListeners() { this.handlers.clear(); }
    async connect(url, token) {
      if (failConnect) throw new Error(failConnect);
      this.connectedWith = { url, token };
    }
    async disconnect() { this.disconnects += 1; }
    join(sid, identity, name) {
      const part = { sid, identity, name };
      this.remoteParticipants.set(sid, part);
      this.fire(RoomEvent.ParticipantConnected, part);
      return part;
    }
  }
  win.LivekitClient = { Room, RoomEvent };
  const track = (sid) => ({ kind: 'audio', sid, detached: 0, attach: () => win.document.createElement('audio'), detach() { this.detached += 1; } });
  return { rooms, RoomEvent, track, get room() { return rooms[rooms.length - 1]; } };
}

// DmSignaling as far as voice uses it: connected, and every presence message recorded.
function fakeSignaling(win) {
  const sent = [];
  win.DmSignaling = {
    isConnected: () => true,
    sendServerVoiceSubscribe: (s) => sent.push(['subscribe', s]),
    sendServerVoiceUnsubscribe: (s) => sent.push(['unsubscribe', s]),
    sendServerVoiceLkJoin: (s, c, n) => sent.push(['lk-join', s, c, n]),
    sendServerVoiceLkLeave: (s, c) => sent.push(['lk-leave', s, c]),
    sendServerVoiceLkRefresh: (s, c) => sent.push(['lk-refresh', s, c]),
  };
  return sent;
}

// setInterval of the page under the test's hand: each interval is kept and run on demand.
function fakeIntervals(win) {
  const live = new Map();
  let next = 1;
  win.setInterval = (fn, ms) => { const id = next++; live.set(id, { fn, ms }); return id; };
  win.clearInterval = (id) => { live.delete(id); };
  return { live, tick: () => { for (const t of [...live.values()]) t.fn(); } };
}

test('mesh join and leave: the command sequence, the join arguments and the view on both sides', async () => {
  const p = await inVoiceChannel();
  const t = p.win.t;
  assert.equal(p.$('voice-status').textContent, t('voice_connect_hint'));
  assert.deepEqual(p.buttons(), ['voice-join-btn']);
  assert.equal(p.shown('voice-controls'), true);

  const from = p.calls.length;
  await p.click('voice-join-btn');
  assert.deepEqual(voiceCalls(p, from), ['get_livekit_url', 'get_livekit_url', 'get_webrtc_credentials', 'voice_channel_join', 'voice_get_mute', 'voice_get_mute']);
  assert.deepEqual({ ...p.invoked('voice_channel_join')[0] }, {
    roomId: 's1_v1', userId: 'u1', nickname: 'Aš Pats', authHost: '127.0.0.1', authUrl: 'http://127.0.0.1:8767', authToken: 'tk',
    signalingUrl: 'ws://127.0.0.1:8766', relayOnly: false, stunOnly: false,
  });
  // The session is read back from the native side's media-session state.
  const mirrorAt = p.calls.findIndex((c, i) => i > from && c.name === 'get_media_session_state');
  assert.ok(mirrorAt > p.calls.findIndex((c) => c.name === 'voice_channel_join'), 'the mirror is refreshed after the join');
  assert.equal(p.win.NativeVoice.isConnected(), true);
  assert.equal(p.$('voice-status').textContent, t('voice_connected_talk'));
  assert.equal(p.$('voice-status-label').textContent, t('voice_connected'));
  assert.deepEqual(p.buttons(), ['voice-mute-btn', 'voice-leave-btn']);
  assert.deepEqual(p.members(), ['AAš Pats (tu)']);
  assert.ok(p.$('voice-participants').firstElementChild.classList.contains('voice-participant-self'));
  assert.equal(p.shown('voice-no-mic-hint'), false);

  const before = p.calls.length;
  await p.click('voice-leave-btn');
  assert.deepEqual(voiceCalls(p, before), ['voice_channel_leave', 'voice_get_mute', 'voice_get_mute']);
  assert.equal(p.win.NativeVoice.isConnected(), false);
  assert.equal(p.win.NativeVoice.joinedRoomId, null);
  assert.equal(p.$('voice-status').textContent, t('voice_disconnected_hint'));
  assert.deepEqual(p.buttons(), ['voice-join-btn']);
  assert.equal(p.$('voice-status-label').textContent, '');
  await p.close();
});

test('a refused mesh join shows the native text and the error label, and leaves no room behind', async () => {
  const p = await inVoiceChannel({ native: { voice_channel_join: () => { throw 'WS: Connection refused (os error 111)'; } } });
  await p.click('voice-join-btn');
  assert.equal(p.$('voice-status').textContent, 'WS: Connection refused (os error 111)');
  assert.equal(p.$('voice-status-label').textContent, p.win.t('toast_error'));
  assert.deepEqual(p.buttons(), ['voice-join-btn']);
  assert.equal(p.win.NativeVoice.joinedRoomId, null);
  await p.close();
});

test('relay-only for the mesh: the configuration, then the force switch, then the never switch', async () => {
  const cases = [
    { relay: false, storage: {}, want: false },
    { relay: true, storage: {}, want: true },
    { relay: false, storage: { quillamar_force_relay_only: '1' }, want: true },
    { relay: false, storage: { quillamar_force_relay_only: 'yes' }, want: false },
    { relay: true, storage: { quillamar_dm_no_force_relay: '1' }, want: false },
    { relay: false, storage: { quillamar_force_relay_only: '1', quillamar_dm_no_force_relay: '1' }, want: false },
  ];
  let relay = false;
  const p = await voicePage({
    native: { get_webrtc_credentials: () => ({ authHost: 'h', authUrl: 'http://h', authToken: null, relayOnly: relay, stunOnly: true }) },
  });
  const nv = p.win.NativeVoice;
  for (const c of cases) {
    relay = c.relay;
    p.win.localStorage.clear();
    for (const [k, v] of Object.entries(c.storage)) p.win.localStorage.setItem(k, v);
    await nv.join('s1_v1', 'u1', '');
    const args = p.invoked('voice_channel_join').at(-1);
    assert.equal(args.relayOnly, c.want, JSON.stringify(c));
    assert.equal(args.stunOnly, true);
    assert.equal(args.nickname, 'User', 'an empty nickname goes as "User"');
    assert.equal(args.authToken, null);
    await nv.leave();
  }
  await p.close();
});

test('native events: members, joins and leaves redraw the list; the end of the session shows disconnected', async () => {
  const p = await inVoiceChannel();
  await p.click('voice-join-btn');
  await p.events.emit('voice-peers-changed', { peers: [{ id: 'u2', nickname: 'Ona' }, { id: 'u3' }, { id: 'u4', nickname: 'žydrė' }] });
  assert.deepEqual(p.members(), ['AAš Pats (tu)', 'OOna', 'VVartotojas', 'Žžydrė']);
  assert.deepEqual(plain(p.win.NativeVoice.peers.map((x) => x.id)), ['u2', 'u3', 'u4']);
  // A nickname is text on the page, never markup.
  await p.events.emit('voice-peers-changed', { peers: [{ id: 'u5', nickname: '<img src=x>' }] });
  assert.deepEqual(p.members(), ['AAš Pats (tu)', '<<img src=x>']);
  assert.equal(p.$('voice-participants').querySelector('img'), null);
  await p.events.emit('voice-peers-changed', {});
  assert.deepEqual(p.members(), ['AAš Pats (tu)']);
  // The signaling loop ended on its own: no leave from the page, the view follows.
  p.nat.voice = null;
  await p.events.emit('voice-disconnected', {});
  assert.equal(p.win.NativeVoice.isConnected(), false);
  assert.deepEqual(p.buttons(), ['voice-join-btn']);
  assert.equal(p.$('voice-status-label').textContent, '');
  await p.close();
});

test('a degraded member connection is shown as the retry toast', async () => {
  const p = await inVoiceChannel();
  await p.click('voice-join-btn');
  await p.events.emit('voice-connection-degraded', { peerId: 'u2', state: 'Disconnected' });
  assert.equal(p.toast(), p.win.t('voice_connection_retry'));
  assert.ok(p.$('toast').classList.contains('visible'));
  await p.close();
});

test('a member whose connection is being restored is marked in the list until its media is back', async () => {
  const p = await inVoiceChannel();
  await p.click('voice-join-btn');
  const retry = p.win.t('voice_connection_retry');
  const marked = () => [...p.$('voice-participants').querySelectorAll('.voice-participant-reconnecting')].map((e) => e.dataset.userId);
  await p.events.emit('voice-peers-changed', { peers: [{ id: 'u2', nickname: 'Ona' }, { id: 'u3', nickname: 'Jonas' }] });
  // Connected at the first connect: nothing to clear, nothing marked.
  await p.events.emit('voice-connection-restored', { peerId: 'u2' });
  assert.deepEqual(marked(), []);
  const steps = [
    ['voice-connection-degraded', { peerId: 'u2', state: 'Disconnected' }, ['u2']],
    ['voice-connection-degraded', { peerId: 'u3', state: 'Failed' }, ['u2', 'u3']],
    // A rebuilt list keeps the marks of the members still in it.
    ['voice-peers-changed', { peers: [{ id: 'u2', nickname: 'Ona' }, { id: 'u3', nickname: 'Jonas' }] }, ['u2', 'u3']],
    ['voice-connection-restored', { peerId: 'u2' }, ['u3']],
    // A member who left takes its mark along: back in the list later, it is not reconnecting.
    ['voice-peers-changed', { peers: [{ id: 'u2', nickname: 'Ona' }] }, []],
    ['voice-peers-changed', { peers: [{ id: 'u2', nickname: 'Ona' }, { id: 'u3', nickname: 'Jonas' }] }, []],
    ['voice-connection-degraded', { peerId: 'u3', state: 'Disconnected' }, ['u3']],
    // The session's end clears every mark.
    ['voice-disconnected', {}, []],
  ];
  for (const [name, payload, want] of steps) {
    if (name === 'voice-disconnected') p.nat.voice = null;
    await p.events.emit(name, payload);
    if (name === 'voice-disconnected') {
      assert.deepEqual(plain(p.win.NativeVoice.peers), []);
      await p.events.emit('voice-peers-changed', { peers: [{ id: 'u3', nickname: 'Jonas' }] });
    }
    assert.deepEqual(marked(), want, `${name} ${JSON.stringify(payload)}`);
    for (const id of want) {
      const row = p.$('voice-participants').querySelector(`[data-user-id="${id}"]`);
      assert.equal(row.querySelector('.voice-participant-state').textContent, retry);
    }
  }
  await p.close();
});

test('the mute hot key\'s event: the view and the user bar follow; no "muted" means unmuted', async () => {
  const p = await inVoiceChannel();
  await p.click('voice-join-btn');
  // The hot key flipped the native flag and tells the page.
  p.nat.muted = true;
  await p.events.emit('voice-mute-changed', { muted: true });
  await idle();
  assert.equal(p.win.NativeVoice.isMuted, true);
  assert.deepEqual(p.buttons(), ['voice-unmute-btn', 'voice-leave-btn']);
  p.nat.muted = false;
  await p.events.emit('voice-mute-changed', {});
  await idle();
  assert.equal(p.win.NativeVoice.isMuted, false);
  assert.deepEqual(p.buttons(), ['voice-mute-btn', 'voice-leave-btn']);
  await p.close();
});

test('mute through the user bar: the native flag is flipped and shown on the bar and in the view', async () => {
  const p = await inVoiceChannel();
  await p.click('voice-join-btn');
  const mic = p.$('user-bar-mic');
  await p.click('user-bar-mic');
  assert.equal(p.invoked('voice_toggle_mute').length, 1);
  assert.equal(p.nat.muted, true);
  assert.equal(mic.querySelector('.material-icons').textContent, 'mic_off');
  assert.ok(mic.classList.contains('muted'));
  assert.deepEqual(p.buttons(), ['voice-unmute-btn', 'voice-leave-btn']);
  await p.click('voice-unmute-btn');
  assert.equal(p.nat.muted, false);
  assert.equal(mic.querySelector('.material-icons').textContent, 'mic');
  assert.equal(mic.classList.contains('muted'), false);
  assert.deepEqual(p.buttons(), ['voice-mute-btn', 'voice-leave-btn']);
  // The headset mutes the microphone with it.
  await p.click('user-bar-headset');
  const headset = p.$('user-bar-headset');
  assert.equal(headset.querySelector('.material-icons').textContent, 'headset_off');
  assert.ok(headset.classList.contains('muted'));
  assert.equal(p.win.NativeVoice.isHeadsetMuted, true);
  await p.close();
});

test('on the mesh the mute is what the native side answers, not a local flip', async () => {
  const p = await inVoiceChannel({ native: { voice_toggle_mute: () => true } });
  await p.click('voice-join-btn');
  const nv = p.win.NativeVoice;
  assert.equal(await nv.toggleMute(), true);
  assert.equal(await nv.toggleMute(), true);
  assert.equal(nv.isMuted, true);
  await p.close();
});

test('LiveKit is chosen only with a URL; the mesh takes over only when the service has no LiveKit', async () => {
  const cases = [
    { name: 'no URL', url: null, token: null, mesh: true, tokenAsked: false },
    { name: 'blank URL', url: '   ', token: null, mesh: true, tokenAsked: false },
    { name: 'URL, service without LiveKit', url: 'wss://lk.local', token: () => { throw 'LiveKit nesukonfigūruotas serveryje'; }, mesh: true, tokenAsked: true },
    { name: 'URL, other token error', url: 'wss://lk.local', token: () => { throw 'API klaida'; }, mesh: false, tokenAsked: true, error: 'API klaida' },
    { name: 'URL, answer without token', url: 'wss://lk.local', token: () => ({ url: 'wss://lk.local' }), mesh: false, tokenAsked: true, error: 'LiveKit: neteisingas serverio atsakymas' },
    { name: 'URL, room refuses', url: 'wss://lk.local', token: () => ({ url: 'wss://lk.local', token: 'jwt' }), failConnect: 'could not establish pc connection', mesh: false, tokenAsked: true, error: 'could not establish pc connection' },
    { name: 'URL, room joined', url: 'wss://lk.local', token: () => ({ url: 'wss://lk.local', token: 'jwt' }), mesh: false, tokenAsked: true, livekit: true },
  ];
  for (const c of cases) {
    const p = await inVoiceChannel({ routes: c.token ? { 'GET /api/livekit-token?room=s1_v1': c.token } : {} });
    p.nat.livekitUrl = c.url;
    const lk = fakeLivekit(p.win, { failConnect: c.failConnect });
    await p.click('voice-join-btn');
    const tokenCalls = p.invoked('api_request').filter((a) => a.path.startsWith('/api/livekit-token'));
    assert.equal(tokenCalls.length, c.tokenAsked ? 1 : 0, c.name + ': token request');
    if (c.tokenAsked) assert.deepEqual({ ...tokenCalls[0] }, { path: '/api/livekit-token?room=s1_v1', method: 'GET', body: null, mode: 'auth' });
    assert.equal(p.invoked('voice_channel_join').length, c.mesh ? 1 : 0, c.name + ': mesh join');
    const nv = p.win.NativeVoice;
    assert.equal(nv.livekitMode, !!c.livekit, c.name + ': LiveKit mode');
    if (c.error) {
      assert.equal(p.$('voice-status').textContent, c.error, c.name);
      assert.deepEqual(p.buttons(), ['voice-join-btn'], c.name);
      assert.equal(nv.joinedRoomId, null, c.name);
    } else {
      assert.deepEqual(p.buttons(), ['voice-mute-btn', 'voice-leave-btn'], c.name);
    }
    if (c.failConnect) {
      // The record said "joined" for the attempt and is cleared before the error is shown.
      assert.deepEqual(p.invoked('livekit_voice_session_set').map((a) => a.active), [true, false], c.name);
      assert.equal(p.nat.livekitRecord.roomId, '');
    }
    if (c.livekit) {
      assert.deepEqual({ ...lk.room.opts }, { adaptiveStream: true, dynacast: true });
      assert.deepEqual(lk.room.connectedWith, { url: 'wss://lk.local', token: 'jwt' });
      assert.deepEqual({ ...p.invoked('livekit_voice_session_set')[0] }, { active: true, roomId: 's1_v1', userId: 'u1', nickname: 'Aš Pats' });
      assert.equal(nv.isConnected(), true, 'the mirror reports the LiveKit room');
    }
    await p.close();
  }
});

test('LiveKit room: members, audio elements at the connect volume, native events ignored, leave with presence', async () => {
  const p = await inVoiceChannel({ routes: { 'GET /api/livekit-token?room=s1_v1': () => ({ url: 'wss://lk.local', token: 'jwt' }) } });
  p.nat.livekitUrl = 'wss://lk.local';
  p.nat.muted = true;
  const lk = fakeLivekit(p.win);
  const sent = fakeSignaling(p.win);
  const timers = fakeIntervals(p.win);
  const nv = p.win.NativeVoice;
  nv.inputDeviceId = 'mic-2';
  nv.setOutputVolume(0.4);
  await p.click('voice-join-btn');
  const room = lk.room;
  assert.deepEqual(plain(room.mic[0]), [true, { deviceId: 'mic-2' }]);
  // The mute held by the native flag carries into the room.
  assert.deepEqual(room.mic.at(-1), [false]);
  assert.deepEqual({ ...p.invoked('voice_set_mute').at(-1) }, { muted: true });
  assert.deepEqual(p.buttons(), ['voice-unmute-btn', 'voice-leave-btn']);
  assert.deepEqual(sent, [['lk-join', 's1', 'v1', 'Aš Pats']]);
  assert.deepEqual([...timers.live.values()].map((t) => t.ms), [45000]);
  timers.tick();
  assert.deepEqual(sent.at(-1), ['lk-refresh', 's1', 'v1']);

  const ona = room.join('PA_1', 'u2', 'Ona');
  room.join('PA_2', 'u3', '');
  await idle();
  assert.deepEqual(p.members(), ['AAš Pats (tu)', 'OOna', 'Uu3']);
  const track = lk.track('TR_1');
  room.fire(lk.RoomEvent.TrackSubscribed, track, { trackSid: 'TR_1' }, ona);
  const audio = p.doc.querySelectorAll('audio[data-livekit-remote="1"]');
  assert.equal(audio.length, 1);
  assert.equal(audio[0].volume, 0.4);
  assert.equal(audio[0].autoplay, true);
  assert.equal(audio[0].style.display, 'none');
  nv.setOutputVolume(0.9);
  assert.equal(audio[0].volume, 0.9);
  await p.click('user-bar-headset');
  assert.equal(audio[0].volume, 0, 'the headset mute silences the room');

  // The mesh's events are not the room's.
  await p.events.emit('voice-peers-changed', { peers: [] });
  assert.deepEqual(plain(nv.peers.map((x) => x.id)), ['u2', 'u3']);

  room.fire(lk.RoomEvent.TrackUnsubscribed, track, { trackSid: 'TR_1' }, ona);
  assert.equal(p.doc.querySelectorAll('audio[data-livekit-remote="1"]').length, 0);
  assert.equal(track.detached, 1);

  await p.click('voice-leave-btn');
  assert.equal(room.disconnects, 1);
  assert.deepEqual(sent.at(-1), ['lk-leave', 's1', 'v1']);
  assert.equal(timers.live.size, 0);
  assert.deepEqual({ ...p.invoked('livekit_voice_session_set').at(-1) }, { active: false, roomId: '', userId: '', nickname: '' });
  assert.equal(nv.livekitMode, false);
  assert.deepEqual(p.buttons(), ['voice-join-btn']);
  assert.equal(p.invoked('voice_channel_leave').length, 0, 'a LiveKit leave does not touch the mesh');
  await p.close();
});

test('LiveKit room: a room that ends by itself shows disconnected; a room id without "_" sends no presence', async () => {
  const p = await voicePage({ routes: { 'GET /api/livekit-token?room=solo': () => ({ url: 'wss://lk.local', token: 'jwt' }) } });
  p.nat.livekitUrl = 'wss://lk.local';
  const lk = fakeLivekit(p.win, { failMic: true });
  const sent = fakeSignaling(p.win);
  const timers = fakeIntervals(p.win);
  let disconnected = 0;
  const nv = p.win.NativeVoice;
  await nv.setupListeners(() => {}, () => {}, () => {}, () => { disconnected += 1; }, () => {}, () => {});
  await nv.join('solo', 'u1', 'Aš');
  assert.equal(nv.livekitMode, true);
  assert.equal(nv.hasMic, false, 'a microphone the room could not open');
  assert.deepEqual(sent, []);
  assert.equal(timers.live.size, 0);
  lk.room.fire(lk.RoomEvent.Disconnected);
  await idle();
  assert.equal(disconnected, 1);
  assert.equal(nv.livekitMode, false);
  assert.equal(nv.isConnected(), false);
  assert.deepEqual({ ...p.invoked('livekit_voice_session_set').at(-1) }, { active: false, roomId: '', userId: '', nickname: '' });
  await p.close();
});

test('joining a voice channel during a direct call ends that call first, native or LiveKit', async () => {
  for (const kind of ['native', 'livekit']) {
    const p = await inVoiceChannel();
    const order = [];
    const ending = (what) => async () => { order.push(what); await idle(); order.push('ended'); };
    p.win.NativeCall = { peerId: 'u9', endCall: ending('endCall') };
    p.win.DmLivekitCall = { disconnect: ending('disconnect') };
    if (kind === 'livekit') p.win.__mediaSession.call = { active: true, livekitDm: true, peerId: 'u9' };
    const realJoin = p.win.NativeVoice.join;
    p.win.NativeVoice.join = (...a) => { order.push('join'); return realJoin(...a); };
    await p.click('voice-join-btn');
    assert.deepEqual(order, [kind === 'livekit' ? 'disconnect' : 'endCall', 'ended', 'join'], kind);
    await p.close();
  }
});

test('driver state: volumes are clamped, noise suppression is on unless set false, peers cannot be written', async () => {
  const p = await voicePage();
  const nv = p.win.NativeVoice;
  for (const [prop, v, want] of [['outputVolume', 1.5, 1], ['outputVolume', -2, 0], ['inputVolume', -1, 0], ['inputVolume', 3, 2], ['inputVolume', 1.25, 1.25]]) {
    nv[prop] = v;
    assert.equal(nv[prop], want, `${prop} = ${v}`);
  }
  nv.setOutputVolume(7);
  assert.equal(nv.outputVolume, 1);
  nv.setInputVolume(-3);
  assert.equal(nv.inputVolume, 0);
  nv.noiseSuppression = 0;
  assert.equal(nv.noiseSuppression, true);
  nv.noiseSuppression = false;
  assert.equal(nv.noiseSuppression, false);
  nv.isMuted = 'yes';
  assert.equal(nv.isMuted, true);
  assert.throws(() => { 'use strict'; nv.peers = [1]; });
  await p.close();
});

test('without the shell the driver is inert and the connect button asks for the app', async () => {
  const p = await loadPage({ bridge: false, storage: { quillamar_lang: 'lt' } });
  const nv = p.win.NativeVoice;
  assert.equal(nv.isConnected(), false);
  assert.equal(nv.hasMic, false);
  assert.equal(nv.toggleMute(), false);
  assert.equal(nv.toggleHeadsetMute(), false);
  p.win.eval(`currentServer = { id: 's1' }; currentChannel = { id: 'v1', name: 'kalbam', channel_type: 'voice' };`);
  p.doc.getElementById('voice-join-btn').click();
  await idle();
  assert.equal(p.doc.getElementById('toast').textContent, p.win.t('toast_use_app_for_calls'));
  await p.close();
});

test('voice presence: subscribed for the open server, members shown under the channel with the own mark', async () => {
  const p = await voicePage();
  const sent = fakeSignaling(p.win);
  await p.openServer('s1');
  assert.deepEqual(sent[0], ['subscribe', 's1']);
  const handled = p.win.DmSignaling.onServerVoicePresence;
  assert.equal(typeof handled, 'function', 'presence comes back through the transport');
  handled({ type: 'server-voice-presence', serverId: 's1', channels: { v1: [{ id: 'u1', nickname: 'Aš Pats' }, { id: 7 }] } });
  const users = p.$('channels-nav').querySelector('.channel-item[data-channel-id="v1"] .voice-channel-users');
  assert.equal(users.title, 'Aš Pats (tu), User');
  assert.deepEqual(plain(p.win.voicePresenceUsersForChannel('s1', 'v1')), [{ id: 'u1', nickname: 'Aš Pats' }, { id: '7', nickname: 'User' }]);
  for (const bad of [{ type: 'other', serverId: 's1', channels: {} }, { type: 'server-voice-presence', serverId: '', channels: {} }]) {
    handled(bad);
    assert.equal(p.win.voicePresenceUsersForChannel('s1', 'v1').length, 2);
  }
  await p.openServer('s2');
  assert.deepEqual(sent.slice(1, 3), [['unsubscribe', 's1'], ['subscribe', 's2']]);
  await p.close();
});

test('LiveKit wrapper: the client library is loaded on first use when the page has none', async () => {
  const p = await voicePage();
  const lk = fakeLivekit(p.win);
  const Client = p.win.LivekitClient;
  delete p.win.LivekitClient;
  // The client asset: a script tag the page adds, whose load sets window.LivekitClient.
  const added = [];
  const append = p.doc.head.appendChild.bind(p.doc.head);
  p.doc.head.appendChild = (node) => {
    added.push(node.src);
    p.win.LivekitClient = Client;
    setTimeout(() => node.onload(), 0);
    return append(node);
  };
  const w = p.win.__QUILLAMAR_VOICE_LIVEKIT__;
  const res = await w.quillamarLivekitConnect({ url: 'wss://lk.local', token: 'jwt', enableMic: false });
  assert.deepEqual(plain(res), { ok: true, hasMic: false });
  assert.deepEqual(added, ['http://page.local/assets/livekit-client.js?v=0.4.68']);
  assert.deepEqual(plain(lk.room.mic), [[false]]);
  // A second room reuses the library and closes the first.
  const first = lk.room;
  await w.quillamarLivekitConnect({ url: 'wss://lk.local', token: 'jwt2' });
  assert.equal(added.length, 1);
  assert.equal(first.disconnects, 1);
  assert.equal(lk.rooms.length, 2);
  await w.quillamarLivekitDisconnect();
  assert.equal(lk.room.disconnects, 1);
  await p.close();
});
