// The page's bridge global, injected at document creation into the main frame of the embedded
// origin only:
//   window.__QUILLAMAR__.core.invoke(name, args = {}) -> Promise
//   window.__QUILLAMAR__.event.listen(event, handler) -> Promise<unlisten function>
//   window.__QUILLAMAR__.event.unlisten(event, id), .emit(event, payload) -> Promise
// A listener receives { event, id, payload }. A binary answer arrives as an ArrayBuffer.
//   window.__QUILLAMAR__.core.Channel: new Channel() passed in invoke's arguments receives, in order,
//     the messages the native side sends on it (channel.onmessage = fn)
//   window.__QUILLAMAR__.websocket.connect(url, { headers }) -> Promise<socket>; socket.addListener(fn)
//     -> remove function; socket.send(text | bytes | { type, data }); socket.disconnect(code?, reason?)
//   window.__QUILLAMAR__.http.fetch(input, init) -> Promise<Response>, init as the engine's fetch
//     takes it plus maxRedirections, connectTimeout and timeout (milliseconds); init.signal cancels
// Also: link handling (a link meant for a new window
// opens in the system's handler) and the drag region (data-quillamar-drag-region moves the window).
(function () {
  'use strict';
  if (location.protocol !== 'quillamar:' || location.host !== 'localhost' || window.top !== window) return;
  if (window.__QUILLAMAR__ || typeof qt === 'undefined' || !qt.webChannelTransport) return;

  var QWebChannel = (function () {
    var module;  // keeps the channel library out of the page's globals
    /*@QWEBCHANNEL@*/
    return QWebChannel;
  })();

  // Known only to this script (not to other frames that might reach the channel): every message
  // carries it and the native side drops messages without it.
  var token = /*@TOKEN@*/;
  // This document's generation: the native side answers every call with the generation it came
  // from and drops what belongs to a document that is gone; whatever still reaches this one from
  // its predecessor over the shared channel is dropped here.
  var gen = (function () {
    var b = new Uint8Array(16);
    crypto.getRandomValues(b);
    return Array.from(b, function (x) { return (x < 16 ? '0' : '') + x.toString(16); }).join('');
  })();
  var endpoint = null;
  var outbox = [];
  var nextId = 1;
  var pending = new Map();
  var listeners = new Map();  // event -> Map(id -> handler)
  var nextListener = 1;
  var channels = new Map();  // channel id -> Channel
  var nextChannel = 1;

  function send(text) {
    if (endpoint) endpoint.post(text);
    else outbox.push(text);
  }

  function receive(text) {
    var m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (m.gen !== gen) return;  // for the document before this one
    if (m.k === 'answer') {
      var p = pending.get(m.id);
      if (!p) return;  // the caller is gone (page reloaded)
      pending.delete(m.id);
      if (typeof m.b64 === 'string') p.resolve(bytesOfBase64(m.b64));
      else if (m.ok) p.resolve(m.v); else p.reject(m.v);
    } else if (m.k === 'bytes') {
      // A long binary answer: fetched as it stands over the app's scheme.
      var b = new XMLHttpRequest();
      b.open('GET', 'quillamar://localhost/__bridge/message/' + encodeURIComponent(String(m.n)));
      b.responseType = 'arraybuffer';
      b.onload = function () {
        var q = pending.get(m.id);
        if (!q) return;
        pending.delete(m.id);
        if (b.status === 200) q.resolve(b.response); else q.reject('Programos apvalkalas neperdavė atsakymo.');
      };
      b.onerror = function () { lost(m.id); };
      b.send();
    } else if (m.k === 'channel') {
      var ch = channels.get(m.ch);
      if (ch) ch.deliver(m.v);
    } else if (m.k === 'far') {
      // A long message: only its name came over the channel; it is fetched over the app's scheme.
      var x = new XMLHttpRequest();
      x.open('GET', 'quillamar://localhost/__bridge/message/' + encodeURIComponent(String(m.n)));
      x.onload = function () { if (x.status === 200) receive(x.responseText); else lost(m.id); };
      x.onerror = function () { lost(m.id); };
      x.send();
    } else if (m.k === 'event') {
      var handlers = listeners.get(m.event);
      if (!handlers) return;
      Array.from(handlers.entries()).forEach(function (entry) {
        try { entry[1]({ event: m.event, id: entry[0], payload: m.payload }); }
        catch (e) { console.error('listener for ' + m.event + ' failed:', e); }
      });
    }
  }

  function lost(id) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p.reject('Programos apvalkalas neperdavė atsakymo.');
  }

  var channel = new QWebChannel(qt.webChannelTransport, function (ch) {
    endpoint = ch.objects.quillamar;
    endpoint.deliver.connect(receive);
    // First of all: this document is the page now.
    endpoint.post(JSON.stringify({ k: 'ready', t: token, gen: gen }));
    var queued = outbox;
    outbox = [];
    queued.forEach(function (t) { endpoint.post(t); });
  });
  // The channel's transport outlives a reload: replies to the previous document's messages and its
  // signals may still arrive here, before this channel knows its objects or with ids it never used.
  var handleResponse = channel.handleResponse;
  channel.handleResponse = function (message) {
    if (message && typeof channel.execCallbacks[message.id] === 'function') handleResponse.call(channel, message);
  };
  var handleSignal = channel.handleSignal;
  channel.handleSignal = function (message) {
    if (message && channel.objects[message.object]) handleSignal.call(channel, message);
  };

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      var msg = raw ? { k: 'invoke', t: token, gen: gen, id: id, cmd: String(cmd), raw: true }
                    : { k: 'invoke', t: token, gen: gen, id: id, cmd: String(cmd), args: args === undefined ? {} : args };
      var text = JSON.stringify(msg);  // throws (and so rejects) for what JSON cannot carry
      pending.set(id, { resolve: resolve, reject: reject });
      send(text);
    });
  }

  function bytesOfBase64(text) {
    var bin = atob(text);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  }

  // Messages that arrive before onmessage is set are kept for it.
  function Channel() {
    var self = this;
    var kept = [];
    var handler = null;
    this.id = nextChannel++;
    channels.set(this.id, this);
    this.deliver = function (v) {
      if (!handler) { kept.push(v); return; }
      try { handler(v); } catch (e) { console.error('channel ' + self.id + ' handler failed:', e); }
    };
    Object.defineProperty(this, 'onmessage', {
      get: function () { return handler; },
      set: function (fn) {
        handler = typeof fn === 'function' ? fn : null;
        if (handler) { var k = kept; kept = []; k.forEach(self.deliver); }
      },
    });
    this.close = function () { channels.delete(self.id); };
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };

  // ---- websocket client: one channel per connection --------------------------------------------
  function wsConnect(url, config) {
    var ch = new Channel();
    var handlers = new Set();
    var kept = [];
    ch.onmessage = function (m) {
      // The connection's last word: Close, or an error text.
      if (typeof m === 'string' || (m && m.type === 'Close')) ch.close();
      if (!handlers.size) { kept.push(m); return; }
      handlers.forEach(function (h) {
        try { h(m); } catch (e) { console.error('websocket listener failed:', e); }
      });
    };
    var cfg = {};
    if (config && config.headers) cfg.headers = Array.from(new Headers(config.headers).entries());
    return invoke('plugin:websocket|connect', { url: String(url), onMessage: ch, config: cfg }).then(function (id) {
      function send(message) {
        var m;
        if (typeof message === 'string') m = { type: 'Text', data: message };
        else if (message instanceof ArrayBuffer || ArrayBuffer.isView(message)) m = { type: 'Binary', data: Array.from(new Uint8Array(message.buffer || message, message.byteOffset || 0, message.byteLength)) };
        else if (Array.isArray(message)) m = { type: 'Binary', data: message };
        else if (message && typeof message === 'object' && 'type' in message) m = message;
        else return Promise.reject('invalid message: a text, bytes or { type, data }');
        return invoke('plugin:websocket|send', { id: id, message: m });
      }
      return Object.freeze({
        id: id,
        addListener: function (h) {
          handlers.add(h);
          var k = kept;
          kept = [];
          k.forEach(ch.onmessage);
          return function () { handlers.delete(h); };
        },
        send: send,
        disconnect: function (code, reason) {
          return send({ type: 'Close', data: { code: code === undefined ? 1000 : code, reason: reason === undefined ? '' : String(reason) } });
        },
      });
    }, function (e) { ch.close(); throw e; });
  }

  // ---- HTTP fetch client -------------------------------------------------------------------------
  function httpFetch(input, init) {
    init = init || {};
    var signal = init.signal || (input instanceof Request ? input.signal : null);
    var req = new Request(input, init);
    var cancelled = 'Request cancelled';
    if (signal && signal.aborted) return Promise.reject(cancelled);
    return req.arrayBuffer().then(function (buf) {
      var config = {
        method: req.method,
        url: req.url,
        headers: Array.from(req.headers.entries()),
        data: buf.byteLength ? Array.from(new Uint8Array(buf)) : null,
        maxRedirections: init.maxRedirections,
        connectTimeout: init.connectTimeout,
        timeout: init.timeout,
      };
      return invoke('plugin:http|fetch', { clientConfig: config });
    }).then(function (rid) {
      var aborted = false;
      function abort() {
        aborted = true;
        invoke('plugin:http|fetch_cancel', { rid: rid }).catch(function () {});
      }
      if (signal && signal.aborted) abort();
      else if (signal) signal.addEventListener('abort', abort);
      return invoke('plugin:http|fetch_send', { rid: rid }).catch(function (e) { throw aborted ? cancelled : e; }).then(function (head) {
        if (aborted) throw cancelled;
        return invoke('plugin:http|fetch_read_body', { rid: rid }).then(function (body) {
          var empty = [101, 103, 204, 205, 304].indexOf(head.status) >= 0 || req.method === 'HEAD';
          var res = new Response(empty ? null : body, { status: head.status, statusText: head.statusText, headers: head.headers });
          Object.defineProperty(res, 'url', { value: head.url });
          return res;
        });
      });
    });
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var id = nextListener++;
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function () { unlisten(name, id); });
  }

  function unlisten(event, id) {
    var handlers = listeners.get(String(event));
    if (handlers) handlers.delete(id);
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }

  var api = Object.freeze({
    core: Object.freeze({ invoke: invoke, Channel: Channel }),
    event: Object.freeze({ listen: listen, unlisten: unlisten, emit: emit }),
    websocket: Object.freeze({ connect: wsConnect }),
    http: Object.freeze({ fetch: httpFetch }),
  });
  Object.defineProperty(window, '__QUILLAMAR__', { value: api, writable: false, configurable: false, enumerable: true });

  // This web engine's fetch() refuses custom schemes, so the page's own files are fetched through
  // XMLHttpRequest, which serves them; every other address goes to the engine's fetch unchanged.
  var engineFetch = window.fetch;
  window.fetch = function (input, init) {
    var url;
    try { url = new URL(input instanceof Request ? input.url : String(input), location.href); }
    catch (e) { return engineFetch.apply(this, arguments); }
    if (url.protocol !== 'quillamar:' || url.host !== 'localhost') return engineFetch.apply(this, arguments);
    var method = (init && init.method) || (input instanceof Request ? input.method : 'GET');
    var signal = (init && init.signal) || (input instanceof Request ? input.signal : null);
    return new Promise(function (resolve, reject) {
      if (signal && signal.aborted) { reject(new DOMException('The operation was aborted.', 'AbortError')); return; }
      var x = new XMLHttpRequest();
      x.open(method, url.href);
      x.responseType = 'arraybuffer';
      x.onload = function () {
        var headers = new Headers();
        var type = x.getResponseHeader('Content-Type');
        if (type) headers.set('Content-Type', type);
        resolve(new Response(method === 'HEAD' ? null : x.response, { status: x.status || 200, statusText: x.statusText, headers: headers }));
      };
      x.onerror = function () { reject(new TypeError('Failed to fetch')); };
      if (signal) signal.addEventListener('abort', function () { x.abort(); reject(new DOMException('The operation was aborted.', 'AbortError')); });
      x.send();
    });
  };

  // Link handling: a primary click without Meta or Alt that nothing else handled, on a link meant
  // for a new window (or any link with Ctrl or Shift held), opens the address in the system's
  // handler when it is a web, mail or phone address.
  window.addEventListener('click', function (e) {
    // Only the user's own click: a click a script dispatched is no request to leave the app.
    if (!e.isTrusted || e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(a.href, location.href); } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch(function (err) { console.warn('open_url:', err); });
  });

  // Drag region: a left press on an element marked data-quillamar-drag-region (or inside it, but
  // not on a control) moves the window; a double click toggles maximised and restored.
  function dragTarget(e) {
    if (e.button !== 0 || !e.target || !e.target.closest) return false;
    var region = e.target.closest('[data-quillamar-drag-region]');
    if (!region) return false;
    var control = e.target.closest('button, a, input, select, textarea, [contenteditable]');
    return !control || !region.contains(control) || control === region;
  }
  window.addEventListener('mousedown', function (e) {
    if (e.detail === 1 && dragTarget(e)) invoke('plugin:window|start_dragging').catch(function () {});
  });
  window.addEventListener('dblclick', function (e) {
    if (dragTarget(e)) invoke('plugin:window|internal_toggle_maximize').catch(function () {});
  });
})();
