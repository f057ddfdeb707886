// Settings that reach native code, each resolved here once. Relay-only (connections only through
// a relay server): the configured flag APP_CONFIG.p2pRelayOnly goes to the native side with the
// runtime configuration and comes back as relayOnly of its WebRTC credentials; the switches an
// operator stores on this machine then decide per kind of connection, first match wins:
//   quillamar_dm_no_force_relay  never relay-only (direct calls, their camera, voice channels)
//   quillamar_dm_force_relay     relay-only for direct calls and their camera
//   quillamar_force_relay_only   relay-only for direct calls and voice channels, when the native
//                                credentials were had
// A switch counts when it holds exactly "1".

const NEVER = ['quillamar_dm_no_force_relay', false];
const DM_FORCE = ['quillamar_dm_force_relay', true];
const FORCE = ['quillamar_force_relay_only', true];
const RELAY_SWITCHES = {
  call: [NEVER, DM_FORCE, FORCE],
  // A direct call whose native credentials could not be had.
  callWithoutCredentials: [NEVER, DM_FORCE],
  camera: [NEVER, DM_FORCE],
  voice: [NEVER, FORCE],
  // File transfers follow the configuration alone (or what their caller asks for).
  transfer: [],
};

export function storedSwitch(key) {
  try { return window.localStorage.getItem(key) === '1'; } catch (_) { return false; }
}

// The configured flag, as the page hands it to the native side.
export function configuredRelayOnly() {
  const cfg = window.APP_CONFIG || {};
  return cfg.p2pRelayOnly === true;
}

// Whether a connection of the given kind is relay-only: configured is the flag as the caller has
// it (the native credentials' relayOnly, or configuredRelayOnly()); asked, when a boolean, is what
// the caller's own caller asked for and wins over both.
export function relayOnlyFor(kind, configured, asked) {
  const switches = RELAY_SWITCHES[kind];
  if (!switches) throw new Error('unknown connection kind ' + kind);
  if (typeof asked === 'boolean') return asked;
  for (const [key, value] of switches) if (storedSwitch(key)) return value;
  return configured === true;
}
