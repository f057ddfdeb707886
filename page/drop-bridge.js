// The drag-and-drop bridge: a React component that renders nothing and forwards the shell's
// native drag events (files dragged in from the system, with their local paths) to the three
// window functions the page defines for them. It runs as a module after the page script; React
// and ReactDOM are joined in front of this file at page build time.
(function () {
  'use strict';
  var React = window.React;
  var ReactDOM = window.ReactDOM;
  var HOOK_WAIT_MS = 16;
  var HOOK_TRIES = 40;

  function readDropHooks() {
    return {
      show: window.__quillamarShowDropOverlay,
      hide: window.__quillamarHideDropOverlay,
      drop: window.__quillamarHandleDroppedPaths,
    };
  }

  function complete(h) {
    return typeof h.show === 'function' && typeof h.hide === 'function' && typeof h.drop === 'function';
  }

  // One event of the shell: {type: "enter" | "over" | "leave" | "drop", paths, position}. The
  // functions are read afresh each time, so a page that redefines them is followed.
  function forwardDragDropEvent(event) {
    var p = (event && event.payload) || {};
    var h = readDropHooks();
    if (p.type === 'enter' || p.type === 'over') {
      if (typeof h.show === 'function') h.show();
    } else if (p.type === 'leave') {
      if (typeof h.hide === 'function') h.hide();
    } else if (p.type === 'drop' && typeof h.drop === 'function') {
      var r = h.drop(Array.isArray(p.paths) ? p.paths : []);
      if (r && typeof r.catch === 'function') r.catch(function () {});
    }
  }

  function wait(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  // Answers the unsubscribe function, or null when there is nothing to subscribe to.
  async function attachDropBridge() {
    var shell = window.__QUILLAMAR__;
    if (!shell || !shell.event || typeof shell.event.listen !== 'function') return null;
    for (var tries = 0; !complete(readDropHooks()); tries++) {
      if (tries >= HOOK_TRIES) return null;
      await wait(HOOK_WAIT_MS);
    }
    try {
      var off = await shell.event.listen('drag-drop', forwardDragDropEvent);
      return typeof off === 'function' ? off : null;
    } catch (_) {
      return null;
    }
  }

  function DropBridge() {
    React.useEffect(function () {
      var off = null;
      var gone = false;
      attachDropBridge().then(function (u) {
        if (gone) { if (u) u(); } else off = u;
      });
      return function () {
        gone = true;
        if (off) off();
      };
    }, []);
    return null;
  }

  var mount = document.getElementById('react-root');
  if (!mount || !React || !ReactDOM || typeof ReactDOM.createRoot !== 'function') return;
  ReactDOM.createRoot(mount).render(React.createElement(React.StrictMode, null, React.createElement(DropBridge)));
})();
