// Drops local files on an app window as another program does: the build's quillamar_drag_source
// offers them through the X drag-and-drop protocol, and the pointer is pressed on it, moved over
// the app and released there with xdotool (XTEST), so the shell receives the drag from the X server
// as from a file manager and hands it to the page as its "drag-drop" events.
//
//   await placeWindow(app, { x, y });                    // moves the app's window, raises it
//   await dropFiles(app, ['/tmp/a.png'], { selector: '#message-input' });
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../lib/wait.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function xdotool(...args) {
  const r = spawnSync('xdotool', args.map(String), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout.trim();
}

export function dragSourceBinary() {
  const bin = join(process.env.QUILLAMAR_APP_BUILD || '', 'shell', 'quillamar_drag_source');
  if (!existsSync(bin)) throw new Error(`no drag source at ${bin} (build the target quillamar_drag_source)`);
  return bin;
}

// The app's visible top-level window (the process's only one).
export function windowOf(app) {
  const ids = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid)], { encoding: 'utf8' })
    .stdout.trim().split('\n').filter(Boolean);
  if (ids.length !== 1) throw new Error(`expected one visible window of pid ${app.proc.pid}, found ${ids.length}`);
  return ids[0];
}

export function geometry(id) {
  return Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
}

// Moves the window (there is no window manager on the test display: X places it as asked) and
// raises it above the others; answers its geometry once the move has landed.
export async function placeWindow(app, { x, y }) {
  const id = windowOf(app);
  xdotool('windowmove', id, x, y);
  xdotool('windowraise', id);
  return waitFor(() => { const g = geometry(id); return g.X === x && g.Y === y && g; }, { what: 'the window in place', timeout: 2500, interval: 50 })
    .catch(() => geometry(id));
}

// The screen point at the middle of the page element matched by selector.
async function screenPoint(app, selector) {
  const r = await app.evaluate(`(() => {
    const e = document.querySelector(${JSON.stringify(selector)});
    if (!e) throw new Error('no ' + ${JSON.stringify(selector)});
    const b = e.getBoundingClientRect();
    return { x: b.left + b.width / 2, y: b.top + b.height / 2, dpr: devicePixelRatio };
  })()`);
  const g = geometry(windowOf(app));
  return { x: Math.round(g.X + r.x * r.dpr), y: Math.round(g.Y + r.y * r.dpr) };
}

// Drags the files from the drag source onto the page element (its middle) and releases them
// there. Answers the drop's outcome as the source saw it ("copy" once the app took the drop), the
// time (Date.now()) of the release, and a promise of the source's exit (it stays 5 s to serve the
// dropped URLs to the app).
// beforeRelease runs with the pointer over the target, just before the release (a benchmark holds
// Shift there: the page's window may lose the keyboard to the drag source while it is pressed).
export async function dropFiles(app, files, { selector, source = { x: 1700, y: 900 }, steps = 12, beforeRelease = null } = {}) {
  const target = await screenPoint(app, selector);
  const proc = spawn(dragSourceBinary(), ['--at', `${source.x},${source.y}`, ...files], {
    env: { ...process.env, QT_QPA_PLATFORM: 'xcb' }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  const lines = [];
  let wake = null;
  proc.stdout.on('data', (d) => {
    out += d;
    const parts = out.split('\n');
    out = parts.pop();
    lines.push(...parts);
    wake?.();
  });
  proc.stderr.on('data', (d) => { err = (err + d).slice(-4000); });
  const exited = new Promise((r) => proc.on('exit', (code) => { wake?.(); r(code); }));
  const line = async (prefix, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const l = lines.find((x) => x.startsWith(prefix));
      if (l) return l.slice(prefix.length).trim();
      if (proc.exitCode !== null || Date.now() > end) throw new Error(`drag source: no "${prefix}" line (exit ${proc.exitCode}): ${err}`);
      // Woken by the next line of output; the timer only bounds the wait for the deadline check.
      await new Promise((r) => { wake = r; setTimeout(r, 100); });
      wake = null;
    }
  };
  try {
    const id = await line('ready', 15000);
    // Its window is mapped once its id is printed; wait until X reports it where it was put.
    await waitFor(() => geometry(id).X > 0, { what: 'the drag source mapped', timeout: 2500, interval: 50 }).catch(() => {});
    const g = geometry(id);
    const from = { x: g.X + Math.round(g.WIDTH / 2), y: g.Y + Math.round(g.HEIGHT / 2) };
    // A drag is a gesture in time: the pauses between its steps are part of what the target sees.
    xdotool('mousemove', from.x, from.y);
    await sleep(100); // the gesture's pace
    xdotool('mousedown', 1);
    await sleep(150); // the gesture's pace
    // Moved in steps, so that the drag starts and the target sees it enter and move.
    for (let i = 1; i <= steps; i++) {
      const x = Math.round(from.x + ((target.x - from.x) * i) / steps);
      const y = Math.round(from.y + ((target.y - from.y) * i) / steps);
      xdotool('mousemove', x, y);
      await sleep(40); // the gesture's pace (see above)
    }
    xdotool('mousemove', target.x + 1, target.y);
    await sleep(150); // the gesture's pace
    if (beforeRelease) await beforeRelease();
    const releasedAt = Date.now();
    xdotool('mouseup', 1);
    const action = await line('done', 15000);
    // The source serves the dropped URLs to the app after the release and ends by itself.
    return { action, releasedAt, target, finished: exited };
  } catch (e) {
    if (proc.exitCode === null) proc.kill('SIGTERM');
    // A bound on the exit, not a wait for it.
    await Promise.race([exited, sleep(3000)]);
    throw e;
  }
}
