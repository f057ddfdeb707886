// Plants a failure in the first assertion a test file makes, to check that a failing test still
// releases what it opened and the file ends by itself:
//
//   node --import ./tests/lib/plant-failure.mjs --test tests/page/x.test.mjs
//
// Every import of node:assert or node:assert/strict (and their bare names) outside this folder
// gets a copy whose functions throw an AssertionError, once, on the first call of any of them;
// after that they are the real ones.
import { register } from 'node:module';

register('./plant-failure-hooks.mjs', import.meta.url);
