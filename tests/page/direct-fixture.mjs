// Kept for tests written against it; the pieces live in fixture.mjs.
import { installSockets } from './fixture.mjs';
export { directPage, USER, FakeClock, settle } from './fixture.mjs';

export class FakeSocketHub {
  install(win) { Object.defineProperties(this, Object.getOwnPropertyDescriptors(installSockets(win, { quietClose: true }))); }
}
