// Update checks on the fake clock (start-up, focus, the version button, the throttle), the
// announcement, the banner, and the installation with its failure, Retry and the manual link.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE_URL, pageSuite } from "./support.js";

const openPage = pageSuite();

const MINUTE = 60_000;
const found = (version) => ({ value: { rid: 41, version, currentVersion: "0.5.2", notes: "", date: null } });

const checks = async (page) => (await page.callsNamed("plugin:updater|check")).length;
const notifications = async (page) => (await page.callsNamed("plugin:notification|notify")).map((call) => call.args);

async function focusAfter(page, ms) {
  await page.page.clock.runFor(ms);
  await page.emit("window-focus", true);
  await page.settle();
}

async function pressVersion(page) {
  await page.click("version");
  await page.settle();
}

const banner = async (page) => {
  if ((await page.page.locator("section.update").count()) === 0) return null;
  return {
    title: await page.page.textContent(".update .utitle"),
    line: await page.page.textContent(".update .umeta"),
    button: await page.page.textContent("#doupdate"),
    disabled: await page.page.isDisabled("#doupdate"),
    manual: await page.page.locator("#dlmanual").count(),
  };
};

test("focus 10 minutes after the start-up check does not check; 15 minutes after it does", async (t) => {
  const page = await openPage(t);
  assert.equal(await checks(page), 1);
  await focusAfter(page, 10 * MINUTE);
  assert.equal(await checks(page), 1);
  await focusAfter(page, 5 * MINUTE - 1);
  assert.equal(await checks(page), 1);
  await focusAfter(page, 1);
  assert.equal(await checks(page), 2);
  await page.emit("window-focus", false);
  await page.page.clock.runFor(20 * MINUTE);
  await page.emit("window-focus", false);
  await page.settle();
  assert.equal(await checks(page), 2);
});

test("a manual check a minute after an automatic one runs, and holds the next automatic one back", async (t) => {
  const page = await openPage(t);
  await page.page.clock.runFor(MINUTE);
  await pressVersion(page);
  assert.equal(await checks(page), 2);
  assert.deepEqual(await page.activity({ anyTime: true }), ["Up to date (0.5.2)."]);
  await focusAfter(page, 14 * MINUTE + 59_999);
  assert.equal(await checks(page), 2);
  await focusAfter(page, 1);
  assert.equal(await checks(page), 3);
  assert.deepEqual(await page.activity({ anyTime: true }), ["Up to date (0.5.2)."]);
});

test("the version button reads Checking… and is disabled while its check runs", async (t) => {
  const page = await openPage(t, { "plugin:updater|check": { sequence: [{ value: null }, { hold: true }] } });
  await pressVersion(page);
  assert.equal(await page.text("version"), "Checking…");
  assert.equal(await page.locator("version").isDisabled(), true);
  await page.locator("version").click({ force: true });
  await page.emit("window-focus", true);
  await page.page.clock.runFor(20 * MINUTE);
  await page.emit("window-focus", true);
  await page.settle();
  assert.equal(await checks(page), 2);
  await page.release("plugin:updater|check", { value: null });
  await page.settle();
  assert.equal(await page.text("version"), "v0.5.2");
  assert.equal(await page.locator("version").isDisabled(), false);
});

test("an automatic check that ends while a manual one runs leaves the button Checking…", async (t) => {
  const page = await openPage(t, { "plugin:updater|check": { hold: true } });
  await pressVersion(page);
  assert.equal(await checks(page), 2);
  await page.release("plugin:updater|check", { value: null });
  await page.settle();
  assert.equal(await page.text("version"), "Checking…");
  await page.release("plugin:updater|check", found("0.6.0"));
  await page.settle();
  assert.equal(await page.text("version"), "v0.5.2");
  assert.deepEqual(await page.activity(), ["Update 0.6.0 is available."]);
});

test("versions 0.6.0, 0.6.0, 0.6.1 give two announcements, each one line and one notification", async (t) => {
  const page = await openPage(t, {
    "plugin:updater|check": { sequence: [found("0.6.0"), found("0.6.0"), found("0.6.1")] },
  });
  await pressVersion(page);
  assert.deepEqual((await banner(page)).title, "Version 0.6.0 is available");
  await pressVersion(page);
  assert.equal(await checks(page), 3);
  assert.deepEqual(await page.activity(), ["Update 0.6.1 is available.", "Update 0.6.0 is available."]);
  assert.deepEqual(await notifications(page), [
    { title: "Quarvane Uploader update", body: "Version 0.6.0 is available. Open the uploader to install it." },
    { title: "Quarvane Uploader update", body: "Version 0.6.1 is available. Open the uploader to install it." },
  ]);
  assert.deepEqual(await banner(page), {
    title: "Version 0.6.1 is available",
    line: "You're on 0.5.2",
    button: "Update",
    disabled: false,
    manual: 0,
  });
});

test("a version that returns after another was announced is announced again; nothing found removes the banner", async (t) => {
  const page = await openPage(t, {
    "plugin:updater|check": { sequence: [found("0.6.0"), found("0.6.1"), found("0.6.0"), { value: null }] },
  });
  await pressVersion(page);
  await pressVersion(page);
  assert.equal((await banner(page)).title, "Version 0.6.0 is available");
  await pressVersion(page);
  assert.equal(await banner(page), null);
  assert.deepEqual(await page.activity(), [
    "Up to date (0.5.2).",
    "Update 0.6.0 is available.",
    "Update 0.6.1 is available.",
    "Update 0.6.0 is available.",
  ]);
});

test("a failing check: the manual one says so, the automatic one is silent, the banner stays", async (t) => {
  const page = await openPage(t, {
    "plugin:updater|check": { sequence: [found("0.6.0"), { error: "manifest unreachable" }] },
  });
  await focusAfter(page, 15 * MINUTE);
  assert.equal(await checks(page), 2);
  assert.deepEqual(await page.activity({ anyTime: true }), ["Update 0.6.0 is available."]);
  await pressVersion(page);
  assert.deepEqual(await page.activity({ anyTime: true }), [
    "Couldn't check for updates: manifest unreachable",
    "Update 0.6.0 is available.",
  ]);
  assert.equal((await banner(page)).title, "Version 0.6.0 is available");
  assert.equal(await page.text("version"), "v0.5.2");
});

test("without an app version: v?, an older build, and empty parentheses", async (t) => {
  const page = await openPage(t, {
    "plugin:app|version": { error: "unknown" },
    "plugin:updater|check": { sequence: [found("0.6.0"), { value: null }] },
  });
  assert.equal(await page.text("version"), "v?");
  assert.equal((await banner(page)).line, "You're on an older build");
  await pressVersion(page);
  assert.equal((await page.activity())[0], "Up to date ().");
});

test("installing: the banner while it downloads, the lines, then the restart", async (t) => {
  const page = await openPage(t, {
    "plugin:updater|check": found("0.6.0"),
    "plugin:updater|download_and_install": { hold: true },
    "plugin:process|restart": { value: null },
  });
  await page.page.locator("#doupdate").click();
  await page.waitForHeld("plugin:updater|download_and_install");
  assert.deepEqual(await banner(page), {
    title: "Version 0.6.0 is available",
    line: "Downloading — the app will restart",
    button: "Updating…",
    disabled: true,
    manual: 0,
  });
  assert.deepEqual((await page.callsNamed("plugin:updater|download_and_install"))[0].args, { rid: 41 });
  await pressVersion(page);
  await focusAfter(page, 20 * MINUTE);
  assert.equal(await checks(page), 1);
  await page.release("plugin:updater|download_and_install", { value: null });
  await page.waitForCall("plugin:process|restart");
  assert.deepEqual(await page.activity({ anyTime: true }), [
    "Update installed — restarting…",
    "Downloading update 0.6.0…",
    "Update 0.6.0 is available.",
  ]);
  assert.equal((await banner(page)).button, "Updating…");
});

test("a failed installation offers Retry and the manual link; Retry clears the failure while it runs", async (t) => {
  const rows = [
    {
      name: "the installation fails",
      install: [{ error: "signature mismatch" }],
      restart: { value: null },
      error: "signature mismatch",
    },
    {
      name: "the restart fails",
      install: [{ value: null }],
      restart: { error: "cannot restart" },
      error: "cannot restart",
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(t, {
        default_base_url: { value: `${BASE_URL}//` },
        "plugin:updater|check": found("0.6.<b>0</b>"),
        "plugin:updater|download_and_install": { sequence: [...row.install, { hold: true }] },
        "plugin:process|restart": row.restart,
      });
      await page.page.locator("#doupdate").click();
      await page.settle();
      assert.deepEqual(await banner(page), {
        title: "Version 0.6.<b>0</b> is available",
        line: `Update failed: ${row.error}`,
        button: "Retry",
        disabled: false,
        manual: 1,
      });
      assert.equal((await page.activity())[0], `Update failed: ${row.error}`);
      await page.page.locator("#dlmanual").click();
      assert.deepEqual(
        (await page.callsNamed("open_url")).map((call) => call.args),
        [{ url: `${BASE_URL}/download` }],
      );
      await page.page.locator("#doupdate").click();
      await page.waitForHeld("plugin:updater|download_and_install");
      assert.deepEqual(await banner(page), {
        title: "Version 0.6.<b>0</b> is available",
        line: "Downloading — the app will restart",
        button: "Updating…",
        disabled: true,
        manual: 0,
      });
    });
  }
});

test("a failure stays on the banner when a later check finds the release again", async (t) => {
  const page = await openPage(t, {
    "plugin:updater|check": found("0.6.0"),
    "plugin:updater|download_and_install": { error: "disk full" },
  });
  await page.page.locator("#doupdate").click();
  await page.settle();
  await pressVersion(page);
  assert.deepEqual(await banner(page), {
    title: "Version 0.6.0 is available",
    line: "Update failed: disk full",
    button: "Retry",
    disabled: false,
    manual: 1,
  });
});
