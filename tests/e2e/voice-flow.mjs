// Page flows of a server's voice channel in one app window, for the voice suite and its benchmark:
// sign-up, a new server (it comes with a voice channel), an invitation and joining with its code,
// opening the voice channel. Clicks and typing go through DevTools Input, as a user's would.
const js = (v) => JSON.stringify(v);

// Page helpers bound to one app window; clicks and typing go through DevTools Input.
export function pageOf(app, label, shotPath) {
  const ev = (e) => app.evaluate(e);
  const { Input } = app.client;
  const must = (sel) => `(() => { const e = document.querySelector(${js(sel)}); if (!e) throw new Error('no element ' + ${js(sel)}); return e; })()`;
  return {
    app, label, ev,
    async waitFor(expr, what = expr, ms = 20000) {
      try {
        await app.waitFor(expr, ms);
      } catch {
        throw new Error(`${label}: timed out waiting for ${what}`);
      }
    },
    async click(sel) {
      const c = await ev(`(() => { const e = ${must(sel)}; e.scrollIntoView({ block: 'nearest' });
        const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2, w: r.width, h: r.height }; })()`);
      if (!(c.w > 0 && c.h > 0)) throw new Error(`${label}: ${sel} is not laid out`);
      await Input.dispatchMouseEvent({ type: 'mouseMoved', x: c.x, y: c.y });
      await Input.dispatchMouseEvent({ type: 'mousePressed', x: c.x, y: c.y, button: 'left', clickCount: 1, buttons: 1 });
      await Input.dispatchMouseEvent({ type: 'mouseReleased', x: c.x, y: c.y, button: 'left', clickCount: 1 });
    },
    async type(sel, text) {
      await ev(`(() => { const e = ${must(sel)}; e.focus(); if (e.select) e.select(); return true; })()`);
      await Input.insertText({ text });
    },
    enter: async () => {
      await Input.dispatchKeyEvent({ type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
      await Input.dispatchKeyEvent({ type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    },
    shown: (sel) => ev(`(() => { const e = document.querySelector(${js(sel)}); if (!e) return false;
      const s = getComputedStyle(e); return s.display !== 'none' && s.visibility !== 'hidden' && e.getClientRects().length > 0; })()`),
    waitShown(sel, ms) {
      return this.waitFor(`(() => { const e = document.querySelector(${js(sel)}); if (!e) return false;
        const s = getComputedStyle(e); return s.display !== 'none' && s.visibility !== 'hidden' && e.getClientRects().length > 0; })()`, `${sel} shown`, ms);
    },
    value: (sel) => ev(`${must(sel)}.value`),
    shot: (name) => app.screenshot(shotPath(name)),
    api: (pth) => app.invoke('api_request', { path: pth, method: 'GET', body: null, mode: 'auth' }),
  };
}

export const voiceRow = (id) => `#channels-nav [data-channel-id="${id}"][data-channel-type="voice"]`;

// `m`: {username, displayName}; the password is the same for all.
export async function signUp(p, m) {
  await p.waitShown('#auth-overlay', 30000);
  await p.click('#show-register');
  await p.type('#reg-email', `${m.username}@example.lt`);
  await p.type('#reg-username', m.username);
  await p.type('#reg-displayName', m.displayName);
  await p.type('#reg-password', 'slaptas1');
  await p.click('#register-form [type=submit]');
}

export const signedIn = (p) => p.waitFor(`getComputedStyle(document.getElementById('auth-overlay')).display === 'none'`, 'signed in', 30000);

// Answers {id, voice}: the new server's id and its voice channel's.
export async function createServer(p, name) {
  await p.click('#add-server-btn');
  await p.waitShown('#server-modal');
  await p.type('#server-name-input', name);
  await p.enter();
  await p.waitFor(`!!document.querySelector('#server-list [data-server-id]')`, 'the new server in the rail');
  const voiceSel = '#channels-nav [data-channel-id][data-channel-type="voice"]';
  await p.waitFor(`!!document.querySelector(${js(voiceSel)})`, 'a voice channel listed');
  const listed = await p.api('/api/servers');
  return {
    id: listed.ok && listed.value.servers.length ? String(listed.value.servers[0].id) : null,
    voice: await p.ev(`document.querySelector(${js(voiceSel)}).dataset.channelId`),
  };
}

export async function inviteCode(p) {
  await p.click('#header-add-friends-btn');
  await p.waitShown('#invite-server-modal');
  await p.waitFor(`(() => { const v = document.querySelector('#invite-server-link')?.value; return !!v && v !== 'Kraunama...'; })()`, 'the invitation code');
  const code = (await p.value('#invite-server-link')).trim();
  await p.click('#invite-server-modal-close');
  return code;
}

export async function joinWithCode(p, code, voiceId) {
  await p.click('#join-server-btn');
  await p.waitShown('#join-server-modal');
  await p.type('#join-invite-input', code);
  await p.click('#join-server-confirm');
  await p.waitFor(`!!document.querySelector(${js(voiceRow(voiceId))})`, 'the joined server\'s voice channel listed');
}

// Opens the voice channel's view; its connect button is then on screen.
export async function openVoice(p, voiceId) {
  await p.click(voiceRow(voiceId));
  await p.waitShown('#voice-join-btn');
}
