// The frame: screens by state, fixed texts, escaping, the footer's bar and trail, progress and look.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE_URL, pageSuite } from "./support.js";

const openPage = pageSuite();

const signedIn = (record = {}) => ({
  "plugin:store|get": { value: { workspace: "Raiders", ...record } },
  "host:credential|get": { value: "kept-token" },
});

test("the screen follows the token: empty means signed out", async (t) => {
  const rows = [
    { token: null, status: "Not signed in", hero: 1, cards: 0 },
    { token: "", status: "Not signed in", hero: 1, cards: 0 },
    { token: "kept-token", status: "Connected", hero: 0, cards: 1 },
  ];
  for (const row of rows) {
    await t.test(JSON.stringify(row.token), async (t) => {
      const page = await openPage(t, { "host:credential|get": { value: row.token } });
      assert.equal(await page.text("status"), row.status);
      assert.equal(await page.page.locator("header .status.ok").count(), row.cards);
      assert.equal(await page.count("hero"), row.hero);
      assert.equal(await page.count("setup"), row.cards);
      assert.equal(await page.count("logs"), row.cards);
    });
  }
});

test("the hero shows the fixed texts and the service address", async (t) => {
  const page = await openPage(t);
  assert.equal(await page.text("signIn"), "Sign in with Discord");
  assert.equal(await page.page.locator(".hero-copy").textContent(), "Sign in to upload your raid logs to Quarvane.");
  assert.equal(await page.text("heroServer"), BASE_URL);
  assert.deepEqual(
    await page.page.locator("img").evaluateAll((images) => images.map((image) => [image.className, image.alt])),
    [
      ["logo", ""],
      ["hero-logo", ""],
    ],
  );
  assert.equal(await page.page.locator("h1.brand").textContent(), "QuarvaneUploader");
  const dismiss = page.locator("dismiss");
  assert.equal(await dismiss.textContent(), "✕");
  assert.equal(await dismiss.getAttribute("title"), "Back to the tray — the uploader keeps running");
  assert.equal(await dismiss.getAttribute("aria-label"), "Back to tray");
});

test("the close button hides the window and the page keeps running", async (t) => {
  const page = await openPage(t, { "plugin:window|hide": { error: "no window" } });
  await page.click("dismiss");
  await page.waitForCall("plugin:window|hide");
  assert.deepEqual((await page.callsNamed("plugin:window|hide"))[0].args, { label: "main" });
  assert.equal(await page.text("status"), "Not signed in");
  assert.deepEqual(await page.activity(), []);
});

test("the target label names the group when there is one", async (t) => {
  const rows = [
    { group: { id: 3, name: "Main raid" }, label: "Raiders · Main raid" },
    { group: null, label: "Raiders" },
  ];
  for (const row of rows) {
    await t.test(row.label, async (t) => {
      const page = await openPage(t, signedIn({ group: row.group }));
      assert.equal(await page.text("target"), row.label);
    });
  }
});

test("signed in without a folder: Not set, and the switch and Refresh are disabled", async (t) => {
  const page = await openPage(t, signedIn({ watch: true }));
  assert.equal(await page.text("folder"), "Not set");
  assert.equal(await page.locator("watch").isDisabled(), true);
  assert.equal(await page.locator("watch").isChecked(), true);
  assert.equal(await page.locator("refresh").isDisabled(), true);
  assert.equal(await page.text("emptyList"), "Set your Logs folder above.");
  assert.equal(await page.page.locator(".switch").textContent(), "Watch and prompt me to upload finished raids");
});

test("signed in with a folder the switch and Refresh are enabled", async (t) => {
  const page = await openPage(t, signedIn({ logDir: "D:\\Logs" }));
  assert.equal(await page.text("folder"), "D:\\Logs");
  assert.equal(await page.locator("watch").isDisabled(), false);
  assert.equal(await page.locator("watch").isChecked(), false);
  assert.equal(await page.locator("refresh").isDisabled(), false);
  assert.equal(await page.text("emptyList"), "No WoWCombatLog files here yet.");
});

test("inserted texts show as text and add no element", async (t) => {
  const hostile = {
    workspace: `Raid "<b>bold</b>" & 'co'`,
    group: { id: 1, name: `x" autofocus onfocus="window.injected=1` },
    logDir: "D:\\<i>Logs</i>&amp;",
  };
  const page = await openPage(t, {
    ...signedIn(hostile),
    default_base_url: { value: `https://a.example/"><img src=x onerror="window.injected=2">` },
    list_logs: { value: [{ path: `D:\\<i>Logs</i>&amp;\\WoWCombatLog-"><u>x<u>.txt`, size: 1, mtime: 0 }] },
  });
  assert.equal(await page.text("target"), `Raid "<b>bold</b>" & 'co' · x" autofocus onfocus="window.injected=1`);
  assert.equal(await page.text("folder"), "D:\\<i>Logs</i>&amp;");
  assert.equal(await page.text("rowNames"), `WoWCombatLog-"><u>x<u>.txt`);
  assert.equal(await page.page.locator("#app b, #app i, #app u, #app img:not(.logo)").count(), 0);
  assert.equal(await page.page.locator("[autofocus], [onfocus], [onerror]").count(), 0);
  await page.click("signOut");
  assert.equal(await page.text("heroServer"), `https://a.example/"><img src=x onerror="window.injected=2">`);
  assert.equal(await page.page.locator("#app img").count(), 2);
  assert.equal(await page.page.evaluate(() => window.injected), undefined);
});

test("the bar shows Nothing yet., and the open trail one item Nothing yet.", async (t) => {
  const page = await openPage(t);
  assert.equal(await page.text("barText"), "Nothing yet.");
  assert.equal(await page.text("chevron"), "▸");
  assert.equal(await page.locator("bar").getAttribute("aria-expanded"), "false");
  assert.equal(await page.count("trail"), 0);
  await page.click("bar");
  assert.equal(await page.text("chevron"), "▾");
  assert.equal(await page.locator("bar").getAttribute("aria-expanded"), "true");
  assert.deepEqual(await page.texts("trailItems"), ["Nothing yet."]);
  assert.equal(await page.page.locator(".acttrail > li.empty").count(), 1);
  await page.click("bar");
  assert.equal(await page.count("trail"), 0);
});

test("the bar shows the newest line and the trail every line, newest first, as plain text", async (t) => {
  const page = await openPage(t, {
    ...signedIn(),
    guess_log_dir: { sequence: [{ value: null }, { value: "D:\\<b>Logs</b>" }] },
  });
  await page.click("detect");
  await page.waitForCall("guess_log_dir", 1);
  await page.click("detect");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("Found"));
  assert.equal(await page.text("barText"), "8:15:30 PM  Found Logs folder: D:\\<b>Logs</b>");
  assert.deepEqual(await page.activity(), [
    "Found Logs folder: D:\\<b>Logs</b>",
    "Couldn't auto-detect the Logs folder — pick it manually.",
  ]);
  await page.click("bar");
  assert.equal(await page.count("trailLinks"), 0);
  assert.equal(await page.page.locator("#app b").count(), 0);
});

test("the version button reads v and the version", async (t) => {
  const page = await openPage(t, { "plugin:app|version": { value: "1.2.3<b>" } });
  assert.equal(await page.text("version"), "v1.2.3<b>");
  assert.equal(await page.locator("version").getAttribute("title"), "Check for updates");
  assert.equal(await page.locator("version").isDisabled(), false);
});

test("upload progress draws its stage, bytes and bar from each event", async (t) => {
  const rows = [
    { event: { stage: "reading", sent: 0, total: 30_002_092 }, stage: "Reading the log", bytes: "28.6 MB", fill: null },
    {
      event: { stage: "compressing", sent: 2_655_059, total: 30_002_092 },
      stage: "Compressing",
      bytes: "2.5 MB",
      fill: null,
    },
    {
      event: { stage: "sending", sent: 262_144, total: 2_655_059 },
      stage: "Uploading",
      bytes: "0.3 MB / 2.5 MB",
      fill: "10%",
    },
    { event: { stage: "sending", sent: 0, total: 0 }, stage: "Uploading", bytes: "", fill: "100%" },
    {
      event: { stage: "analyzing", sent: 2_655_059, total: 2_655_059 },
      stage: "Analyzing on the server",
      bytes: "2.5 MB",
      fill: null,
    },
    { event: { stage: "done", sent: 786_432, total: 786_432 }, stage: "Finishing up", bytes: "0.8 MB", fill: null },
    { event: { stage: "done", sent: 0, total: 0 }, stage: "Finishing up", bytes: "", fill: null },
  ];
  const page = await openPage(t);
  assert.equal(await page.count("progress"), 0);
  for (const row of rows) {
    assert.equal(await page.emit("upload-progress", row.event), 1);
    assert.equal(await page.text("stage"), row.stage);
    assert.equal(await page.text("bytes"), row.bytes);
    const bar = await page.locator("progressBar").getAttribute("class");
    assert.equal(bar, row.fill === null ? "ubar indet" : "ubar", JSON.stringify(row.event));
    if (row.fill !== null) {
      assert.equal(await page.page.locator(".ufill").evaluate((fill) => fill.style.width), row.fill);
    }
  }
});

test("a press held across a redraw still clicks its control, and the redraw follows the release", async (t) => {
  const rows = [
    // The upload clears the progress of the last one.
    {
      name: "a row's Upload",
      control: "rowUploads",
      took: async (page) => (await page.callsNamed("upload_log")).length === 1,
      stage: null,
    },
    {
      name: "the bar",
      control: "bar",
      took: async (page) => (await page.locator("bar").getAttribute("aria-expanded")) === "true",
      stage: "Reading the log",
    },
    { name: "no control", control: "status", took: async () => true, stage: "Reading the log" },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(t, {
        ...signedIn({ logDir: "D:\\Logs" }),
        list_logs: { value: [{ path: "D:\\Logs\\WoWCombatLog-1.txt", size: 3_000_000, mtime: 0 }] },
        upload_log: { hold: true },
      });
      const box = await page.locator(row.control).boundingBox();
      await page.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.page.mouse.down();
      await page.emit("upload-progress", { stage: "reading", sent: 0, total: 10 });
      await page.page.mouse.up();
      await page.settle();
      assert.equal(await row.took(page), true);
      await page.page.clock.runFor(1);
      assert.deepEqual(await page.texts("stage"), row.stage === null ? [] : [row.stage]);
    });
  }
});

test("a redraw keeps the log list where the user scrolled it", async (t) => {
  const logs = Array.from({ length: 50 }, (_, index) => ({
    path: `D:\\Logs\\WoWCombatLog-${index}.txt`,
    size: 1_000_000,
    mtime: 0,
  }));
  const page = await openPage(t, {
    ...signedIn({ logDir: "D:\\Logs" }),
    list_logs: { value: logs },
    guess_log_dir: { value: "E:\\Other Logs" },
  });
  await page.page.waitForFunction(() => document.querySelectorAll(".loglist > li").length === 50);
  const scrolled = await page.scrollList(".loglist", 300);
  assert.ok(scrolled > 0);
  const redraws = [
    ["the bar toggle", () => page.click("bar")],
    ["a progress event", () => page.emit("upload-progress", { stage: "reading", sent: 0, total: 10 })],
  ];
  for (const [what, redraw] of redraws) {
    const list = await page.page.locator(".loglist").elementHandle();
    await redraw();
    assert.equal(await list.evaluate((old) => old.isConnected), true, `${what} kept the list`);
    assert.equal(await page.scrollTop(".loglist"), scrolled, what);
  }
  // Another folder's list starts at its top.
  await page.click("detect");
  await page.waitForCall("list_logs", 2);
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("E:\\Other Logs"));
  assert.equal(await page.scrollTop(".loglist"), 0);
});

test("the indeterminate bar's sheen stands still when reduced motion is asked for", async (t) => {
  for (const reducedMotion of ["no-preference", "reduce"]) {
    await t.test(reducedMotion, async (t) => {
      const page = await openPage(t, {}, { reducedMotion });
      await page.emit("upload-progress", { stage: "reading", sent: 0, total: 10 });
      const animation = await page.locator("progressFill").evaluate((fill) => getComputedStyle(fill).animationName);
      assert.equal(animation, reducedMotion === "reduce" ? "none" : "usheen");
    });
  }
});

test("escapeHtml replaces the five characters in one pass", async (t) => {
  const page = await openPage(t);
  const rows = [
    ["", ""],
    ["plain", "plain"],
    [`<a href="x">Tom & 'Jerry'</a>`, "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;"],
    ["&amp; &#39;", "&amp;amp; &amp;#39;"],
    ["é — ✓", "é — ✓"],
  ];
  const results = await page.evaluateModule(
    (module, texts) => texts.map((text) => module.escapeHtml(text)),
    rows.map((row) => row[0]),
  );
  assert.deepEqual(
    results,
    rows.map((row) => row[1]),
  );
});

test("baseName takes the text after the last separator of either kind", async (t) => {
  const page = await openPage(t);
  const rows = [
    ["D:\\Logs\\WoWCombatLog.txt", "WoWCombatLog.txt"],
    ["/home/me/Logs/WoWCombatLog.txt", "WoWCombatLog.txt"],
    ["D:/Games\\Logs/WoWCombatLog.txt", "WoWCombatLog.txt"],
    ["D:\\Games/Logs\\WoWCombatLog.txt", "WoWCombatLog.txt"],
    ["WoWCombatLog.txt", "WoWCombatLog.txt"],
    ["D:\\Logs\\", ""],
  ];
  const results = await page.evaluateModule(
    (module, paths) => paths.map((path) => module.baseName(path)),
    rows.map((row) => row[0]),
  );
  assert.deepEqual(
    results,
    rows.map((row) => row[1]),
  );
});
