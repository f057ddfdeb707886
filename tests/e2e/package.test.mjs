// The Debian package as a user gets it: unpacked into a folder of its own, with the app, its page,
// the service, the desktop entry and the icon in their places, library dependencies declared, and
// the installed app and service started from there.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchApp, visibleWindows } from './app.mjs';

const build = process.env.QUILLAMAR_APP_BUILD;
const debs = build && fs.existsSync(build) ? fs.readdirSync(build).filter((f) => /^quillamar_.*\.deb$/.test(f)) : [];

const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.error) throw r.error;
  return r;
};

test('the Debian package installs the app, its page, the service and a valid desktop entry', { timeout: 180000 }, async (t) => {
  assert.equal(debs.length, 1, `one package in ${build}: ${debs.join(', ')}`);
  const deb = path.join(build, debs[0]);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-deb-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const x = run('dpkg-deb', ['-x', deb, root]);
  assert.equal(x.status, 0, x.stderr);

  await t.test('files in their places', () => {
    for (const f of ['usr/bin/quillamar', 'usr/bin/quillamar-service', 'usr/share/quillamar/page/index.html',
      'usr/share/quillamar/page/main.js', 'usr/share/quillamar/page/styles.css', 'usr/share/quillamar/service/server.mjs',
      'usr/share/quillamar/service/node_modules/ws/package.json', 'usr/share/applications/quillamar.desktop']) {
      assert.ok(fs.existsSync(path.join(root, f)), f);
    }
    assert.ok(fs.statSync(path.join(root, 'usr/bin/quillamar')).mode & 0o111, 'the app is executable');
    for (const size of [64, 128, 256]) {
      const png = fs.readFileSync(path.join(root, `usr/share/icons/hicolor/${size}x${size}/apps/quillamar.png`));
      assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], 'the icon has the size of its folder');
    }
  });

  await t.test('the desktop entry is valid and starts the installed app', () => {
    const file = path.join(root, 'usr/share/applications/quillamar.desktop');
    const v = run('desktop-file-validate', [file]);
    assert.equal(v.status, 0, v.stdout + v.stderr);
    assert.equal((v.stdout + v.stderr).trim(), '', 'no warnings either');
    const entry = Object.fromEntries(fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)));
    assert.equal(entry.Type, 'Application');
    assert.equal(entry.Exec.split(' ')[0], 'quillamar');
    assert.ok(fs.existsSync(path.join(root, 'usr/bin', entry.Exec.split(' ')[0])));
    assert.equal(entry.Icon, 'quillamar');
  });

  await t.test('dependencies come from the libraries it links', () => {
    const depends = run('dpkg-deb', ['-f', deb, 'Depends']).stdout;
    for (const pkg of ['libc6', 'libqt6webenginecore6', 'libqt6widgets6', 'libsodium23', 'nodejs'])
      assert.match(depends, new RegExp(`(^|, )${pkg}( |,|$)`), `${pkg} in ${depends}`);
  });

  await t.test('the installed service starts', async () => {
    const svc = spawn('node', [path.join(root, 'usr/share/quillamar/service/server.mjs'), '--test-mode', '--port', '0', '--watch-stdin'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const exited = new Promise((r) => svc.on('exit', r));
    try {
      const ready = await new Promise((resolve, reject) => {
        let buf = '';
        svc.stdout.on('data', (d) => {
          buf += d;
          if (buf.includes('\n')) resolve(JSON.parse(buf.slice(0, buf.indexOf('\n'))));
        });
        svc.on('exit', (c) => reject(new Error('service exited ' + c)));
      });
      const r = await fetch(`http://127.0.0.1:${ready.port}/api/health`).catch((e) => e);
      assert.ok(!(r instanceof Error), 'the service answers on its port');
    } finally {
      svc.stdin.end();
      svc.kill('SIGTERM');
      await exited;
    }
  });

  await t.test('the installed app starts and paints its window', async () => {
    const app = await launchApp({ binary: path.join(root, 'usr/bin/quillamar') });
    try {
      await app.waitFor('document.visibilityState === "visible" && !!document.getElementById("titlebar-drag")', 30000);
      assert.equal(visibleWindows().length, 1);
      const { data } = await app.client.Page.captureScreenshot({ format: 'png' });
      assert.ok(Buffer.from(data, 'base64').length > 10000, 'a painted page, not an empty frame');
    } finally {
      await app.stop();
    }
  });
});
