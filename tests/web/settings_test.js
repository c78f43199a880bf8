// Settings, the token's place, the activity log and the start-up.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE_URL, TIME_TEXT, pageSuite } from "./support.js";

const openPage = pageSuite();

const stored = (record) => ({ "plugin:store|get": { value: record } });

// Any save after the load: a folder picked in the dialog.
async function saveByChoosingFolder(page) {
  await page.click("choose");
  await page.waitForCall("plugin:store|save");
  const sets = await page.callsNamed("plugin:store|set");
  return sets.at(-1).args;
}

test("first start without a settings file shows the hero with the built-in address and lists nothing", async (t) => {
  const page = await openPage(t);
  assert.equal(await page.text("status"), "Not signed in");
  assert.equal(await page.text("heroServer"), BASE_URL);
  assert.deepEqual(await page.calls(), [
    { name: "plugin:store|load", args: { path: "config.json", options: { defaults: {}, autoSave: true } } },
    { name: "plugin:store|get", args: { rid: 1, key: "cfg" } },
    { name: "default_base_url", args: {} },
    { name: "host:credential|get", args: {} },
    { name: "plugin:app|version", args: {} },
    { name: "listen", args: { event: "upload-progress" } },
    { name: "plugin:updater|check", args: {} },
    { name: "listen", args: { event: "window-focus" } },
  ]);
  assert.deepEqual(await page.page.evaluate(() => window.__host.intervals), [21_600_000]);
  assert.deepEqual(await page.activity(), []);
  assert.deepEqual(page.errors, []);
});

test("a stored baseUrl is replaced by the built-in one, also in the file at the next save", async (t) => {
  const page = await openPage(t, {
    ...stored({ baseUrl: "http://old.example", logDir: "D:\\Logs" }),
    "host:credential|get": { value: "kept-token" },
    "plugin:dialog|open": { value: "E:\\Logs" },
  });
  const saved = await saveByChoosingFolder(page);
  assert.equal(saved.value.baseUrl, BASE_URL);
  assert.equal(saved.value.logDir, "E:\\Logs");
});

test("the legacy logPath seeds the Logs folder", async (t) => {
  const rows = [
    { logDir: null, logPath: "D:\\Games\\Logs\\WoWCombatLog.txt", folder: "D:\\Games\\Logs" },
    { logDir: null, logPath: "/home/me/Logs/WoWCombatLog.txt", folder: "/home/me/Logs" },
    { logDir: null, logPath: "D:/Games\\Logs/WoWCombatLog.txt", folder: "D:/Games\\Logs" },
    { logDir: "", logPath: "D:\\Logs\\WoWCombatLog.txt", folder: "D:\\Logs" },
    { logDir: undefined, logPath: "WoWCombatLog.txt", folder: "WoWCombatLog.txt" },
    { logDir: null, logPath: "D:\\Logs\\", folder: "D:\\Logs\\" },
    { logDir: null, logPath: "/WoWCombatLog.txt", folder: null },
    { logDir: "E:\\Mine", logPath: "D:\\Logs\\WoWCombatLog.txt", folder: "E:\\Mine" },
  ];
  for (const row of rows) {
    await t.test(`${row.logDir} and ${row.logPath}`, async (t) => {
      const record = { logPath: row.logPath };
      if (row.logDir !== undefined) record.logDir = row.logDir;
      const page = await openPage(t, { ...stored(record), "host:credential|get": { value: "kept-token" } });
      const listed = (await page.callsNamed("list_logs")).map((call) => call.args.dir);
      assert.deepEqual(listed, row.folder === null ? [] : [row.folder]);
      assert.equal(await page.text("folder"), row.folder ?? "Not set");
      await page.page.evaluate(() => (window.__host.answers["plugin:dialog|open"] = { value: "F:\\New" }));
      const saved = await saveByChoosingFolder(page);
      assert.equal(saved.value.logPath, row.logPath);
    });
  }
});

test("an uploadedUpTo that is not an object is read as an empty one", async (t) => {
  for (const value of [null, 5, "text", true, [1, 2]]) {
    await t.test(JSON.stringify(value), async (t) => {
      const page = await openPage(t, {
        ...stored({ logDir: "D:\\Logs", uploadedUpTo: value }),
        "host:credential|get": { value: "kept-token" },
        list_logs: { value: [{ path: "D:\\Logs\\WoWCombatLog-1.txt", size: 10, mtime: 0 }] },
        "plugin:dialog|open": { value: "D:\\Logs" },
      });
      assert.equal(await page.text("rowUploads"), "Upload");
      const saved = await saveByChoosingFolder(page);
      assert.deepEqual(saved.value.uploadedUpTo, {});
    });
  }
});

test("keys the page does not know survive a save, and the token is never in the file", async (t) => {
  const page = await openPage(t, {
    ...stored({ theme: "dark", extra: { nested: [1, "two"] }, group: { id: 4, name: "Night", color: "red" } }),
    "host:credential|get": { value: "kept-token" },
    "plugin:dialog|open": { value: "D:\\Logs" },
  });
  const saved = await saveByChoosingFolder(page);
  assert.equal(saved.key, "cfg");
  assert.equal(saved.value.theme, "dark");
  assert.deepEqual(saved.value.extra, { nested: [1, "two"] });
  assert.deepEqual(saved.value.group, { id: 4, name: "Night", color: "red" });
  assert.equal("token" in saved.value, false);
});

test("a token found only in the settings file moves to the credential store during the load", async (t) => {
  const page = await openPage(t, stored({ token: "file-token", workspace: "Raiders", logDir: "D:\\Logs" }));
  assert.equal(await page.text("status"), "Connected");
  const names = await page.names();
  assert.deepEqual(names.slice(0, 7), [
    "plugin:store|load",
    "plugin:store|get",
    "default_base_url",
    "host:credential|get",
    "host:credential|set",
    "plugin:store|set",
    "plugin:store|save",
  ]);
  assert.deepEqual((await page.callsNamed("host:credential|set"))[0].args, { token: "file-token" });
  const saved = (await page.callsNamed("plugin:store|set"))[0].args.value;
  assert.equal("token" in saved, false);
  assert.equal(saved.logDir, "D:\\Logs");
});

test("a token in both places: the credential store's is used and the file's is gone after the next save", async (t) => {
  const page = await openPage(t, {
    ...stored({ token: "file-token", workspace: "Raiders" }),
    "host:credential|get": { value: "kept-token" },
    "plugin:dialog|open": { value: "D:\\Logs" },
  });
  assert.equal(await page.text("status"), "Connected");
  assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
  const saved = await saveByChoosingFolder(page);
  assert.equal("token" in saved.value, false);
  assert.deepEqual(
    (await page.callsNamed("host:credential|set")).map((call) => call.args),
    [{ token: "kept-token" }],
  );
});

test("a token move that cannot be saved keeps the user signed in; the next save moves it", async (t) => {
  const page = await openPage(t, {
    ...stored({ token: "file-token" }),
    "host:credential|set": { sequence: [{ error: "The keyring is locked" }, { value: null }] },
    "plugin:dialog|open": { value: "D:\\Logs" },
  });
  assert.equal(await page.text("status"), "Connected");
  assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
  const saved = await saveByChoosingFolder(page);
  assert.equal("token" in saved.value, false);
  assert.equal(saved.value.logDir, "D:\\Logs");
  assert.deepEqual(
    (await page.callsNamed("host:credential|set")).map((call) => call.args.token),
    ["file-token", "file-token"],
  );
  assert.equal(await page.text("status"), "Connected");
});

test("without a reachable keyring the page starts signed out and says why", async (t) => {
  const page = await openPage(t, { "host:credential|get": { error: "Secret Service is not running" } });
  assert.equal(await page.text("status"), "Not signed in");
  assert.deepEqual(await page.activity(), [
    "Can't reach the system keyring (Secret Service is not running) — a sign-in lasts only until the app quits.",
  ]);
  assert.ok((await page.names()).includes("listen"));
});

test("without a reachable keyring a token from the file stays in the file until the keyring takes it", async (t) => {
  const page = await openPage(t, {
    ...stored({ token: "file-token", workspace: "Raiders" }),
    "host:credential|get": { error: "Secret Service is not running" },
    "host:credential|set": {
      sequence: [
        { error: "Secret Service is not running" },
        { error: "Secret Service is not running" },
        { value: null },
      ],
    },
    "plugin:dialog|open": { value: "D:\\Logs" },
  });
  assert.equal(await page.text("status"), "Connected");
  assert.equal((await page.callsNamed("host:credential|set")).length, 1);
  const saved = await page.callsNamed("plugin:store|set");
  assert.equal(saved.length, 1);
  assert.equal(saved[0].args.value.token, "file-token");
  assert.ok((await page.names()).includes("plugin:store|save"));
  assert.equal((await page.activity()).length, 1);
  // Still out of reach at the next save: the file keeps the token; once the keyring has it, it goes.
  assert.equal((await saveByChoosingFolder(page)).value.token, "file-token");
  await page.click("choose");
  await page.waitForCall("plugin:store|save", 3);
  assert.equal("token" in (await page.callsNamed("plugin:store|set")).at(-1).args.value, false);
  assert.equal(await page.text("status"), "Connected");
});

test("a sign-out with the keyring out of reach takes the file's token out of the file", async (t) => {
  const page = await openPage(t, {
    ...stored({ token: "file-token", workspace: "Raiders" }),
    "host:credential|get": { error: "Secret Service is not running" },
    "host:credential|set": { error: "Secret Service is not running" },
    "host:credential|delete": { error: "Secret Service is not running" },
  });
  await page.click("signOut");
  await page.waitForCall("plugin:store|save", 2);
  assert.equal("token" in (await page.callsNamed("plugin:store|set")).at(-1).args.value, false);
  assert.equal(await page.text("status"), "Not signed in");
});

test("with the keyring down at load, a chosen folder and the watch switch are still saved", async (t) => {
  const page = await openPage(t, {
    ...stored({ workspace: "Raiders" }),
    "host:credential|get": { error: "Secret Service is not running" },
    "host:credential|set": { error: "Secret Service is not running" },
    "host:credential|delete": { error: "Secret Service is not running" },
    sign_in: { value: { token: "new-token", workspace: "Raiders", group: null } },
    "plugin:dialog|open": { value: "E:\\Logs" },
  });
  await page.click("signIn");
  await page.page.locator(".setup").waitFor();
  await page.click("choose");
  await page.waitForCall("list_logs");
  await page.click("watch");
  await page.waitForCall("plugin:store|save", 3);
  const saves = (await page.callsNamed("plugin:store|set")).map((call) => call.args.value);
  assert.deepEqual(
    saves.map((value) => [value.logDir, value.watch, "token" in value]),
    [
      [null, false, false],
      ["E:\\Logs", false, false],
      ["E:\\Logs", true, false],
    ],
  );
  // Each save still tries the keyring, and goes on without it.
  assert.deepEqual(
    (await page.names()).filter((name) => name.startsWith("host:credential|") && name !== "host:credential|get"),
    ["host:credential|set", "host:credential|set", "host:credential|set"],
  );
  assert.deepEqual((await page.activity()).slice(0, 3), [
    "Watching the Logs folder for new raids…",
    "Logs folder set: E:\\Logs",
    "Connected to Raiders.",
  ]);
  assert.equal(await page.text("status"), "Connected");
});

test("a sign-in whose keyring step fails shows its error once; the next folder change saves", async (t) => {
  const page = await openPage(t, {
    sign_in: { value: { token: "new-token", workspace: "Raiders", group: null } },
    "host:credential|set": { error: "The keyring is locked" },
    "plugin:dialog|open": { value: "E:\\Logs" },
  });
  await page.click("signIn");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("failed"));
  assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
  await page.click("choose");
  await page.waitForCall("plugin:store|save");
  await page.waitForCall("list_logs");
  const [saved] = (await page.callsNamed("plugin:store|set")).map((call) => call.args.value);
  assert.deepEqual([saved.workspace, saved.logDir, "token" in saved], ["Raiders", "E:\\Logs", false]);
  assert.equal((await page.callsNamed("host:credential|set")).length, 2);
  assert.deepEqual(await page.activity(), [
    "Logs folder set: E:\\Logs",
    "Sign-in failed or cancelled: The keyring is locked",
    "Opening browser to sign in…",
  ]);
  assert.equal(await page.text("status"), "Connected");
});

test("a settings load that fails draws nothing and sets up no listener and no timer", async (t) => {
  for (const failing of ["plugin:store|load", "plugin:store|get", "default_base_url"]) {
    await t.test(failing, async (t) => {
      const page = await openPage(t, { [failing]: { error: "it failed" } });
      await page.settle();
      assert.equal(await page.page.innerHTML("#app"), "");
      const names = await page.names();
      assert.equal(names.at(-1), failing);
      assert.equal(names.includes("listen"), false);
      assert.equal(names.includes("plugin:app|version"), false);
      assert.deepEqual(await page.page.evaluate(() => window.__host.intervals), []);
    });
  }
});

test("a version that cannot be told shows v?", async (t) => {
  const page = await openPage(t, { "plugin:app|version": { error: "no version" } });
  assert.equal(await page.text("version"), "v?");
  assert.equal(await page.text("status"), "Not signed in");
});

test("a failing save in the start-up's list refresh ends the start-up", async (t) => {
  const page = await openPage(t, {
    ...stored({ logDir: "D:\\Logs", uploadedUpTo: { "D:\\Logs\\WoWCombatLog-old.txt": 5 } }),
    list_logs: { value: [{ path: "D:\\Logs\\WoWCombatLog-new.txt", size: 1, mtime: 0 }] },
    "host:credential|delete": { error: "The keyring is locked" },
  });
  await page.waitForCall("host:credential|delete");
  await page.settle();
  const names = await page.names();
  assert.equal(names.at(-1), "host:credential|delete");
  assert.equal(names.includes("listen"), false);
  assert.deepEqual(await page.page.evaluate(() => window.__host.intervals), []);
});

test("the 51st activity line drops the oldest; the newest is first, after the time and two spaces", async (t) => {
  const folders = Array.from({ length: 51 }, (_, index) => ({ value: `D:\\Logs${index + 1}` }));
  const page = await openPage(t, {
    "host:credential|get": { value: "kept-token" },
    guess_log_dir: { sequence: folders },
  });
  for (let index = 1; index <= 51; index += 1) {
    await page.click("detect");
    await page.waitForCall("list_logs", index);
  }
  await page.page.waitForFunction(() => document.querySelector("#acttoggle .actlast").textContent.endsWith("Logs51"));
  assert.equal(await page.text("barText"), `${TIME_TEXT}  Found Logs folder: D:\\Logs51`);
  const lines = await page.activity();
  assert.equal(lines.length, 50);
  assert.equal(lines[0], "Found Logs folder: D:\\Logs51");
  assert.equal(lines[49], "Found Logs folder: D:\\Logs2");
});

test("the update timer and the focus listener only check for updates, and leave the screen as it was", async (t) => {
  const page = await openPage(t);
  const before = await page.calls();
  const markup = await page.page.innerHTML("#app");
  await page.page.clock.runFor(21_600_000);
  assert.equal(await page.emit("window-focus", false), 1);
  assert.equal(await page.emit("window-focus", true), 1);
  await page.settle();
  assert.deepEqual((await page.calls()).slice(before.length), [{ name: "plugin:updater|check", args: {} }]);
  assert.equal(await page.page.innerHTML("#app"), markup);
  assert.deepEqual(page.errors, []);
});

test("notifications are shown only when permitted, asking once when they are not, and never fail", async (t) => {
  const rows = [
    { granted: [true, true], names: ["is_permission_granted", "is_permission_granted", "notify"] },
    {
      granted: [false, true],
      names: ["is_permission_granted", "request_permission", "is_permission_granted", "notify"],
    },
    { granted: [false, false], names: ["is_permission_granted", "request_permission", "is_permission_granted"] },
  ];
  for (const row of rows) {
    await t.test(JSON.stringify(row.granted), async (t) => {
      const page = await openPage(t, {
        "plugin:notification|is_permission_granted": { sequence: row.granted.map((value) => ({ value })) },
        "plugin:notification|request_permission": { value: "granted" },
        "plugin:notification|notify": { value: null },
      });
      const before = (await page.calls()).length;
      await page.evaluateModule((module) => module.notifyUser("Upload complete", "Raid ↗"));
      const calls = (await page.calls()).slice(before);
      assert.deepEqual(
        calls.map((call) => call.name.replace("plugin:notification|", "")),
        row.names,
      );
      if (row.names.includes("notify")) {
        assert.deepEqual(calls.at(-1).args, { title: "Upload complete", body: "Raid ↗" });
      }
    });
  }
  await t.test("a failing host", async (t) => {
    const page = await openPage(t, { "plugin:notification|is_permission_granted": { error: "no daemon" } });
    assert.equal(await page.evaluateModule((module) => module.notifyUser("a", "b").then(() => "settled")), "settled");
    assert.deepEqual(await page.activity(), []);
  });
});
