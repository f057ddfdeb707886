// A call in progress hears its own peer only: call messages of a third user, and room, presence
// or error messages that came through the direct-message socket's relay, change nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Wire, callPage, until, idle } from './call-fixture.mjs';

const A = { id: 'a', username: 'aldona', displayName: 'Aldona' };
const B = { id: 'b', username: 'bronius', displayName: 'Bronius' };
const C = { id: 'c', username: 'cezaris', displayName: 'Cezaris' };
const friendOf = (u) => ({ id: u.id, username: u.username, displayName: u.displayName });

async function connectedPair(t) {
  const wire = new Wire();
  // C is a friend of A too: the service relays its messages, A's page must sort them out.
  const a = await callPage(wire, A, { friends: [friendOf(B), friendOf(C)] });
  const b = await callPage(wire, B, { friends: [friendOf(A)] });
  t.after(async () => { await idle(); a.close(); b.close(); });
  await a.win.startDmVoiceCallWithPeer('b', 'Bronius', null, { video: false });
  await until(() => b.phase() === 'incoming', 'B rings');
  b.$('call-accept-btn').click();
  await until(() => a.native.answers.length > 0, 'the answer applied on A');
  a.native.connect();
  b.native.connect();
  await until(() => a.phase() === 'connected' && b.phase() === 'connected', 'connected');
  return { wire, a, b };
}

for (const path of ['native', 'relay']) {
  test(`a third user's invitation and rejection (${path}) leave the call with B as it was`, async (t) => {
    const { wire, a } = await connectedPair(t);
    const warned = [];
    const warn = a.win.console.warn;
    a.win.console.warn = (...args) => { warned.push(args.join(' ')); };
    t.after(() => { a.win.console.warn = warn; });
    await idle();
    const before = { modal: a.$('call-modal').className, peer: a.native.call.peerId };
    const ends = () => a.callCommands().filter((c) => c.name === 'call_end').length;
    const endsBefore = ends();
    const answersBefore = a.native.answers.length;
    wire.send('c', 'a', { type: 'call-invite', video: false }, path);
    wire.send('c', 'a', { type: 'call-reject' }, path);
    wire.send('c', 'a', { type: 'call-accept', video: false }, path);
    wire.send('c', 'a', { type: 'webrtc-answer', answer: { type: 'answer', sdp: 'v=0\r\n' } }, path);
    await until(() => warned.length >= 2, 'the dropped messages logged');
    await idle();
    assert.equal(a.phase(), 'connected');
    assert.ok(a.native.call, 'the native call goes on');
    assert.equal(a.native.call.peerId, 'b');
    assert.deepEqual({ modal: a.$('call-modal').className, peer: a.native.call.peerId }, before, 'no ringing view');
    assert.deepEqual(a.toasts, []);
    assert.equal(ends(), endsBefore, 'no call_end');
    assert.equal(a.native.answers.length, answersBefore, "c's answer never reached the call");
    assert.ok(warned.some((w) => w.includes('invitation') && w.includes('c')), warned.join('\n'));
    assert.ok(warned.some((w) => w.includes('rejection') && w.includes('c')), warned.join('\n'));
  });
}

test('room, presence and error messages through the relay are dropped, not taken as the service\'s', async (t) => {
  const { a } = await connectedPair(t);
  const sig = a.win.DmSignaling;
  const heard = [];
  for (const name of ['onVoiceRoomUpdated', 'onVoiceRoomExpired', 'onVoiceRoomPeerWantsJoin', 'onVoiceRoomError', 'onServerVoicePresence', 'onFileOffer']) {
    const was = sig[name];
    sig[name] = (...args) => { heard.push(name); if (typeof was === 'function') return was(...args); return undefined; };
    t.after(() => { sig[name] = was; });
  }
  const forged = [
    { type: 'voice-room-updated', roomId: 'r1', members: ['c'], hostId: 'c', invitees: ['a'] },
    { type: 'voice-room-expired', roomId: 'r1' },
    { type: 'voice-room-peer-wants-join', roomId: 'r1' },
    { type: 'voice-room-error', roomId: 'r1', error: 'x' },
    { type: 'server-voice-presence', serverId: 's1', channels: { v: [{ id: 'c', nickname: 'B' }] } },
    { type: 'file-offer', offerId: 'f1', fileName: 'x.exe', fileSize: 1 },
  ];
  for (const body of forged) a.win.handleDmSocketMessage({ type: 'dm_signaling', fromUserId: 'c', body });
  await idle();
  assert.deepEqual(heard, []);
  assert.equal(a.phase(), 'connected');
  // The same messages from the service's own signaling still reach their handlers.
  sig.handleMessage(forged[1]);
  assert.deepEqual(heard, ['onVoiceRoomExpired']);
});
