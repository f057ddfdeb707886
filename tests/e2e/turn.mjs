// A TURN server (Debian coturn's turnserver) on the loopback address for a suite, UDP only, its
// relayed addresses on the loopback address too; its listening port is a free one, its relay ports
// the 200 above it. Credentials: long-term ones (user "quill", password "relay-secret") unless
// `secret` is given, then the REST scheme (coturn's use-auth-secret) that a service signs with it.
// Answers { port, url, username, credential, log, stop }: `log` reads its log, `stop` kills it and
// resolves once it is gone (at most 3 s).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { freePort } from './app.mjs';
import { waitFor } from '../lib/wait.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startTurn({ secret = null } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-turn-'));
  const port = await freePort();
  const auth = secret ? ['use-auth-secret', `static-auth-secret=${secret}`] : ['lt-cred-mech', 'user=quill:relay-secret'];
  const conf = [
    'listening-ip=127.0.0.1', 'relay-ip=127.0.0.1', `listening-port=${port}`, `min-port=${port + 1}`, `max-port=${port + 200}`,
    ...auth, 'realm=quillamar.test', 'allow-loopback-peers', 'no-cli', 'no-tls', 'no-dtls', 'no-tcp',
    `userdb=${dir}/turndb`, `pidfile=${dir}/turnserver.pid`, `log-file=${dir}/turn.log`, 'simple-log', 'no-stdout-log', 'verbose',
  ];
  fs.writeFileSync(path.join(dir, 'turnserver.conf'), conf.join('\n') + '\n');
  const child = spawn('turnserver', ['-c', path.join(dir, 'turnserver.conf')], { stdio: 'ignore' });
  const exited = new Promise((r) => child.on('exit', r));
  const log = () => { try { return fs.readFileSync(path.join(dir, 'turn.log'), 'utf8'); } catch { return ''; } };
  try {
    await waitFor(() => {
      if (child.exitCode !== null) throw new Error('turnserver exited ' + child.exitCode);
      return /UDP listener opened on/.test(log());
    }, { what: 'turnserver listening', timeout: 15000, interval: 100 });
  } catch (e) {
    child.kill('SIGTERM');
    throw new Error(`turnserver did not start (${e.message}):\n${log().slice(-3000)}`);
  }
  return {
    port, url: `turn:127.0.0.1:${port}?transport=udp`, username: 'quill', credential: 'relay-secret', log,
    stop: async () => {
      child.kill('SIGTERM');
      // A bound on the exit, not a wait for it.
      await Promise.race([exited, sleep(3000)]);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
