// Two signed-in pages that call each other: each with a stand-in native side that keeps one call
// the way the back end does (its refusals word for word), and a wire that carries what one page
// sends to the other, through native signaling (as native events) and through the relay of the
// direct-message socket (as "dm_signaling" pushes), each copy on its own.
import { loadPage, idle, busySource } from './harness.mjs';

const AUTH_URL = 'http://127.0.0.1:8767';

// The native side's events as the page's listeners see them.
export function shellEvents() {
  const listeners = new Map();
  return {
    api: {
      listen: async (name, fn) => {
        listeners.set(name, [...(listeners.get(name) || []), fn]);
        return () => listeners.set(name, (listeners.get(name) || []).filter((f) => f !== fn));
      },
      unlisten() {},
      emit() {},
    },
    emit: (name, payload) => { for (const fn of listeners.get(name) || []) fn({ payload: JSON.parse(JSON.stringify(payload)) }); },
    count: (name) => (listeners.get(name) || []).length,
  };
}

// The back end's one call, as far as the page can see it.
export class FakeNative {
  constructor(me, events, opts = {}) {
    this.me = me;
    this.events = events;
    this.call = null;
    this.livekit = null;
    this.candidates = [];
    this.answers = [];
    this.sentJson = [];
    this.livekitUrl = opts.livekitUrl || null;
    this.creds = opts.creds || { relayOnly: false, stunOnly: false };
    this.api = opts.api || {};
    this.hold = {};
    this.refuse = {};
  }

  state() {
    const c = this.call;
    if (c) return { call: { active: true, peerId: c.peerId, phase: c.phase, connectedAtMs: c.connectedAtMs, isCaller: c.isCaller, livekitDm: false }, voice: { active: false } };
    if (this.livekit && this.livekit.active) return { call: { ...this.livekit, livekitDm: true }, voice: { active: false } };
    return { call: { active: false }, voice: { active: false } };
  }

  // A command the test holds answers only when the test lets it go.
  async gate(name) {
    const h = this.hold[name];
    if (!h) return;
    this.heldCalls = (this.heldCalls || 0) + 1;
    try { await h.promise; } finally { this.heldCalls--; }
  }

  holdCommand(name) {
    let release;
    const promise = new Promise((r) => { release = r; });
    this.hold[name] = { promise };
    return () => { delete this.hold[name]; release(); };
  }

  handlers(wire) {
    const fail = (text) => Promise.reject(text);
    return {
      runtime_config_set: () => null,
      signaling_disconnect: () => null,
      signaling_connect: () => null,
      get_app_version: () => '0.4.68',
      auth_session_get: () => ({ token: 'tok-' + this.me.id, user: this.me, authUrl: AUTH_URL }),
      auth_session_set: () => null,
      api_request: (a) => {
        const path = a.path.split('?')[0];
        if (a.path.startsWith('/api/livekit-token-dm') && this.api.livekitToken) return this.api.livekitToken(a);
        if (path === '/api/me') return { user: this.me };
        if (path === '/api/servers') return { servers: [] };
        if (path === '/api/friends') return { friends: this.api.friends || [] };
        return {};
      },
      get_media_session_state: () => this.state(),
      get_webrtc_credentials: () => {
        if (this.creds === 'fail') return fail('Reikia prisijungti');
        return { authHost: '127.0.0.1', authUrl: AUTH_URL, authToken: 'tok-' + this.me.id, ...this.creds };
      },
      get_livekit_url: () => this.livekitUrl,
      call_get_mute: () => false,
      voice_get_mute: () => !!this.voiceMuted,
      voice_set_mute: ({ muted }) => { this.voiceMuted = muted; return muted; },
      call_get_state: () => this.state().call,
      call_poll_dm_mic_ui: () => ({ muted: false, voiceActive: false }),
      call_start: async ({ peerId }) => {
        if (this.call) this.call = null;
        await this.gate('call_start');
        this.call = { peerId, phase: 'calling', isCaller: true, connectedAtMs: null, answered: false };
        this.events.emit('call-phase-changed', { phase: 'calling' });
        return { type: 'offer', sdp: 'offer-of-' + this.me.id };
      },
      call_handle_offer: async ({ peerId, offerSdp }) => {
        if (this.refuse.call_handle_offer) return fail(this.refuse.call_handle_offer);
        if (this.call) return fail('Skambutis jau vyksta');
        this.call = { peerId, phase: 'connecting', isCaller: false, connectedAtMs: null, offerSdp };
        return { type: 'answer', sdp: 'answer-of-' + this.me.id };
      },
      call_handle_answer: ({ peerId, answerSdp }) => {
        if (!this.call) return fail('Nėra aktyvaus skambučio');
        if (this.call.peerId !== peerId) return fail('peer_id nesutampa');
        if (!this.call.isCaller) return fail('call_handle_answer tik skambinančiajam');
        this.call.answered = true;
        this.answers.push(answerSdp);
        return null;
      },
      call_add_ice: (a) => {
        if (!this.call || this.call.peerId !== a.peerId) return fail('Nėra aktyvaus skambučio');
        // Before the remote description the back end queues the candidate.
        this.candidates.push({ ...a, queued: this.call.isCaller && !this.call.answered });
        return null;
      },
      call_remote_party_accepted: () => {
        if (!this.call) return fail('Nėra aktyvaus skambučio');
        this.call.phase = 'connecting';
        return null;
      },
      call_end: () => {
        const c = this.call;
        this.call = null;
        if (c) this.events.emit('call-ended', { peerId: c.peerId, reason: 'ended' });
        return null;
      },
      livekit_dm_call_session_set: (a) => { this.livekit = { ...a }; return null; },
      call_signaling_send_json: ({ msg }) => { this.sentJson.push(msg); wire.rooms(this.me.id, msg); return null; },
      call_send_signaling: ({ targetId, msg }) => { wire.send(this.me.id, targetId, msg, 'native'); return null; },
    };
  }

  // The connection came up (the ICE agent's work, not the page's).
  connect(at = Date.now()) {
    this.call.phase = 'connected';
    this.call.connectedAtMs = at;
    this.events.emit('call-connected', { peerId: this.call.peerId });
  }

  end(reason) {
    const c = this.call;
    this.call = null;
    this.events.emit('call-ended', { peerId: c ? c.peerId : null, reason });
  }
}

// What the native signaling session turns an incoming message into.
const NATIVE_EVENT = {
  'call-invite': (m) => ['dm-call-invite', { fromId: m.fromId, video: !!m.video, ...(m.roomId ? { roomId: m.roomId } : {}), ...(m.livekitDm ? { livekitDm: true } : {}) }],
  'call-accept': (m) => ['dm-call-accept', { fromId: m.fromId, video: !!m.video }],
  'call-reject': (m) => ['dm-call-reject', { fromId: m.fromId }],
  'webrtc-offer': (m) => ['dm-webrtc-offer', { fromId: m.fromId, offer: m.offer }],
  'webrtc-answer': (m) => ['dm-webrtc-answer', { fromId: m.fromId, answer: m.answer }],
  'webrtc-ice-candidate': (m) => ['dm-webrtc-ice-candidate', { fromId: m.fromId, candidate: m.candidate ?? null }],
  'dm-video-offer': (m) => ['dm-video-webrtc-offer', { fromId: m.fromId, offer: m.offer }],
  'dm-video-answer': (m) => ['dm-video-webrtc-answer', { fromId: m.fromId, answer: m.answer }],
  'dm-video-ice-candidate': (m) => ['dm-video-webrtc-ice-candidate', { fromId: m.fromId, candidate: m.candidate }],
};

// paths: which copies arrive ('native', 'relay' or both); a filter may hold messages back.
// The signaling server's DM voice rooms are kept as far as a caller's room query needs them
// (roomService: false, a server that does not answer the query).
export class Wire {
  constructor() {
    this.pages = new Map();
    this.roomService = true;
    this.voiceRooms = new Map();
    this.paths = new Set(['native', 'relay']);
    this.log = [];
    this.held = [];
    this.holdIf = null;
    // Messages on their way; the wire goes with the pages on it.
    this.inFlight = 0;
    busySource(() => this.inFlight > 0 && `wire: ${this.inFlight} messages on their way`);
  }

  send(from, to, msg, path) {
    const m = { ...JSON.parse(JSON.stringify(msg)), fromId: String(from) };
    this.log.push({ from, to, path, msg: m });
    const item = { to: String(to), path, msg: m };
    if (this.holdIf && this.holdIf(item)) { this.held.push(item); return; }
    this.inFlight++;
    setTimeout(() => { this.inFlight--; this.deliver(item); }, 0);
  }

  // A native event for one page, on its way like a message.
  later(to, name, payload) {
    this.inFlight++;
    setTimeout(() => {
      this.inFlight--;
      const page = this.pages.get(String(to));
      if (page) page.events.emit(name, payload);
    }, 0);
  }

  // What the signaling server does with a page's room messages: a room is heard of by its members
  // and invitees; a query for one shared with a peer is answered with it or with none.
  rooms(me, msg) {
    if (!this.roomService) return;
    const id = typeof msg.roomId === 'string' ? msg.roomId : '';
    const r = this.voiceRooms.get(id);
    if (msg.type === 'voice-room-register' && id) {
      if (!r) this.voiceRooms.set(id, { members: new Set([me]), invitees: new Set(msg.peerUserId ? [String(msg.peerUserId)] : []) });
      else if (r.members.has(me) || r.invitees.has(me)) { r.invitees.delete(me); r.members.add(me); }
    } else if (msg.type === 'voice-room-leave' && r) {
      r.members.delete(me);
      r.invitees.delete(me);
      if (!r.members.size) this.voiceRooms.delete(id);
    } else if (msg.type === 'voice-room-query-dm') {
      const peer = String(msg.peerUserId ?? '');
      const heard = (x) => x.members.has(me) || x.invitees.has(me);
      const found = [...this.voiceRooms].find(([, x]) => heard(x) && (x.members.has(peer) || x.invitees.has(peer)));
      this.later(me, 'voice-room-found', found ? { roomId: found[0], members: [...found[1].members] } : { roomId: null, members: [] });
    }
  }

  deliver({ to, path, msg }) {
    const page = this.pages.get(to);
    if (!page || !this.paths.has(path)) return;
    if (path === 'native') {
      const make = NATIVE_EVENT[msg.type];
      if (make) page.events.emit(...make(msg));
    } else {
      page.win.handleDmSocketMessage({ type: 'dm_signaling', fromUserId: msg.fromId, body: msg });
    }
  }

  release(pred = () => true) {
    const out = this.held.filter(pred);
    this.held = this.held.filter((x) => !pred(x));
    for (const item of out) this.deliver(item);
  }

  sent(from, type) {
    return this.log.filter((e) => e.from === from && e.msg.type === type);
  }
}

const CALL_COMMANDS = new Set(['call_end', 'get_webrtc_credentials', 'call_start', 'call_handle_offer', 'call_handle_answer',
  'call_add_ice', 'call_remote_party_accepted', 'livekit_dm_call_session_set', 'api_request']);

// One signed-in page on the wire. friends: the friend records the page knows by id.
// clock: true runs the page on a FakeClock (page.clock).
export async function callPage(wire, me, { friends = [], storage = {}, native: nativeOpts = {}, config = {}, clock = false } = {}) {
  const events = shellEvents();
  const native = new FakeNative(me, events, nativeOpts);
  const p = await loadPage({
    bridge: native.handlers(wire),
    events: events.api,
    languages: ['lt'],
    storage: { quillamar_lang: 'lt', ...storage },
    config,
    held: () => native.heldCalls || 0,
    clock,
  });
  const { win } = p;
  // The direct-message socket's relay: the copy travels the other path of the wire.
  win._quillamarRelayDmSignaling = (target, msg) => wire.send(me.id, target, msg, 'relay');
  for (const f of friends) win._friendsMap[f.id] = f;
  const page = { ...p, events, native, me };
  wire.pages.set(String(me.id), page);
  await idle();
  const $ = (id) => p.doc.getElementById(id);
  const toast = () => $('toast').textContent;
  const toasts = [];
  const show = win.showToast;
  win.showToast = (m, d) => { toasts.push(String(m)); return show(m, d); };
  const callCommands = () => p.calls.filter((c) => CALL_COMMANDS.has(c.name) && (c.name !== 'api_request' || c.args.path.startsWith('/api/livekit')));
  return Object.assign(page, { $, toast, toasts, callCommands, phase: () => win._dmCallUiPhase });
}

// Waits until cond() holds (tests/lib/wait.mjs: until(cond, what, timeout)).
export { waitFor as until } from '../lib/wait.mjs';

export { idle };
