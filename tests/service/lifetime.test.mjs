// The service's own lifetime: with --idle-exit-ms it lives while anyone uses it (a lease, a
// direct-message or a signaling socket) and stops a short while after the last one went; a
// second service never starts on a data folder a live one uses.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { SERVER, startService } from './harness.mjs';
import { DB_FILE } from '../../service/store.mjs';

// The service as the run command starts it (no test mode), on free ports, data in `dir`.
function startPlain(dir, idleMs) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--data-dir', dir, '--idle-exit-ms', String(idleMs)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => child.on('exit', (code) => r(code)));
  const ready = new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(JSON.parse(buf.slice(0, nl)));
    });
    exited.then((c) => reject(new Error(`service exited ${c}: ${stderr}`)));
  });
  // A service that refuses to start is awaited through `exited`.
  ready.catch(() => {});
  return { child, exited, ready, stderr: () => stderr };
}

// A lease: the GET /__lease answer, held open; release() closes it.
function lease(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/__lease', agent: false }, (res) => {
      res.once('data', () => resolve({ release: () => req.destroy() }));
    });
    req.on('error', reject);
  });
}

const exitedWithin = (svc, ms) => Promise.race([svc.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), ms))]);

test('the service lives while a lease or a socket is held and stops after the last one goes', { timeout: 60000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-lifetime-'));
  const svc = startPlain(dir, 300);
  t.after(async () => {
    if (svc.child.exitCode === null) svc.child.kill('SIGKILL');
    await svc.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const { port } = await svc.ready;
  const first = await lease(port);
  const second = await lease(port);
  const base = `http://127.0.0.1:${port}`;
  const reg = await (await fetch(base + '/api/register', { method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: 'ona', displayName: 'Ona', password: 'slaptas1', email: 'ona@example.lt' }) })).json();
  const { default: WebSocket } = await import('ws');
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws?token=${encodeURIComponent(reg.token)}`);
  await new Promise((r, j) => { ws.on('open', r); ws.on('error', j); });
  first.release();
  second.release();
  // Five idle periods with only the socket left: still there, and answering.
  assert.equal(await exitedWithin(svc, 1500), false, "a socket keeps it");
  assert.equal((await fetch(base + '/api/me', { headers: { Authorization: 'Bearer ' + reg.token } })).status, 200);
  assert.ok(fs.existsSync(path.join(dir, 'service.pid')));
  ws.close();
  assert.equal(await exitedWithin(svc, 20000), true, 'stops once the last user went');
  assert.equal(fs.existsSync(path.join(dir, 'service.pid')), false, 'the data folder is let go');
  assert.ok(fs.existsSync(path.join(dir, DB_FILE)), 'the data is written');
});

test('a second service on the same data folder refuses to start; one left by a dead process is taken over', { timeout: 60000 }, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-lifetime-'));
  let svc = null;
  t.after(async () => {
    await svc?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  svc = await startService({ dataDir: dir });
  const second = startPlain(dir, 1000);
  assert.notEqual(await second.exited, 0);
  assert.match(second.stderr(), /another service \(pid \d+\) uses the data folder/);
  assert.equal((await svc.call('GET', '/api/friends')).status, 401, 'the first one still answers');
  await svc.stop();
  svc = null;
  // A pid file of a process that is gone (a crash) does not hold the folder.
  fs.writeFileSync(path.join(dir, 'service.pid'), '999999999');
  svc = await startService({ dataDir: dir });
  assert.equal((await svc.call('GET', '/api/friends')).status, 401);
});
