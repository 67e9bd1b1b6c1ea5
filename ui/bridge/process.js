// window.shell.process: end or restart the program.
(() => {
  "use strict";
  if (!window.shell || window.shell.process) return;
  const invoke = window.shell.invoke;
  Object.defineProperty(window.shell, "process", { enumerable: true, value: Object.freeze({
    exit: (code) => invoke("process.exit", { code: code === undefined ? 0 : code }),
    restart: () => invoke("process.restart"),
  }) });
})();
