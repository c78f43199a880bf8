// The folder watcher on the browser's fake clock: polls every 5 s, the finished rule, the question
// and its answers, and what an upload or a scan holds back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "./support.js";

const openPage = pageSuite();

const POLL_MS = 5000;
const pathOf = (name) => `D:\\Logs\\WoWCombatLog-${name}.txt`;
const latest = (name, size) => ({ value: { path: pathOf(name), size, mtime: 0 } });

// Signed in with a folder and the switch on, so the watcher starts with the page.
const watching = (answers = {}, record = {}) => ({
  "plugin:store|get": {
    value: { workspace: "Raiders", group: { id: 7, name: "Main raid" }, logDir: "D:\\Logs", watch: true, ...record },
  },
  "host:credential|get": { value: "kept-token" },
  "plugin:dialog|message": { value: false },
  ...answers,
});

async function poll(page, times = 1) {
  for (let turn = 0; turn < times; turn += 1) {
    await page.page.clock.runFor(POLL_MS);
    await page.settle();
  }
}

const questions = async (page) => (await page.callsNamed("plugin:dialog|message")).map((call) => call.args);

test("the finished rule, poll by poll", async (t) => {
  // Each poll's newest log as [name, size]; asked: the polls at which the question comes.
  const steady = (name, size, polls) => Array.from({ length: polls }, () => [name, size]);
  const rows = [
    { name: "a log complete at the start is never offered", polls: steady("A", 100, 14), asked: [] },
    {
      name: "a change, then the first poll 45,000 ms after the poll that saw it",
      polls: [["A", 100], ["A", 120], ...steady("A", 120, 12)],
      asked: [11],
    },
    {
      name: "an entry below the size: offered after a change and the quiet time",
      record: { A: 50 },
      polls: [["A", 100], ["A", 101], ...steady("A", 101, 12)],
      asked: [11],
    },
    {
      name: "an entry at or above the size: offered only beyond the entry",
      record: { A: 120 },
      polls: [["A", 100], ["A", 120], ...steady("A", 120, 10), ["A", 121], ...steady("A", 121, 10)],
      asked: [22],
    },
    {
      name: "a stored 0 counts as the entry",
      record: { A: 0 },
      polls: [["A", 100], ["A", 0], ["A", 100], ...steady("A", 100, 10)],
      asked: [12],
    },
    {
      name: "a log that shrinks below the baseline is not offered",
      polls: [["A", 100], ["A", 80], ...steady("A", 80, 12)],
      asked: [],
    },
    {
      name: "a log that shrinks above the baseline is offered",
      record: { A: 50 },
      polls: [["A", 100], ["A", 80], ...steady("A", 80, 12)],
      asked: [11],
    },
    {
      name: "a new file replaces the tracked one, which is dropped without a question",
      polls: [["A", 100], ["A", 150], ...steady("A", 150, 5), ...steady("B", 200, 14)],
      asked: [],
    },
    {
      name: "a 0-byte log is never offered",
      record: { A: 0 },
      polls: [["A", 10], ["A", 0], ...steady("A", 0, 12)],
      asked: [],
    },
    {
      name: "each size change starts the quiet time again",
      polls: [["A", 100], ["A", 110], ...steady("A", 110, 5), ["A", 120], ...steady("A", 120, 10)],
      asked: [17],
    },
    {
      name: "after Skip a further append is offered after the next quiet time",
      polls: [["A", 100], ["A", 120], ...steady("A", 120, 10), ["A", 130], ...steady("A", 130, 10)],
      asked: [11, 22],
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const uploadedUpTo = Object.fromEntries(
        Object.entries(row.record ?? {}).map(([name, size]) => [pathOf(name), size]),
      );
      const page = await openPage(
        t,
        watching(
          { find_latest_log: { sequence: row.polls.map(([name, size]) => latest(name, size)) } },
          { uploadedUpTo },
        ),
      );
      const asked = [];
      for (let index = 1; index <= row.polls.length; index += 1) {
        const before = (await questions(page)).length;
        await poll(page);
        if ((await questions(page)).length > before) asked.push(index);
      }
      assert.deepEqual(asked, row.asked);
      assert.equal((await page.callsNamed("find_latest_log")).length, row.polls.length);
      const tracked = [...new Set(row.polls.map(([name]) => name))].map((name) => `Tracking WoWCombatLog-${name}.txt`);
      const lines = await page.activity({ anyTime: true });
      assert.deepEqual(
        lines.filter((line) => line.startsWith("Tracking")),
        tracked.reverse(),
      );
      assert.equal(lines.filter((line) => line.startsWith("Skipped")).length, row.asked.length);
    });
  }
});

test("the question names the log, its decimal size and the target; Upload sends the whole log", async (t) => {
  const page = await openPage(
    t,
    watching({
      find_latest_log: { sequence: [latest("A", 100_000_000), latest("A", 123_456_789)] },
      "plugin:dialog|message": { value: true },
      upload_log: { value: { ok: true, reports: [] } },
    }),
  );
  await poll(page, 11);
  assert.deepEqual(await questions(page), [
    {
      message: "A raid log looks finished:\nWoWCombatLog-A.txt (123.5 MB)\n\nUpload it to Raiders · Main raid?",
      title: "Quarvane Uploader",
      kind: "info",
      buttons: { ok: "Upload", cancel: "Skip" },
    },
  ]);
  const uploads = await page.callsNamed("upload_log");
  assert.equal(uploads.length, 1);
  assert.deepEqual(
    {
      path: uploads[0].args.path,
      groupId: uploads[0].args.groupId,
      fights: uploads[0].args.fights,
      groups: uploads[0].args.groups,
    },
    { path: pathOf("A"), groupId: 7, fights: null, groups: null },
  );
  // The tracked log is recorded at the watcher's size, and is not offered again at that size.
  const saved = (await page.callsNamed("plugin:store|set")).at(-1).args.value;
  assert.deepEqual(saved.uploadedUpTo, { [pathOf("A")]: 123_456_789 });
  await poll(page, 12);
  assert.equal((await questions(page)).length, 1);
  assert.equal((await page.activity({ anyTime: true }))[0], "✓ Uploaded: uploaded");
});

test("without a group the question names the workspace alone; a failed upload still raises the baseline", async (t) => {
  const page = await openPage(
    t,
    watching(
      {
        find_latest_log: { sequence: [latest("A", 1_000), latest("A", 150_000)] },
        "plugin:dialog|message": { value: true },
        upload_log: { error: "The service cannot be reached" },
      },
      { group: null },
    ),
  );
  await poll(page, 11);
  assert.equal(
    (await questions(page))[0].message,
    "A raid log looks finished:\nWoWCombatLog-A.txt (0.2 MB)\n\nUpload it to Raiders?",
  );
  assert.equal((await page.activity({ anyTime: true }))[0], "✗ Upload error: The service cannot be reached");
  await poll(page, 12);
  assert.equal((await questions(page)).length, 1);
});

test("a question that fails logs nothing and asks again only after a change and the quiet time", async (t) => {
  const page = await openPage(
    t,
    watching({
      find_latest_log: {
        sequence: [latest("A", 100), latest("A", 120), ...Array(10).fill(latest("A", 120)), latest("A", 130)],
      },
      "plugin:dialog|message": { sequence: [{ error: "no dialog" }, { value: false }] },
    }),
  );
  await poll(page, 11);
  assert.equal((await questions(page)).length, 1);
  assert.deepEqual(await page.activity({ anyTime: true }), [
    "Tracking WoWCombatLog-A.txt",
    "Watching the Logs folder for new raids…",
  ]);
  await poll(page, 10);
  assert.equal((await questions(page)).length, 1);
  await poll(page);
  assert.equal((await questions(page)).length, 2);
});

test("polls do nothing while an upload runs; the change is seen by the first poll afterwards", async (t) => {
  const other = { path: pathOf("other"), size: 500, mtime: 0 };
  const page = await openPage(
    t,
    watching({
      list_logs: { value: [other] },
      find_latest_log: { sequence: [latest("A", 100), latest("A", 120), latest("A", 130)] },
      upload_log: { hold: true },
    }),
  );
  await poll(page, 2);
  await page.click("rowUploads");
  await page.waitForHeld("upload_log");
  await poll(page, 20);
  assert.equal((await page.callsNamed("find_latest_log")).length, 2);
  await page.release("upload_log", { value: { ok: true } });
  await page.settle();
  // The row's upload records the row's listed size and leaves the tracked log's baseline alone.
  const saved = (await page.callsNamed("plugin:store|set")).at(-1).args.value;
  assert.deepEqual(saved.uploadedUpTo, { [other.path]: 500 });
  await poll(page, 9);
  assert.equal((await questions(page)).length, 0);
  await poll(page);
  assert.equal((await questions(page)).length, 1);
  assert.equal((await page.callsNamed("find_latest_log")).length, 12);
});

test("an upload of the tracked log records the watcher's size and raises the baseline to it", async (t) => {
  const page = await openPage(
    t,
    watching({
      list_logs: { value: [{ path: pathOf("A"), size: 100, mtime: 0 }] },
      find_latest_log: { sequence: [latest("A", 100), latest("A", 300)] },
      upload_log: { value: { ok: true } },
    }),
  );
  await poll(page, 2);
  await page.click("rowUploads");
  await page.waitForCall("upload_log");
  await page.settle();
  const saved = (await page.callsNamed("plugin:store|set")).at(-1).args.value;
  assert.deepEqual(saved.uploadedUpTo, { [pathOf("A")]: 300 });
  assert.equal(await page.text("rowUploads"), "✓ Uploaded");
  await poll(page, 12);
  assert.deepEqual(await questions(page), []);
});

test("the watcher's size counts only while it runs, and never lowers the listed size", async (t) => {
  const rows = [
    { name: "stopped after tracking at 100", listed: 5_000_000, recorded: 5_000_000 },
    { name: "watching, listed larger than the watcher's size", listed: 5_000_000, recorded: 5_000_000, watching: true },
    { name: "watching, listed smaller than the watcher's size", listed: 50, recorded: 100, watching: true },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(
        t,
        watching({
          list_logs: { value: [{ path: pathOf("A"), size: row.listed, mtime: 0 }] },
          find_latest_log: latest("A", 100),
          upload_log: { value: { ok: true } },
        }),
      );
      await poll(page);
      if (!row.watching) {
        await page.click("watch");
        await page.page.waitForFunction(() => !document.querySelector("#watch").checked);
        await page.click("refresh");
        await page.waitForCall("list_logs", 2);
      }
      await page.click("rowUploads");
      await page.waitForCall("upload_log");
      await page.settle();
      const saved = (await page.callsNamed("plugin:store|set")).at(-1).args.value;
      assert.deepEqual(saved.uploadedUpTo, { [pathOf("A")]: row.recorded });
      assert.equal(await page.text("rowUploads"), "✓ Uploaded");
    });
  }
});

test("an offered log not in the list records its offered size, however the switch is turned meanwhile", async (t) => {
  for (const offWhile of ["the question is open", "the upload runs"]) {
    await t.test(offWhile, async (t) => {
      const page = await openPage(
        t,
        watching({
          list_logs: { sequence: [{ value: [] }, { value: [{ path: pathOf("A"), size: 300, mtime: 0 }] }] },
          find_latest_log: { sequence: [latest("A", 100), latest("A", 300)] },
          "plugin:dialog|message": { hold: true },
          upload_log: { hold: true },
        }),
      );
      await poll(page, 11);
      await page.waitForHeld("plugin:dialog|message");
      const switchOff = async () => {
        await page.click("watch");
        await page.page.waitForFunction(() => !document.querySelector("#watch").checked);
      };
      if (offWhile === "the question is open") await switchOff();
      await page.release("plugin:dialog|message", { value: true });
      await page.waitForHeld("upload_log");
      if (offWhile === "the upload runs") await switchOff();
      await page.release("upload_log", { value: { ok: true } });
      await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("✓ Uploaded"));
      await page.settle();
      const saved = (await page.callsNamed("plugin:store|set")).at(-1).args.value;
      assert.deepEqual([saved.watch, saved.uploadedUpTo], [false, { [pathOf("A")]: 300 }]);
      await page.click("refresh");
      await page.waitForCall("list_logs", 2);
      await page.locator("rowUploads").filter({ hasText: "✓ Uploaded" }).waitFor();
    });
  }
});

test("a listing under way when an upload begins raises no question during it", async (t) => {
  const other = { path: pathOf("other"), size: 500, mtime: 0 };
  const page = await openPage(
    t,
    watching({
      list_logs: { value: [other] },
      find_latest_log: {
        sequence: [
          latest("A", 100),
          latest("A", 120),
          ...Array(8).fill(latest("A", 120)),
          { hold: true },
          latest("A", 120),
        ],
      },
      upload_log: { hold: true },
    }),
  );
  await poll(page, 11);
  await page.waitForHeld("find_latest_log");
  await page.click("rowUploads");
  await page.waitForHeld("upload_log");
  await page.release("find_latest_log", latest("A", 120));
  await page.settle();
  assert.deepEqual(await questions(page), []);
  await page.release("upload_log", { value: { ok: true } });
  await page.settle();
  await poll(page);
  assert.equal((await questions(page)).length, 1);
});

test("a scan holds the polls back; an open inspection panel does not", async (t) => {
  const page = await openPage(
    t,
    watching({
      list_logs: { value: [{ path: pathOf("other"), size: 500, mtime: 0 }] },
      find_latest_log: { sequence: [latest("A", 100), latest("A", 120)] },
      preview_log: { hold: true },
      list_groups: { value: { ok: true, groups: [] } },
    }),
  );
  await poll(page, 2);
  await page.click("rowInspects");
  await page.waitForHeld("preview_log");
  await poll(page, 3);
  assert.equal((await page.callsNamed("find_latest_log")).length, 2);
  await page.release("preview_log", { value: { ok: true, fights: [{ startTime: 1, name: "Boss", kill: true }] } });
  await page.locator("panel").waitFor();
  await poll(page, 9);
  assert.equal((await questions(page)).length, 1);
});

test("switched off and on: Stopped watching., Watching… and the same log tracked anew", async (t) => {
  const page = await openPage(t, watching({ find_latest_log: latest("A", 100) }));
  await poll(page);
  await page.click("watch");
  await page.page.waitForFunction(() => !document.querySelector("#watch").checked);
  await poll(page, 3);
  assert.equal((await page.callsNamed("find_latest_log")).length, 1);
  await page.click("watch");
  await page.page.waitForFunction(() => document.querySelector("#watch").checked);
  await poll(page);
  assert.equal((await page.callsNamed("find_latest_log")).length, 2);
  assert.deepEqual(await page.activity({ anyTime: true }), [
    "Tracking WoWCombatLog-A.txt",
    "Watching the Logs folder for new raids…",
    "Stopped watching.",
    "Tracking WoWCombatLog-A.txt",
    "Watching the Logs folder for new raids…",
  ]);
});

test("the first poll comes 5 s after the start; no poll without the switch, a folder or a token", async (t) => {
  const rows = [
    { name: "watching", record: {}, polls: 1 },
    { name: "switch off", record: { watch: false }, polls: 0 },
    { name: "no folder", record: { logDir: null }, polls: 0 },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(t, watching({ find_latest_log: latest("A", 100) }, row.record));
      await page.page.clock.runFor(POLL_MS - 1);
      await page.settle();
      assert.deepEqual(await page.callsNamed("find_latest_log"), []);
      await poll(page);
      assert.equal((await page.callsNamed("find_latest_log")).length, row.polls);
      if (row.polls > 0) assert.deepEqual((await page.callsNamed("find_latest_log"))[0].args, { dir: "D:\\Logs" });
    });
  }
  await t.test("signed out while watching", async (t) => {
    const page = await openPage(t, watching({ find_latest_log: latest("A", 100) }));
    await page.click("signOut");
    await poll(page, 3);
    assert.deepEqual(await page.callsNamed("find_latest_log"), []);
  });
});

test("a failing or empty listing changes nothing", async (t) => {
  const page = await openPage(
    t,
    watching({
      find_latest_log: {
        sequence: [
          latest("A", 100),
          latest("A", 120),
          { error: "gone" },
          { value: null },
          ...Array(9).fill(latest("A", 120)),
        ],
      },
    }),
  );
  await poll(page, 10);
  assert.equal((await questions(page)).length, 0);
  await poll(page);
  assert.equal((await questions(page)).length, 1);
});
