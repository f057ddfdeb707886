// Module hooks of plant-failure.mjs: node:assert and node:assert/strict resolve to planted-assert.mjs.
const PLANTED = new URL('./planted-assert.mjs', import.meta.url).href;
const NAMES = { 'node:assert': 'loose', assert: 'loose', 'node:assert/strict': 'strict', 'assert/strict': 'strict' };

export async function resolve(specifier, context, next) {
  const kind = NAMES[specifier];
  if (kind && !(context.parentURL || '').startsWith(PLANTED)) return { url: PLANTED + '?' + kind, shortCircuit: true };
  return next(specifier, context);
}
