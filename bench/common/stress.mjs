// stress-ng beside a bench, tied to it: its own process group, ended when the bench ends it, when
// the bench exits, and on the bench's SIGINT/SIGTERM/SIGHUP; and its own timeout no longer than the
// span it is meant for, so a bench killed outright (SIGKILL, a time limit) leaves it running no
// longer than that.
import { spawn } from 'node:child_process';

const running = new Set();
const endAll = () => {
  for (const pid of running) {
    try { process.kill(-pid, 'SIGKILL'); } catch { /* gone */ }
  }
  running.clear();
};
let hooked = false;
function hook() {
  if (hooked) return;
  hooked = true;
  process.on('exit', endAll);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      endAll();
      process.exit(128 + ({ SIGHUP: 1, SIGINT: 2, SIGTERM: 15 })[sig]);
    });
  }
}

// Starts `stress-ng <args>` for at most `seconds` (rounded up); the returned function ends it and
// resolves once it is gone.
export function startStress(args, seconds) {
  hook();
  const limit = Math.max(1, Math.ceil(seconds));
  const proc = spawn('stress-ng', [...args, '--timeout', `${limit}s`, '--quiet'], { stdio: 'ignore', detached: true });
  const gone = new Promise((r) => proc.on('exit', r));
  if (proc.pid) running.add(proc.pid);
  proc.on('exit', () => running.delete(proc.pid));
  proc.on('error', () => running.delete(proc.pid));
  return async () => {
    if (proc.exitCode !== null || proc.signalCode) return;
    try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* gone */ }
    await gone;
  };
}
