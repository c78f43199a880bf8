// The page's side of the bridge (web/bridge.js) in Chromium, over a recording stand-in for WebKit's
// message handler: what each call posts, how the host's settle and emit scripts reach the page,
// and that window.Quarvane is the top frame's alone and fixed once built.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { WEB_DIR, launchChromium, startPageServer } from "./support.js";

// Z85 characters that mean something in JavaScript, as a run's key may hold them.
const KEY = "k.-:+=^!/*?&<>()[]{}";

let browser;
let server;
let bridgeSource;
before(async () => {
  [browser, server, bridgeSource] = await Promise.all([
    launchChromium(),
    startPageServer(),
    readFile(join(WEB_DIR, "bridge.js"), "utf8"),
  ]);
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// The host's substitution: the key as a JavaScript string literal in place of the placeholder.
function injectedScript(key) {
  assert.equal(bridgeSource.split('"QUARVANE_INVOKE_KEY"').length, 2);
  return bridgeSource.replace('"QUARVANE_INVOKE_KEY"', JSON.stringify(key));
}

// A page of the app's origin holding one frame of it, with the bridge injected into every document
// as WebKit does (it then stays out of the frame by itself).
async function openBridgePage(t) {
  const context = await browser.newContext();
  t.after(() => context.close());
  await context.route("**/frame-host.html", (route) =>
    route.fulfill({ contentType: "text/html", body: '<!doctype html><iframe src="/frame.html"></iframe>' }),
  );
  await context.route("**/frame.html", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html>" }));
  await context.addInitScript(() => {
    window.__posted = [];
    window.webkit = {
      messageHandlers: {
        quarvane: { postMessage: (message) => window.__posted.push(JSON.parse(JSON.stringify(message))) },
      },
    };
  });
  await context.addInitScript({ content: injectedScript(KEY) });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`${server.url}frame-host.html`);
  await page.frames()[1].waitForLoadState();
  t.after(() => assert.deepEqual(errors, []));
  return page;
}

test("a call posts the run's key, a fresh id, the name as text and the arguments", async (t) => {
  const page = await openBridgePage(t);
  const posted = await page.evaluate(() => {
    window.Quarvane.invoke("plugin:store|get", { key: "settings" });
    window.Quarvane.invoke(42);
    return window.__posted;
  });
  assert.deepEqual(posted, [
    { key: KEY, id: 1, cmd: "plugin:store|get", args: { key: "settings" } },
    { key: KEY, id: 2, cmd: "42", args: {} },
  ]);
});

test("the host's settle scripts resolve with the JSON value or reject with the error text, once", async (t) => {
  const page = await openBridgePage(t);
  const outcomes = await page.evaluate(async () => {
    const outcome = (promise) =>
      promise.then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
    const first = outcome(window.Quarvane.invoke("plugin:store|get"));
    const second = outcome(window.Quarvane.invoke("missing"));
    // As the host writes them for ids 1 and 2, then a second answer and an unknown id.
    window.eval('window.Quarvane.__settle(1, true, "{\\"ok\\":true}");');
    window.eval('window.Quarvane.__settle(2, false, "\\"Command x not found\\"");');
    window.Quarvane.__settle(1, true, '{"ok":false}');
    window.Quarvane.__settle(99, true, "null");
    return Promise.all([first, second]);
  });
  assert.deepEqual(outcomes, [{ value: { ok: true } }, { error: "Command x not found" }]);
});

test("a listener gets the host's events until it unlistens", async (t) => {
  const page = await openBridgePage(t);
  const result = await page.evaluate(async () => {
    const seen = [];
    const listening = window.Quarvane.listen("upload-progress", (payload) => seen.push(payload));
    const [listen] = window.__posted;
    window.Quarvane.__settle(listen.id, true, String(listen.args.handler));
    const unlisten = await listening;
    window.eval(`window.Quarvane.__emit(${listen.args.handler}, "{\\"stage\\":\\"done\\"}");`);
    unlisten();
    window.Quarvane.__emit(listen.args.handler, '{"stage":"late"}');
    return { seen, posted: window.__posted };
  });
  assert.deepEqual(result.seen, [{ stage: "done" }]);
  assert.deepEqual(result.posted, [
    { key: KEY, id: 2, cmd: "plugin:event|listen", args: { event: "upload-progress", handler: 1 } },
    { key: KEY, id: 3, cmd: "plugin:event|unlisten", args: { event: "upload-progress", eventId: 1 } },
  ]);
});

test("a refused listen rejects with the host's text and its handler hears nothing", async (t) => {
  const page = await openBridgePage(t);
  const result = await page.evaluate(async () => {
    const seen = [];
    const listening = window.Quarvane.listen("window-focus", (payload) => seen.push(payload));
    const [listen] = window.__posted;
    window.Quarvane.__settle(listen.id, false, JSON.stringify("Host command plugin:event|listen is not allowed"));
    const error = await listening.catch((text) => text);
    window.Quarvane.__emit(listen.args.handler, "true");
    return { error, seen };
  });
  assert.deepEqual(result, { error: "Host command plugin:event|listen is not allowed", seen: [] });
});

test("window.Quarvane is built in the top frame only, once, and cannot be replaced", async (t) => {
  const page = await openBridgePage(t);
  const facts = await page.evaluate((source) => {
    const built = window.Quarvane;
    const descriptor = Object.getOwnPropertyDescriptor(window, "Quarvane");
    window.Quarvane = {};
    delete window.Quarvane;
    window.eval(source);
    return {
      names: Object.keys(built),
      frozen: Object.isFrozen(built),
      writable: descriptor.writable,
      configurable: descriptor.configurable,
      same: window.Quarvane === built,
      inFrame: "Quarvane" in document.querySelector("iframe").contentWindow,
    };
  }, injectedScript("another key"));
  assert.deepEqual(facts, {
    names: ["invoke", "listen", "__settle", "__emit"],
    frozen: true,
    writable: false,
    configurable: false,
    same: true,
    inFrame: false,
  });
});
