// A private PulseAudio daemon for the end-to-end suites: its own runtime folder and socket, the
// modules a suite asks for (null sinks, remapped sources, the defaults), nothing of the desktop's.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { waitFor } from '../lib/wait.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `modules`: default.pa lines after the socket's own. Answers { server, env, stop }; `env` reaches
// this daemon (for pactl, pacat, parec), and an app is pointed at it with PULSE_SERVER: server.
// `awake`: null sinks kept at a short block. An idle null sink renders 2 s blocks and takes a new
// stream's short latency only when the block it sleeps on ends, so the first stream played into
// it would hear nothing for up to 2 s and then find its buffer full. A real device answers at
// once; a 20 ms recorder on each such sink's monitor, there from the start, does the same here.
// `shm`: streams carry their samples through shared memory, as on a desktop; off, every block goes
// through the socket (the suites keep it off; the benchmarks measure the desktop's way).
let logs = 0;
export async function startPulse(modules, { awake = [], shm = false } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillamar-pa-'));
  fs.mkdirSync(path.join(dir, 'run/pulse'), { recursive: true, mode: 0o700 });
  fs.mkdirSync(path.join(dir, 'home'));
  const sock = path.join(dir, 'run/pulse/native');
  fs.writeFileSync(path.join(dir, 'default.pa'),
    [`load-module module-native-protocol-unix auth-anonymous=1 socket=${sock}`, ...modules, ''].join('\n'));
  const env = { ...process.env, XDG_RUNTIME_DIR: path.join(dir, 'run'), HOME: path.join(dir, 'home') };
  // QUILLAMAR_PULSE_LOG=PREFIX keeps the server's own debug log in PREFIX-<n>.log (benchmarks).
  const log = process.env.QUILLAMAR_PULSE_LOG ? [`--log-target=file:${process.env.QUILLAMAR_PULSE_LOG}-${++logs}.log`, '--log-level=debug', '--log-time=1'] : [];
  const proc = spawn('pulseaudio', ['-n', '-F', path.join(dir, 'default.pa'), '--exit-idle-time=-1', '--daemonize=no', `--disable-shm=${shm ? 'no' : 'yes'}`, ...log],
    { env, stdio: 'ignore' });
  const server = 'unix:' + sock;
  await waitFor(() => spawnSync('pactl', ['info'], { env: { ...env, PULSE_SERVER: server } }).status === 0,
    { what: 'the sound server', timeout: 10000, interval: 100 }).catch(() => {});
  const keepers = await Promise.all(awake.map(async (sink) => {
    const p = spawn('parec', ['-d', sink + '.monitor', '--raw', '--format=s16le', '--channels=1', '--latency-msec=20'],
      { env: { ...env, PULSE_SERVER: server }, stdio: ['ignore', 'pipe', 'ignore'] });
    // Awake once the monitor still answers 60 ms after its first data (the long block comes at once).
    await new Promise((resolve) => {
      let first = 0;
      const timer = setTimeout(resolve, 5000); // a bound: the monitor's data ends the wait
      p.stdout.on('data', () => {
        const now = Date.now();
        if (!first) first = now;
        else if (now - first >= 60) clearTimeout(timer), resolve();
      });
      p.on('exit', () => (clearTimeout(timer), resolve()));
    });
    return p;
  }));
  const stop = async () => {
    for (const p of keepers) p.kill('SIGTERM');
    const gone = new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    proc.kill('SIGTERM');
    // A bound on the exit, not a wait for it.
    await Promise.race([gone, sleep(5000)]);
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { server, env: { ...env, PULSE_SERVER: server }, stop, pid: proc.pid };
}
