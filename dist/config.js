// Page configuration. Service hosts and keys are settings: a build writes this file with its own
// values; the defaults here point at a service on this machine, and no key is built in.
window.APP_CONFIG = {
  serverUrl: 'http://127.0.0.1:8765',
  signalingUrl: 'ws://127.0.0.1:8766',
  authUrl: 'http://127.0.0.1:8767',
  version: '0.4.68',
  p2pEnabled: false,
  p2pStunOnly: false,
  p2pRelayOnly: false,
  iceTurnTcp: true,
  livekitUrl: '',
  giphyApiKey: '',
};
console.log('[Quillamar] Config v' + window.APP_CONFIG.version + ' signaling=' + window.APP_CONFIG.signalingUrl);
