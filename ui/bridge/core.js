// window.shell: invoke / listen / getVersion over the "talvenix" script message handler. Results
// and arguments cross the bridge as JSON text so that object key order survives. Events arrive
// through __talvenix_dispatch(event, payloadText), which the page cannot replace.
(() => {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "shell")) return;
  const handler = window.webkit.messageHandlers.talvenix;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();

  function reason(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }
  function invoke(command, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(reason(e));
    }
    return post({ cmd: String(command), args: text }).then(
      (result) => (result === undefined || result === null ? null : JSON.parse(result)),
      (e) => { throw reason(e); });
  }
  async function listen(event, callback) {
    const name = String(event);
    const id = await invoke("event.listen", { event: name });
    let forEvent = listeners.get(name);
    if (!forEvent) listeners.set(name, (forEvent = new Map()));
    forEvent.set(id, callback);
    return () => {
      forEvent.delete(id);
      return invoke("event.unlisten", { event: name, id }).then(() => undefined, () => undefined);
    };
  }
  function getVersion() {
    return invoke("app.version");
  }
  function dispatch(event, payloadText) {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    const payload = JSON.parse(payloadText);
    for (const callback of Array.from(forEvent.values())) {
      try {
        callback(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
  const shell = { invoke, listen, getVersion };
  Object.defineProperty(window, "shell", { value: shell, enumerable: true });
  Object.defineProperty(window, "__talvenix_dispatch", { value: dispatch });
})();
