// The signed-in session: the token kept in memory, a token an older page left behind, the
// nickname shown for the user.
// Other modules read the values as live imports and change them only through the actions below;
// subscribeSession(fn) calls fn(key, value) after each change.
import { changeListeners } from './store.js';

const listeners = changeListeners();
const changed = listeners.changed;
export const subscribeSession = listeners.subscribe;

export let nickname = 'Žaidėjas';
export function setNickname(value) {
  nickname = value;
  changed('nickname', value);
  return value;
}

export let sessionToken = null;
export function setSessionToken(value) {
  sessionToken = value;
  changed('sessionToken', value);
  return value;
}

export let legacyToken = null;
export function setLegacyToken(value) {
  legacyToken = value;
  changed('legacyToken', value);
  return value;
}
