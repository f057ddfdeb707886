// The sign-in screen against the real local service: the service's refusals (a name with hidden
// characters, too many attempts and the wait) reach the user in the service's own words.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startService } from '../service/harness.mjs';
import { loadPage, idle } from './harness.mjs';
import { waitFor } from '../lib/wait.mjs';

async function forward(base, method, path, { headers, body }) {
  const r = await fetch(base + path, { method, headers, body });
  return { status: r.status, raw: (await r.text()) || '{}' };
}

test('the service\'s refusals of a registration and of too many sign-ins show as it words them', { timeout: 60000 }, async (t) => {
  // Three attempts per address in a minute.
  const svc = await startService({ env: { QUILLAMAR_AUTH_LIMITS: '3,3,60' } });
  t.after(() => svc.stop());
  const p = await loadPage({
    bridge: false,
    languages: ['lt'],
    config: { authUrl: svc.base },
    storage: { quillamar_lang: 'lt' },
    api: (method, path, init) => forward(svc.base, method, path, init),
  });
  t.after(() => p.close());
  await idle();
  const $ = (id) => p.doc.getElementById(id);
  const toastSays = async (text) => {
    await waitFor(() => $('toast').textContent === text, { what: `the toast "${text}"`, timeout: 10000 }).catch(() => {});
    assert.equal($('toast').textContent, text);
  };
  const submit = (form) => form.dispatchEvent(new p.win.Event('submit', { cancelable: true }));

  $('reg-email').value = 'ona@example.lt';
  $('reg-username').value = 'ona';
  $('reg-displayName').value = '\u202Eevil';
  $('reg-password').value = 'slaptas1';
  submit($('register-form'));
  await toastSays('Varde negali būti valdymo, krypties keitimo ar nematomų simbolių');

  for (let i = 0; i < 2; i++) {
    $('login-email').value = 'ona@example.lt';
    $('login-password').value = 'blogas1';
    submit($('login-form'));
    await toastSays('Neteisingi prisijungimo duomenys');
    $('toast').textContent = '';
  }
  submit($('login-form'));
  const wait = /^Per daug bandymų\. Bandyk vėl po (\d+) s\.$/;
  await waitFor(() => wait.test($('toast').textContent), { what: 'the wait in the toast', timeout: 10000 }).catch(() => {});
  const m = wait.exec($('toast').textContent);
  assert.ok(m, $('toast').textContent);
  assert.ok(Number(m[1]) >= 1 && Number(m[1]) <= 60);
});
