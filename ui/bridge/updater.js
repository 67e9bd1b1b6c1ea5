// window.shell.updater: check for, download and install an update.
(() => {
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
