// Two pages in headless Chromium, without the native side, put their cameras (Chromium's fake
// device) on a direct call. Their signaling sockets meet at a small router in this test that does
// what the service's signaling endpoint does: registration, then each message to its target with
// the sender's id as "fromId". The native audio call is represented only by the media-session
// mirror the page reads it from (a connected call with the other page); everything the camera
// picture needs runs in the pages' own peer connections. Both stage camera buttons are clicked:
// the first starts the camera connection, the second renegotiates it, and each page's remote video
// must then play the other's camera; the camera turned off turns the other's picture black. With the
// relay forced, the camera connection goes through a TURN server on the loopback address.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startPageServer, startSignalingRouter, waitFor } from './page-browser.mjs';
import { startTurn } from './turn.mjs';
import { probeVideo as probe, videoPlaying as playing } from './video-probe.mjs';

const js = (v) => JSON.stringify(v);

// A page signed in as `me` whose native side reports a connected call with `peer`, the
// conversation with the peer open so the call stage and its camera button show.
async function openPeer(pageUrl, me, peer, setup = '') {
  // The app's web view plays media without a user gesture; so does this browser.
  const b = await launchChromium({
    bridge: false,
    args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required',
      '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  await b.navigate(pageUrl);
  await waitFor(() => b.evaluate('!!window.DmVideoCall && !!window.DmSignaling && !!document.getElementById("dm-call-tb-video")'), 'page script', 60000);
  if (setup) await b.evaluate(setup);
  await b.evaluate(`DmSignaling.connect(${js(me)}).then(() => {
    mainView = 'friends'; selectedFriend = { id: ${js(peer)}, username: 'peer' + ${js(peer)} };
    window._friendsMap[${js(peer)}] = selectedFriend;
    // Without a native side the page publishes no call driver: the driver itself, reading a
    // mirror that says a call with the peer is connected.
    window.__mediaSession = { call: { active: true, peerId: ${js(peer)}, phase: 'connected' }, voice: { active: false } };
    window.NativeCall = createNativeCall();
    window._dmCallUiPhase = 'connected';
    updateCallBarForState('connected', 'peer', ${js(peer)});
    DmVideoCall.refreshDmVideoToolbar();
    return true;
  })`);
  return b;
}

test('two pages: the camera picture of a direct call plays both ways', { timeout: 180000 }, async (t) => {
  const router = await startSignalingRouter();
  const pages = await startPageServer('http://127.0.0.1:9', {
    configExtra: { p2pStunOnly: true, signalingUrl: router.url },
  });
  const a = await openPeer(pages.url, '1', '2');
  const b = await openPeer(pages.url, '2', '1');
  t.after(async () => { await a.close(); await b.close(); pages.stop(); router.close(); });
  const button = (p, key) => p.evaluate(`(() => { const n = document.getElementById('dm-call-tb-video');
    return { disabled: n.disabled, icon: n.querySelector('.material-icons').textContent, title: n.title === tr(${js(key)}),
      shown: !document.getElementById('dm-call-stage').classList.contains('hidden') }; })()`);

  await t.test('the stage camera button is on during the call', async () => {
    for (const p of [a, b]) {
      assert.deepEqual(await button(p, 'dm_video_turn_on'), { disabled: false, icon: 'videocam', title: true, shown: true });
    }
  });

  await t.test('A turns its camera on: B plays A\'s camera, A its own preview', async (t) => {
    await a.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
    const atB = await playing(b, 'dm-stage-remote-video', 'A\'s camera at B');
    await playing(b, 'call-remote-video', 'A\'s camera in B\'s call window');
    await playing(a, 'dm-stage-local-video', 'A\'s own preview');
    t.diagnostic(`A's camera at B: ${atB.width}x${atB.height}, mean brightness ${atB.luma.toFixed(1)}`);
    assert.ok(atB.luma > 20, `A's camera at B is dark: ${js(atB)}`);
    assert.equal((await probe(a, 'dm-stage-remote-video')).hasStream, false, 'A has no picture from B yet');
    assert.equal(await b.evaluate(`document.getElementById('dm-call-video-layer').classList.contains('hidden')`), false);
    assert.equal(await b.evaluate(`document.getElementById('dm-call-stage').classList.contains('dm-call-stage-video-active')`), true);
    assert.deepEqual(await button(a, 'dm_video_toggle_camera'), { disabled: false, icon: 'videocam', title: true, shown: true });
    const types = router.log.map((m) => m.type);
    assert.equal(types.filter((x) => x === 'dm-video-offer').length, 1, types.join(','));
    assert.equal(types.filter((x) => x === 'dm-video-answer').length, 1, types.join(','));
  });

  await t.test('B turns its camera on: the same connection renegotiated, each plays the other\'s camera', async () => {
    const connA = await a.evaluate(`(window.__connA = DmVideoCall.connection, true)`);
    assert.equal(connA, true);
    await b.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
    await playing(a, 'dm-stage-remote-video', 'B\'s camera at A');
    await playing(b, 'dm-stage-remote-video', 'A\'s camera at B, after the renegotiation');
    assert.equal(await a.evaluate('window.__connA === DmVideoCall.connection'), true, 'A\'s connection was replaced');
    for (const p of [a, b]) {
      assert.equal(await p.evaluate('DmVideoCall.connection.connectionState'), 'connected');
    }
    const types = router.log.map((m) => m.type);
    assert.deepEqual(router.log.filter((m) => m.type === 'dm-video-offer').map((m) => m.from), ['1', '2'], types.join(','));
  });

  await t.test('A turns its camera off: B\'s picture of A goes black; A still plays B\'s', async (t) => {
    const before = await probe(b, 'dm-stage-remote-video');
    await a.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
    assert.deepEqual(await button(a, 'dm_video_toggle_camera'), { disabled: false, icon: 'videocam_off', title: true, shown: true });
    const dark = await waitFor(async () => {
      const p = await probe(b, 'dm-stage-remote-video');
      return p && p.luma !== null && p.luma < 5 && p;
    }, 'A\'s picture at B goes black', 15000);
    t.diagnostic(`A's picture at B: brightness ${before.luma.toFixed(1)} on, ${dark.luma.toFixed(1)} off`);
    await playing(a, 'dm-stage-remote-video', 'B\'s camera at A, A\'s camera off');
  });

  await t.test('stop, as the hang-up calls it, ends both cameras and empties the video elements', async () => {
    for (const p of [a, b]) {
      await p.evaluate(`(window.__tracks = DmVideoCall.connection.getSenders().map((s) => s.track).filter(Boolean), true)`);
      await p.evaluate('DmVideoCall.stop(), true');
      assert.deepEqual(await p.evaluate(`window.__tracks.map((t) => t.readyState)`), ['ended']);
      assert.equal(await p.evaluate('DmVideoCall.connection'), null);
      for (const id of ['call-remote-video', 'dm-stage-remote-video', 'call-local-video', 'dm-stage-local-video']) {
        assert.equal((await probe(p, id)).hasStream, false, id);
      }
      assert.equal(await p.evaluate(`document.getElementById('dm-call-video-layer').classList.contains('hidden')`), true);
    }
  });
});

// The local candidate type of the connection's selected pair.
const routeOf = (b) => b.evaluate(`DmVideoCall.connection.getStats().then((r) => {
  const all = [...r.values()];
  const pair = all.find((x) => x.type === 'candidate-pair' && x.nominated && x.state === 'succeeded');
  const local = pair && all.find((x) => x.id === pair.localCandidateId);
  return local ? local.candidateType : null;
})`);

test('two pages with the relay forced: the camera picture goes through the TURN server', { timeout: 120000 }, async (t) => {
  const turn = await startTurn();
  const router = await startSignalingRouter();
  const pages = await startPageServer('http://127.0.0.1:9', { configExtra: { signalingUrl: router.url } });
  // The service's credentials endpoint is played in the page: it answers the TURN server's.
  const setup = `localStorage.setItem('quillamar_dm_force_relay', '1');
    window.__turnAsked = [];
    P2PFile.getTurnCredentials = async (opts) => { window.__turnAsked.push(opts || null);
      return { urls: [${js(turn.url)}], username: ${js(turn.username)}, credential: ${js(turn.credential)} }; };
    true`;
  const a = await openPeer(pages.url, '1', '2', setup);
  const b = await openPeer(pages.url, '2', '1', setup);
  t.after(async () => { await a.close(); await b.close(); pages.stop(); router.close(); turn.stop(); });
  await a.evaluate(`document.getElementById('dm-call-tb-video').click(), true`);
  const atB = await playing(b, 'dm-stage-remote-video', 'A\'s camera at B through the relay');
  t.diagnostic(`A's camera at B through the relay: ${atB.width}x${atB.height}`);
  for (const p of [a, b]) {
    assert.deepEqual(await p.evaluate('window.__turnAsked'), [{ relayOnly: true }]);
    assert.equal(await p.evaluate('DmVideoCall.connection.getConfiguration().iceTransportPolicy'), 'relay');
    assert.equal(await waitFor(() => routeOf(p), 'selected pair', 10000), 'relay');
  }
});
