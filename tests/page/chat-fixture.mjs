// Kept for tests written against it; the pieces live in fixture.mjs.
export { chatPage, ME, friend, msg, FakeSocket, settle } from './fixture.mjs';
