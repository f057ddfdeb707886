import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import * as acorn from 'acorn';
import * as walk from 'acorn-walk';
import { loadPage, pageScripts, readDist, DIST } from './harness.mjs';
import { buildPage, MODULES, SRC } from '../../page/build.mjs';

const sources = () => MODULES.map((m) => [m, fs.readFileSync(path.join(SRC, m + '.js'), 'utf8')]);

test('the build bundles every module of page/src and refuses a module the entry does not reach', async () => {
  const { code, map } = await buildPage({ map: 'file', outName: 'main.js' });
  assert.match(code, /\/\/# sourceMappingURL=main\.js\.map\s*$/);
  const mapped = new Set(JSON.parse(map).sources.map((s) => path.basename(s, '.js')));
  for (const m of MODULES) assert.ok(mapped.has(m), m + ' in the bundle');
  const copy = fs.mkdtempSync(path.join(os.tmpdir(), 'page-src-'));
  try {
    fs.cpSync(SRC, copy, { recursive: true });
    fs.writeFileSync(path.join(copy, 'zz-stray-module.js'), '');
    await assert.rejects(buildPage({ src: copy }), /entry does not reach: zz-stray-module/);
  } finally {
    fs.rmSync(copy, { recursive: true, force: true });
  }
});

// The names a scope declares: a function's parameters and its var declarations (hoisted), a block's
// or the module's let, const, class, function and imports, a catch or for clause's own.
function declaredIn(node) {
  const out = [];
  const names = (p) => {
    if (!p) return;
    if (p.type === 'Identifier') out.push(p.name);
    else if (p.type === 'ObjectPattern') p.properties.forEach((q) => names(q.type === 'RestElement' ? q.argument : q.value));
    else if (p.type === 'ArrayPattern') p.elements.forEach(names);
    else if (p.type === 'RestElement') names(p.argument);
    else if (p.type === 'AssignmentPattern') names(p.left);
  };
  const isFunction = /Function/.test(node.type);
  if (isFunction) { node.params.forEach(names); if (node.id && node.type !== 'FunctionDeclaration') out.push(node.id.name); }
  if (node.type === 'ClassExpression' && node.id) out.push(node.id.name);
  if (node.type === 'CatchClause') names(node.param);
  const head = node.type === 'ForStatement' ? node.init : /^For(In|Of)Statement$/.test(node.type) ? node.left : null;
  if (head && head.type === 'VariableDeclaration') head.declarations.forEach((d) => names(d.id));
  const body = isFunction ? node.body : node;
  if (body.type === 'BlockStatement' || body.type === 'Program') {
    for (const outer of body.body) {
      const st = outer.type === 'ExportNamedDeclaration' && outer.declaration ? outer.declaration : outer;
      if (st.type === 'FunctionDeclaration' || st.type === 'ClassDeclaration') out.push(st.id.name);
      if (st.type === 'VariableDeclaration') st.declarations.forEach((d) => names(d.id));
      if (st.type === 'ImportDeclaration') st.specifiers.forEach((sp) => out.push(sp.local.name));
    }
    if (isFunction) {
      walk.recursive(body, null, {
        Function() {},
        VariableDeclaration(n, state, c) {
          if (n.kind === 'var') n.declarations.forEach((d) => names(d.id));
          n.declarations.forEach((d) => d.init && c(d.init, state));
        },
      });
    }
  }
  return out;
}

// Every name a page module uses without declaring or importing it, with the modules using it.
function freeNames() {
  const free = new Map();
  for (const [m, text] of sources()) {
    const ast = acorn.parse(text, { ecmaVersion: 'latest', sourceType: 'module' });
    walk.fullAncestor(ast, (node, _, anc) => {
      if (node.type !== 'Identifier') return;
      const parent = anc[anc.length - 2];
      if (parent.type === 'MemberExpression' && parent.property === node && !parent.computed) return;
      if (/^(Property|MethodDefinition|PropertyDefinition)$/.test(parent.type) && parent.key === node && !parent.computed && !parent.shorthand) return;
      if (/^(Labeled|Break|Continue)Statement$|^(Import|Export)|^MetaProperty$/.test(parent.type)) return;
      for (let i = anc.length - 2; i >= 0; i--) if (declaredIn(anc[i]).includes(node.name)) return;
      if (!free.has(node.name)) free.set(node.name, new Set());
      free.get(node.name).add(m);
    });
  }
  return free;
}

test('every name a page module uses is its own, imported, or a global of the browser or the page scripts before it', async () => {
  // What the web view has and jsdom does not.
  const browserOnly = new Set(['RTCPeerConnection', 'MediaStream', 'IntersectionObserver']);
  // The update notice's script is left out: its timer would outlive the test.
  const p = await loadPage({ scripts: pageScripts().filter((n) => n !== 'main.js' && n !== 'update-checker.js' && !n.includes('assets/')) });
  const known = new Set([...Object.getOwnPropertyNames(globalThis), 'undefined', 'arguments']);
  for (let o = p.win; o; o = Object.getPrototypeOf(o)) Object.getOwnPropertyNames(o).forEach((n) => known.add(n));
  p.close();
  const unknown = [...freeNames()].filter(([n]) => !known.has(n) && !browserOnly.has(n)).map(([n, ms]) => n + ' in ' + [...ms].join(', '));
  assert.deepEqual(unknown, []);
});

// The names the page puts on the window: what the shell, the other page scripts and the native
// side call or read. Everything else stays inside the modules; without the test flag the test hook
// is not there either.
const PAGE_GLOBALS = ['DmLivekitCall', 'DmSignaling', 'DmVideoCall', 'NativeCall', 'NativeVoice', 'QuillamarVideoPrefs',
  '__QUILLAMAR_VOICE_LIVEKIT__', '__quillamarHandleDroppedPaths', '__quillamarHideDropOverlay', '__quillamarShowDropOverlay',
  '__startPromise', '_dmCallIsVideo', '_dmCallRecvRemoteVideo', '_dmCallUiPhase', '_friendsMap', '_mainJsLoaded',
  '_p2pIceTypeByOfferId', '_p2pNativeReceives', '_p2pShownOfferIds', '_quillamarRelayDmSignaling', 'onLangChange',
  'pageHookProviders', 'pageHooks'];

test('the page puts only its named globals on the window; the test hook comes with the test flag alone', async () => {
  for (const testHooks of [false, true]) {
    const p = await loadPage({ scripts: ['config.js'] });
    p.win.APP_CONFIG.testHooks = testHooks;
    const before = new Set(Object.getOwnPropertyNames(p.win));
    p.win.eval(readDist('main.js'));
    if (p.win.__startPromise) await p.win.__startPromise;
    const added = Object.getOwnPropertyNames(p.win).filter((n) => !before.has(n)).sort();
    assert.deepEqual(added, testHooks ? [...PAGE_GLOBALS, '__quillamarTest'].sort() : PAGE_GLOBALS, 'testHooks ' + testHooks);
    if (testHooks) {
      const hook = p.win.__quillamarTest;
      assert.equal(typeof hook.renderFriendsList, 'function');
      // A store value changes through its store's action, which tells the store's subscribers.
      const seen = [];
      const stop = hook.subscribeChats((key, value) => seen.push([key, value && value.id]));
      hook.selectedFriend = { id: 'f9' };
      stop();
      hook.selectedFriend = null;
      assert.deepEqual(seen, [['selectedFriend', 'f9']]);
      assert.equal(hook.selectedFriend, null);
    }
    p.close();
  }
});

test('hook points: declared names run their provider; an unknown name fails loudly in strict mode', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'] });
  const hooks = p.win.pageHooks;
  assert.equal(hooks.call('renderServers'), undefined, 'a declared point without a provider does nothing');
  hooks.provide('renderServers', (a, b) => a + b);
  assert.equal(hooks.call('renderServers', 2, 3), 5);
  assert.equal(hooks.isProvided('renderServers'), true);
  for (const misuse of [() => hooks.call('renderServer'), () => hooks.provide('renderServer', () => 1)]) {
    assert.throws(misuse, /Unknown page hook "renderServer"/);
  }
  assert.throws(() => hooks.provide('renderServers', 'not a function'), /needs a function/);
  assert.throws(() => hooks.declare('renderServers'), /declared twice/);
  p.close();
});

test('outside strict mode an unknown hook is logged and does nothing', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'], config: { strictHooks: false } });
  assert.equal(p.win.pageHooks.call('renderServer'), undefined);
  assert.ok(p.console.some((l) => l.level === 'error' && l.text.includes('Unknown page hook "renderServer"')));
  p.close();
});

test('scripts loaded before main.js hand their hooks over; a misspelled one stops the load', async () => {
  const early = `window.pageHookProviders = [['setupMessageContextMenu', () => { window.__menus = (window.__menus || 0) + 1; }]];`;
  const run = async (text) => {
    const page = await loadPage({ scripts: ['config.js'] });
    page.win.eval(text);
    let error = null;
    try { page.win.eval(readDist('main.js')); } catch (e) { error = e; }
    if (page.win.__startPromise) await page.win.__startPromise;
    return { page, error };
  };
  const good = await run(early);
  assert.equal(good.error, null);
  assert.equal(good.page.win.__menus, 1, 'the start-up set the menus up through the early provider');
  good.page.win.pageHookProviders.push(['renderFriendsList', () => 'late']);
  assert.equal(good.page.win.pageHooks.call('renderFriendsList'), 'late');
  good.page.close();
  const bad = await run(`window.pageHookProviders = [['setupMessageContextMenus', () => {}]];`);
  assert.match(String(bad.error && bad.error.message), /Unknown page hook "setupMessageContextMenus"/);
  bad.page.close();
});

test('every hook the page calls is a declared point', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'] });
  const declared = new Set(p.win.pageHooks.names());
  const called = sources().flatMap(([m, text]) => [...text.matchAll(/pageHooks\.call\(\s*'([^']+)'/g)].map((x) => [m, x[1]]));
  assert.ok(called.length > 10);
  assert.deepEqual(called.filter(([, n]) => !declared.has(n)), []);
  p.close();
});

test('the DOM builder keeps values as text and refuses handler attributes and javascript: URLs', async () => {
  const p = await loadPage({ scripts: ['config.js', 'main.js'] });
  const { el, setChildren } = p.win;
  let clicks = 0;
  const hostile = '<img src=x onerror=alert(1)>';
  const node = el('div', { class: ['a', null, 'b'], title: hostile, dataset: { userId: 7 }, style: { color: 'red' }, hidden: true,
    skipped: false, on: { click: () => clicks++ } }, hostile, null, [el('b', null, 'x'), ['y', 3]]);
  assert.equal(node.className, 'a b');
  assert.equal(node.getAttribute('title'), hostile);
  assert.equal(node.dataset.userId, '7');
  assert.equal(node.style.color, 'red');
  assert.equal(node.getAttribute('hidden'), '');
  assert.equal(node.hasAttribute('skipped'), false);
  assert.equal(node.querySelector('img'), null);
  assert.equal(node.textContent, hostile + 'xy3');
  assert.equal(node.getAttributeNames().some((a) => a.startsWith('on')), false);
  node.click();
  assert.equal(clicks, 1);
  for (const [attrs, msg] of [
    [{ onclick: 'alert(1)' }, /handler attribute/], [{ OnMouseOver: 'x' }, /handler attribute/],
    [{ href: 'javascript:alert(1)' }, /javascript: URL/], [{ src: ' java\tscript:alert(1)' }, /javascript: URL/],
  ]) {
    assert.throws(() => el('a', attrs), msg, JSON.stringify(attrs));
  }
  assert.equal(el('a', { href: 'https://x/javascript:' }).getAttribute('href'), 'https://x/javascript:');
  setChildren(node, 'only');
  assert.equal(node.innerHTML, 'only');
  p.close();
});

test('page code holds no inline handlers, eval, string timers, javascript: URLs or built HTML', () => {
  const html = readDist('index.html');
  assert.deepEqual([...html.matchAll(/<[^>]*\son[a-z]+\s*=/gi)].map((m) => m[0]), [], 'inline handler attributes');
  assert.deepEqual([...html.matchAll(/<script\b(?![^>]*\bsrc=)[^>]*>/g)].length, 1, 'one inline start-up script');
  const scripts = fs.readdirSync(DIST).filter((f) => f.endsWith('.js')).map((f) => [f, readDist(f)]).concat(sources());
  const banned = [/\beval\s*\(/, /new\s+Function\b/, /set(?:Timeout|Interval)\s*\(\s*['"`]/, /['"`]\s*javascript:/i,
    /\.(?:innerHTML|outerHTML)\s*[+]?=(?!=)/, /insertAdjacentHTML/, /document\.write/];
  const found = [];
  for (const [name, text] of scripts) {
    // The page's own translation tables may hold markup (data-i18n-html); nothing else is parsed as HTML.
    const code = name === 'i18n.js' ? text.replace(/el\.innerHTML = text;/, '') : text;
    for (const re of banned) if (re.test(code.replace(/^\s*\/\/.*$/gm, ''))) found.push(name + ' ' + re);
  }
  assert.deepEqual(found, []);
});
