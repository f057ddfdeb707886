import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DIST, loadPage } from './harness.mjs';

const dir = path.join(DIST, 'locales');
const read = (code) => JSON.parse(fs.readFileSync(path.join(dir, code + '.json'), 'utf8'));
const placeholders = (s) => (s.match(/\{[A-Za-z]+\}/g) || []).sort().join(' ');
const MARKUP_KEYS = new Set(['remove_friend_modal_body', 'drop_overlay_shift']);

test('every language of the table has a complete, consistent locale file', async () => {
  const p = await loadPage({ scripts: ['config.js', 'i18n.js'], bridge: false });
  const codes = [...Object.keys(p.win.LANGUAGES), 'en'];
  p.close();
  assert.deepEqual(fs.readdirSync(dir).sort(), codes.map((c) => c + '.json').sort());
  const lt = read('lt');
  const keys = Object.keys(lt);
  assert.equal(keys.length, 449);
  for (const code of codes) {
    const table = read(code);
    assert.deepEqual(Object.keys(table), keys, `${code}: same keys in the same order`);
    for (const k of keys) {
      const v = table[k];
      assert.ok(typeof v === 'string' && v.trim() !== '', `${code}.${k} is empty`);
      assert.equal(placeholders(v), placeholders(lt[k]), `${code}.${k} placeholders`);
      if (!MARKUP_KEYS.has(k)) assert.ok(!/[<>]/.test(v), `${code}.${k} holds markup`);
    }
    assert.match(table.drop_overlay_shift, /<kbd>Shift<\/kbd>/, `${code} drop_overlay_shift`);
    assert.match(table.remove_friend_modal_body, /<strong>\{username\}<\/strong>/, `${code} remove_friend_modal_body`);
  }
});

test('the quoted texts are word for word', () => {
  const lt = read('lt');
  const us = read('en-US');
  const gb = read('en-GB');
  const quoted = {
    toast_error: ['Klaida', 'Error'],
    confirm_logout: ['Ar tikrai norite atsijungti?', 'Are you sure you want to log out?'],
    toast_auth_unreachable: ['Auth serveris nepasiekiamas. Ar veikia serveryje? (port 8767)', 'Auth server unreachable. Is it running? (port 8767)'],
    auth_download_apk_hint: ['Parsisiuntimas iš serverio: {host}', 'From our server: {host}'],
    toast_p2p_connect_failed: ['Signalų serverio jungtis nepavyko: {msg}', 'P2P connection failed: {msg}'],
    empty_state_connect_failed_server: ['Nepavyko prisijungti prie serverio ({host}). Patikrink internetą.', 'Failed to connect to server ({host}). Check your internet.'],
    drop_overlay_shift: ['Laikyk <kbd>Shift</kbd> tiesioginiam įkėlimui.', 'Hold <kbd>Shift</kbd> for direct upload.'],
    remove_friend_modal_body: ['Ar tikrai nori pašalinti <strong>{username}</strong> iš savo draugų?', 'Are you sure you want to remove <strong>{username}</strong> from your friends?'],
  };
  for (const [k, [l, e]] of Object.entries(quoted)) {
    assert.equal(lt[k], l, k);
    assert.equal(us[k], e, k);
  }
  const differ = Object.keys(us).filter((k) => us[k] !== gb[k]);
  assert.deepEqual(differ, ['invite_friends', 'skin_tone']);
  assert.equal(gb.invite_friends, 'Invite friends to server');
});
