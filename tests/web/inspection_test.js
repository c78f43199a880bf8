// Inspecting a log: the scan, the panel's zones, pulls, group choice and counts, and the selection.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "./support.js";

const openPage = pageSuite();

const T1 = Date.UTC(2025, 2, 1, 20, 2, 0);
const T2 = Date.UTC(2025, 2, 1, 20, 19, 0);
const T3 = Date.UTC(2025, 2, 1, 21, 35, 0);
const FIGHTS = [
  { startTime: T1, name: "Tidewarden Ysolde", kill: true },
  { startTime: T2, name: "The Drowned Choir", kill: false },
  { startTime: T3, name: "Sunken Colossus", kill: true },
];
const GROUPS = {
  ok: true,
  groups: [
    { id: 1, name: "Main raid", guildName: "Stand-in Guild", isDefault: true },
    { id: 2, name: "Alt night", guildName: "" },
    { id: 3, name: "Bench" },
  ],
};
const LOG = { path: "D:\\Logs\\WoWCombatLog-030125_201500.txt", size: 10, mtime: 0 };

function answers(preview, more = {}) {
  return {
    "plugin:store|get": { value: { workspace: "Raiders", group: { id: 2, name: "Alt night" }, logDir: "D:\\Logs" } },
    "host:credential|get": { value: "kept-token" },
    list_logs: { value: [LOG] },
    preview_log: preview,
    list_groups: { value: GROUPS },
    ...more,
  };
}

// Starts a scan from the first row and waits until it has ended.
async function inspect(page, scans = 1) {
  await page.click("rowInspects");
  await page.waitForCall("preview_log", scans);
  await page.page.waitForFunction(
    (count) =>
      window.__host.calls.filter((call) => call.name === "preview_log").length >= count &&
      !document.querySelector(".actlast").textContent.includes("Scanning"),
    scans,
  );
}

test("a scan that finds pulls opens the panel with every pull chosen", async (t) => {
  const page = await openPage(
    t,
    answers({
      value: {
        ok: true,
        fights: FIGHTS,
        zones: [
          { zone: "Spire of the Drowned Sun", startTimes: [T1, T2] },
          { zone: "Hall of Tides", startTimes: [T3] },
        ],
      },
    }),
  );
  await inspect(page);
  assert.deepEqual(await page.activity(), [
    "Found 3 boss pulls — pick what to upload.",
    "Scanning WoWCombatLog-030125_201500.txt…",
  ]);
  const calls = await page.calls();
  const preview = calls.find((call) => call.name === "preview_log");
  assert.deepEqual(preview.args, {
    baseUrl: "https://reports.quarvane-gg.example",
    token: "kept-token",
    path: LOG.path,
  });
  assert.deepEqual(calls.find((call) => call.name === "list_groups").args, {
    baseUrl: "https://reports.quarvane-gg.example",
    token: "kept-token",
  });
  assert.equal(await page.count("setup"), 0);
  assert.equal(await page.count("logs"), 0);
  assert.equal(await page.text("panelTitle"), "Inspect — WoWCombatLog-030125_201500.txt");
  assert.equal(await page.text("panelCount"), "3 of 3 pulls selected");
  assert.deepEqual(await page.texts("zoneNames"), ["Spire of the Drowned Sun", "Hall of Tides"]);
  assert.deepEqual(await page.texts("zoneCounts"), ["2/2", "1/1"]);
  assert.deepEqual(await page.texts("zoneToggles"), ["None", "None"]);
  assert.deepEqual(await page.texts("pullRows"), [
    "Tidewarden Ysoldekill8:02:00 PM",
    "The Drowned Choirwipe8:19:00 PM",
    "Sunken Colossuskill9:35:00 PM",
  ]);
  assert.deepEqual(await page.locator("pullChips").evaluateAll((chips) => chips.map((chip) => chip.className)), [
    "fkill ok",
    "fkill wipe",
    "fkill ok",
  ]);
  assert.equal(await page.text("upload"), "Upload 3 pulls");
  assert.equal(await page.text("cancel"), "Cancel");
  assert.equal(await page.count("status"), 1);
  assert.equal(await page.count("bar"), 1);
});

test("the preview's shapes: one zone, no zones, unmatched times", async (t) => {
  await t.test("no zones and no zone: one zone Raid in the order of the pulls", async (t) => {
    const page = await openPage(t, answers({ value: { ok: true, fights: [FIGHTS[2], FIGHTS[0]] } }));
    await inspect(page);
    assert.deepEqual(await page.texts("zoneNames"), ["Raid"]);
    assert.deepEqual(await page.texts("pullNames"), ["Sunken Colossus", "Tidewarden Ysolde"]);
  });
  await t.test("a zone name without zones", async (t) => {
    const page = await openPage(t, answers({ value: { ok: true, fights: FIGHTS, zone: "Hall of Tides" } }));
    await inspect(page);
    assert.deepEqual(await page.texts("zoneNames"), ["Hall of Tides"]);
    assert.equal(await page.count("pullRows"), 3);
  });
  await t.test("an empty zones list: no blocks, and no pull chosen to upload", async (t) => {
    const page = await openPage(t, answers({ value: { ok: true, fights: FIGHTS, zones: [] } }));
    await inspect(page);
    assert.equal(await page.count("zones"), 0);
    assert.equal(await page.text("panelCount"), "0 of 3 pulls selected");
    assert.equal(await page.text("upload"), "Upload 0 pulls");
    assert.equal(await page.locator("upload").isDisabled(), true);
    assert.deepEqual(
      await page.evaluateModule((module, times) => module.encodeSelection({ zones: [], keep: new Set(times) }), [T1]),
      {},
    );
  });
  await t.test("a start time without a pull: no row, and None and All leave it out", async (t) => {
    const T9 = T3 + 60_000;
    const page = await openPage(
      t,
      answers({ value: { ok: true, fights: [FIGHTS[0]], zones: [{ zone: "Spire", startTimes: [T1, T9] }] } }),
    );
    await inspect(page);
    assert.equal(await page.count("pullRows"), 1);
    await page.click("zoneToggles");
    assert.deepEqual([await page.texts("zoneCounts"), await page.texts("zoneToggles")], [["0/1"], ["All"]]);
    assert.equal(await page.text("panelCount"), "0 of 1 pulls selected");
    await page.click("zoneToggles");
    assert.deepEqual([await page.texts("zoneCounts"), await page.texts("zoneToggles")], [["1/1"], ["None"]]);
    assert.equal(await page.text("panelCount"), "1 of 1 pulls selected");
    assert.equal(await page.text("upload"), "Upload 1 pull");
  });
  await t.test("two pulls with one start time: the later one is shown", async (t) => {
    const twin = { startTime: T1, name: "Second Ysolde", kill: false };
    const page = await openPage(t, answers({ value: { ok: true, fights: [FIGHTS[0], twin] } }));
    await inspect(page);
    assert.deepEqual(await page.texts("pullRows"), ["Second Ysoldewipe8:02:00 PM", "Second Ysoldewipe8:02:00 PM"]);
  });
});

test("a scan that finds nothing or fails says so and opens no panel", async (t) => {
  const rows = [
    {
      preview: { value: { ok: false, message: "The log is not gzip-compressed." } },
      line: "✗ The log is not gzip-compressed.",
    },
    { preview: { value: { ok: false } }, line: "✗ Nothing to upload in that log." },
    {
      preview: { value: { ok: true, fights: [], message: "No boss pulls found in that log." } },
      line: "✗ No boss pulls found in that log.",
    },
    { preview: { value: { ok: true } }, line: "✗ Nothing to upload in that log." },
    { preview: { value: 5 }, line: "✗ Nothing to upload in that log." },
    { preview: { value: "text" }, line: "✗ Nothing to upload in that log." },
    { preview: { value: [FIGHTS] }, line: "✗ Nothing to upload in that log." },
    { preview: { value: null }, line: "✗ Scan failed: Cannot read properties of null (reading 'ok')" },
    {
      preview: { error: "Failed to read the log: No such file or directory" },
      line: "✗ Scan failed: Failed to read the log: No such file or directory",
    },
  ];
  for (const row of rows) {
    await t.test(JSON.stringify(row.preview), async (t) => {
      const page = await openPage(t, answers(row.preview));
      await inspect(page);
      assert.deepEqual(await page.activity(), [row.line, "Scanning WoWCombatLog-030125_201500.txt…"]);
      assert.equal(await page.count("panel"), 0);
      assert.equal(await page.count("logs"), 1);
    });
  }
});

test("while a scan runs the row buttons do nothing", async (t) => {
  const page = await openPage(t, answers({ hold: true }));
  await page.click("rowInspects");
  await page.waitForHeld("preview_log");
  await page.click("rowInspects");
  await page.click("rowUploads");
  await page.settle();
  assert.equal((await page.callsNamed("preview_log")).length, 1);
  await page.release("preview_log", { value: { ok: true, fights: FIGHTS } });
  await page.locator("panel").waitFor();
  await page.click("cancel");
  await page.click("rowInspects");
  await page.waitForCall("preview_log", 2);
});

test("the group list is asked for until one is had, then taken from the cache", async (t) => {
  await t.test("a second scan with a filled cache asks only for the preview", async (t) => {
    const page = await openPage(t, answers({ value: { ok: true, fights: FIGHTS } }));
    await inspect(page);
    await page.click("cancel");
    await inspect(page, 2);
    assert.equal((await page.callsNamed("list_groups")).length, 1);
    assert.equal(await page.count("groupOptions"), 3);
  });
  await t.test("a failing or empty group list leaves no choice and is asked for again", async (t) => {
    const page = await openPage(
      t,
      answers(
        { value: { ok: true, fights: FIGHTS } },
        {
          list_groups: {
            sequence: [
              { error: "network down" },
              { value: { ok: true, groups: [] } },
              { value: { ok: false, groups: GROUPS.groups } },
              { value: GROUPS },
            ],
          },
        },
      ),
    );
    for (let scan = 1; scan <= 3; scan += 1) {
      await inspect(page, scan);
      assert.equal(await page.count("groupSelect"), 0);
      await page.click("cancel");
    }
    await inspect(page, 4);
    assert.equal(await page.count("groupOptions"), 3);
    assert.equal(
      (await page.activity()).some((line) => line.includes("network")),
      false,
    );
  });
  await t.test("a group list that arrives while the preview fails is not kept", async (t) => {
    const page = await openPage(
      t,
      answers(
        { sequence: [{ error: "boom" }, { value: { ok: true, fights: FIGHTS } }] },
        {
          list_groups: { sequence: [{ hold: true }, { value: GROUPS }] },
        },
      ),
    );
    await page.click("rowInspects");
    await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("Scan failed"));
    await page.release("list_groups", { value: GROUPS });
    await inspect(page, 2);
    assert.equal((await page.callsNamed("list_groups")).length, 2);
  });
});

test("the group choice lists the cache's groups and marks the stored one", async (t) => {
  const page = await openPage(t, answers({ value: { ok: true, fights: FIGHTS } }));
  await inspect(page);
  assert.deepEqual(await page.texts("groupOptions"), ["Stand-in Guild · Main raid (default)", "Alt night", "Bench"]);
  assert.deepEqual(await page.locator("groupOptions").evaluateAll((options) => options.map((option) => option.value)), [
    "1",
    "2",
    "3",
  ]);
  assert.equal(await page.locator("groupSelect").inputValue(), "2");
  await page.locator("groupSelect").selectOption("3");
  assert.equal(await page.locator("groupSelect").inputValue(), "3");
});

test("a stored group missing from the cache shows the first group", async (t) => {
  const page = await openPage(
    t,
    answers(
      { value: { ok: true, fights: FIGHTS } },
      {
        "plugin:store|get": { value: { workspace: "Raiders", group: { id: 99, name: "Gone" }, logDir: "D:\\Logs" } },
      },
    ),
  );
  await inspect(page);
  assert.equal(await page.locator("groupSelect").inputValue(), "1");
});

test("ticks and toggles change the counts and the upload button", async (t) => {
  const page = await openPage(
    t,
    answers({
      value: {
        ok: true,
        fights: FIGHTS,
        zones: [
          { zone: "Spire", startTimes: [T1, T2] },
          { zone: "Hall", startTimes: [T3] },
        ],
      },
    }),
  );
  await inspect(page);
  await page.locator("picks").nth(0).uncheck();
  assert.equal(await page.text("panelCount"), "2 of 3 pulls selected");
  assert.deepEqual(await page.texts("zoneCounts"), ["1/2", "1/1"]);
  assert.deepEqual(await page.texts("zoneToggles"), ["All", "None"]);
  await page.click("zoneToggles", 1);
  assert.equal(await page.text("upload"), "Upload 1 pull");
  await page.locator("picks").nth(1).uncheck();
  assert.equal(await page.text("upload"), "Upload 0 pulls");
  assert.equal(await page.locator("upload").isDisabled(), true);
  await page.click("zoneToggles", 0);
  assert.deepEqual(await page.texts("zoneCounts"), ["2/2", "0/1"]);
  assert.equal(await page.text("upload"), "Upload 2 pulls");
  await page.click("upload");
  assert.equal(await page.count("panel"), 0);
  assert.equal(await page.count("logs"), 1);
});

test("ticking a pull far down the list keeps the list where it was scrolled", async (t) => {
  const fights = Array.from({ length: 40 }, (_, index) => ({
    startTime: T1 + index * 60_000,
    name: `Pull ${index}`,
    kill: true,
  }));
  const page = await openPage(
    t,
    answers({
      value: { ok: true, fights, zones: [{ zone: "Spire", startTimes: fights.map((fight) => fight.startTime) }] },
    }),
  );
  await inspect(page);
  const bottom = await page.scrollList(".izones", 100_000);
  assert.ok(bottom > 0);
  await page.locator("picks").nth(39).uncheck();
  assert.equal(await page.text("panelCount"), "39 of 40 pulls selected");
  await page.nextFrame();
  assert.equal(await page.scrollTop(".izones"), bottom);
});

test("two zones with one name: the toggle of either acts on the first", async (t) => {
  const page = await openPage(
    t,
    answers({
      value: {
        ok: true,
        fights: FIGHTS,
        zones: [
          { zone: `Twin "<b>" zone`, startTimes: [T1] },
          { zone: `Twin "<b>" zone`, startTimes: [T2, T3] },
        ],
      },
    }),
  );
  await inspect(page);
  await page.click("zoneToggles", 1);
  assert.deepEqual(await page.texts("zoneCounts"), ["0/1", "2/2"]);
  await page.click("zoneToggles", 1);
  assert.deepEqual(await page.texts("zoneCounts"), ["1/1", "2/2"]);
  assert.equal(await page.page.locator("#app b b, .izone b > b").count(), 0);
});

test("inserted panel texts show as text and add no element", async (t) => {
  const page = await openPage(
    t,
    answers(
      {
        value: {
          ok: true,
          fights: [{ startTime: T1, name: `<img src=x onerror="window.injected=1">`, kill: true }],
          zones: [{ zone: `" onclick="window.injected=2`, startTimes: [T1] }],
        },
      },
      {
        list_groups: {
          value: { ok: true, groups: [{ id: 5, name: `"><option>evil</option>`, guildName: "<i>Guild</i>" }] },
        },
      },
    ),
  );
  await inspect(page);
  assert.deepEqual(await page.texts("pullNames"), [`<img src=x onerror="window.injected=1">`]);
  assert.deepEqual(await page.texts("zoneNames"), [`" onclick="window.injected=2`]);
  assert.deepEqual(await page.texts("groupOptions"), [`<i>Guild</i> · "><option>evil</option>`]);
  await page.click("zoneToggles");
  assert.deepEqual(await page.texts("zoneCounts"), ["0/1"]);
  assert.equal(await page.page.locator("#app img:not(.logo), #app i, [onclick], [onerror]").count(), 0);
  assert.equal(await page.page.evaluate(() => window.injected), undefined);
});

test("Cancel closes the panel without a line or a call", async (t) => {
  const page = await openPage(t, answers({ value: { ok: true, fights: FIGHTS } }));
  await inspect(page);
  const before = (await page.calls()).length;
  await page.click("cancel");
  assert.equal(await page.count("panel"), 0);
  assert.equal(await page.count("setup"), 1);
  assert.equal((await page.calls()).length, before);
  assert.equal((await page.activity())[0], "Found 3 boss pulls — pick what to upload.");
});

test("the selection sends one zone as fights and several as groups, in each zone's order", async (t) => {
  const page = await openPage(t);
  const rows = [
    { zones: [["a", [1, 2]]], keep: [1, 2], want: { fights: "1,2" } },
    { zones: [["a", [2, 1]]], keep: [1, 2], want: { fights: "2,1" } },
    {
      zones: [
        ["a", [1]],
        ["b", [2, 3]],
      ],
      keep: [1, 2, 3],
      want: { groups: "1;2,3" },
    },
    {
      zones: [
        ["a", [1]],
        ["b", [2, 3]],
        ["c", [4]],
      ],
      keep: [2, 3],
      want: { fights: "2,3" },
    },
    {
      zones: [
        ["a", [1]],
        ["b", [2]],
      ],
      keep: [],
      want: {},
    },
    { zones: [["a", [1, 1]]], keep: [1], want: { fights: "1,1" } },
    {
      zones: [
        ["a", [1740859320000]],
        ["b", [1740864900000]],
      ],
      keep: [1740859320000, 1740864900000, 7],
      want: { groups: "1740859320000;1740864900000" },
    },
  ];
  const results = await page.evaluateModule(
    (module, cases) =>
      cases.map(({ zones, keep }) =>
        module.encodeSelection({
          zones: zones.map(([zone, startTimes]) => ({ zone, startTimes })),
          keep: new Set(keep),
        }),
      ),
    rows,
  );
  assert.deepEqual(
    results,
    rows.map((row) => row.want),
  );
});

test("a preview or group list holding anything leaves the page working", async (t) => {
  const rows = [
    { name: "a start time far beyond any date", startTime: 1e20 },
    { name: "a start time one past the last date", startTime: 8.64e15 + 1 },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const fights = [{ startTime: row.startTime, name: "Odd pull", kill: true }, null, 7, FIGHTS[0]];
      const page = await openPage(
        t,
        answers(
          { value: { ok: true, fights } },
          {
            list_groups: { value: { ok: true, groups: [null, GROUPS.groups[0], "x", [3]] } },
          },
        ),
      );
      await inspect(page);
      assert.deepEqual(page.errors, []);
      assert.deepEqual(await page.texts("pullRows"), ["Odd pullkillunknown", "Tidewarden Ysoldekill8:02:00 PM"]);
      assert.equal(await page.text("panelCount"), "2 of 2 pulls selected");
      assert.deepEqual(await page.texts("groupOptions"), ["Stand-in Guild · Main raid (default)"]);
      assert.equal((await page.activity())[0], "Found 2 boss pulls — pick what to upload.");
      // Nothing is left holding the page: the activity toggle, a second scan and an upload all run.
      await page.click("bar");
      assert.equal(await page.count("trail"), 1);
      await page.click("bar");
      await page.click("cancel");
      await inspect(page, 2);
      assert.equal(await page.count("panel"), 1);
      await page.click("upload");
      await page.waitForCall("upload_log");
    });
  }
  await t.test("zones that are not records are skipped", async (t) => {
    const page = await openPage(
      t,
      answers({ value: { ok: true, fights: FIGHTS, zones: [null, { zone: "Hall of Tides", startTimes: [T3] }, 4] } }),
    );
    await inspect(page);
    assert.deepEqual(await page.texts("zoneNames"), ["Hall of Tides"]);
    assert.deepEqual(page.errors, []);
  });
  await t.test("a preview whose pulls are none of them records finds nothing", async (t) => {
    const page = await openPage(t, answers({ value: { ok: true, fights: [null, "x"] } }));
    await inspect(page);
    assert.deepEqual(await page.activity(), [
      "✗ Nothing to upload in that log.",
      "Scanning WoWCombatLog-030125_201500.txt…",
    ]);
    assert.equal(await page.count("panel"), 0);
  });
});
