// The page side of the bridge, injected at document start into the application's own page.
// Calls travel to the native side through one script message handler whose reply settles the
// promise; events come back through window.__QUOR__._emit, called by the native side.
(() => {
  if (window.__QUOR__) return;
  const listeners = new Map(); // event name -> Set of handlers

  // Put in place by the native side for this launch; a message without it calls nothing.
  const KEY = '__QUOR_BRIDGE_KEY__';

  function post(message) {
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quor;
    if (!handler) return Promise.reject('the native bridge is not available');
    return handler.postMessage(JSON.stringify({ ...message, key: KEY }));
  }

  async function invoke(cmd, args) {
    const raw = await post({ cmd, args: args === undefined ? {} : args });
    const answer = typeof raw === 'string' ? JSON.parse(raw) : raw;
    if (answer && answer.ok) return answer.value === undefined ? null : answer.value;
    throw answer && typeof answer.error === 'string' ? answer.error : 'unknown bridge error';
  }

  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (e) => handler(e);
    set.add(entry);
    return () => {
      set.delete(entry);
      if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
    };
  }

  function _emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__QUOR__', {
    value: Object.freeze({ invoke, listen, _emit }),
    writable: false,
    configurable: false,
  });
})();
