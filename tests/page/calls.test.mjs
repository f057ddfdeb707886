// Direct calls between two pages: the driver's commands on both sides, doubled signaling, ring,
// accept, reject, hang-up, the native end reasons, the relay-only switches and the call window.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Wire, callPage, until, idle } from './call-fixture.mjs';
import { FakeClock } from './harness.mjs';

const A = { id: 'a', username: 'aldona', displayName: 'Aldona' };
const B = { id: 'b', username: 'bronius', displayName: 'Bronius' };
const friendOf = (u) => ({ id: u.id, username: u.username, displayName: u.displayName });

async function pair(opts = {}) {
  const wire = new Wire();
  if (opts.paths) wire.paths = new Set(opts.paths);
  const a = await callPage(wire, A, { friends: [friendOf(B)], ...(opts.a || {}) });
  const b = await callPage(wire, B, { friends: [friendOf(A)], ...(opts.b || {}) });
  return { wire, a, b, close: async () => { await idle(); a.close(); b.close(); } };
}

// A calls B and B accepts; answers when both sides' native calls exist and the answer is applied.
async function callAndAnswer(t, { a, b }) {
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  b.$('call-accept-btn').click();
  await until(() => a.native.answers.length > 0, 'the answer applied on A');
}

test('the start-up connects the call transport after signaling_connect and installs the call handlers', async () => {
  const { a, close } = await pair();
  const names = a.calls.map((c) => c.name);
  assert.ok(names.indexOf('signaling_connect') >= 0, 'signaling connected');
  assert.equal(a.calls.find((c) => c.name === 'signaling_connect').args.userId, 'a');
  assert.equal(a.win.DmSignaling.isConnected(), true);
  assert.equal(typeof a.win.DmSignaling.onWebrtcOffer, 'function', 'call handlers installed through the transport set-up');
  for (const ev of ['call-connected', 'call-ended', 'call-ice-candidate', 'dm-call-invite', 'dm-webrtc-offer']) {
    assert.equal(a.events.count(ev), 1, ev);
  }
  await close();
});

test('caller and callee: the commands of each side in order, the offer held until the acceptance', async (t) => {
  const env = await pair();
  const { a, b, wire } = env;
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  assert.equal(a.phase(), 'calling');
  assert.equal(a.win.CallSounds.ringingBack, true, 'ringback while calling');
  assert.deepEqual(a.callCommands().map((c) => c.name), ['call_end', 'get_webrtc_credentials', 'call_start']);
  const start = a.callCommands().at(-1).args;
  assert.deepEqual({ ...start }, { peerId: 'b', authHost: '127.0.0.1', authUrl: 'http://127.0.0.1:8767', authToken: 'tok-a', relayOnly: false, stunOnly: false });
  // The room is registered and the invitation sent; the offer waits.
  const room = a.native.sentJson.find((m) => m.type === 'voice-room-register');
  assert.equal(room.peerUserId, 'b');
  assert.ok(room.roomId);
  assert.deepEqual(wire.sent('a', 'call-invite').map((e) => [e.path, e.msg.video, e.msg.roomId]), [['native', false, room.roomId], ['relay', false, room.roomId]]);
  assert.equal(wire.sent('a', 'webrtc-offer').length, 0, 'no offer before the acceptance');

  await until(() => b.phase() === 'incoming', 'B rings');
  assert.equal(b.win.CallSounds.ringing, true);
  assert.equal(b.$('call-modal').classList.contains('visible'), true);
  assert.equal(b.$('call-modal-title').textContent, 'Gaunamas Skambutis...');
  assert.equal(b.$('call-modal-peer').textContent, 'Aldona');
  b.$('call-accept-btn').click();
  await until(() => a.native.answers.length > 0, 'answer applied');
  assert.deepEqual(b.callCommands().map((c) => c.name).filter((n) => n !== 'call_add_ice'), ['call_end', 'get_webrtc_credentials', 'call_handle_offer']);
  assert.equal(b.callCommands().find((c) => c.name === 'call_handle_offer').args.offerSdp, 'offer-of-a');
  // The answer's two copies may both be applied.
  const once = (list) => list.filter((n, i) => n !== list[i - 1]);
  assert.deepEqual(once(a.callCommands().map((c) => c.name).filter((n) => n !== 'call_add_ice')),
    ['call_end', 'get_webrtc_credentials', 'call_start', 'call_remote_party_accepted', 'call_handle_answer']);
  assert.deepEqual([...new Set(a.native.answers)], ['answer-of-b']);
  assert.deepEqual(wire.sent('a', 'webrtc-offer').map((e) => e.msg.offer), [{ type: 'offer', sdp: 'offer-of-a' }, { type: 'offer', sdp: 'offer-of-a' }]);
  assert.equal(a.phase(), 'connecting');
  assert.equal(b.phase(), 'connecting');
  // The callee's own room heartbeat started with its acceptance.
  assert.ok(b.native.sentJson.some((m) => m.type === 'voice-room-refresh' && m.roomId === room.roomId));

  // Local candidates go to the peer.
  b.events.emit('call-ice-candidate', { peerId: 'a', candidate: 'candidate:1 1 udp 1 10.0.0.2 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 });
  await until(() => a.native.candidates.length === 2, 'candidate on A (both copies)');
  assert.equal(a.native.candidates[0].candidate, 'candidate:1 1 udp 1 10.0.0.2 5000 typ host');
  assert.equal(a.native.candidates[0].sdpMid, '0');
  assert.equal(a.native.candidates[0].sdpMlineIndex, 0);

  a.native.connect();
  b.native.connect();
  await until(() => a.phase() === 'connected' && b.phase() === 'connected', 'both connected');
  assert.equal(a.win.CallSounds.ringingBack, false);
  assert.equal(b.win.CallSounds.ringing, false);
  assert.equal(a.$('call-modal').classList.contains('visible'), false);
  await env.close();
});

// Before inviting, the caller asks the signaling server for a voice room it already shares with
// the friend; the server's silence holds the invitation only as long as the query's wait.
test('the room of an invitation: one shared with the friend is reused; an unanswered query gives up after its wait for a new room', async () => {
  for (const kind of ['shared', 'unanswered']) {
    const env = await pair({ a: { clock: kind === 'unanswered' } });
    const { a, wire } = env;
    if (kind === 'shared') wire.voiceRooms.set('vr-kept', { members: new Set(['b']), invitees: new Set(['a']) });
    else wire.roomService = false;
    let started = false;
    const start = a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false }).then(() => { started = true; });
    if (kind === 'unanswered') {
      const wait = a.win.DM_ROOM_QUERY_WAIT_MS;
      await a.clock.pass(wait - 1);
      assert.deepEqual(wire.sent('a', 'call-invite'), [], 'no invitation while the query may still be answered');
      assert.equal(started, false);
      await a.clock.pass(1);
    }
    await start;
    const invites = wire.sent('a', 'call-invite').map((e) => e.msg.roomId);
    const registered = a.native.sentJson.filter((m) => m.type === 'voice-room-register').map((m) => m.roomId);
    assert.equal(invites.length, 2, kind + ': invited through both paths');
    assert.deepEqual(registered, [invites[0]], kind + ': the room of the invitation registered');
    assert.equal(invites[1], invites[0]);
    if (kind === 'shared') assert.equal(invites[0], 'vr-kept');
    else assert.ok(typeof invites[0] === 'string' && invites[0].length > 8, 'a new room: ' + invites[0]);
    await env.close();
  }
});

// The caller's agent gathers as soon as its call starts: with a relay its candidates are out
// before anyone could accept, and the callee has no native call to queue them in yet.
test('candidates of the caller that arrive while the callee rings reach its call once it accepts, not a later call after a rejection', async () => {
  const early = 'candidate:7 1 udp 5 127.0.0.1 40000 typ relay raddr 0.0.0.0 rport 0';
  const late = 'candidate:8 1 udp 5 127.0.0.1 40002 typ relay raddr 0.0.0.0 rport 0';
  const trickle = (wire, line) => wire.send('a', 'b', { type: 'webrtc-ice-candidate', candidate: { candidate: line, sdpMid: '', sdpMLineIndex: 0 } }, 'native');
  for (const answer of ['accept', 'reject']) {
    const env = await pair();
    const { a, b, wire } = env;
    await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
    await until(() => b.phase() === 'incoming', 'B rings');
    trickle(wire, early);
    await idle();
    assert.equal(b.native.candidates.length, 0, `${answer}: no call on B to take it yet`);
    if (answer === 'reject') {
      b.$('call-reject-btn').click();
      await until(() => a.phase() === null && b.phase() === null, 'both idle');
      await idle();
      await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
      await until(() => b.phase() === 'incoming', 'B rings again');
    }
    b.$('call-accept-btn').click();
    await until(() => a.native.answers.length > 0, 'the answer applied on A');
    trickle(wire, late);
    await until(() => b.native.candidates.some((c) => c.candidate === late), 'a candidate of the running call on B');
    await idle();
    // In any order: each waits for the call on a retry loop of its own.
    const lines = [...new Set(b.native.candidates.map((c) => c.candidate))].sort();
    assert.deepEqual(lines, answer === 'accept' ? [early, late] : [late], answer);
    assert.ok(b.native.candidates.every((c) => c.peerId === 'a' && c.sdpMlineIndex === 0), JSON.stringify(b.native.candidates));
    await env.close();
  }
});

test('every call message delivered twice, in either order, is acted on once', async (t) => {
  const env = await pair();
  const { a, b, wire } = env;
  // The relayed copy of each message overtakes the native one.
  wire.holdIf = (item) => item.path === 'native';
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  wire.release();
  await idle();
  b.$('call-accept-btn').click();
  await idle();
  wire.release();
  await until(() => wire.sent('a', 'webrtc-offer').length === 2, 'offer sent (both copies)');
  wire.release();
  await until(() => a.native.answers.length > 0, 'answer applied');
  await idle();
  wire.release();
  await idle();
  assert.equal(b.callCommands().filter((c) => c.name === 'call_handle_offer').length, 1, 'one offer handled');
  assert.equal(a.callCommands().filter((c) => c.name === 'call_remote_party_accepted').length, 1, 'one acceptance acted on');
  assert.equal(wire.sent('b', 'webrtc-answer').length, 2, 'one answer (two copies)');
  assert.equal(wire.sent('b', 'call-accept').length, 2, 'one acceptance (two copies)');
  assert.equal(b.toasts.length, 0, 'no error on the callee');
  assert.equal(b.native.call && b.native.call.peerId, 'a');
  // The answer may be applied twice; the call stays the same.
  assert.ok(a.native.answers.every((s) => s === 'answer-of-b'));
  await env.close();
});

test('an invitation through both paths rings once; a rejection stops the caller and its second copy is ignored', async () => {
  const env = await pair();
  const { a, b, wire } = env;
  let rings = 0;
  const modal = b.win.showCallModal;
  b.win.showCallModal = (...args) => { if (args[0] === 'incoming') rings += 1; return modal(...args); };
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  await idle();
  assert.equal(rings, 1);
  b.$('call-reject-btn').click();
  await until(() => a.phase() === null, 'A back to idle');
  await idle();
  assert.deepEqual(a.toasts, ['Skambutis atmestas'], 'one toast for the two copies');
  assert.equal(a.native.call, null, 'the caller\'s native call ended');
  assert.equal(wire.sent('b', 'call-reject').length, 2);
  assert.equal(b.phase(), null);
  assert.equal(b.win.CallSounds.ringing, false);
  await env.close();
});

test('hanging up while connected tells the peer, which ends its call too with one toast', async (t) => {
  const env = await pair();
  const { a, b, wire } = env;
  await callAndAnswer(t, env);
  a.native.connect();
  b.native.connect();
  await until(() => a.phase() === 'connected' && b.phase() === 'connected', 'connected');
  a.win.openFriendChat(a.win._friendsMap.b);
  await until(() => !a.$('dm-call-stage').classList.contains('hidden'), 'stage shown for the open conversation');
  a.$('call-bar-end').click();
  await until(() => a.phase() === null && b.phase() === null, 'both idle');
  await idle();
  assert.equal(wire.sent('a', 'call-reject').length, 2);
  assert.ok(a.native.sentJson.some((m) => m.type === 'voice-room-leave'), 'the room left');
  assert.deepEqual(b.toasts, ['Pašnekovas baigė skambutį']);
  assert.equal(b.native.call, null);
  assert.equal(a.native.call, null);
  assert.deepEqual(a.toasts, [], 'the reject that B sends back is ignored');
  assert.equal(a.$('dm-call-stage').classList.contains('hidden'), true);
  assert.equal(a.$('call-mini-widget').classList.contains('hidden'), true);
  await env.close();
});

test('a call to the same friend right after the last one ended: its acceptance is acted on', async () => {
  const env = await pair();
  const { a, b, wire } = env;
  for (const round of [1, 2]) {
    await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
    await until(() => b.phase() === 'incoming', `call ${round}: B rings`);
    b.$('call-accept-btn').click();
    await until(() => b.native.call && a.native.call && a.native.call.answered, `call ${round}: the answer applied on A`);
    a.native.connect();
    b.native.connect();
    await until(() => a.phase() === 'connected' && b.phase() === 'connected', `call ${round} connected`);
    assert.equal(wire.sent('a', 'webrtc-offer').length, 2 * round, `call ${round}: the held offer sent (two copies)`);
    assert.equal(a.callCommands().filter((c) => c.name === 'call_remote_party_accepted').length, round, `call ${round}: the acceptance acted on`);
    a.win.finalizeNativeCallHangup();
    await until(() => a.phase() === null && b.phase() === null, `call ${round} ended`);
    await idle();
  }
  await env.close();
});

test('native end reasons: each end reads as what happened, the peer is told unless this side hung up', async (t) => {
  // "ended" is the answer to this page's own call_end, whose hang-up told the peer before. A closed
  // connection is the other side going (its app closes the connection as it hangs up or quits).
  const remote = 'Pašnekovas baigė skambutį';
  const network = 'Skambutis nutrūko dėl ryšio problemų.';
  const never = 'Skambučio sujungti nepavyko – ryšys neužsimezgė.';
  for (const [reason, text, told] of [['ICE timeout', never, 2], ['Failed', network, 2], ['PC:Failed', network, 2],
    ['Closed', remote, 2], ['PC:Closed', remote, 2], ['PC: Closed', remote, 2], ['ended', null, 0]]) {
    const env = await pair();
    await callAndAnswer(t, env);
    env.a.native.end(reason);
    await until(() => env.a.phase() === null, 'A idle after ' + reason);
    assert.deepEqual(env.a.toasts, text ? [text] : [], reason);
    assert.equal(env.wire.sent('a', 'call-reject').length, told, 'the peer is told: ' + reason);
    await env.close();
  }
});

test('a connection being restored shows so and comes back by itself; a peer gone offline meanwhile ends the call', async (t) => {
  const reconnecting = 'Ryšys atstatomas...';
  const offline = 'Skambutis baigtas: pašnekovas atsijungė.';
  const connected = async (env) => {
    await callAndAnswer(t, env);
    env.a.native.connect();
    env.b.native.connect();
    await until(() => env.a.phase() === 'connected' && env.b.phase() === 'connected', 'connected');
    env.a.win.openFriendChat(env.a.win._friendsMap.b);
    await until(() => !env.a.$('dm-call-stage').classList.contains('hidden'), 'stage shown');
  };
  const status = (env) => env.a.$('call-bar-status').textContent;
  const ice = (env, state) => env.a.events.emit('call-ice-state', { peerId: 'b', state });
  const presence = (env, online) => env.a.win.handleDmSocketMessage({ type: online ? 'friend_online' : 'friend_offline', userId: 'b' });

  await t.test('disconnected, then connected again: the same call, no toast', async () => {
    const env = await pair();
    await connected(env);
    ice(env, 'Disconnected');
    await until(() => status(env) === reconnecting, 'reconnecting shown');
    ice(env, 'Connected');
    await until(() => status(env) !== reconnecting, 'back to the running time');
    assert.equal(env.a.phase(), 'connected');
    assert.equal(env.a.native.call && env.a.native.call.peerId, 'b', 'the call is still there');
    assert.deepEqual(env.a.toasts, []);
    await env.close();
  });

  // Offline first (the peer's sockets close at once), then the silence; or the other way round.
  for (const order of [['offline', 'Disconnected'], ['Disconnected', 'offline']]) {
    await t.test(`peer offline and the connection lost (${order.join(' then ')}): the call ends with that reason`, async () => {
      const env = await pair();
      await connected(env);
      for (const step of order) if (step === 'offline') presence(env, false); else ice(env, step);
      await until(() => env.a.phase() === null, 'A idle');
      assert.deepEqual(env.a.toasts, [offline]);
      assert.equal(env.a.native.call, null);
      assert.ok(env.a.callCommands().some((c) => c.name === 'call_end'));
      await env.close();
    });
  }

  await t.test('offline while the media still flows, then back online: nothing ends', async () => {
    const env = await pair();
    await connected(env);
    presence(env, false);
    presence(env, true);
    ice(env, 'Disconnected');
    await until(() => status(env) === reconnecting, 'reconnecting shown');
    await idle();
    assert.equal(env.a.phase(), 'connected');
    assert.deepEqual(env.a.toasts, []);
    await env.close();
  });
});

test('a callee whose native side still holds an earlier call resets it and rejects', async () => {
  const env = await pair({ b: { native: {} } });
  const { a, b, wire } = env;
  b.native.refuse.call_handle_offer = 'Skambutis jau vyksta';
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  b.$('call-accept-btn').click();
  await until(() => b.toasts.length > 0, 'B toasts');
  await until(() => a.phase() === null, 'A told');
  assert.equal(b.toasts[0], 'Ryšys atstatomas...');
  assert.ok(wire.sent('b', 'call-reject').length >= 2);
  assert.ok(b.callCommands().filter((c) => c.name === 'call_end').length >= 2, 'call_end resets the native side');
  await env.close();
});

// The callee's candidates leave before its answer does; on the caller they reach the native call,
// which holds them until the answer sets the remote description. None may be lost on the way,
// neither while the caller's own call is still being set up nor while its mirror names no call.
test('remote candidates that reach the caller before the answer are queued, not dropped', async () => {
  const env = await pair({ paths: ['native'] });
  const { a, b, wire } = env;
  const release = a.native.holdCommand('call_start');
  const started = a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  // B's candidates come in while A's native call does not exist yet (its set-up still runs).
  const lines = ['candidate:1 1 udp 9 10.0.0.2 5000 typ host', 'candidate:2 1 udp 5 1.2.3.4 6000 typ srflx', 'candidate:3 1 udp 1 5.6.7.8 7000 typ relay'];
  wire.send('b', 'a', { type: 'webrtc-ice-candidate', candidate: { candidate: lines[0], sdpMid: '0', sdpMLineIndex: 0 } }, 'native');
  // Tried and refused for want of a call: the page keeps it and tries again (no idle() here, the
  // page's retries are work it keeps doing until the call exists).
  await until(() => a.calls.some((c) => c.name === 'call_add_ice'), 'A trying the first candidate');
  assert.equal(a.native.candidates.length, 0, 'nothing applied yet');
  release();
  await started;
  // More arrive before the answer, one as a bare text.
  wire.send('b', 'a', { type: 'webrtc-ice-candidate', candidate: { candidate: lines[1], sdpMid: '0', sdpMLineIndex: 0 } }, 'native');
  wire.send('b', 'a', { type: 'webrtc-ice-candidate', candidate: lines[2] }, 'native');
  await until(() => a.native.candidates.length === 3, 'three candidates on A');
  assert.deepEqual(a.native.candidates.map((c) => c.candidate).sort(), [...lines].sort());
  assert.ok(a.native.candidates.every((c) => c.queued), 'all before the answer');
  assert.equal(a.native.answers.length, 0);
  await env.close();
});

test('an acceptance that comes while the offer is being made has it sent the moment it is there, not on a retry tick', async () => {
  const env = await pair({ a: { clock: true } });
  const { a, b, wire } = env;
  const release = a.native.holdCommand('call_start');
  const starting = a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  b.$('call-accept-btn').click();
  await until(() => a.calls.some((c) => c.name === 'call_start'), 'the offer being made');
  await until(() => wire.sent('b', 'call-accept').length === 2, 'both copies of the acceptance sent');
  await idle();
  assert.equal(wire.sent('a', 'webrtc-offer').length, 0, 'no offer yet');
  release();
  await starting;
  // A's timers stand still: only the held offer's own flush can have sent it.
  await until(() => wire.sent('a', 'webrtc-offer').length > 0, 'the offer sent without a retry tick');
  assert.equal(wire.sent('a', 'webrtc-offer')[0].msg.offer.sdp, 'offer-of-a');
  assert.equal(a.callCommands().filter((c) => c.name === 'call_remote_party_accepted').length, 1, 'one acceptance acted on');
  await env.close();
});

test('the driver: answer retries only on "no call", candidates wait up to their deadline, one subscription per event', async () => {
  const wire = new Wire();
  const a = await callPage(wire, A, { friends: [friendOf(B)], clock: true });
  const nc = a.win.NativeCall;
  const { clock } = a;
  const tried = (name) => a.calls.filter((c) => c.name === name).length;
  // No call yet: the answer is retried until the call exists.
  let answered = false;
  const answer = nc.handleAnswer('b', 'sdp-1').then(() => { answered = true; });
  await clock.pass(120);
  assert.equal(answered, false, 'still waiting for the call');
  a.native.call = { peerId: 'b', phase: 'calling', isCaller: true };
  await clock.pass(a.win.NATIVE_CALL_ANSWER_PAUSE_MS);
  await answer;
  const tries = tried('call_handle_answer');
  assert.ok(tries >= 3, 'retried ' + tries);
  assert.deepEqual(a.native.answers, ['sdp-1']);
  // A candidate for a call that never comes is tried until its deadline, then given up.
  const call = a.native.call;
  a.native.call = null;
  let given = false;
  const ice = nc.addIceCandidate('b', 'candidate:1 1 udp 9 10.0.0.2 5000 typ host', '0', 0).then(() => { given = true; });
  await clock.pass(a.win.NATIVE_CALL_ICE_WAIT_MS - 100);
  assert.equal(given, false, 'still trying before the deadline');
  const iceTries = tried('call_add_ice');
  assert.ok(iceTries > 10, 'tried ' + iceTries);
  await clock.pass(200);
  await ice;
  assert.equal(given, true, 'given up at the deadline');
  const atDeadline = tried('call_add_ice');
  await clock.pass(1000);
  assert.equal(tried('call_add_ice'), atDeadline, 'no try after the deadline');
  assert.equal(a.native.candidates.length, 0);
  a.native.call = call;
  // Another refusal is not retried.
  a.native.call.isCaller = false;
  const before = a.calls.filter((c) => c.name === 'call_handle_answer').length;
  await nc.handleAnswer('b', 'sdp-2');
  assert.equal(a.calls.filter((c) => c.name === 'call_handle_answer').length, before + 1);
  assert.ok(a.console.some((l) => l.level === 'warn' && l.text.includes('[NativeCall]') && l.text.includes('call_handle_answer tik skambinančiajam')));
  // A second setupListeners replaces the first.
  nc.setupListeners(() => {}, () => {}, () => {});
  nc.setupListeners(() => {}, () => {}, () => {});
  await idle();
  for (const ev of ['call-ice-candidate', 'call-phase-changed', 'call-ice-state', 'call-ice-route', 'call-connected', 'call-ended']) {
    assert.equal(a.events.count(ev), 1, ev);
  }
  for (const [ms, text] of [[0, '0:00'], [59999, '0:59'], [61000, '1:01'], [75 * 60000, '75:00']]) assert.equal(nc.formatDuration(ms), text);
  a.events.emit('call-ice-route', { label: '  Relay (TURN)  ' });
  assert.equal(a.$('call-bar-route').textContent, 'Relay (TURN)');
  assert.equal(a.$('call-mini-ice-route').classList.contains('hidden'), false);
  nc.setIceRouteUi('');
  assert.equal(a.$('call-bar-route').classList.contains('hidden'), true);
  a.close();
});

test('without event listening in the bridge there is no NativeCall and no call is offered', async () => {
  const { loadPage } = await import('./harness.mjs');
  const p = await loadPage({ bridge: {}, events: {} });
  assert.equal(p.win.NativeCall, undefined);
  p.close();
});

// [stored switches, relayOnly of the native credentials, relay-only passed to call_start]
const RELAY_CASES = [
  [{}, false, false],
  [{}, true, true],
  [{ quillamar_force_relay_only: '1' }, false, true],
  [{ quillamar_dm_force_relay: '1' }, false, true],
  [{ quillamar_dm_no_force_relay: '1' }, true, false],
  [{ quillamar_dm_no_force_relay: '1', quillamar_force_relay_only: '1' }, false, false],
  [{ quillamar_dm_no_force_relay: '1', quillamar_dm_force_relay: '1' }, false, false],
  [{ quillamar_force_relay_only: '1' }, 'fail', false],
];

test('relay-only of the native call: no-force wins, then the direct-call force, then the general force, then the configuration', async () => {
  for (const [storage, relay, want] of RELAY_CASES) {
    const wire = new Wire();
    const creds = relay === 'fail' ? 'fail' : { relayOnly: relay, stunOnly: false };
    const a = await callPage(wire, A, { friends: [friendOf(B)], storage, native: { creds } });
    await a.win.NativeCall.startCall('b', 'Bronius');
    const args = a.calls.find((c) => c.name === 'call_start').args;
    assert.equal(args.relayOnly, want, JSON.stringify([storage, relay]));
    if (relay === 'fail') assert.equal(args.authToken, null);
    a.close();
  }
});

test('the call window: incoming video, the mini widget elsewhere with the running time, the stage on the conversation', async (t) => {
  const env = await pair();
  const { a, b } = env;
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: true });
  await until(() => b.phase() === 'incoming', 'B rings');
  assert.equal(b.$('call-modal-title').textContent, 'Gaunamas vaizdo skambutis');
  assert.equal(b.$('call-accept-btn').classList.contains('hidden'), true);
  assert.equal(b.$('call-accept-voice-only-btn').classList.contains('hidden'), false);
  assert.equal(b.$('call-accept-video-btn').classList.contains('hidden'), false);
  assert.equal(b.$('call-video-area').classList.contains('hidden'), false);
  assert.equal(b.$('call-mini-widget').classList.contains('hidden'), true, 'no widget while ringing');
  assert.equal(b.$('dm-call-stage-stack').classList.contains('hidden'), true, 'no stage while ringing');
  // The caller is outside the conversation: its widget shows the call.
  assert.equal(a.$('call-mini-widget').classList.contains('hidden'), false);
  assert.equal(a.$('call-sidebar-status-text').textContent, 'Skambinama…');
  b.$('call-accept-voice-only-btn').click();
  await until(() => a.native.answers.length > 0, 'answered');
  a.native.connect(Date.now() - 65000);
  await until(() => a.phase() === 'connected', 'A connected');
  a.win.applyDmCallScopedUi();
  assert.equal(a.$('call-mini-name').textContent, 'Bronius');
  assert.match(a.$('call-sidebar-status-text').textContent, /^1:0[5-9]$/);
  // Opening the conversation swaps the widget for the stage.
  a.win.openFriendChat(a.win._friendsMap.b);
  await idle();
  assert.equal(a.$('call-mini-widget').classList.contains('hidden'), true);
  assert.equal(a.$('dm-call-stage').classList.contains('hidden'), false);
  assert.equal(a.$('friends-chat-area').classList.contains('dm-call-ui-active'), true);
  assert.equal(a.$('call-bar-name').textContent, 'Bronius');
  assert.match(a.$('call-bar-status').textContent, /^1:0[5-9]$/);
  await a.win.finalizeNativeCallHangup();
  await env.close();
});

test('stage height: a stored value too large is clamped, an unparsable one falls back to 42 % of the room, at most 320 px', async () => {
  for (const [stored, areaHeight, want] of [['5000', 900, '714px'], ['abc', 900, '300px'], [null, 2000, '320px'], ['50', 900, '120px']]) {
    const wire = new Wire();
    const a = await callPage(wire, A, { storage: stored == null ? {} : { 'quillamar-dm-call-stage-h': stored } });
    const area = a.$('friends-chat-area');
    const stack = a.$('dm-call-stage-stack');
    Object.defineProperty(area, 'clientHeight', { value: areaHeight });
    stack.classList.remove('hidden');
    a.win.applyDmCallStageHeightFromStorage();
    // jsdom lays nothing out: the stack sits at the top of the area.
    assert.equal(area.style.getPropertyValue('--dm-call-stage-h'), want, JSON.stringify([stored, areaHeight]));
    a.close();
  }
});

test('the conversation\'s call buttons: a group gets its toast, a friend gets a call', async () => {
  const wire = new Wire();
  const a = await callPage(wire, A, { friends: [friendOf(B)] });
  a.win.eval(`mainView = 'chats'; selectedFriend = { id: 'g1', isGroup: true, memberIds: ['a'] };`);
  a.$('dm-voice-call-btn').click();
  a.win.eval(`selectedFriend = { id: 'g1', isGroup: true, memberIds: ['a', 'b'] };`);
  a.$('dm-video-call-btn').click();
  assert.deepEqual(a.toasts, ['Grupėje nėra kitų narių.', 'Grupiniai skambučiai netrukus']);
  a.win.openFriendChat(a.win._friendsMap.b);
  assert.equal(a.$('dm-voice-call-btn').classList.contains('hidden'), false);
  a.$('dm-voice-call-btn').click();
  await until(() => a.calls.some((c) => c.name === 'call_start'), 'call started');
  assert.equal(a.phase(), 'calling');
  await a.win.finalizeNativeCallHangup();
  // The user bar's icons are redrawn after the hang-up; let that finish before the window goes.
  await idle();
  a.close();
});

test('the user bar microphone during a native call toggles the call\'s mute', async (t) => {
  const env = await pair();
  await callAndAnswer(t, env);
  env.a.$('user-bar-mic').click();
  await until(() => env.a.calls.some((c) => c.name === 'call_toggle_mute'), 'call_toggle_mute');
  assert.equal(env.a.calls.some((c) => c.name === 'voice_toggle_mute'), false);
  await env.close();
});

test('the ring tones\' audio context rests between rings and wakes for the next one', async () => {
  const env = await pair();
  const { a, b } = env;
  // A stand-in context: its state and the tones it was asked for.
  for (const p of [a, b]) {
    p.win.AudioContext = class {
      constructor() { this.state = 'running'; this.currentTime = 0; this.destination = {}; this.tones = 0; p.ctx = this; }
      createOscillator() { const c = this; return { type: '', frequency: { setValueAtTime() {} }, connect() {}, start() { c.tones++; }, stop() {} }; }
      createGain() { return { gain: { setValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {} }; }
      suspend() { this.state = 'suspended'; return Promise.resolve(); }
      resume() { this.state = 'running'; return Promise.resolve(); }
    };
  }
  await callAndAnswer(null, env);
  a.native.connect();
  b.native.connect();
  await until(() => a.phase() === 'connected' && b.phase() === 'connected', 'both connected');
  assert.ok(a.ctx.tones > 0 && b.ctx.tones > 0, 'both sides played their tones');
  await until(() => a.ctx.state === 'suspended' && b.ctx.state === 'suspended', 'both contexts suspended after the rings');
  // The next ring wakes the same context, and it rests again after.
  const ctx = a.ctx;
  const clock = new FakeClock(a.win);
  a.win.CallSounds.startOutgoingRing();
  assert.equal(a.ctx, ctx);
  assert.equal(ctx.state, 'running');
  await clock.pass(1200);
  assert.equal(ctx.state, 'running', 'not suspended while the ringback goes on');
  a.win.CallSounds.stopOutgoingRing();
  await clock.pass(1000);
  await until(() => ctx.state === 'suspended', 'suspended again');
  await env.close();
});
