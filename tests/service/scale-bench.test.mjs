// The service-scale benchmark at a size CI affords: it fills a chat to 20,000 messages, measures
// ours and the JSON-file peer at each size, and prints the table. Its figures depend on the
// machine, so only what it prints is checked here, not the figures themselves.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

test('the scale benchmark posts 20,000 messages and prints both sides per size', { timeout: 110000 }, async () => {
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(ROOT, 'bench/service-scale/scale.mjs'), '--messages', '20000', '--runs', '3', '--probe', '100', '--peer-seconds', '8'],
      // Not a test file itself: without the runner's context its output is plain text.
      { cwd: ROOT, maxBuffer: 1 << 20, env: { ...process.env, NODE_TEST_CONTEXT: undefined } }, (e, stdout, stderr) => (e ? reject(new Error(e.message + stderr)) : resolve(stdout)));
  });
  const summary = JSON.parse(out.trim().split('\n').at(-1));
  assert.deepEqual(summary.sizes, [1000, 10000, 20000]);
  for (const k of ['cpu', 'wall']) {
    assert.ok(summary[k].every((x) => Number.isFinite(x) && x > 0), `${k}: ${summary[k]}`);
  }
  assert.ok(summary.peer[0] > 0, 'the peer is measured at the smallest size');
  for (const size of ['1,000', '10,000', '20,000']) assert.match(out, new RegExp('^' + size + ' ', 'm'));
});
