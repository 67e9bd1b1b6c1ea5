// Serves ui/ on 127.0.0.1, drives Debian's Chromium and stands in for window.shell.
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const UI_DIR = resolve(here, "../../ui");
export const ARTIFACTS = process.env.TALVENIX_UI_ARTIFACTS || join(here, "artifacts");
export const SIGN_IN_DOMAIN = "example.test";
// Realistic texts of one meeting, shared with the real-window layout test.
export const FIXTURES = {
  minutes: readFileSync(join(here, "fixtures/minutes.md"), "utf8"),
  transcript: readFileSync(join(here, "fixtures/transcript.txt"), "utf8"),
};
const PROBES = readFileSync(join(here, "probes.js"), "utf8");

// The shell sends this policy with the page; a stray inline script or foreign URL fails here too.
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'";
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};
const FILES = ["/index.html", "/app.js", "/style.css", "/bn-login.css", "/brevinostal.png"];

function startServer() {
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const file = path === "/" ? "/index.html" : path;
    if (!FILES.includes(file)) {
      res.writeHead(404).end();
      return;
    }
    let body = readFileSync(join(UI_DIR, file));
    if (file === "/index.html") {
      body = Buffer.from(body.toString("utf8").replaceAll("@TALVENIX_SIGN_IN_DOMAIN@", SIGN_IN_DOMAIN));
    }
    const headers = { "Content-Type": TYPES[file.slice(file.lastIndexOf("."))], "Cache-Control": "no-store" };
    if (file === "/index.html") headers["Content-Security-Policy"] = CSP;
    res.writeHead(200, headers).end(body);
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok(server)));
}

// Runs in the page before app.js. Every command answers from `handlers`; a handler returns
// the result, throws the rejection text, or returns a promise (a held answer).
function installShell(setup) {
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const shell = {
    calls: [],
    handlers: {},
    listeners: {},
    held: [],
    version: "0.1.8",
    answer(spec, args) {
      if (spec === undefined) return Promise.reject("no answer scripted");
      if (spec && typeof spec === "object" && "byId" in spec) return shell.answer(spec.byId[args?.id], args);
      if (spec && typeof spec === "object" && "reject" in spec) return Promise.reject(spec.reject);
      if (spec && typeof spec === "object" && "hold" in spec) {
        return new Promise((resolve, reject) => shell.held.push({ resolve, reject, args: clone(args) }));
      }
      return Promise.resolve(clone(spec && typeof spec === "object" && "value" in spec ? spec.value : spec));
    },
    fire(event, payload) {
      for (const h of shell.listeners[event] ?? []) h(clone(payload));
    },
  };
  window.__shell = shell;
  window.shell = {
    invoke(command, args) {
      shell.calls.push({ command, args: clone(args) });
      const spec = shell.handlers[command];
      return shell.answer(typeof spec === "function" ? spec(args) : spec, args).then(clone);
    },
    listen(event, handler) {
      (shell.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        shell.listeners[event] = shell.listeners[event].filter((h) => h !== handler);
      });
    },
    getVersion() {
      return Promise.resolve(shell.version);
    },
  };
  Object.assign(shell.handlers, setup);
}

export const IDLE = { recording: false, seconds: 0, mic: 0.0, sys: 0.0, mic_ok: false, sys_ok: false };

export function meta(fields = {}) {
  return {
    id: "m1",
    title: "주간 회의",
    started: "2026-03-05T09:30:00+09:00",
    seconds: 150,
    status: "done",
    stage: "",
    error: "",
    warnings: [],
    ...fields,
  };
}

export class Harness {
  static async start() {
    const h = new Harness();
    h.home = mkdtempSync(join(tmpdir(), "talvenix-ui-"));
    for (const d of ["config", "data", "cache"]) mkdirSync(join(h.home, d));
    h.server = await startServer();
    h.origin = `http://127.0.0.1:${h.server.address().port}`;
    h.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
      env: {
        ...process.env,
        HOME: h.home,
        XDG_CONFIG_HOME: join(h.home, "config"),
        XDG_DATA_HOME: join(h.home, "data"),
        XDG_CACHE_HOME: join(h.home, "cache"),
      },
      timeout: 60000,
    });
    return h;
  }

  async stop() {
    await this.browser?.close();
    await new Promise((ok) => this.server.close(ok));
    rmSync(this.home, { recursive: true, force: true });
  }

  // Opens the page with the shell double answering from `handlers` (see installShell).
  async open(handlers = {}, { width = 1240, height = 760, colorScheme = "light" } = {}) {
    const context = await this.browser.newContext({
      viewport: { width, height },
      colorScheme,
      timezoneId: "Asia/Seoul",
      locale: "ko-KR",
    });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: this.origin });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      // Chromium asks for a favicon of its own accord; the page names none.
      if (m.type() === "error" && !m.location().url.endsWith("/favicon.ico")) errors.push(m.text());
    });
    const setup = { get_account: "me@example.test", status: IDLE, list_meetings: [], ...handlers };
    await page.addInitScript(installShell, setup);
    await page.goto(`${this.origin}/index.html`);
    return new Page(page, context, errors);
  }
}

export class Page {
  constructor(page, context, errors) {
    this.page = page;
    this.context = context;
    this.errors = errors;
  }

  // Closes the page; script errors and policy violations seen on the way fail the test.
  async close() {
    await this.context.close();
    assert.deepEqual(this.errors, []);
  }

  // Replaces the answer of one command (a value, {reject}, {hold}, {byId}).
  script(command, spec) {
    return this.page.evaluate(([c, s]) => {
      window.__shell.handlers[c] = s;
    }, [command, spec]);
  }

  fire(event, payload = null) {
    return this.page.evaluate(([e, p]) => window.__shell.fire(e, p), [event, payload]);
  }

  calls(command) {
    return this.page.evaluate(
      (c) => window.__shell.calls.filter((x) => x.command === c).map((x) => x.args),
      command,
    );
  }

  heldCount() {
    return this.page.evaluate(() => window.__shell.held.length);
  }

  // Answers the n-th held call: {value} or {reject}.
  release(n, answer) {
    return this.page.evaluate(
      ([i, a]) => {
        const h = window.__shell.held[i];
        if ("reject" in a) h.reject(a.reject);
        else h.resolve(a.value === undefined ? null : a.value);
      },
      [n, answer],
    );
  }

  // The page as drawn (tests/ui/probes.js).
  measure() {
    return this.page.evaluate(`(${PROBES})()`);
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  // Polls fn in the page until it deep-equals expected; fails with the last value seen.
  async expect(fn, expected, arg, timeout = 15000) {
    const end = Date.now() + timeout;
    let actual;
    for (;;) {
      actual = await this.page.evaluate(fn, arg);
      if (isDeepEqual(actual, expected) || Date.now() > end) break;
      await new Promise((ok) => setTimeout(ok, 25));
    }
    assert.deepEqual(actual, expected);
  }

  expectText(selector, expected) {
    return this.expect((s) => document.querySelector(s)?.textContent ?? null, expected, selector);
  }

  // Waits until the shell double has seen `count` calls of a command.
  async waitCalls(command, count) {
    const end = Date.now() + 15000;
    while ((await this.calls(command)).length < count) {
      if (Date.now() > end) assert.fail(`expected ${count} ${command} calls, saw ${(await this.calls(command)).length}`);
      await new Promise((ok) => setTimeout(ok, 20));
    }
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    await this.page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
  }
}

function isDeepEqual(a, b) {
  try {
    assert.deepEqual(a, b);
    return true;
  } catch {
    return false;
  }
}
