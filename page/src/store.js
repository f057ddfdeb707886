// What every store offers its views: subscribe(fn) has fn(key, value) called after each change of
// the store's values, until the function it returns is called.

export function changeListeners() {
  const listeners = new Set();
  return {
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    changed(key, value) {
      for (const fn of [...listeners]) fn(key, value);
    },
  };
}
