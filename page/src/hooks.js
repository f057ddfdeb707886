// Hook points: the places where later areas of the page (friends, chats, servers, calls) plug
// into the start-up and the shared screens. Every point is declared here once, with what happens
// while no area provides it; an area provides a point by its name. A name that was never declared
// is a misspelling: in strict mode (tests, development without the bridge) calling or providing
// it throws, otherwise it is logged and the call does nothing.
//
// Scripts that load before this one hand their implementations over in
// window.pageHookProviders, an array of [name, function] pairs adopted below.
import { hasBridge } from './bridge.js';

var pageHooks = (function () {
  const points = new Map();

  function strict() {
    return window.APP_CONFIG && window.APP_CONFIG.strictHooks === true ? true : !hasBridge();
  }

  function unknown(name, use) {
    const msg = 'Unknown page hook "' + String(name) + '" (' + use + ')';
    if (strict()) throw new Error(msg);
    console.error(msg);
  }

  function declare(name, fallback) {
    if (points.has(name)) throw new Error('Page hook declared twice: ' + name);
    points.set(name, { fallback: typeof fallback === 'function' ? fallback : () => undefined, impl: null });
  }

  function provide(name, fn) {
    const point = points.get(name);
    if (!point) return unknown(name, 'provide');
    if (typeof fn !== 'function') throw new TypeError('Page hook "' + name + '" needs a function');
    point.impl = fn;
    return undefined;
  }

  function call(name, ...args) {
    const point = points.get(name);
    if (!point) return unknown(name, 'call');
    return (point.impl || point.fallback)(...args);
  }

  const isProvided = (name) => !!(points.get(name) && points.get(name).impl);
  const providedAt = (name) => (points.get(name) && points.get(name).impl) || null;
  const names = () => [...points.keys()];
  return { declare, provide, call, isProvided, providedAt, names };
})();

[
  // start-up and loading (start.js)
  'loadAudioPrefs', 'onMediaDevicesChanged', 'renderServers', 'applyCallViewRules', 'renderSidebarHeader',
  'renderEmptyState', 'fetchUnreadCounts', 'connectDmSocket', 'closeDmSocket', 'connectCallSignaling',
  'disconnectCallSignaling', 'setupP2pHandlers', 'subscribeVoicePresence', 'unsubscribeVoicePresence',
  'setupMessageContextMenu', 'setupP2pCardContextMenu', 'registerVoiceEventHandlers', 'setupDmCallStageResize',
  // the stored sign-in was removed (sign-out, a lapsed sign-in): signed-in state goes
  'signedOut',
  // a language change redraws these
  'renderVoiceControls', 'renderFriendsList', 'fillVoiceSettingsPanel', 'fillLanguageList',
  // message view and composer (composer.js, message-actions.js, image-preview.js) provide:
  // the channel composer form, for the channel view to place; a channel message row appended to
  // the open channel's list (message, scroll; its .row(message, continuation, { delegated }) builds
  // one row, not placed, for a history drawn whole); the full-window preview of an image (src, filename)
  'channelComposer', 'appendChannelMessage', 'openImagePreview',
].forEach((name) => pageHooks.declare(name));
// The list element of the open text channel, where its rows go; the channel view provides it.
pageHooks.declare('channelMessageList', () => document.getElementById('messages'));

function adoptEarlyHookProviders() {
  const early = Array.isArray(window.pageHookProviders) ? window.pageHookProviders : [];
  for (const pair of early) pageHooks.provide(pair[0], pair[1]);
  // Later handovers go straight to the registry.
  window.pageHookProviders = { push: (...pairs) => { for (const p of pairs) pageHooks.provide(p[0], p[1]); return 0; } };
}
window.pageHooks = pageHooks;
adoptEarlyHookProviders();

export {
  pageHooks,
};
