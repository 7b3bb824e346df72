// A store holds one value and tells its subscribers whenever it is set.

/** Makes a store with `subscribe(fn)` (fn gets the current value at once; returns an
 *  unsubscribe function), `set(value)` and `update(fn)`. */
export function writable(initial) {
  let value = initial;
  const subscribers = new Set();
  function set(next) {
    value = next;
    for (const fn of [...subscribers]) fn(value);
  }
  return {
    subscribe(fn) {
      subscribers.add(fn);
      fn(value);
      return () => subscribers.delete(fn);
    },
    set,
    update(fn) {
      set(fn(value));
    },
  };
}

/** The current value of a store. */
export function get(store) {
  let value;
  store.subscribe((v) => (value = v))();
  return value;
}

/** Sets some fields of an object store, keeping the others. */
export function patch(store, fields) {
  store.update((v) => ({ ...v, ...fields }));
}
