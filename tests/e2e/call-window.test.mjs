// The call window laid out by Chromium (stub bridge, the local service for the accounts and the
// chats, the direct call's native side played in the page): the ringing card, the sidebar widget
// beside another open conversation, the stage with its controls, muted, with the camera picture,
// an outgoing call, the voice-room notice, the list of friends to call, and a video call ringing in
// the smallest window. Checked are the layout facts a user relies on, not pixels: the card centred
// and inside the window while the page around it still takes clicks, every control on screen and
// the topmost thing under its centre (clicks go through the browser's input, not element.click()),
// the widget and the stage leaving the lists and the composer free. Screenshots of every state:
// $QUILLAMAR_APP_BUILD/screenshots/call-window-*.png.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ROOT, launchChromium, startPageServer, startStandin, waitFor } from './page-browser.mjs';
import { FakeNative } from '../page/call-fixture.mjs';
import { serviceApi, signIn, friendItem, openChat, js } from '../../bench/page/runners.mjs';

const shots = path.join(process.env.QUILLAMAR_APP_BUILD || path.join(ROOT, 'build/app'), 'screenshots');

// Runs after the stub bridge: the back end's one call (the same stand-in the page tests use), its
// events, and the messages the page sends to the peer, kept for the test to answer.
const NATIVE_CALL = `(() => {
  // The address the stand-in hands out with its credentials; nothing is fetched from it.
  const AUTH_URL = 'http://127.0.0.1:8767';
  ${FakeNative.toString()}
  const b = window.__QUILLAMAR__;
  const listeners = {};
  b.event.listen = async (name, fn) => { (listeners[name] = listeners[name] || []).push(fn); return () => {}; };
  const events = { emit: (name, payload) => { for (const fn of listeners[name] || []) fn({ event: name, payload: JSON.parse(JSON.stringify(payload)) }); } };
  const wire = { sent: [], send(from, to, msg, via) { this.sent.push({ to: String(to), via, msg: JSON.parse(JSON.stringify(msg)) }); } };
  const native = new FakeNative({ id: 'me' }, events);
  let muted = false;
  const own = native.handlers(wire);
  Object.assign(own, {
    call_toggle_mute: () => (muted = !muted),
    call_get_mute: () => muted,
    call_poll_dm_mic_ui: () => ({ muted, voiceActive: !muted && !!native.call }),
  });
  const names = new Set(['get_media_session_state', 'get_webrtc_credentials', 'get_livekit_url', 'signaling_connect',
    'signaling_disconnect', 'voice_get_mute', 'voice_set_mute']);
  const inner = b.core.invoke.bind(b.core);
  b.core.invoke = (name, args = {}) => ((names.has(name) || name.startsWith('call_')) && own[name]
    ? Promise.resolve().then(() => own[name](args)) : inner(name, args));
  window.__call = { native, events, wire, isMuted: () => muted };
})()`;

// The peer's side of the camera connection, in the same page: answers the camera offer the page
// sent, with a moving drawing as the picture, and trades candidates with it.
const PEER_CAMERA = (peerId) => `(async () => {
  const from = ${js(String(peerId))};
  const offer = __call.wire.sent.find((m) => m.msg.type === 'dm-video-offer' && m.via === 'native');
  if (!offer) throw new Error('no camera offer sent');
  const c = document.createElement('canvas');
  c.width = 640; c.height = 360;
  const g = c.getContext('2d');
  const draw = () => {
    g.fillStyle = '#27313f'; g.fillRect(0, 0, 640, 360);
    g.fillStyle = '#f0b429'; g.beginPath(); g.arc(320 + 120 * Math.sin(Date.now() / 600), 180, 70, 0, 2 * Math.PI); g.fill();
  };
  draw();
  setInterval(draw, 40);
  const stream = c.captureStream(25);
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.__peerCamera = pc;
  for (const track of stream.getTracks()) pc.addTrack(track, stream);
  pc.onicecandidate = (e) => { if (e.candidate) __call.events.emit('dm-video-webrtc-ice-candidate', { fromId: from, candidate: e.candidate.toJSON() }); };
  await pc.setRemoteDescription(offer.msg.offer);
  await pc.setLocalDescription(await pc.createAnswer());
  __call.events.emit('dm-video-webrtc-answer', { fromId: from, answer: { type: 'answer', sdp: pc.localDescription.sdp } });
  let seen = 0;
  setInterval(() => {
    const list = __call.wire.sent.filter((m) => m.msg.type === 'dm-video-ice-candidate' && m.via === 'native');
    for (const m of list.slice(seen)) if (m.msg.candidate && m.msg.candidate.candidate) pc.addIceCandidate(m.msg.candidate).catch(() => {});
    seen = list.length;
  }, 50);
  return true;
})()`;

// Rectangles of the page's elements by id (null when not laid out).
const rects = (ids) => `(() => Object.fromEntries(${js(ids)}.map((id) => {
  const e = document.getElementById(id);
  if (!e) return [id, null];
  const r = e.getBoundingClientRect();
  const shown = getComputedStyle(e).display !== 'none' && getComputedStyle(e).visibility !== 'hidden' && r.width > 0 && r.height > 0;
  return [id, shown ? { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom } : null];
})))()`;

const overlap = (a, b) => a.x < b.right && b.x < a.right && a.y < b.bottom && b.y < a.bottom;
const inside = (a, box) => a.x >= box.x - 0.5 && a.y >= box.y - 0.5 && a.right <= box.right + 0.5 && a.bottom <= box.bottom + 0.5;

test('the call window in Chromium: ringing card, widget, stage with controls, muted, camera, outgoing', { timeout: 120000 }, async (t) => {
  const service = await startStandin();
  t.after(() => service.stop());
  const api = serviceApi(service.base);
  const me = await api.register('benas', 'Benas');
  const peer = await api.register('cyrus', 'Cyrus');
  const other = await api.register('dana', 'Dana');
  await api.befriend(peer, me);
  await api.befriend(other, me);
  for (const [from, to, text] of [[peer, me, 'Labas! Ar turi minutę?'], [me, peer, 'Taip, skambink.'], [other, me, 'Rytoj susitinkam?']]) {
    await api.send(from, to, text);
  }
  const page = await startPageServer(service.base);
  t.after(() => page.stop());
  const W = 1280;
  const H = 800;
  const br = await launchChromium({ width: W, height: H, args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'] });
  t.after(() => br.close());
  await br.client.Page.addScriptToEvaluateOnNewDocument({ source: NATIVE_CALL });
  const ev = br.evaluate;
  const until = (expr, what, ms = 15000) => waitFor(async () => { try { return await ev(expr); } catch (_) { return false; } }, what, ms);
  const w = { evaluate: ev, until: (e, ms) => until(e, e, ms) };
  const win = { x: 0, y: 0, w: W, h: H, right: W, bottom: H };
  const frames = () => ev(`document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))).then(() => true)`);
  // After the colour transitions of the call's buttons and dots have run.
  const shot = async (name) => {
    await until(`document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running')`, 'the transitions to end', 5000);
    await frames();
    await br.screenshot(path.join(shots, `call-window-${name}.png`));
  };
  // The element the browser would hit at the centre of the given one: itself or one of its children.
  const hitAtCentre = (id) => ev(`(() => {
    const e = document.getElementById(${js(id)});
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return hit === e || e.contains(hit) ? true : (hit ? (hit.id || hit.className || hit.tagName) : 'nothing');
  })()`);
  // A real click through the browser's input at the element's centre, after checking it would land.
  const click = async (id) => {
    const [r] = Object.values(await ev(rects([id])));
    assert.ok(r, id + ' is laid out');
    assert.ok(inside(r, win), `${id} inside the window: ${JSON.stringify(r)}`);
    assert.equal(await hitAtCentre(id), true, id + ' is the topmost element under its centre');
    const at = { x: r.x + r.w / 2, y: r.y + r.h / 2, button: 'left', clickCount: 1 };
    await br.client.Input.dispatchMouseEvent({ type: 'mouseMoved', x: at.x, y: at.y });
    await br.client.Input.dispatchMouseEvent({ type: 'mousePressed', ...at });
    await br.client.Input.dispatchMouseEvent({ type: 'mouseReleased', ...at });
  };
  // Each given control is shown, inside the window and would take a click at its centre.
  const controlsUsable = async (ids) => {
    const got = await ev(rects(ids));
    for (const id of ids) {
      assert.ok(got[id], id + ' shown');
      assert.ok(got[id].w >= 24 && got[id].h >= 24, `${id} big enough to hit: ${got[id].w}x${got[id].h}`);
      assert.ok(inside(got[id], win), id + ' inside the window');
      assert.equal(await hitAtCentre(id), true, id + ' is the topmost element under its centre');
    }
    return got;
  };

  await br.navigate(page.url);
  await until(`!!(window.__startPromise && document.readyState === 'complete')`, 'page started');
  await signIn(w, me);
  await until(`!!window.NativeCall && !!window.DmSignaling && DmSignaling.isConnected()`, 'call transport');

  // Ringing: the card in the middle of the window, the page around it still usable.
  await ev(`(__call.events.emit('dm-call-invite', { fromId: ${js(peer.id)}, video: false }), true)`);
  await until(`window._dmCallUiPhase === 'incoming' && document.getElementById('call-modal').classList.contains('visible')`, 'ringing');
  await shot('incoming');
  {
    const r = await ev(rects(['call-modal', 'call-modal-avatar', 'call-modal-title', 'call-modal-peer']));
    const card = await ev(`(() => { const b = document.querySelector('#call-modal .call-modal-box').getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height, right: b.right, bottom: b.bottom }; })()`);
    assert.ok(inside(card, win), 'card inside the window: ' + JSON.stringify(card));
    assert.ok(Math.abs(card.x + card.w / 2 - W / 2) <= 2 && Math.abs(card.y + card.h / 2 - H / 2) <= 2, 'card centred: ' + JSON.stringify(card));
    for (const id of ['call-modal-avatar', 'call-modal-title', 'call-modal-peer']) assert.ok(r[id] && inside(r[id], card), id + ' in the card');
    assert.equal(await ev(`document.getElementById('call-modal-peer').textContent`), 'Cyrus');
    // The caller is marked in the friend list: its receiver drawn after the name.
    assert.deepEqual(await ev(`(() => { const f = document.querySelector(${js(friendItem(peer.id))});
      return [f.classList.contains('friend-item-active-call'), getComputedStyle(f, '::after').content]; })()`), [true, '"call"'], 'the caller marked');
    // A redraw of the list (a presence push, a view switch) keeps the mark.
    await ev(`renderFriendsList().then(() => true)`);
    assert.equal(await ev(`document.querySelector(${js(friendItem(peer.id))}).classList.contains('friend-item-active-call')`), true, 'the mark kept by a redraw');
    await controlsUsable(['call-accept-btn', 'call-reject-btn']);
    const accept = (await ev(rects(['call-accept-btn'])))['call-accept-btn'];
    const reject = (await ev(rects(['call-reject-btn'])))['call-reject-btn'];
    assert.ok(!overlap(accept, reject), 'accept and reject apart');
    // Outside the card the pointer reaches the page: the friend list under the overlay.
    assert.equal(await ev(`(() => { const f = document.querySelector(${js(friendItem(other.id))}); const r = f.getBoundingClientRect(); const hit = document.elementFromPoint(r.x + 20, r.y + r.height / 2); return f.contains(hit); })()`), true,
      'the friend list takes clicks around the card');
  }

  // Answered while another conversation is open: the widget at the foot of the list column.
  await openChat(w, other);
  // A friend waiting in the conversation's voice room: the notice above the chat, its buttons usable.
  await ev(`(showDmVoiceRoomBanner('room-1', ${js("Dana laukia voice room'e – gali prisijungti.")}), true)`);
  await shot('voice-room-banner');
  {
    const r = await controlsUsable(['dm-voice-room-join-btn', 'dm-voice-room-dismiss-btn']);
    const b = await ev(rects(['dm-voice-room-banner', 'friends-chat-messages']));
    assert.ok(inside(r['dm-voice-room-join-btn'], b['dm-voice-room-banner']), 'the join button in the notice');
    assert.ok(!overlap(b['dm-voice-room-banner'], b['friends-chat-messages']), 'the notice above the messages, not over them');
  }
  await click('dm-voice-room-dismiss-btn');
  await until(`document.getElementById('dm-voice-room-banner').classList.contains('hidden')`, 'notice dismissed');
  await until(`window._dmCallUiPhase === 'incoming'`, 'still ringing');
  await click('call-accept-btn');
  await until(`__call.wire.sent.some((m) => m.msg.type === 'call-accept')`, 'acceptance sent');
  await ev(`(__call.events.emit('dm-webrtc-offer', { fromId: ${js(peer.id)}, offer: { type: 'offer', sdp: 'offer-of-cyrus' } }), true)`);
  await until(`!!__call.native.call`, 'call answered');
  await ev(`(__call.native.connect(Date.now() - 83000), true)`);
  await until(`window._dmCallUiPhase === 'connected'`, 'connected');
  await ev(`(__call.events.emit('call-ice-route', { peerId: ${js(peer.id)}, kind: 'lan', label: 'Ryšys: vietinis tinklas (LAN)' }), true)`);
  // The running time in minutes and seconds since the connection, 83 s before (a slow machine adds some).
  const runningTime = (id) => `(() => { const m = /^(\\d+):(\\d\\d)$/.exec(document.getElementById(${js(id)}).textContent);
    const s = m ? Number(m[1]) * 60 + Number(m[2]) : -1; return s >= 83 && s < 83 + 120; })()`;
  await until(runningTime('call-sidebar-status-text'), 'running time in the widget');
  await until(`document.getElementById('call-mini-mic').classList.contains('active')`, 'microphone dot');
  await shot('mini-widget');
  {
    const ids = ['call-mini-widget', 'call-mini-name', 'call-sidebar-status-text', 'call-mini-ice-route', 'call-mini-mic', 'friends-chat-form'];
    const r = await ev(rects(ids));
    const sidebar = await ev(`(() => { const b = document.querySelector('.channel-column').getBoundingClientRect(); return { x: b.x, y: b.y, w: b.width, h: b.height, right: b.right, bottom: b.bottom }; })()`);
    for (const id of ids.slice(0, 5)) assert.ok(r[id], id + ' shown');
    assert.equal(await ev(`document.getElementById('call-mini-name').textContent`), 'Cyrus');
    assert.ok(inside(r['call-mini-widget'], sidebar), 'the widget inside the list column');
    assert.ok(r['call-mini-widget'].bottom <= H, 'the widget inside the window');
    for (const id of ['call-mini-name', 'call-sidebar-status-text', 'call-mini-ice-route']) assert.ok(inside(r[id], r['call-mini-widget']), id + ' inside the widget');
    assert.ok(r['friends-chat-form'], 'the composer of the open conversation shown');
    assert.ok(!overlap(r['call-mini-widget'], r['friends-chat-form']), 'the widget leaves the composer free');
    assert.ok(inside(r['friends-chat-form'], win), 'the composer inside the window');
    // The friend list above it is not covered: its last row still takes the pointer.
    const listFree = await ev(`(() => { const rows = [...document.querySelectorAll('#friends-list .friend-item')]; const last = rows.at(-1).getBoundingClientRect();
      const hit = document.elementFromPoint(last.x + 20, last.y + last.height / 2); return rows.at(-1).contains(hit); })()`);
    assert.equal(listFree, true, 'the friend list above the widget takes clicks');
    await controlsUsable(['call-mini-end']);
  }

  // The call's conversation: the stage above the chat with its controls, the composer below it;
  // the user card beside the chat gives the stage its room from the moment the chat opens.
  assert.equal(await ev(`!document.getElementById('user-card-sidebar').classList.contains('hidden')`), true, 'the user card beside the other chat');
  assert.deepEqual(await ev(`(() => { document.querySelector(${js(friendItem(peer.id))}).click();
    return [document.getElementById('dm-call-stage').classList.contains('hidden'), document.getElementById('user-card-sidebar').classList.contains('hidden')]; })()`),
  [false, true], 'the stage shown and the user card hidden as the chat opens');
  await openChat(w, peer);
  await until(runningTime('call-bar-status'), 'running time on the stage');
  await shot('connected');
  const stageFacts = async () => {
    const ids = ['dm-call-stage', 'dm-call-chat-resize-handle', 'friends-chat-messages', 'friends-chat-form', 'call-bar-name', 'call-bar-status',
      'dm-call-stage-avatar-me', 'dm-call-stage-avatar-peer'];
    const r = await ev(rects(ids));
    for (const id of ids) assert.ok(r[id], id + ' shown');
    const stage = r['dm-call-stage'];
    assert.ok(stage.h >= 120, 'stage at least 120 px: ' + stage.h);
    for (const id of ['call-bar-name', 'call-bar-status', 'dm-call-stage-avatar-me', 'dm-call-stage-avatar-peer']) assert.ok(inside(r[id], stage), id + ' on the stage');
    assert.ok(!overlap(r['dm-call-stage-avatar-me'], r['dm-call-stage-avatar-peer']), 'the two avatars apart');
    assert.ok(r['dm-call-chat-resize-handle'].y >= stage.bottom - 0.5, 'the handle under the stage');
    assert.ok(r['friends-chat-messages'].y >= r['dm-call-chat-resize-handle'].bottom - 0.5, 'the messages below the stage');
    assert.ok(r['friends-chat-form'].y >= r['friends-chat-messages'].bottom - 0.5 && inside(r['friends-chat-form'], win), 'the composer below, inside the window');
    const tb = await controlsUsable(['dm-call-tb-video', 'dm-call-tb-share', 'call-bar-end']);
    for (const id of Object.keys(tb)) assert.ok(inside(tb[id], stage), id + ' on the stage');
    return r;
  };
  await stageFacts();
  assert.equal(await ev(`document.getElementById('call-mini-widget').classList.contains('hidden')`), true, 'no widget beside the stage');

  // The handle under the stage dragged far up: the stage stops at its smallest height, which still
  // holds the avatars, the status and every control; dragged down again it grows back.
  const drag = async (dy) => {
    const h = (await ev(rects(['dm-call-chat-resize-handle'])))['dm-call-chat-resize-handle'];
    const x = h.x + h.w / 2;
    const y = h.y + h.h / 2;
    await br.client.Input.dispatchMouseEvent({ type: 'mouseMoved', x, y });
    await br.client.Input.dispatchMouseEvent({ type: 'mousePressed', x, y, button: 'left', buttons: 1, clickCount: 1 });
    for (let i = 1; i <= 5; i++) await br.client.Input.dispatchMouseEvent({ type: 'mouseMoved', x, y: y + (dy * i) / 5, button: 'left', buttons: 1 });
    await br.client.Input.dispatchMouseEvent({ type: 'mouseReleased', x, y: y + dy, button: 'left', clickCount: 1 });
    await frames();
  };
  assert.equal(await hitAtCentre('dm-call-chat-resize-handle'), true, 'the handle takes the pointer');
  await drag(-400);
  assert.equal(await ev(`localStorage.getItem('quillamar-dm-call-stage-h')`), '120');
  await shot('stage-smallest');
  assert.equal(Math.round((await stageFacts())['dm-call-stage'].h), 120);
  await drag(160);
  assert.equal(Math.round((await stageFacts())['dm-call-stage'].h), 280);

  // Calling a friend from the conversation: the list over the page, its row and close button usable.
  await click('dm-invite-friend-call-btn');
  await until(`document.getElementById('dm-invite-call-modal').classList.contains('visible')
    && !!document.querySelector('#dm-invite-call-list [data-friend-id="${other.id}"]')`, 'the friends to call');
  await shot('invite-list');
  {
    const row = await ev(`(() => { const n = document.querySelector('#dm-invite-call-list [data-friend-id="${other.id}"]'); const r = n.getBoundingClientRect();
      const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return { h: r.height, hit: n.contains(hit), names: [...document.querySelectorAll('#dm-invite-call-list .new-chat-item-name')].map((e) => e.textContent) }; })()`);
    assert.deepEqual(row.names, ['Dana'], 'the call\'s peer is not offered');
    assert.ok(row.h >= 32 && row.hit, 'the row takes the click: ' + JSON.stringify(row));
  }
  await click('dm-invite-call-close');
  await until(`!document.getElementById('dm-invite-call-modal').classList.contains('visible')`, 'list closed');

  // Muted from the user bar: the stage's microphone dot turns off.
  await click('user-bar-mic');
  const dot = `(() => { const d = document.getElementById('call-bar-mic'); const r = d.getBoundingClientRect();
    return r.width > 0 && r.height > 0 ? d.className.replace('call-bar-mic', '').trim() + ' ' + getComputedStyle(d).backgroundColor : 'not shown'; })()`;
  await until(`__call.isMuted()`, 'muted');
  // The dot's colour is the check: a muted microphone red, a speaking one green.
  await until(`${dot} === 'inactive rgb(239, 68, 68)'`, 'red dot while muted');
  await shot('muted');
  await click('user-bar-mic');
  await until(`${dot} === 'active rgb(34, 197, 94)'`, 'green dot while speaking');

  // The camera: the picture fills the stage, the controls stay on top of it.
  await until(`!document.getElementById('dm-call-tb-video').disabled`, 'camera button enabled');
  await click('dm-call-tb-video');
  await until(`document.getElementById('dm-call-stage').classList.contains('dm-call-stage-video-active')`, 'video on the stage');
  await until(`(() => { const v = document.getElementById('dm-stage-local-video'); return v.videoWidth > 0 && v.readyState >= 2; })()`, 'camera picture');
  // The peer's camera: a second connection in the page answers the camera offer with a drawn picture.
  await ev(PEER_CAMERA(peer.id));
  await until(`(() => { const v = document.getElementById('dm-stage-remote-video'); return v.videoWidth > 0 && v.readyState >= 2; })()`, 'the peer\'s picture', 20000);
  await shot('video');
  {
    const r = await stageFacts();
    const v = await ev(rects(['dm-call-video-layer', 'dm-stage-local-video']));
    assert.ok(v['dm-call-video-layer'] && inside(v['dm-call-video-layer'], r['dm-call-stage']), 'the picture inside the stage');
    assert.ok(v['dm-stage-local-video'] && inside(v['dm-stage-local-video'], r['dm-call-stage']), 'the own picture inside the stage');
  }

  // Hang up on the stage; then call from the conversation's header: the stage shows the outgoing call.
  await click('call-bar-end');
  await until(`window._dmCallUiPhase === null && document.getElementById('dm-call-stage').classList.contains('hidden')`, 'hung up');
  await click('dm-voice-call-btn');
  await until(`window._dmCallUiPhase === 'calling' && !document.getElementById('dm-call-stage').classList.contains('hidden')`, 'calling');
  await shot('outgoing');
  {
    await stageFacts();
    assert.equal(await ev(`document.getElementById('call-bar-status').textContent`), 'Skambinama...');
    // No microphone dot before the connection, none left over from the call before.
    assert.equal(await ev(dot), 'not shown', 'no microphone dot while calling');
    assert.equal(await ev(`document.getElementById('call-modal').classList.contains('visible')`), false, 'no card over the conversation of the call');
    await until(`!!__call.native.call && __call.native.call.isCaller && __call.native.call.peerId === ${js(String(peer.id))}`, 'the native side calls the peer');
  }
  // Calling, looking elsewhere: the widget shows the outgoing call.
  await openChat(w, other);
  await until(`!document.getElementById('call-mini-widget').classList.contains('hidden')`, 'widget while calling');
  await shot('outgoing-widget');
  await controlsUsable(['call-mini-end']);
  assert.equal(await ev(`getComputedStyle(document.getElementById('call-mini-mic')).display`), 'none', 'no microphone dot in the widget while calling');
  await click('call-mini-end');
  await until(`window._dmCallUiPhase === null && document.getElementById('call-mini-widget').classList.contains('hidden')`, 'ended from the widget');

  // A video call rings in the smallest window the app allows: the card, with its picture area and
  // both ways to answer, still fits whole.
  const [w2, h2] = [500, 400];
  await br.client.Emulation.setDeviceMetricsOverride({ width: w2, height: h2, deviceScaleFactor: 1, mobile: false });
  await ev(`(__call.events.emit('dm-call-invite', { fromId: ${js(other.id)}, video: true }), true)`);
  await until(`window._dmCallUiPhase === 'incoming' && document.getElementById('call-modal').classList.contains('visible')`, 'video ringing');
  await shot('incoming-video-small');
  {
    const small = { x: 0, y: 0, w: w2, h: h2, right: w2, bottom: h2 };
    const card = await ev(`(() => { const b = document.querySelector('#call-modal .call-modal-box'); const r = b.getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom, scrolls: b.scrollHeight > b.clientHeight }; })()`);
    assert.ok(inside(card, small), 'card inside the small window: ' + JSON.stringify(card));
    assert.equal(card.scrolls, false, 'nothing of the card scrolled away');
    const r = await ev(rects(['call-video-area', 'call-accept-voice-only-btn', 'call-accept-video-btn', 'call-reject-btn']));
    assert.ok(r['call-video-area'] && inside(r['call-video-area'], card), 'the picture area in the card');
    for (const id of ['call-accept-voice-only-btn', 'call-accept-video-btn', 'call-reject-btn']) {
      assert.ok(r[id] && inside(r[id], small) && r[id].w >= 24, id + ' shown in the small window');
      assert.equal(await hitAtCentre(id), true, id + ' takes the click');
    }
    assert.equal(await ev(`getComputedStyle(document.getElementById('call-accept-btn')).display`), 'none', 'no plain accept for a video call');
  }
  await click('call-reject-btn');
  await until(`window._dmCallUiPhase === null && !document.getElementById('call-modal').classList.contains('visible')`, 'rejected');
});
