// Page mirror of the native media-session state (the direct call and the voice channel).
(function () {
  'use strict';
  const inactive = () => ({ call: { active: false }, voice: { active: false } });
  window.__mediaSession = inactive();
  let inFlight = null;

  function bridgeInvoke() {
    const b = window.__QUILLAMAR__;
    return b && b.core && typeof b.core.invoke === 'function' ? b.core.invoke.bind(b.core) : null;
  }

  // One request at a time: a caller during a refresh shares its promise.
  function syncMediaSessionFromNative() {
    const invoke = bridgeInvoke();
    if (!invoke) return undefined;
    if (inFlight) return inFlight;
    inFlight = (async () => {
      try {
        const state = await invoke('get_media_session_state', {});
        if (state && typeof state === 'object' && !Array.isArray(state)) {
          const part = (v) => (v && typeof v === 'object' ? v : { active: false });
          window.__mediaSession = { call: part(state.call), voice: part(state.voice) };
        }
      } catch (_) {
        window.__mediaSession = inactive();
      } finally {
        inFlight = null;
      }
    })();
    return inFlight;
  }

  window.syncMediaSessionFromNative = syncMediaSessionFromNative;
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => syncMediaSessionFromNative());
  } else {
    syncMediaSessionFromNative();
  }
})();
