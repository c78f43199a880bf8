// The page's side of the bridge, injected by the host into the top frame before the page's own
// scripts. It builds window.Quarvane over WebKit's message handler "quarvane": every call carries
// this run's key, and the host settles it through __settle and delivers events through __emit.
// The host puts the key in place of the string below; it lives only in this closure, where a frame
// of another origin cannot read it.
(() => {
  if (window !== window.top || window.Quarvane) return;
  const KEY = "QUARVANE_INVOKE_KEY";
  const channel = window.webkit.messageHandlers.quarvane;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      channel.postMessage({ key: KEY, id, cmd: String(cmd), args });
    });
  }
  async function listen(event, handler) {
    const handlerId = nextId++;
    handlers.set(handlerId, handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, handler: handlerId });
    } catch (error) {
      handlers.delete(handlerId);
      throw error;
    }
    return () => {
      handlers.delete(handlerId);
      return invoke("plugin:event|unlisten", { event, eventId });
    };
  }
  function __settle(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const value = JSON.parse(text);
    if (ok) call.resolve(value);
    else call.reject(value);
  }
  function __emit(handlerId, text) {
    const handler = handlers.get(handlerId);
    if (handler) handler(JSON.parse(text));
  }
  Object.defineProperty(window, "Quarvane", {
    value: Object.freeze({ invoke, listen, __settle, __emit }),
    writable: false,
    configurable: false,
  });
})();
