// The page stays within the content policy the shell serves it with: no inline event handlers,
// no javascript: addresses, one inline start-up script at most, and no code made from strings.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { JSDOM } from 'jsdom';
import { DIST, readDist } from './harness.mjs';

const URL_ATTRS = ['href', 'src', 'action', 'formaction', 'xlink:href', 'data'];

// What the policy would refuse in one HTML fragment.
function markupFaults(html, where) {
  const doc = new JSDOM(html).window.document;
  const faults = [];
  for (const el of doc.querySelectorAll('*')) {
    for (const { name, value } of el.attributes) {
      if (/^on/i.test(name)) faults.push(`${where}: <${el.localName} ${name}>`);
      if (URL_ATTRS.includes(name.toLowerCase()) && /^\s*javascript:/i.test(value)) faults.push(`${where}: <${el.localName} ${name}="${value}">`);
    }
  }
  return { faults, inlineScripts: [...doc.querySelectorAll('script:not([src])')].length };
}

test('the page markup has no inline handlers or script addresses, and one inline script at most', () => {
  const { faults, inlineScripts } = markupFaults(readDist('index.html'), 'index.html');
  assert.deepEqual(faults, []);
  assert.ok(inlineScripts <= 1, `${inlineScripts} inline scripts`);
  // The checker itself sees what it looks for.
  const probe = markupFaults('<a href=" JavaScript:x()">a</a><b onClick="x()"></b><script>1</script><script>2</script>', 'probe');
  assert.equal(probe.faults.length, 2);
  assert.equal(probe.inlineScripts, 2);
});

test('translated texts written as markup carry no handlers or script addresses', () => {
  const faults = [];
  for (const file of fs.readdirSync(path.join(DIST, 'locales')).filter((f) => f.endsWith('.json'))) {
    const table = JSON.parse(readDist(path.join('locales', file)));
    for (const [key, text] of Object.entries(table)) {
      if (typeof text === 'string' && /[<&]/.test(text)) faults.push(...markupFaults(`<div>${text}</div>`, `${file} ${key}`).faults);
    }
  }
  assert.deepEqual(faults, []);
});

test('the page scripts make no code from strings', () => {
  const code = /\beval\s*\(|\bnew\s+Function\s*\(|\b(?:setTimeout|setInterval)\s*\(\s*['"`]/;
  const faults = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.name.endsWith('.js')) {
        fs.readFileSync(p, 'utf8').split('\n').forEach((line, i) => {
          if (code.test(line.replace(/\/\/.*$/, ''))) faults.push(`${path.relative(DIST, p)}:${i + 1}: ${line.trim()}`);
        });
      }
    }
  };
  walk(DIST);
  assert.deepEqual(faults, []);
  assert.ok(code.test("setTimeout('go()', 5)") && code.test('new Function("x")') && !code.test('evaluate(x)'));
});
