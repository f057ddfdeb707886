// Start-up figures of the page: from process start to the drawn first screen (the sign-in
// screen, or the signed-in main view on a restart with a stored sign-in), in the real app and in
// Debian's Chromium with a stub bridge, against the stand-in service. Prints a table; asserts
// nothing.
//   DISPLAY=:N QUILLAMAR_APP_BUILD=build/app node bench/page/start.mjs [runs]
import fs from 'node:fs';
import { launchChromium, startPageServer, startStandin } from '../../tests/e2e/page-browser.mjs';
import { launchApp, makeProfile, appBinary } from '../../tests/e2e/app.mjs';

const runs = Number(process.argv[2] || 3);
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const shown = (id) => `(() => { const e = document.getElementById('${id}'); return !!e && getComputedStyle(e).display !== 'none'; })()`;
const SIGNED_IN = `document.getElementById('user-bar-username').textContent.startsWith('@') && !${shown('auth-overlay')}`;
const SIGN_IN = shown('auth-overlay');

async function until(evaluate, expr, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try { if (await evaluate(expr)) return; } catch { /* navigating */ }
    if (Date.now() > end) throw new Error('timed out waiting for ' + expr);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const register = `(async () => {
  const r = await authApi('/api/register', { method: 'POST', body: { username: 'bench' + Date.now(), displayName: 'Bench', password: 'secret1', email: Date.now() + '@bench.lt' } });
  setAuth(r.user, r.token);
  await new Promise((res) => setTimeout(res, 200));
  return r.ok;
})()`;

async function chromiumFigures() {
  const standin = await startStandin();
  const page = await startPageServer(standin.base);
  const cold = [];
  const signed = [];
  for (let i = 0; i < runs; i++) {
    let t0 = performance.now();
    let br = await launchChromium();
    await br.navigate(page.url);
    await until(br.evaluate, SIGN_IN);
    cold.push(performance.now() - t0);
    await br.evaluate(register);
    t0 = performance.now();
    await br.reload();
    await until(br.evaluate, SIGNED_IN);
    signed.push(performance.now() - t0);
    await br.close();
  }
  page.stop();
  standin.stop();
  return { cold, signed, note: 'reload, browser already running' };
}

async function appFigures() {
  const api = await startStandin();
  const pageConfig = { authUrl: api.base, serverUrl: api.base, signalingUrl: api.base.replace(/^http/, 'ws') };
  const cold = [];
  const signed = [];
  try {
    for (let i = 0; i < runs; i++) {
      const profile = makeProfile();
      let t0 = performance.now();
      let app = await launchApp({ profile, pageConfig });
      await until((e) => app.evaluate(e), SIGN_IN);
      cold.push(performance.now() - t0);
      await app.evaluate(register);
      await app.stop({ keepProfile: true });
      t0 = performance.now();
      app = await launchApp({ profile, pageConfig });
      await until((e) => app.evaluate(e), SIGNED_IN);
      signed.push(performance.now() - t0);
      await app.stop();
    }
  } finally {
    api.stop();
  }
  return { cold, signed, note: 'process restart' };
}

console.error('measuring Chromium...');
const rows = [['Chromium + stub bridge', await chromiumFigures()]];
let appOk = false;
try { appOk = !!process.env.DISPLAY && fs.existsSync(appBinary()); } catch { appOk = false; }
if (appOk) {
  console.error('measuring the app...');
  try { rows.push(['Quillamar app', await appFigures()]); } catch (e) { console.error('app run failed:', e.message); }
}
console.log(`page start-up, median of ${runs} runs (ms)`);
console.log('runner'.padEnd(26) + 'sign-in screen'.padStart(16) + 'signed-in view'.padStart(16) + '   second figure');
for (const [name, f] of rows) {
  console.log(name.padEnd(26) + median(f.cold).toFixed(0).padStart(16) + median(f.signed).toFixed(0).padStart(16) + '   ' + f.note);
}
if (!appOk) console.log('(no app build or display: the app row is missing)');
process.exit(0);
