// Kept for tests written against it; the pieces live in fixture.mjs.
import { FakeSocket } from './fixture.mjs';
export { serversPage, S1, S2, settle } from './fixture.mjs';

export class FakeChatSocket extends FakeSocket {
  constructor(url, all) { super(url, { all, readyState: 0 }); }
}
