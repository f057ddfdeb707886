// Headless Chromium for the interop drivers: start it on a fresh profile, open a page over the
// DevTools protocol and stop it again, every step with a deadline of its own that says what it
// waited for, so a browser that stalls fails the run instead of hanging it.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import CDP from 'chrome-remote-interface';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const running = new Set();  // the process groups of the browsers not stopped yet

// On SIGTERM or SIGINT (a time limit's), ends every browser started here and then the process:
// each runs in a process group of its own, which the signal does not reach.
export function stopBrowsersOnSignal() {
  for (const sig of ['SIGTERM', 'SIGINT']) {
    process.once(sig, () => {
      console.error(`FAIL: stopped by ${sig}`);
      for (const pgid of running) { try { process.kill(-pgid, 'SIGKILL'); } catch { /* gone */ } }
      process.exit(1);
    });
  }
}

// `p`, or a rejection naming `what` once `ms` have passed. `state()` (optional) adds what the
// parties were last seen doing to that message.
export async function withDeadline(p, ms, what, state) {
  let t;
  const timeout = new Promise((_, rej) => {
    t = setTimeout(() => {
      let extra = '';
      try { extra = state ? `; ${state()}` : ''; } catch (e) { extra = `; (state unknown: ${e.message})`; }
      rej(new Error(`${what}: no result in ${ms} ms${extra}`));
    }, ms);
  });
  try { return await Promise.race([p, timeout]); } finally { clearTimeout(t); }
}

// The DevTools port from the profile's DevToolsActivePort file. Chromium creates the file before
// it has written it whole: the port counts only once its line is complete (port, then newline).
export function readDevToolsPort(text) {
  const m = /^(\d+)\r?\n/.exec(text);
  const port = m ? Number(m[1]) : 0;
  return port > 0 && port < 65536 ? port : 0;
}

async function waitDevToolsPort(profile, proc, ms) {
  const file = join(profile, 'DevToolsActivePort');
  const end = Date.now() + ms;
  let last = 'no file';
  for (;;) {
    if (proc.exitCode !== null || proc.signalCode) throw new Error(`chromium exited (${proc.exitCode ?? proc.signalCode}) before opening its debugging port`);
    try {
      const text = readFileSync(file, 'utf8');
      const port = readDevToolsPort(text);
      if (port) return port;
      last = JSON.stringify(text.slice(0, 40));
    } catch { /* not there yet */ }
    if (Date.now() >= end) throw new Error(`chromium did not open its debugging port in ${ms} ms (${file}: ${last})`);
    await sleep(50);
  }
}

// Starts Chromium (own process group, so that stop() ends its helpers too) and returns
// { proc, port, profile, stderr() }. onSpawn(proc, profile) is told of the process at once.
export async function startChromium({ args = [], prefix = 'chromium-', path = process.env.CHROMIUM || '/usr/bin/chromium',
  portTimeout = 30000, onSpawn = () => {} } = {}) {
  const profile = mkdtempSync(join(tmpdir(), prefix));
  const proc = spawn(path, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args,
    `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
    'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  running.add(proc.pid);
  onSpawn(proc, profile);
  let err = '';
  proc.stderr.on('data', (d) => { err = (err + d).slice(-8000); });
  const chromium = { proc, profile, port: 0, stderr: () => err.split('\n').slice(-15).join('\n') };
  try {
    chromium.port = await waitDevToolsPort(profile, proc, portTimeout);
  } catch (e) {
    await stopChromium(chromium);
    throw e;
  }
  return chromium;
}

// Opens a new tab on `url` and returns the connected client once the page has loaded.
export async function openPage(chromium, url, ms = 30000) {
  const at = { host: '127.0.0.1', port: chromium.port };
  const target = await withDeadline(CDP.New(at), ms, 'chromium: new tab');
  const client = await withDeadline(CDP({ ...at, target }), ms, 'chromium: DevTools connection');
  try {
    await withDeadline(client.Page.enable(), ms, 'chromium: Page.enable');
    // Listening before navigating: a load that ends before navigate() answers is not missed.
    const loaded = client.Page.loadEventFired();
    await withDeadline(client.Page.navigate({ url }), ms, `chromium: navigate to ${url}`);
    await withDeadline(loaded, ms, `chromium: load of ${url}`);
  } catch (e) {
    await closeClient(client);
    throw e;
  }
  return client;
}

export async function closeClient(client) {
  try { await withDeadline(client.close(), 5000, 'chromium: DevTools close'); } catch { /* the browser is stopped next */ }
}

// Ends Chromium's process group (TERM, then KILL) and removes its profile.
export async function stopChromium({ proc, profile }) {
  const exited = proc.exitCode !== null || proc.signalCode ? Promise.resolve() : new Promise((r) => proc.once('exit', r));
  try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* already gone */ }
  await Promise.race([exited, sleep(5000)]);
  await sleep(500);  // the browser's helper processes of the same group end after it
  try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* already gone */ }
  running.delete(proc.pid);
  try {
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    console.error(`warning: could not remove ${profile}: ${e.message}`);
  }
}

// Runtime.evaluate of `expr` (promises awaited), its value or the page's exception.
export async function evaluate(Runtime, expr, ms = 30000, state) {
  const r = await withDeadline(Runtime.evaluate({ expression: expr, awaitPromise: true, returnByValue: true }), ms,
    `chromium: ${expr.length > 80 ? expr.slice(0, 80) + '…' : expr}`, state);
  if (r.exceptionDetails) throw new Error(`page: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
  return r.result.value;
}
