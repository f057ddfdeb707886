// Fixtures that release themselves when the test that opened them ends, passed, failed or thrown.
//
//   const close = track(() => server.close(), 'fixture server');
//
// A fixture helper (a page window, a service process, an app, a browser, a server, a temporary
// folder) calls track() with its own release when it opens the fixture, and hands `close` (or a
// method calling it) to the test; close runs the release once, however often it is called. A test
// may close a fixture early; whatever it leaves open is released after the test (after its own
// t.after hooks), innermost first; fixtures opened outside any test (at the top of a file or in a
// before hook) are released when the file's tests are done. A release that throws fails the test;
// one that takes longer than 30 s is abandoned with an error naming it, so a stuck fixture cannot
// keep a file running.
//
// The hooks exist only under the test runner; elsewhere (the benchmarks) track() only makes
// `close` idempotent.
import { after, afterEach, beforeEach } from 'node:test';

const RELEASE_LIMIT_MS = 30000;
const open = [];
const marks = [];

export function track(release, what = 'fixture') {
  let done = null;
  // The release runs at once (a window closed by a test is closed when close() returns); an
  // asynchronous one is awaited by whoever awaits close().
  const entry = { what, close: () => (done ??= Promise.resolve(release())) };
  open.push(entry);
  return () => {
    const i = open.indexOf(entry);
    if (i >= 0) open.splice(i, 1);
    return entry.close();
  };
}

async function releaseFrom(mark) {
  const errors = [];
  while (open.length > mark) {
    const entry = open.pop();
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`releasing ${entry.what} took over ${RELEASE_LIMIT_MS} ms`)), RELEASE_LIMIT_MS);
    });
    try {
      await Promise.race([entry.close(), limit]);
    } catch (e) {
      errors.push(e);
    } finally {
      clearTimeout(timer);
    }
  }
  if (errors.length === 1) throw errors[0];
  if (errors.length) throw new AggregateError(errors, errors.map((e) => e.message).join('; '));
}

const underTest = !!process.env.NODE_TEST_CONTEXT || /\.test\.[cm]?js$/.test(process.argv[1] || '');
if (underTest) {
  beforeEach(() => { marks.push(open.length); });
  afterEach(() => releaseFrom(marks.pop() ?? 0));
  after(() => releaseFrom(0));
}
