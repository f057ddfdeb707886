// Local-test override: copy to config.local.js and load it after config.js while developing.
// The shipped page never loads it.
if (window.APP_CONFIG) {
  window.APP_CONFIG.serverUrl = 'http://127.0.0.1:8765';
  window.APP_CONFIG.signalingUrl = 'ws://127.0.0.1:8766';
  window.APP_CONFIG.authUrl = 'http://127.0.0.1:8767';
  // window.APP_CONFIG.giphyApiKey = '';
}
