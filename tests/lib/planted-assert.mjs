// node:assert with a failure planted in its first call (see plant-failure.mjs).
import real from 'node:assert';

let planted = false;
const strict = new URL(import.meta.url).search === '?strict';
const base = strict ? real.strict : real;

function plant(name) {
  if (planted) return;
  planted = true;
  throw new real.AssertionError({ message: `planted failure (first assertion: ${name})`, operator: name });
}
const wrap = (fn, name) => function planted_(...args) { plant(name); return fn.apply(this, args); };

const assert = wrap(base, 'assert');
for (const key of Object.keys(base)) {
  const v = base[key];
  assert[key] = typeof v === 'function' && key !== 'AssertionError' && key !== 'CallTracker' ? wrap(v, key) : v;
}
if (strict) assert.strict = assert;
export default assert;
export const {
  ok, equal, notEqual, deepEqual, notDeepEqual, deepStrictEqual, notDeepStrictEqual, strictEqual, notStrictEqual,
  throws, doesNotThrow, rejects, doesNotReject, match, doesNotMatch, fail, ifError, AssertionError,
} = assert;
export { assert as strict };
