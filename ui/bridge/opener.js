// window.shell.opener: open a URL in the browser, show a file in its folder.
(() => {
  "use strict";
  if (!window.shell || window.shell.opener) return;
  const invoke = window.shell.invoke;
  Object.defineProperty(window.shell, "opener", { enumerable: true, value: Object.freeze({
    openUrl: (url) => invoke("opener.open_url", { url }),
    revealItemInDir: (path) => invoke("opener.reveal_item_in_dir", { path }),
  }) });
})();
