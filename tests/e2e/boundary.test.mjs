// The page's boundary on the real app: a frame of another origin never loads (so it can neither
// paste what another program copied nor hand an address to the system), a pop-up reaches the
// system's handler only from a user's click, the page's own frame keeps its clipboard, and after a
// reload the answers to the old page's calls never reach the new one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchApp } from './app.mjs';
import { waitFor } from '../lib/wait.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A local web server of another origin: /frame.html tries to paste and to open a pop-up and reports
// what it got; /slow answers after `delay` ms. Every request is recorded.
function startForeignServer() {
  const hits = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    hits.push(url.pathname + url.search);
    if (url.pathname === '/frame.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(`<!doctype html><textarea id="t"></textarea><script>
        const t = document.getElementById('t');
        t.focus();
        const pasted = document.execCommand('paste');
        fetch('/report?' + new URLSearchParams({ pasted: String(pasted), text: t.value }));
        window.open(location.origin + '/popup-from-frame', '_blank');
      </script>`);
    } else if (url.pathname === '/slow') {
      const delay = Number(url.searchParams.get('delay') ?? 0);
      setTimeout(() => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ tag: url.searchParams.get('tag') }));
      }, delay);
    } else {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('ok');
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ origin: `http://127.0.0.1:${server.address().port}`, hits, close: () => server.close() });
    });
  });
}

// A stand-in for the desktop's URL handler on PATH: records every address it is asked to open.
function fakeOpener() {
  const dir = mkdtempSync(join(tmpdir(), 'quillamar-opener-'));
  const log = join(dir, 'opened.txt');
  writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(dir, 'xdg-open'), 0o755);
  return {
    dir,
    opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

test('the page keeps other origins out and its answers to its own load', { timeout: 240000 }, async (t) => {
  const foreign = await startForeignServer();
  const opener = fakeOpener();
  const app = await launchApp({ env: { PATH: `${opener.dir}:${process.env.PATH}`, BROWSER: '' } });
  const evalAs = async (expression, userGesture) => {
    const r = await app.client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true, userGesture });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  };
  try {
    await t.test('a frame of another origin does not load, so it neither pastes nor opens a pop-up', async () => {
      // Something another program copied: the page's own frame may write the clipboard.
      const copied = await evalAs(`(() => {
        const a = document.createElement('textarea');
        a.value = 'slaptas-iskarpines-tekstas';
        document.body.appendChild(a);
        a.select();
        const ok = document.execCommand('copy');
        a.remove();
        return ok;
      })()`, true);
      assert.equal(copied, true);
      const frameDoc = `<textarea id=t></textarea><script>t.focus();var p=document.execCommand('paste');` +
        `new Image().src='${foreign.origin}/report?'+new URLSearchParams({pasted:String(p),text:t.value,from:'data'});` +
        `window.open('${foreign.origin}/popup-from-data','_blank');</script>`;
      const sources = [`${foreign.origin}/frame.html`, 'data:text/html,' + encodeURIComponent(frameDoc)];
      for (const src of sources) {
        await app.evaluate(`(() => {
          const f = document.createElement('iframe');
          f.className = 'e2e-foreign';
          f.src = ${JSON.stringify(src)};
          document.body.appendChild(f);
          return true;
        })()`);
      }
      // Nothing to wait for: what is tested is that nothing happens, over a window this long.
      await sleep(3000);
      assert.deepEqual(foreign.hits.filter((h) => h !== '/favicon.ico'), [], 'nothing of the foreign frames ran');
      assert.deepEqual(opener.opened(), [], 'no pop-up of a foreign frame reached the system');
      assert.equal(await app.evaluate('!!window.__QUILLAMAR__'), true, 'the page itself is untouched');
      await app.evaluate('document.querySelectorAll(".e2e-foreign").forEach((f) => f.remove()), true');
    });

    await t.test("the page's own frame still pastes", async () => {
      const text = await evalAs(`(() => {
        const b = document.createElement('textarea');
        document.body.appendChild(b);
        b.focus();
        const ok = document.execCommand('paste');
        const v = b.value;
        b.remove();
        return ok ? v : null;
      })()`, true);
      assert.equal(text, 'slaptas-iskarpines-tekstas');
    });

    await t.test("a pop-up reaches the system's handler only from a user's click", async () => {
      const cases = [
        { how: 'window.open', gesture: false, opened: false },
        { how: 'link', gesture: false, opened: false },
        { how: 'window.open', gesture: true, opened: true },
      ];
      for (const c of cases) {
        const url = `${foreign.origin}/popup-${c.how.replace('.', '-')}-${c.gesture ? 'clicked' : 'unasked'}`;
        // A click earlier in the run counts for a few seconds (the engine's transient activation).
        if (!c.gesture) await app.waitFor('!navigator.userActivation.isActive', 10000);
        await evalAs(c.how === 'link'
          ? `(() => { const a = document.createElement('a'); a.href = ${JSON.stringify(url)}; a.target = '_blank';
               document.body.appendChild(a); a.click(); a.remove(); return true; })()`
          : `(window.open(${JSON.stringify(url)}, '_blank'), true)`, c.gesture);
        if (c.opened) await waitFor(() => opener.opened().includes(url), `${c.how} with gesture ${c.gesture} opened`, 10000);
        // A refused opening shows as nothing happening, over a window this long.
        else await sleep(1500);
        assert.equal(opener.opened().includes(url), c.opened, `${c.how} with gesture ${c.gesture}: ${opener.opened()}`);
      }
    });

    await t.test("after a reload the old page's answers do not reach the new page", async () => {
      const complaints = [];
      const watch = (text) => {
        if (/execCallbacks|Unhandled signal/.test(text)) complaints.push(text);
      };
      app.client.Runtime.on('exceptionThrown', ({ exceptionDetails: d }) =>
        watch(`${d.text} ${d.exception?.description ?? ''}`));
      app.client.Runtime.on('consoleAPICalled', ({ args }) =>
        watch(args.map((a) => a.value ?? a.description ?? '').join(' ')));
      // Forty calls in flight, answered one by one (the command thread takes them in turn) across
      // the reload and the new page's start-up.
      const calls = 40;
      await app.evaluate(`(() => {
        for (let i = 0; i < ${calls}; i++) {
          window.__QUILLAMAR__.core.invoke('auth_fetch',
            { authUrl: ${JSON.stringify(foreign.origin)}, path: '/slow?delay=60&tag=old' + i, method: 'GET' });
        }
        return true;
      })()`);
      await waitFor(() => foreign.hits.some((h) => h.includes('tag=old')), 'the old calls under way', 10000);
      await app.client.Page.reload();
      await app.waitFor('!!(window.__QUILLAMAR__ && document.readyState === "complete")', 20000);
      // The new page's own calls while the old answers still come in.
      const mine = await app.evaluate(`Promise.all([0, 1, 2, 3].map((i) => window.__QUILLAMAR__.core.invoke('auth_fetch',
        { authUrl: ${JSON.stringify(foreign.origin)}, path: '/slow?delay=10&tag=new' + i, method: 'GET' })))`);
      assert.deepEqual(JSON.stringify(mine).match(/"tag":"\w+"/g), [0, 1, 2, 3].map((i) => `"tag":"new${i}"`));
      await waitFor(() => foreign.hits.filter((h) => h.includes('tag=old')).length >= calls, 'the old calls at the server', 10000).catch(() => {});
      // The last old answers reach the new page after their requests: no event marks that they
      // were dropped, so the test gives them this long to do harm.
      await sleep(500);
      assert.equal(foreign.hits.filter((h) => h.includes('tag=old')).length, calls, 'the old calls all ran');
      assert.deepEqual(await app.invoke('get_app_version'), { ok: true, value: '0.4.68' });
      assert.deepEqual(complaints, []);
    });
  } finally {
    await app.stop();
    foreign.close();
    opener.remove();
  }
});
