// window.shell.updater: check for, download and install an update.
(() => {
  "use strict";
  if (!window.shell || window.shell.updater) return;
  const invoke = window.shell.invoke;
  Object.defineProperty(window.shell, "updater", { enumerable: true, value: Object.freeze({
    check: () => invoke("updater.check"),
    download: () => invoke("updater.download"),
    install: () => invoke("updater.install"),
    downloadAndInstall: () => invoke("updater.download_and_install"),
  }) });
})();
