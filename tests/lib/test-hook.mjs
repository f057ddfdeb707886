// The end-to-end tests reach the page's modules by their names on the window, as the page's own
// top-level names: the page's test hook (window.__quillamarTest, set with APP_CONFIG.testHooks;
// page/src/test-hook.js) has each name put on the window as an accessor that reads and changes
// the module's value. EXPOSE_NOW does it in a page already started, EXPOSE_ON_LOAD (a script to run
// before a document's own) as soon as the page sets its hook, reloads included.
const EXPOSE = `function (hook) {
  if (!hook) return false;
  for (const name of Object.keys(hook)) {
    try {
      Object.defineProperty(window, name, { get: () => hook[name], set: (v) => { hook[name] = v; }, configurable: true, enumerable: true });
    } catch (_) { /* a name of the window itself that cannot be redefined */ }
  }
  return true;
}`;
export const EXPOSE_NOW = `(${EXPOSE})(window.__quillamarTest)`;
export const EXPOSE_ON_LOAD = `(() => {
  const expose = ${EXPOSE};
  Object.defineProperty(window, '__quillamarTest', {
    configurable: true,
    get: () => undefined,
    set: (hook) => {
      Object.defineProperty(window, '__quillamarTest', { value: hook, configurable: true, writable: true });
      expose(hook);
    },
  });
})();`;
