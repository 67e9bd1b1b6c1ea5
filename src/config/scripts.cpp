/*
 * Holds the page scripts for the four features as raw strings and hands them out in order: core
 * first, then opener, process and updater. Each feature script returns early unless window.shell
 * exists, so it needs the core script to have run before it. Each one adds a frozen, non-writable
 * namespace to window.shell only once, so running it again does nothing. The command strings take
 * the form "plugin:<feature>|<command>", using the same feature and command names as the
 * permission tables.
 */
#include "config/scripts.hpp"

namespace talvenix::config {

namespace {

// window.shell: invoke / listen / getVersion over the "talvenix" script message handler. Results
// and arguments cross the bridge as JSON text so that object key order survives. Events arrive
// through __talvenix_dispatch(event, payloadText), which the page cannot replace.
constexpr const char* core_api = R"JS((() => {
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
    const id = await invoke("plugin:event|listen", { event: name });
    let forEvent = listeners.get(name);
    if (!forEvent) listeners.set(name, (forEvent = new Map()));
    forEvent.set(id, callback);
    return () => {
      forEvent.delete(id);
      return invoke("plugin:event|unlisten", { event: name, id }).then(() => undefined, () => undefined);
    };
  }
  function getVersion() {
    return invoke("plugin:app|version");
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
)JS";

// Exposes only open_url and reveal_item_in_dir, the two opener commands the grant permits;
// open_path has no wrapper.
constexpr const char* opener_api = R"JS((() => {
  "use strict";
  if (!window.shell || window.shell.opener) return;
  const invoke = window.shell.invoke;
  Object.defineProperty(window.shell, "opener", { enumerable: true, value: Object.freeze({
    openUrl: (url) => invoke("plugin:opener|open_url", { url }),
    revealItemInDir: (path) => invoke("plugin:opener|reveal_item_in_dir", { path }),
  }) });
})();
)JS";

// exit sends code 0 when none is given. restart sends no arguments, which invoke turns into {}.
constexpr const char* process_api = R"JS((() => {
  "use strict";
  if (!window.shell || window.shell.process) return;
  const invoke = window.shell.invoke;
  Object.defineProperty(window.shell, "process", { enumerable: true, value: Object.freeze({
    exit: (code) => invoke("plugin:process|exit", { code: code === undefined ? 0 : code }),
    restart: () => invoke("plugin:process|restart"),
  }) });
})();
)JS";

// One wrapper per updater command, each calling invoke without arguments, so {} is sent.
constexpr const char* updater_api = R"JS((() => {
  "use strict";
  if (!window.shell || window.shell.updater) return;
  const invoke = window.shell.invoke;
  Object.defineProperty(window.shell, "updater", { enumerable: true, value: Object.freeze({
    check: () => invoke("plugin:updater|check"),
    download: () => invoke("plugin:updater|download"),
    install: () => invoke("plugin:updater|install"),
    downloadAndInstall: () => invoke("plugin:updater|download_and_install"),
  }) });
})();
)JS";

}  // namespace

// The order matters: the window injects these in sequence, and the later three depend on
// window.shell, which the core script defines.
std::vector<InjectedScript> injected_scripts() {
  return {{"core", core_api},
          {"opener", opener_api},
          {"process", process_api},
          {"updater", updater_api}};
}

}  // namespace talvenix::config
