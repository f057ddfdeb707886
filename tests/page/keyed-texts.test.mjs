// Every element the page gives a text key shows that key's text in the chosen language: the
// signed-in page against the real service, in Lithuanian, American English and German. Texts
// without a key stay Lithuanian in every language (the account tab's, the emoji picker's groups,
// the send buttons' titles, the update dialog's and the audio popup's labels among them).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DIST } from './harness.mjs';
import { startServiceProcess, livePage } from './live-service.mjs';

const table = (code) => JSON.parse(fs.readFileSync(path.join(DIST, 'locales', code + '.json'), 'utf8'));
const LANGS = ['lt', 'en-US', 'de'];
const US = table('en-US');

// The key's text with the lookup's fallback (the language, then American English), placeholders
// filled.
function textOf(tbl, key, values = {}) {
  let s = tbl[key] || US[key] || key;
  for (const [k, v] of Object.entries(values)) s = s.split('{' + k + '}').join(String(v));
  return s;
}

const byId = (p, id) => p.doc.getElementById(id);
const view = async (p, which) => {
  p.doc.getElementById(which === 'chats' ? 'sidebar-toolbar-chats' : 'sidebar-toolbar-friends').click();
  await p.until((w) => w.eval('mainView') === which, which + ' view');
};

// [what, key, values, reach(page, ctx): the element's text as shown]
const CASES = [
  ['the friends view title', 'friends', {}, async (p) => { await view(p, 'friends'); return byId(p, 'server-name').textContent; }],
  ['the empty friends list', 'friends_empty_add', {}, async (p) => {
    await view(p, 'friends');
    return (await p.until(() => byId(p, 'friends-list').querySelector('.nav-hint'), 'the hint')).textContent;
  }],
  ['the chats view title', 'chats', {}, async (p) => { await view(p, 'chats'); return byId(p, 'server-name').textContent; }],
  ['the empty chats list', 'chats_empty', {}, async (p) => {
    await view(p, 'chats');
    return (await p.until(() => byId(p, 'chats-list').querySelector('.nav-hint'), 'the hint')).textContent;
  }],
  ['the header without a chat in the chats view', 'select_chat_hint', {}, async (p) => { await view(p, 'chats'); return byId(p, 'current-channel')?.textContent ?? byId(p, 'chat-header-title').textContent; }],
  ['the header without a chat in the friends view', 'select_friend_header', {}, async (p) => { await view(p, 'friends'); return byId(p, 'current-channel')?.textContent ?? byId(p, 'chat-header-title').textContent; }],
  ['the composer of a direct chat', 'write_message', {}, async (p, c) => { await c.befriend(p); await p.openFriend(c.friend.id); return byId(p, 'friends-chat-input').placeholder; }],
  ['an empty direct chat', 'friends_start_chat', {}, async (p, c) => { await p.openFriend(c.friend.id); return p.doc.querySelector(`.friend-chat-panel[data-friend-id="${c.friend.id}"] .chat-panel-hint`).textContent; }],
  ['the typing word', 'typing', {}, async (p) => byId(p, 'dm-typing-indicator').querySelector('[data-i18n="typing"]')?.textContent ?? null],
  ['the new-chat button', 'create_message', {}, async (p) => { await view(p, 'chats'); byId(p, 'add-chat-btn').click(); return byId(p, 'new-chat-create').textContent; }],
  ['the new-chat subtitle', 'new_chat_add_more', { count: 10 }, async (p) => {
    await p.until(() => p.doc.querySelector('#new-chat-list .new-chat-friend-item'), 'the friends of the modal');
    const text = byId(p, 'new-chat-subtitle').textContent;
    byId(p, 'new-chat-modal-close').click();
    return text;
  }],
  ['the update button\'s title after a check', 'check_updates', {}, async (p) => {
    await p.win.checkForUpdates(true);
    return byId(p, 'update-btn').title;
  }],
];

test('keyed elements show their key\'s text in the chosen language', { timeout: 240000 }, async (t) => {
  // The data folder goes after the service has stopped writing to it.
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-live-'));
  const svc = await startServiceProcess({ dataDir });
  const pages = [];
  t.after(async () => {
    for (const p of pages) await p.close();
    await svc.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });
  const signalingUrl = `ws://127.0.0.1:${svc.signalingPort}`;
  for (const lang of LANGS) {
    const tbl = table(lang);
    const me = await svc.register('Ona');
    const friend = await svc.register('Jonas');
    const page = await livePage(me, { base: svc.base, signalingUrl, lang });
    pages.push(page);
    await page.socketOpen();
    let friends = false;
    const ctx = { friend, befriend: async () => { if (!friends) { friends = true; await svc.befriend(me, friend); } } };
    // Every element the markup marks with a key.
    for (const e of page.doc.querySelectorAll('[data-i18n],[data-i18n-placeholder],[data-i18n-title]')) {
      const name = e.id || e.className || e.tagName;
      const k = e.getAttribute('data-i18n');
      if (k && e.tagName !== 'INPUT' && e.tagName !== 'TEXTAREA' && !e.hasAttribute('data-i18n-attr')) {
        const want = textOf(tbl, k);
        if (e.hasAttribute('data-i18n-html')) assert.equal(e.innerHTML, want, `${lang} ${name} [${k}]`);
        else assert.equal(e.textContent, want, `${lang} ${name} [${k}]`);
      }
      const ph = e.getAttribute('data-i18n-placeholder') || ((e.tagName === 'INPUT' || e.tagName === 'TEXTAREA') && k);
      if (ph) assert.equal(e.placeholder, textOf(tbl, ph), `${lang} ${name} placeholder [${ph}]`);
      const ti = e.getAttribute('data-i18n-title');
      if (ti) assert.equal(e.title, textOf(tbl, ti), `${lang} ${name} title [${ti}]`);
    }
    for (const [what, key, values, reach] of CASES) {
      assert.equal(await reach(page, ctx), textOf(tbl, key, values), `${lang}: ${what} [${key}]`);
    }
    // A switch of language redraws the keyed header in the new language.
    await view(page, 'friends');
    const next = LANGS[(LANGS.indexOf(lang) + 1) % LANGS.length];
    await page.win.setLang(next);
    assert.equal(byId(page, 'chat-header-title').textContent, textOf(table(next), 'select_friend_header'), `${lang} -> ${next}: the header`);
  }
  // Signed out and closed while the test still runs: what they had in hand ends with them.
  for (const p of pages.splice(0)) await p.close();
});
