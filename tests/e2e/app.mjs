// End-to-end harness: runs the real app (the build's shell/quillamar) under an X display with
// temporary HOME and XDG folders, its own session bus, and Qt's DevTools endpoint on a free
// loopback port; drives the page over the DevTools protocol.
//
//   const app = await launchApp();              // waits until the page's bridge is ready
//   await app.evaluate('1 + 1');                // awaits promises, returns JSON values
//   await app.invoke('get_app_platform');       // the page's bridge global
//   await app.screenshot('/tmp/shot.png');
//   await app.stop();                           // closes the app, removes the temporary folders
//
// An app goes with the test that launched it (tests/lib/fixtures.mjs) if the test has not stopped it.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import CDP from 'chrome-remote-interface';
import { track } from '../lib/fixtures.mjs';
import { waitFor } from '../lib/wait.mjs';
import { EXPOSE_NOW, EXPOSE_ON_LOAD } from '../lib/test-hook.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function appBinary() {
  const build = process.env.QUILLAMAR_APP_BUILD;
  if (!build) throw new Error('QUILLAMAR_APP_BUILD is not set');
  const bin = join(build, 'shell', 'quillamar');
  if (!existsSync(bin)) throw new Error(`no app binary at ${bin}`);
  return bin;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Temporary HOME, XDG folders and runtime folder for one app profile.
export function makeProfile() {
  const root = mkdtempSync(join(tmpdir(), 'quillamar-e2e-'));
  const dirs = {
    root,
    home: join(root, 'home'),
    config: join(root, 'config'),
    data: join(root, 'data'),
    cache: join(root, 'cache'),
    runtime: join(root, 'runtime'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

// Writes config.json into the roaming data folder (e.g. { hotkeys: { mute: 'ctrl+shift+m' } }).
export function writeAppConfig(profile, config) {
  const dir = join(profile.config, 'com.quillamar.app');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'config.json'), JSON.stringify(config));
}

function startSessionBus() {
  const r = spawnSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'], {
    encoding: 'utf8',
  });
  if (r.status !== 0) return null;
  const [address, pid] = r.stdout.trim().split('\n');
  return { address, pid: Number(pid) };
}

export function profileEnv(profile, extra = {}) {
  return {
    // No fallback STUN server (the built-in ones are outside names) unless the caller names its own:
    // nothing a test or benchmark starts looks up or contacts a host beyond this machine.
    QUILLAMAR_FALLBACK_STUN_HOSTS: '',
    ...process.env,
    HOME: profile.home,
    XDG_CONFIG_HOME: profile.config,
    XDG_DATA_HOME: profile.data,
    XDG_CACHE_HOME: profile.cache,
    XDG_RUNTIME_DIR: profile.runtime,
    ...extra,
  };
}

export class App {
  constructor({ proc, port, profile, bus, ownsProfile, log }) {
    Object.assign(this, { proc, port, profile, bus, ownsProfile });
    this.log = log;
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    this.client = null;
  }

  async connect(timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let lastError;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`app exited early (${this.proc.exitCode}):\n${this.log()}`);
      try {
        const targets = await CDP.List({ host: '127.0.0.1', port: this.port });
        const page = targets.find((t) => t.type === 'page' && t.url.startsWith('quillamar://'));
        if (page) {
          this.client = await CDP({ host: '127.0.0.1', port: this.port, target: page });
          await this.client.Runtime.enable();
          // The page's scripts are deferred: its handlers are bound once its start-up has run,
          // which on a loaded machine can be well after the document stops loading.
          await this.waitFor('!!(window.__QUILLAMAR__ && window.__startPromise)', deadline - Date.now());
          await this.evaluate(`Promise.race([window.__startPromise.then(() => true, () => true),
            new Promise((r) => setTimeout(r, ${Math.max(0, deadline - Date.now())}))])`);
          await this.evaluate(EXPOSE_NOW);
          await this.client.Page.addScriptToEvaluateOnNewDocument({ source: EXPOSE_ON_LOAD });
          return;
        }
      } catch (e) {
        lastError = e;
      }
      // Polling: the DevTools endpoint answers once the engine is up; nothing to subscribe to.
      await sleep(200);
    }
    throw new Error(`DevTools page not ready: ${lastError?.message ?? 'timeout'}\n${this.log()}`);
  }

  // Evaluates an expression in the page; awaits a promise result; returns its JSON value. A thrown
  // exception or a rejection becomes an Error with the page's description.
  async evaluate(expression) {
    const r = await this.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) {
      const ex = r.exceptionDetails.exception;
      const err = new Error(ex?.description ?? (ex?.value !== undefined ? String(ex.value) : r.exceptionDetails.text));
      err.value = ex?.value;
      throw err;
    }
    return r.result.value;
  }

  // The page's invoke; resolves { ok, value } so that rejections can be asserted on.
  invoke(name, args) {
    const a = args === undefined ? '' : `, ${JSON.stringify(args)}`;
    return this.evaluate(
      `window.__QUILLAMAR__.core.invoke(${JSON.stringify(name)}${a}).then(v => ({ ok: true, value: v }), e => ({ ok: false, value: e }))`,
    );
  }

  // Until the page expression is truthy (an exception, e.g. while the page navigates, is "not yet").
  async waitFor(expression, timeoutMs = 10000) {
    await waitFor(() => this.evaluate(expression), { timeout: timeoutMs, what: expression, interval: 100 });
  }

  async screenshot(path) {
    const { data } = await this.client.Page.captureScreenshot({ format: 'png' });
    writeFileSync(path, Buffer.from(data, 'base64'));
    return path;
  }

  // Closes the window (the app then exits), else terminates it; removes what launch created. A
  // second call waits for the first.
  stop(opts) {
    this.stopping ??= this.stopOnce(opts);
    return this.stopping;
  }

  async stopOnce({ keepProfile = false } = {}) {
    if (this.proc.exitCode === null) {
      try {
        await this.evaluate('window.__QUILLAMAR__.core.invoke("window_close"), true');
      } catch {
        /* the page may already be gone */
      }
      // A bound on the exit, not a wait for it: past it the app is terminated.
      const done = await Promise.race([this.exited, sleep(10000).then(() => null)]);
      if (!done) {
        this.proc.kill('SIGTERM');
        // Bounded as well: past it the app is killed.
        if (!(await Promise.race([this.exited, sleep(5000).then(() => null)]))) this.proc.kill('SIGKILL');
      }
    }
    try {
      await this.client?.close();
    } catch {
      /* already closed */
    }
    if (this.bus) {
      try {
        process.kill(this.bus.pid);
      } catch {
        /* gone */
      }
    }
    if (this.ownsProfile && !keepProfile) rmSync(this.profile.root, { recursive: true, force: true });
    return this.exited;
  }
}

// The page's local configuration: one `window.APP_CONFIG.<key> = '<value>';` line a key, the form
// of dist/config.local.example.js. The shell serves the file named by QUILLAMAR_PAGE_CONFIG_LOCAL
// as /config.local.js, which the page loads after /config.js; suites point the page at services on
// ports of their own that way.
export function writePageConfig(profile, values) {
  const lines = Object.entries(values).map(([key, value]) => {
    if (!/^[A-Za-z][A-Za-z0-9]*$/.test(key)) throw new Error(`bad page configuration key ${key}`);
    if (typeof value !== 'string' || /['\\\n\r]/.test(value)) throw new Error(`bad page configuration value for ${key}`);
    return `window.APP_CONFIG.${key} = '${value}';`;
  });
  const file = join(profile.root, 'config.local.js');
  writeFileSync(file, lines.join('\n') + '\n');
  return file;
}

// The page configuration that points the app at a local service of startStandin: the API, the
// update files and the signaling websocket; the page's own peer connections get a STUN server on
// loopback, where nothing answers, in place of the built-in outside one.
export function servicePageConfig(svc) {
  return { authUrl: svc.base, serverUrl: svc.base, signalingUrl: svc.signalingUrl, p2pStunUrl: 'stun:127.0.0.1:9' };
}

// Starts the app and connects to its page. Options: profile (reuse folders across launches),
// args, env (extra variables), pageConfig (keys of the page's local configuration), timeoutMs,
// binary (another build of the app, e.g. an installed one; the build's own by default).
export async function launchApp({ profile, args = [], env = {}, pageConfig, timeoutMs = 60000, binary } = {}) {
  if (!process.env.DISPLAY) throw new Error('DISPLAY is not set (start Xvfb first)');
  const ownsProfile = !profile;
  profile ??= makeProfile();
  const port = await freePort();
  const bus = startSessionBus();
  const procEnv = profileEnv(profile, {
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...(bus ? { DBUS_SESSION_BUS_ADDRESS: bus.address } : {}),
    // The tests reach the page's modules through its test hook (tests/lib/test-hook.mjs).
    QUILLAMAR_PAGE_CONFIG_LOCAL: writePageConfig(profile, { testHooks: 'true', ...pageConfig }),
    ...env,
  });
  const proc = spawn(binary ?? appBinary(), args, { env: procEnv, cwd: profile.home, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20000);
  };
  proc.stdout.on('data', keep);
  proc.stderr.on('data', keep);
  const app = new App({ proc, port, profile, bus, ownsProfile, log: () => output });
  app.env = procEnv;
  track(() => app.stop(), 'app process');
  try {
    await app.connect(timeoutMs);
  } catch (e) {
    await app.stop();
    throw e;
  }
  return app;
}

// Runs the binary once more with the given environment and waits for it to end.
export function runAgain(env, args = [], timeoutMs = 30000) {
  return new Promise((resolve) => {
    const p = spawn(appBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (c) => (out += c));
    p.stderr.on('data', (c) => (out += c));
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output: out });
    });
  });
}

// X helpers (xdotool): the visible top-level windows named exactly `name`, and key presses.
export function visibleWindows(name = 'Quillamar') {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`], { encoding: 'utf8' });
  return r.stdout.trim().split('\n').filter(Boolean);
}

export function windowGeometry(id) {
  const r = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' });
  return Object.fromEntries(
    r.stdout.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]),
  );
}

export function pressKeys(combo) {
  const r = spawnSync('xdotool', ['key', '--clearmodifiers', combo], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xdotool key ${combo} failed: ${r.stderr}`);
}
