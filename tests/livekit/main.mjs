// The test media server as a process of its own (its WebRTC sockets go with the process):
//   node tests/livekit/main.mjs --key K --secret S [--port N] [--no-forward]
// prints {"port": N} on the first line of standard output once it listens, logs to standard error,
// answers the control requests of server.mjs, and exits when standard input ends.
import { startLivekitServer } from './server.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : dflt;
};
const lk = await startLivekitServer({
  apiKey: opt('--key', process.env.QUILLAMAR_LIVEKIT_KEY),
  apiSecret: opt('--secret', process.env.QUILLAMAR_LIVEKIT_SECRET),
  port: Number(opt('--port', '0')),
  forwardMedia: !argv.includes('--no-forward'),
  control: true,
  log: (line) => process.stderr.write('[livekit] ' + line + '\n'),
});
process.stdout.write(JSON.stringify({ port: lk.port }) + '\n');
const stop = () => lk.close().finally(() => process.exit(0));
process.stdin.on('end', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
