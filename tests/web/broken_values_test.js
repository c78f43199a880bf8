// Values of the wrong type from the settings file, the service or the host: each is read as its
// own type, or refused as a whole, and the page stays drawn and answers the next click.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "./support.js";

const openPage = pageSuite();

// Cannot be turned into text: String() of it throws.
const NO_TEXT = { toString: 1 };
const T1 = Date.UTC(2025, 2, 1, 20, 2, 0);
const T2 = Date.UTC(2025, 2, 1, 20, 19, 0);
const T9 = Date.UTC(2025, 2, 1, 22, 0, 0);
const LOG = { path: "D:\\Logs\\WoWCombatLog-030125_201500.txt", size: 3_000_000, mtime: 0 };

const signedIn = (record = {}, answers = {}) => ({
  "plugin:store|get": {
    value: { workspace: "Raiders", group: { id: 7, name: "Main raid" }, logDir: "D:\\Logs", ...record },
  },
  "host:credential|get": { value: "kept-token" },
  list_logs: { value: [LOG] },
  upload_log: { value: { ok: true, reports: [] } },
  ...answers,
});

const lastSaved = async (page) => (await page.callsNamed("plugin:store|set")).at(-1)?.args.value;

async function inspect(page) {
  await page.click("rowInspects");
  await page.locator("panel").waitFor();
}

async function uploadFromPanel(page) {
  await page.click("upload");
  await page.waitForCall("upload_log");
  return (await page.callsNamed("upload_log"))[0].args;
}

// A preview of the given pulls and zones, opened in the panel.
const previewing = (fights, zones) =>
  signedIn({}, { preview_log: { value: { ok: true, fights, zones } }, list_groups: { value: { ok: false } } });

const rows = [
  {
    name: "a stored workspace that is not text reads as none",
    answers: signedIn({ workspace: NO_TEXT, group: null }),
    async check(page) {
      assert.equal(await page.text("status"), "Connected");
      assert.equal(await page.text("target"), "");
      await page.click("watch");
      await page.waitForCall("plugin:store|save");
      assert.equal((await lastSaved(page)).workspace, null);
    },
  },
  {
    name: "a stored group whose name is not text reads as none",
    answers: signedIn({ group: { id: 7, name: NO_TEXT } }),
    async check(page) {
      assert.equal(await page.text("target"), "Raiders");
      await page.click("rowUploads");
      await page.waitForCall("upload_log");
      assert.equal((await page.callsNamed("upload_log"))[0].args.groupId, null);
      assert.equal((await lastSaved(page)).group, null);
    },
  },
  {
    name: "a stored group whose id is a text reads as none",
    answers: signedIn({ group: { id: "7", name: "Main raid" } }),
    async check(page) {
      assert.equal(await page.text("target"), "Raiders");
      await page.click("rowUploads");
      await page.waitForCall("upload_log");
      assert.equal((await page.callsNamed("upload_log"))[0].args.groupId, null);
    },
  },
  {
    name: "a stored folder that is not text reads as none",
    answers: signedIn({ logDir: NO_TEXT }),
    async check(page) {
      assert.equal(await page.text("folder"), "Not set");
      assert.deepEqual(await page.callsNamed("list_logs"), []);
      await page.click("signOut");
      await page.waitForCall("plugin:store|save");
      assert.equal((await lastSaved(page)).logDir, null);
    },
  },
  {
    name: "a stored switch that is not a boolean reads as off, and the first click turns it on",
    answers: signedIn({ watch: "yes" }),
    async check(page) {
      assert.equal(await page.locator("watch").isChecked(), false);
      await page.click("watch");
      await page.waitForCall("plugin:store|save");
      assert.equal((await lastSaved(page)).watch, true);
      assert.equal((await page.activity())[0], "Watching the Logs folder for new raids…");
    },
  },
  {
    name: "pulls whose start times are texts are left out, and what is ticked is what is sent",
    answers: previewing(
      [
        { startTime: String(T1), name: "Text time", kill: true },
        { startTime: T2, name: "Number time", kill: false },
      ],
      [{ zone: "Spire", startTimes: [String(T1), T2] }],
    ),
    async check(page) {
      await inspect(page);
      assert.deepEqual(await page.texts("pullNames"), ["Number time"]);
      assert.equal(await page.text("panelCount"), "1 of 1 pulls selected");
      await page.locator("picks").first().uncheck();
      assert.equal(await page.text("panelCount"), "0 of 1 pulls selected");
      assert.equal(await page.locator("upload").isDisabled(), true);
      await page.locator("picks").first().check();
      assert.equal((await uploadFromPanel(page)).fights, String(T2));
    },
  },
  {
    name: "a zone time without a pull is not counted, chosen or sent",
    answers: previewing(
      [
        { startTime: T1, name: "Tidewarden Ysolde", kill: true },
        { startTime: T2, name: "The Drowned Choir", kill: false },
      ],
      [{ zone: "Spire", startTimes: [T1, T9] }],
    ),
    async check(page) {
      await inspect(page);
      assert.deepEqual(await page.texts("zoneCounts"), ["1/1"]);
      assert.deepEqual(await page.texts("zoneToggles"), ["None"]);
      assert.equal(await page.text("upload"), "Upload 1 pull");
      assert.equal((await uploadFromPanel(page)).fights, String(T1));
    },
  },
  {
    name: "a zone that lists no existing pull offers no upload",
    answers: previewing(
      [{ startTime: T1, name: "Tidewarden Ysolde", kill: true }],
      [{ zone: "Ghost", startTimes: [T9] }],
    ),
    async check(page) {
      await inspect(page);
      assert.deepEqual(await page.texts("zoneCounts"), ["0/0"]);
      assert.equal(await page.text("upload"), "Upload 0 pulls");
      assert.equal(await page.locator("upload").isDisabled(), true);
      await page.click("cancel");
      await page.locator("logs").waitFor();
    },
  },
  {
    name: "pull and zone names that are not text show as empty",
    answers: previewing([{ startTime: T1, name: NO_TEXT, kill: true }], [{ zone: NO_TEXT, startTimes: [T1] }]),
    async check(page) {
      await inspect(page);
      assert.deepEqual(await page.texts("zoneNames"), [""]);
      assert.deepEqual(await page.texts("pullNames"), [""]);
    },
  },
  ...[
    ["a title", { code: "r1", title: NO_TEXT, fights: 8, players: 20 }],
    ["a count", { code: "r1", title: "Spire", fights: { n: 8 }, players: 20 }],
    ["a code", { code: 5, title: "Spire", fights: 8, players: 20 }],
  ].map(([field, report]) => ({
    name: `an upload answer whose report has ${field} of another type is unreadable: nothing recorded`,
    answers: signedIn({}, { upload_log: { value: { ok: true, reports: [report] } } }),
    async check(page) {
      await page.click("rowUploads");
      await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("✗"));
      assert.deepEqual((await page.activity()).slice(0, 2), [
        "✗ Upload error: error decoding response body",
        "Uploading WoWCombatLog-030125_201500.txt…",
      ]);
      assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
      assert.deepEqual(await page.callsNamed("plugin:notification|notify"), []);
      assert.equal(await page.count("chips"), 0);
      assert.equal(await page.text("rowUploads"), "Upload");
    },
  })),
  {
    name: "a duplicate answer whose conflict zone is not text is unreadable: no question",
    answers: signedIn(
      {},
      { upload_log: { value: { ok: false, duplicate: true, conflicts: [{ zone: NO_TEXT, startTime: 1 }] } } },
    ),
    async check(page) {
      await page.click("rowUploads");
      await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("✗"));
      assert.equal((await page.activity())[0], "✗ Upload error: error decoding response body");
      assert.deepEqual(await page.callsNamed("plugin:dialog|message"), []);
    },
  },
  ...[
    ["an empty token", { token: "", workspace: "Raiders", group: null }],
    ["no token", { workspace: "Raiders", group: { id: 1, name: "Main raid" } }],
    ["a token that is not text", { token: 5, workspace: "Raiders", group: null }],
    ["no answer", null],
  ].map(([what, answer]) => ({
    name: `a sign-in answer with ${what} is a failed sign-in and saves nothing`,
    answers: { sign_in: { value: answer } },
    async check(page) {
      await page.click("signIn");
      await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("failed"));
      assert.deepEqual(await page.activity(), [
        "Sign-in failed or cancelled: the service answered without a sign-in token.",
        "Opening browser to sign in…",
      ]);
      assert.equal(await page.text("status"), "Not signed in");
      assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
      assert.deepEqual(await page.callsNamed("host:credential|set"), []);
      assert.deepEqual(await page.callsNamed("host:credential|delete"), []);
    },
  })),
  {
    name: "a sign-in answer whose workspace and group are of other types signs in to the workspace alone",
    answers: { sign_in: { value: { token: "new-token", workspace: NO_TEXT, group: { id: 1, name: NO_TEXT } } } },
    async check(page) {
      await page.click("signIn");
      await page.locator("setup").waitFor();
      assert.equal((await page.activity())[0], "Connected to .");
      assert.equal(await page.text("target"), "");
      const saved = await lastSaved(page);
      assert.deepEqual([saved.workspace, saved.group], ["", null]);
    },
  },
];

test("values of other types are read as their own type or refused, and the page stays usable", async (t) => {
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(t, row.answers);
      await page.page.waitForSelector(".wrap");
      await row.check(page);
      // Drawn and still answering: the trail opens and closes, and nothing was thrown.
      await page.click("bar");
      assert.equal(await page.count("trail"), 1);
      await page.click("bar");
      assert.equal(await page.count("trail"), 0);
      assert.deepEqual(page.errors, []);
    });
  }
});
