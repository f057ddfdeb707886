// The one way tests reach the page's modules. Every module registers its top-level names here
// (page/build.mjs adds the registration when it bundles); with APP_CONFIG.testHooks set (the page
// tests, the end-to-end runs) window.__quillamarTest holds them: a getter per name, a setter where
// the name can change (a store value changes through its store's action). Without the flag
// nothing is put on window.
const hook = {};

export function registerTestNames(descriptors) {
  for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(descriptors))) {
    if (!(name in hook)) Object.defineProperty(hook, name, { ...d, enumerable: true, configurable: true });
  }
}

export function installTestHook() {
  const config = window.APP_CONFIG;
  if (config && (config.testHooks === true || config.testHooks === 'true')) window.__quillamarTest = hook;
}
