// The theme's values from the computed styles: in the real app's web view (when the build has the
// app) and in headless Chromium on the same page, before and after sign-in.
import test from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startPageServer, startStandin, waitFor } from './page-browser.mjs';
import { appBinary, launchApp, makeProfile } from './app.mjs';
import { THEME, themeCheckExpression } from './theme-values.mjs';

const hasApp = (() => { try { return !!appBinary(); } catch { return false; } })();
const report = (bad) => bad.map((b) => `${b.what} (${b.target} ${b.prop}): want ${b.want}, got ${b.got}`).join('\n');

test('every theme value in headless Chromium', { timeout: 150000 }, async (t) => {
  const standin = await startStandin();
  t.after(() => standin.stop());
  const page = await startPageServer(standin.base);
  t.after(() => page.stop());
  const br = await launchChromium();
  t.after(() => br.close());
  await br.navigate(page.url);
  await waitFor(() => br.evaluate(`!!document.getElementById('toast')`), 'the page');
  const bad = await br.evaluate(themeCheckExpression());
  assert.deepEqual(bad, [], report(bad));
});

test('every theme value in the app', { timeout: 120000, skip: !hasApp && 'no app in this build' }, async (t) => {
  const profile = makeProfile();
  const app = await launchApp({ profile });
  t.after(() => app.stop());
  const bad = await app.evaluate(themeCheckExpression());
  assert.deepEqual(bad, [], report(bad));
  // A broken table would pass as easily: the check sees a changed value.
  const wrong = await app.evaluate(themeCheckExpression([['accent', ':root', '--accent', '#00c854']]));
  assert.equal(wrong.length, 1);
  assert.ok(THEME.length > 70);
});
