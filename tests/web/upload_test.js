// Uploads: the call, the progress block, the outcomes with their lines, chips and notifications,
// the duplicate question and the sizes recorded.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE_URL, pageSuite } from "./support.js";

const openPage = pageSuite();

const FILE = { path: "D:\\Logs\\WoWCombatLog-1.txt", size: 3_000_000, mtime: 0 };
const NAME = "WoWCombatLog-1.txt";
const UPLOADING = `Uploading ${NAME}…`;

const signedIn = (answers = {}, record = {}) => ({
  "plugin:store|get": {
    value: { workspace: "Raiders", group: { id: 7, name: "Main raid" }, logDir: "D:\\Logs", ...record },
  },
  "host:credential|get": { value: "kept-token" },
  list_logs: { value: [FILE] },
  ...answers,
});

const lastSaved = async (page) => (await page.callsNamed("plugin:store|set")).at(-1)?.args.value;

const notifications = async (page) => (await page.callsNamed("plugin:notification|notify")).map((call) => call.args);

// The chips as drawn: [text, whether it is a button].
const chips = (page) =>
  page.page
    .locator(".udone > *")
    .evaluateAll((items) => items.map((item) => [item.textContent, item.tagName === "BUTTON"]));

// The trail's lines that are links (their text ends in the arrow), and the address each opens.
async function trailLinks(page) {
  await page.click("bar");
  const links = [];
  const count = await page.count("trailLinks");
  for (let index = 0; index < count; index += 1) {
    const before = (await page.callsNamed("open_url")).length;
    const text = await page.locator("trailLinks").nth(index).textContent();
    await page.locator("trailLinks").nth(index).click();
    const opened = (await page.callsNamed("open_url")).slice(before);
    links.push([text.replace(/^\S+ \S+ {2}/, ""), opened.map((call) => call.args.url)]);
  }
  await page.click("bar");
  return links;
}

async function uploadFromRow(page) {
  await page.click("rowUploads");
  await page.waitForCall("upload_log");
  await page.settle();
}

test("a row upload sends the path with the stored group and no selection, keys in order", async (t) => {
  const page = await openPage(t, signedIn({ upload_log: { value: { ok: true, reports: [] } } }));
  await uploadFromRow(page);
  const [call] = await page.callsNamed("upload_log");
  assert.deepEqual(Object.keys(call.args), [
    "baseUrl",
    "token",
    "path",
    "groupId",
    "fights",
    "groups",
    "titles",
    "force",
  ]);
  assert.deepEqual(call.args, {
    baseUrl: BASE_URL,
    token: "kept-token",
    path: FILE.path,
    groupId: 7,
    fights: null,
    groups: null,
    titles: null,
    force: false,
  });
});

test("without a stored group the upload sends groupId null", async (t) => {
  const page = await openPage(t, signedIn({ upload_log: { value: { ok: true } } }, { group: null }));
  await uploadFromRow(page);
  assert.equal((await page.callsNamed("upload_log"))[0].args.groupId, null);
});

test("the outcomes without a question: lines, chips, links and notifications", async (t) => {
  const report = (fields) => ({ code: null, title: null, fights: null, players: null, ...fields });
  const rows = [
    {
      name: "ok with no reports",
      result: { ok: true, reports: [] },
      lines: ["✓ Uploaded: uploaded"],
      chips: [["raid", false]],
      links: [],
      notes: [{ title: "Quarvane — upload complete", body: "uploaded" }],
      recorded: FILE.size,
    },
    {
      name: "ok with duplicate: uploaded, no question; the code percent-encoded; 0 bosses shown",
      result: {
        ok: true,
        duplicate: true,
        reports: [report({ code: "Ab c/é~*'()", title: "Spire", fights: 0, players: 20 })],
      },
      lines: ["✓ Uploaded: Spire — 0 bosses, 20 players ↗"],
      chips: [["View Spire ↗", true]],
      links: [["✓ Uploaded: Spire — 0 bosses, 20 players ↗", [`${BASE_URL}/report/Ab%20c%2F%C3%A9~*'()`]]],
      notes: [{ title: "Quarvane — upload complete", body: "Spire — 0 bosses, 20 players" }],
      recorded: FILE.size,
    },
    {
      name: "a report with an empty code and absent fields",
      result: { ok: true, reports: [report({ code: "" })] },
      lines: ["✓ Uploaded: raid — ? bosses, ? players"],
      chips: [["raid", false]],
      links: [],
      notes: [{ title: "Quarvane — upload complete", body: "raid — ? bosses, ? players" }],
      recorded: FILE.size,
    },
    {
      name: "three reports give four lines, the last report on top",
      result: {
        ok: true,
        reports: [
          report({ code: "r1", title: "Spire", fights: 8, players: 20 }),
          report({ code: "", title: "", fights: 3 }),
          report({ code: "r3", title: "Hall", players: 10 }),
        ],
      },
      lines: [
        "     • Hall — ? bosses ↗",
        "     •  — 3 bosses",
        "     • Spire — 8 bosses ↗",
        "✓ Uploaded 3 raids from this log:",
      ],
      chips: [
        ["View Spire ↗", true],
        ["", false],
        ["View Hall ↗", true],
      ],
      links: [
        ["     • Hall — ? bosses ↗", [`${BASE_URL}/report/r3`]],
        ["     • Spire — 8 bosses ↗", [`${BASE_URL}/report/r1`]],
      ],
      notes: [{ title: "Quarvane — upload complete", body: "3 raids uploaded" }],
      recorded: FILE.size,
    },
    {
      name: "a refusal with its message",
      result: { ok: false, reports: [], message: "This log has no boss fights." },
      lines: ["✗ Upload failed: This log has no boss fights."],
      chips: [],
      links: [],
      notes: [{ title: "Quarvane — upload failed", body: "This log has no boss fights." }],
      recorded: undefined,
    },
    {
      name: "a refusal without a message",
      result: { ok: false, reports: [] },
      lines: ["✗ Upload failed: unknown error"],
      chips: [],
      links: [],
      notes: [{ title: "Quarvane — upload failed", body: "unknown error" }],
      recorded: undefined,
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(t, signedIn({ upload_log: { value: row.result } }));
      await uploadFromRow(page);
      assert.deepEqual(await page.activity(), [...row.lines, UPLOADING]);
      assert.deepEqual(await chips(page), row.chips);
      assert.equal(await page.count("progress"), 0);
      assert.deepEqual(await trailLinks(page), row.links);
      assert.deepEqual(await notifications(page), row.notes);
      assert.deepEqual(await page.callsNamed("plugin:dialog|message"), []);
      assert.equal((await lastSaved(page))?.uploadedUpTo[FILE.path], row.recorded);
      assert.equal(await page.text("rowUploads"), row.recorded === undefined ? "Upload" : "✓ Uploaded");
      assert.equal(await page.text("status"), "Connected");
    });
  }
});

test("a chip opens its report without waiting for the answer", async (t) => {
  const page = await openPage(
    t,
    signedIn({
      upload_log: { value: { ok: true, reports: [{ code: "r1", title: "Spire", fights: 8, players: 20 }] } },
      open_url: { hold: true },
    }),
  );
  await uploadFromRow(page);
  await page.page.locator(".ulink").click();
  assert.deepEqual(
    (await page.callsNamed("open_url")).map((call) => call.args),
    [{ url: `${BASE_URL}/report/r1` }],
  );
  assert.equal(await page.count("progress"), 0);
});

test("a rejected upload says so, records nothing and shows no notification", async (t) => {
  const page = await openPage(t, signedIn({ upload_log: { error: "Couldn't read the log file: permission denied" } }));
  await uploadFromRow(page);
  assert.deepEqual(await page.activity(), ["✗ Upload error: Couldn't read the log file: permission denied", UPLOADING]);
  assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
  assert.deepEqual(await notifications(page), []);
  assert.deepEqual(await chips(page), []);
});

test("a save that fails after the upload skips its lines, chips and notification", async (t) => {
  const page = await openPage(
    t,
    signedIn({
      upload_log: { value: { ok: true, reports: [{ code: "r1", title: "Spire", fights: 8, players: 20 }] } },
      "plugin:store|save": { error: "disk full" },
    }),
  );
  await uploadFromRow(page);
  assert.deepEqual(await page.activity(), ["✗ Upload error: disk full", UPLOADING]);
  assert.deepEqual(await chips(page), []);
  assert.deepEqual(await notifications(page), []);
  assert.equal(await page.text("rowUploads"), "✓ Uploaded");
});

test("the duplicate question names the conflicts, or says the raid is there", async (t) => {
  const rows = [
    {
      conflicts: [
        { zone: "Spire of the Drowned Sun", existingCode: "x1", existingTitle: "Tuesday <Spire>", startTime: 1 },
        { zone: null, existingCode: "x2", existingTitle: null, startTime: 2 },
        { zone: "Hall of Tides", existingCode: null, existingTitle: null, startTime: 3 },
      ],
      message:
        'Spire of the Drowned Sun — already uploaded as "Tuesday <Spire>"\nraid — already uploaded as "x2"\nHall of Tides — already uploaded as ""\n\nUpload it again anyway?',
    },
    { conflicts: [], message: "This raid is already in your workspace.\n\nUpload it again anyway?" },
  ];
  for (const row of rows) {
    await t.test(`${row.conflicts.length} conflicts`, async (t) => {
      const page = await openPage(
        t,
        signedIn({
          upload_log: { value: { ok: false, reports: [], duplicate: true, conflicts: row.conflicts } },
          "plugin:dialog|message": { value: false },
        }),
      );
      await uploadFromRow(page);
      assert.deepEqual(
        (await page.callsNamed("plugin:dialog|message")).map((call) => call.args),
        [{ message: row.message, title: "Already uploaded", kind: "warning", buttons: "YesNo" }],
      );
    });
  }
});

test("a declined duplicate records the size, refreshes the list and signs nobody out", async (t) => {
  for (const authFailed of [false, true]) {
    await t.test(`auth_failed ${authFailed}`, async (t) => {
      const page = await openPage(
        t,
        signedIn({
          upload_log: { value: { ok: false, reports: [], auth_failed: authFailed, duplicate: true, conflicts: [] } },
          "plugin:dialog|message": { value: false },
        }),
      );
      await uploadFromRow(page);
      assert.deepEqual(await page.activity(), [
        "Skipped — kept the existing report.",
        `Already uploaded: ${NAME}`,
        UPLOADING,
      ]);
      assert.equal((await page.callsNamed("upload_log")).length, 1);
      assert.equal((await page.callsNamed("list_logs")).length, 2);
      assert.deepEqual((await lastSaved(page)).uploadedUpTo, { [FILE.path]: FILE.size });
      assert.equal(await page.text("rowUploads"), "✓ Uploaded");
      assert.equal(await page.text("status"), "Connected");
      assert.deepEqual(await page.callsNamed("host:credential|delete"), []);
      assert.deepEqual(await notifications(page), []);
      assert.deepEqual(await chips(page), []);
    });
  }
});

test("Yes sends the same upload again with force, and its answer is never asked about again", async (t) => {
  const duplicate = { ok: false, reports: [], duplicate: true, conflicts: [] };
  const rows = [
    {
      name: "uploaded",
      second: { ok: true, reports: [{ code: "r1", title: "Spire", fights: 8, players: 20 }] },
      line: "✓ Uploaded: Spire — 8 bosses, 20 players ↗",
      note: { title: "Quarvane — upload complete", body: "Spire — 8 bosses, 20 players" },
      status: "Connected",
    },
    {
      name: "a second duplicate fails with the fallback text",
      second: duplicate,
      line: "✗ Upload failed: unknown error",
      note: { title: "Quarvane — upload failed", body: "unknown error" },
      status: "Connected",
    },
    {
      name: "a second duplicate with auth_failed ends the sign-in",
      second: { ...duplicate, auth_failed: true },
      line: "Your sign-in is no longer valid — please sign in again.",
      note: { title: "Quarvane — sign in again", body: "Your uploader session ended." },
      status: "Not signed in",
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(
        t,
        signedIn({
          upload_log: { sequence: [{ value: duplicate }, { value: row.second }] },
          "plugin:dialog|message": { value: true },
        }),
      );
      await uploadFromRow(page);
      const calls = await page.callsNamed("upload_log");
      assert.deepEqual(
        calls.map((call) => call.args.force),
        [false, true],
      );
      assert.deepEqual(calls[1].args, { ...calls[0].args, force: true });
      assert.equal((await page.callsNamed("plugin:dialog|message")).length, 1);
      assert.deepEqual(await page.activity(), [row.line, `Already uploaded: ${NAME}`, UPLOADING]);
      assert.deepEqual(await notifications(page), [row.note]);
      assert.equal(await page.text("status"), row.status);
    });
  }
});

test("the inspection panel's upload sends its selection and group, and the forced call sends them again", async (t) => {
  const fights = [
    { startTime: 1000, name: "Boss A", kill: true },
    { startTime: 2000, name: "Boss B", kill: false },
  ];
  const page = await openPage(
    t,
    signedIn({
      preview_log: { value: { ok: true, fights, zones: [{ zone: "Spire", startTimes: [1000, 2000] }] } },
      list_groups: {
        value: {
          ok: true,
          groups: [
            { id: 7, name: "Main raid" },
            { id: 9, name: "Alts" },
          ],
        },
      },
      upload_log: { sequence: [{ value: { ok: false, duplicate: true, conflicts: [] } }, { value: { ok: true } }] },
      "plugin:dialog|message": { value: true },
    }),
  );
  await page.click("rowInspects");
  await page.locator("panel").waitFor();
  await page.locator("groupSelect").selectOption("9");
  await page.locator("picks").nth(1).uncheck();
  await page.click("upload");
  await page.waitForCall("upload_log", 2);
  await page.settle();
  const calls = await page.callsNamed("upload_log");
  for (const [index, call] of calls.entries()) {
    assert.deepEqual(call.args, {
      baseUrl: BASE_URL,
      token: "kept-token",
      path: FILE.path,
      groupId: 9,
      fights: "1000",
      groups: null,
      titles: null,
      force: index === 1,
    });
  }
});

test("an expired sign-in signs out, stops the watcher, saves and says so", async (t) => {
  const page = await openPage(
    t,
    signedIn({ upload_log: { value: { ok: false, auth_failed: true, message: "Unauthorized" } } }, { watch: true }),
  );
  await uploadFromRow(page);
  assert.deepEqual(await page.activity(), [
    "Your sign-in is no longer valid — please sign in again.",
    UPLOADING,
    "Watching the Logs folder for new raids…",
  ]);
  assert.equal(await page.count("hero"), 1);
  const saved = await lastSaved(page);
  assert.deepEqual(
    { workspace: saved.workspace, group: saved.group, watch: saved.watch, token: "token" in saved },
    { workspace: null, group: null, watch: false, token: false },
  );
  assert.deepEqual((await page.callsNamed("host:credential|delete")).length, 1);
  assert.deepEqual(await notifications(page), [
    { title: "Quarvane — sign in again", body: "Your uploader session ended." },
  ]);
  await page.page.clock.runFor(20_000);
  assert.deepEqual(await page.callsNamed("find_latest_log"), []);
});

test("the progress block follows the events of an empty log, stays during the question, and goes at the end", async (t) => {
  const page = await openPage(
    t,
    signedIn({
      upload_log: { sequence: [{ hold: true }, { hold: true }] },
      "plugin:dialog|message": { hold: true },
    }),
  );
  await page.click("rowUploads");
  await page.waitForHeld("upload_log");
  assert.equal(await page.count("progress"), 0);
  const rows = [
    [{ stage: "reading", sent: 0, total: 0 }, "Reading the log", ""],
    [{ stage: "compressing", sent: 20, total: 0 }, "Compressing", "0.0 MB"],
    [{ stage: "sending", sent: 20, total: 20 }, "Uploading", "0.0 MB / 0.0 MB"],
    [{ stage: "analyzing", sent: 20, total: 20 }, "Analyzing on the server", "0.0 MB"],
    [{ stage: "done", sent: 20, total: 20 }, "Finishing up", "0.0 MB"],
  ];
  for (const [event, stage, bytes] of rows) {
    await page.emit("upload-progress", event);
    assert.deepEqual([await page.text("stage"), await page.text("bytes")], [stage, bytes]);
  }
  await page.release("upload_log", { value: { ok: false, duplicate: true, conflicts: [] } });
  await page.waitForHeld("plugin:dialog|message");
  assert.deepEqual([await page.text("stage"), await page.text("bytes")], ["Finishing up", "0.0 MB"]);
  await page.release("plugin:dialog|message", { value: true });
  await page.waitForHeld("upload_log");
  await page.emit("upload-progress", { stage: "reading", sent: 0, total: 0 });
  assert.equal(await page.text("stage"), "Reading the log");
  await page.release("upload_log", { value: { ok: true } });
  await page.settle();
  assert.equal(await page.count("progress"), 0);
  assert.deepEqual(await chips(page), [["raid", false]]);
});

test("while an upload runs the row buttons do nothing, and a new upload hides the last chips", async (t) => {
  const page = await openPage(
    t,
    signedIn({
      upload_log: { sequence: [{ value: { ok: true, reports: [{ code: "r1", title: "Spire" }] } }, { hold: true }] },
    }),
  );
  await uploadFromRow(page);
  assert.deepEqual(await chips(page), [["View Spire ↗", true]]);
  await page.click("rowUploads");
  await page.waitForHeld("upload_log");
  assert.deepEqual(await chips(page), []);
  await page.click("rowUploads");
  await page.click("rowInspects");
  await page.settle();
  assert.equal((await page.callsNamed("upload_log")).length, 2);
  assert.deepEqual(await page.callsNamed("preview_log"), []);
  await page.release("upload_log", { value: { ok: false, message: "no" } });
  await page.settle();
  assert.deepEqual(await chips(page), []);
  await page.click("rowUploads");
  await page.waitForCall("upload_log", 3);
});

test("formatMb counts 1,048,576 bytes to the MB, one decimal, exact halves going up", async (t) => {
  const rows = [
    [0, "0.0 MB"],
    [52_428, "0.0 MB"],
    [52_429, "0.1 MB"],
    [262_144, "0.3 MB"],
    [786_432, "0.8 MB"],
    [1_310_720, "1.3 MB"],
    [1_048_576, "1.0 MB"],
    [1_101_004, "1.0 MB"],
    [1_101_005, "1.1 MB"],
    [1024 ** 3, "1024.0 MB"],
  ];
  const page = await openPage(t);
  const texts = await page.evaluateModule(
    (module, sizes) => sizes.map((bytes) => module.formatMb(bytes)),
    rows.map(([bytes]) => bytes),
  );
  assert.deepEqual(
    texts,
    rows.map(([, text]) => text),
  );
});
