// Shared by the page tests and the page benchmark: the page's own files served as the app serves
// them, Debian's Chromium, and a fake host installed before the page's module runs.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const WEB_DIR = fileURLToPath(new URL("../../web/", import.meta.url));
export const BASE_URL = "https://reports.quarvane-gg.example";
// 2025-03-01 20:15:30 UTC: the pages run in UTC with the en-US locale, so times read "8:15:30 PM".
export const START_TIME = Date.UTC(2025, 2, 1, 20, 15, 30);
export const TIME_TEXT = "8:15:30 PM";

// One table of the elements the tests look at.
export const SELECTORS = {
  app: "#app",
  status: "header .status",
  dismiss: "#dismiss",
  hero: "section.hero",
  heroServer: ".hero-server",
  signIn: "#signin",
  setup: "section.setup",
  target: ".setup .srow:nth-child(1) .svalue",
  folder: ".setup .svalue.path",
  signOut: "#signout",
  detect: "#autodetect",
  choose: "#choose",
  watch: "#watch",
  logs: "section.logs",
  refresh: "#refresh",
  rows: ".loglist > li:not(.empty)",
  rowNames: ".loglist .lname",
  rowMetas: ".loglist .lmeta",
  rowUploads: ".loglist button.up",
  rowInspects: ".loglist button.inspect",
  emptyList: ".loglist > li.empty",
  bar: "#acttoggle",
  barText: "#acttoggle .actlast",
  chevron: "#acttoggle .chev",
  version: "#checkupd",
  trail: ".acttrail",
  trailItems: ".acttrail > li",
  trailLinks: ".acttrail .actlink",
  progress: ".uprog",
  stage: ".uprog .ustage",
  bytes: ".uprog .ubytes",
  progressBar: ".uprog .ubar",
  progressFill: ".uprog .ufill",
  chips: ".udone > *",
  panel: "section.inspectp",
  panelTitle: ".inspectp .section-head h2",
  panelCount: ".inspectp .section-head .lmeta",
  groupSelect: "#igroup",
  groupOptions: "#igroup option",
  zones: ".inspectp .izone",
  zoneNames: ".inspectp .izhead b",
  zoneCounts: ".inspectp .izhead .lmeta",
  zoneToggles: ".inspectp .zall",
  pullRows: ".inspectp .ifights > li",
  pullNames: ".inspectp .fname",
  pullChips: ".inspectp .fkill",
  picks: ".inspectp .fpick",
  cancel: "#icancel",
  upload: "#iupload",
};

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
};

// The libraries that the build writes into the page's script, each served here at the path that the
// page imports it from, as npm ci installed it from the lock file.
const PAGE_LIBRARIES = {
  "/idiomorph.js": fileURLToPath(new URL("../../node_modules/idiomorph/dist/idiomorph.esm.js", import.meta.url)),
};

// Serves web/ at the root on 127.0.0.1, "/" being index.html, as the app's own scheme does.
export async function startPageServer() {
  const server = createServer(async (request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    const file = PAGE_LIBRARIES[path] ?? normalize(join(WEB_DIR, path === "/" ? "index.html" : path));
    if (!file.startsWith(WEB_DIR) && !Object.hasOwn(PAGE_LIBRARIES, path)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// What the host answers when a test says nothing else: a first start without "config.json".
export function defaultAnswers() {
  return {
    "plugin:store|load": { value: 1 },
    "plugin:store|get": { value: null },
    "plugin:store|set": { value: null },
    "plugin:store|save": { value: null },
    "host:credential|get": { value: null },
    "host:credential|set": { value: null },
    "host:credential|delete": { value: null },
    "plugin:app|version": { value: "0.5.2" },
    "plugin:window|hide": { value: null },
    default_base_url: { value: BASE_URL },
    list_logs: { value: [] },
    find_latest_log: { value: null },
    open_url: { value: null },
    "plugin:notification|is_permission_granted": { value: true },
    "plugin:notification|notify": { value: null },
    "plugin:updater|check": { value: null },
  };
}

// Runs in the page before its module. An answer is {value}, {error} (the rejection's text),
// {hold: true} (settled later by release) or {sequence: [...]}, one answer per call and the last
// repeated. Every call is recorded with a copy of its arguments, in order.
export function installFakeHost(answers) {
  const calls = [];
  const listeners = {};
  const held = [];
  const used = {};
  const intervals = [];
  const setIntervalOfPage = window.setInterval;
  window.setInterval = function (handler, delay, ...rest) {
    intervals.push(delay);
    return setIntervalOfPage.call(window, handler, delay, ...rest);
  };
  const settle = (answer, resolve, reject) => {
    if ("error" in answer) reject(answer.error);
    else resolve(answer.value);
  };
  window.__host = {
    calls,
    intervals,
    answers,
    names: () => calls.map((call) => call.name),
    emit(event, payload) {
      for (const handler of listeners[event] ?? []) handler(payload);
      return (listeners[event] ?? []).length;
    },
    held: () => held.map((entry) => entry.name),
    release(name, answer) {
      const index = held.findIndex((entry) => entry.name === name);
      if (index < 0) throw new Error(`no held call of ${name}`);
      const [entry] = held.splice(index, 1);
      settle(answer, entry.resolve, entry.reject);
    },
  };
  window.Quarvane = {
    invoke(name, args = {}) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)) });
      let answer = answers[name];
      if (answer && Array.isArray(answer.sequence)) {
        const turn = used[name] ?? 0;
        used[name] = turn + 1;
        answer = answer.sequence[Math.min(turn, answer.sequence.length - 1)];
      }
      return new Promise((resolve, reject) => {
        if (!answer) reject(`Command ${name} not found`);
        else if (answer.hold) held.push({ name, resolve, reject });
        else settle(answer, resolve, reject);
      });
    },
    listen(event, handler) {
      calls.push({ name: "listen", args: { event } });
      const answer = answers[`listen:${event}`];
      if (answer && "error" in answer) return Promise.reject(answer.error);
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens the page in a new 420 x 620 context of the browser, with the fake host answering from the
// defaults overlaid with answers. With the clock (the default) time stands still at START_TIME
// unless the test moves it, so every activity line reads TIME_TEXT.
export async function openPageIn(browser, url, answers = {}, { reducedMotion = "no-preference", clock = true } = {}) {
  const context = await browser.newContext({
    viewport: { width: 420, height: 620 },
    locale: "en-US",
    timezoneId: "UTC",
    reducedMotion,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  if (clock) {
    await page.clock.install({ time: START_TIME - 1000 });
    await page.clock.pauseAt(START_TIME);
  }
  await page.addInitScript(installFakeHost, { ...defaultAnswers(), ...answers });
  await page.goto(url);
  return { context, driver: new PageDriver(page, errors) };
}

// One browser and one page server for a test file; each test opens its page in a context of its
// own, closed when the test ends.
export function pageSuite() {
  let browser;
  let server;
  before(async () => {
    [browser, server] = await Promise.all([launchChromium(), startPageServer()]);
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async function openPage(t, answers = {}, options = {}) {
    const { context, driver } = await openPageIn(browser, server.url, answers, options);
    t.after(() => context.close());
    return driver;
  };
}

export class PageDriver {
  constructor(page, errors) {
    this.page = page;
    this.errors = errors;
  }

  locator(name) {
    return this.page.locator(SELECTORS[name]);
  }

  text(name) {
    return this.locator(name).first().textContent();
  }

  texts(name) {
    return this.locator(name).allTextContents();
  }

  count(name) {
    return this.locator(name).count();
  }

  click(name, index = 0) {
    return this.locator(name).nth(index).click();
  }

  calls() {
    return this.page.evaluate(() => window.__host.calls);
  }

  async callsNamed(name) {
    return (await this.calls()).filter((call) => call.name === name);
  }

  async names() {
    return (await this.calls()).map((call) => call.name);
  }

  // The activity messages as the trail shows them, newest first, each without its time and the
  // two spaces; the trail is left open or closed as it was. The time is START_TIME's unless anyTime
  // (for tests that move the clock).
  async activity({ anyTime = false } = {}) {
    const wasOpen = (await this.locator("bar").getAttribute("aria-expanded")) === "true";
    if (!wasOpen) await this.click("bar");
    const items = await this.texts("trailItems");
    if (!wasOpen) await this.click("bar");
    if (items.length === 1 && items[0] === "Nothing yet.") return [];
    return items.map((text) => {
      const time = anyTime ? /^\d{1,2}:\d{2}:\d{2} [AP]M {2}/.exec(text)?.[0] : `${TIME_TEXT}  `;
      if (time === undefined || !text.startsWith(time)) throw new Error(`activity line without its time: ${text}`);
      return text.slice(time.length);
    });
  }

  // Scrolls a list and waits for its scroll event; answers where the list came to rest.
  scrollList(selector, top) {
    return this.page.locator(selector).evaluate(
      (list, to) =>
        new Promise((done) => {
          list.addEventListener("scroll", () => done(list.scrollTop), { once: true });
          list.scrollTop = to;
        }),
      top,
    );
  }

  scrollTop(selector) {
    return this.page.locator(selector).evaluate((list) => list.scrollTop);
  }

  // Runs the page's next animation frame on the fake clock.
  nextFrame() {
    return this.page.clock.runFor(17);
  }

  emit(event, payload) {
    return this.page.evaluate(([name, value]) => window.__host.emit(name, value), [event, payload]);
  }

  release(name, answer) {
    return this.page.evaluate(([command, value]) => window.__host.release(command, value), [name, answer]);
  }

  // Waits until the named command has been called count times.
  waitForCall(name, count = 1) {
    return this.page.waitForFunction(
      ([command, times]) => window.__host.calls.filter((call) => call.name === command).length >= times,
      [name, count],
      { polling: 10 },
    );
  }

  waitForHeld(name) {
    return this.page.waitForFunction((command) => window.__host.held().includes(command), name, { polling: 10 });
  }

  // Lets every answer already given reach the page: one task turn in the page is enough for
  // promise chains that wait on nothing else.
  settle() {
    return this.page.evaluate(() => new Promise((resolve) => queueMicrotask(() => resolve())));
  }

  // Imports the page's module again: the same instance, for its exported helpers.
  evaluateModule(fn, arg) {
    return this.page.evaluate(
      async ([source, value]) => {
        const module = await import("/index.js");
        return new Function("module", "value", `return (${source})(module, value);`)(module, value);
      },
      [fn.toString(), arg],
    );
  }
}
