// The sign-in benchmark in a small mode: two rounds a side of 50 /api/me requests under a flood of
// four clients. Its figures depend on the machine, so only what it prints is checked: each figure
// for the service beside the plain Node http server, with the ratio.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

test('the sign-in benchmark prints each figure for the service beside the plain server', { timeout: 90000 }, async () => {
  const out = await new Promise((resolve, reject) => {
    execFile(process.execPath, [path.join(ROOT, 'bench/service-login/login.mjs'), '--requests', '50', '--clients', '4', '--rounds', '2', '--report-only'],
      // Not a test file itself: without the runner's context its output is plain text.
      { cwd: ROOT, maxBuffer: 1 << 20, env: { ...process.env, NODE_TEST_CONTEXT: undefined } }, (e, stdout, stderr) => (e ? reject(new Error(e.message + stderr)) : resolve(stdout)));
  });
  const blocks = out.split(/\n(?=\S)/).filter((b) => /runs each, interleaved/.test(b));
  assert.equal(blocks.length, 4, out);
  for (const b of blocks) {
    assert.match(b, /^ {2}ours +the local service +\d/m, b);
    assert.match(b, /^ {2}peer +plain Node http server, same work +\d/m, b);
    assert.match(b, /^ {2}ratio ours \/ peer \d+\.\d\d$/m, b);
  }
});
