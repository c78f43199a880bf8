// Sign-in and sign-out, the Logs folder, the watch switch and the log list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "./support.js";

const openPage = pageSuite();

const signedIn = (record = {}) => ({
  "plugin:store|get": { value: { workspace: "Raiders", ...record } },
  "host:credential|get": { value: "kept-token" },
});

const lastSaved = async (page) => (await page.callsNamed("plugin:store|set")).at(-1)?.args.value;

test("a sign-in answer signs the user in and says where uploads go", async (t) => {
  const rows = [
    {
      answer: { token: "new-token", workspace: "Raiders", group: { id: 1, name: "Main raid" } },
      line: "Connected to Raiders · Main raid.",
      status: "Connected",
      saved: ["host:credential|set"],
    },
    {
      answer: { token: "new-token", workspace: "Raiders", group: null },
      line: "Connected to Raiders.",
      status: "Connected",
      saved: ["host:credential|set"],
    },
  ];
  for (const row of rows) {
    await t.test(row.line + " " + JSON.stringify(row.answer.token), async (t) => {
      const page = await openPage(t, { sign_in: { value: row.answer } });
      await page.click("signIn");
      await page.waitForCall("plugin:store|save");
      await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("Connected"));
      assert.deepEqual((await page.callsNamed("sign_in"))[0].args, { baseUrl: "https://reports.quarvane-gg.example" });
      assert.deepEqual(await page.activity(), [row.line, "Opening browser to sign in…"]);
      assert.equal(await page.text("status"), row.status);
      const names = await page.names();
      assert.equal(names[names.indexOf("sign_in") + 1], row.saved[0]);
      const saved = await lastSaved(page);
      assert.equal(saved.workspace, "Raiders");
      assert.deepEqual(saved.group, row.answer.group);
      assert.equal("token" in saved, false);
      if (row.status === "Connected") {
        assert.equal(await page.text("target"), row.line.slice("Connected to ".length, -1));
      }
    });
  }
});

test("a failed sign-in says so and changes nothing", async (t) => {
  const page = await openPage(t, { sign_in: { error: "Sign-in timed out. Please try again." } });
  await page.click("signIn");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("failed"));
  assert.deepEqual(await page.activity(), [
    "Sign-in failed or cancelled: Sign-in timed out. Please try again.",
    "Opening browser to sign in…",
  ]);
  assert.equal(await page.text("status"), "Not signed in");
  assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
});

test("a sign-in whose save fails shows the signed-in screen and the save's error", async (t) => {
  const page = await openPage(t, {
    sign_in: { value: { token: "new-token", workspace: "Raiders", group: null } },
    "host:credential|set": { error: "The keyring is locked" },
  });
  await page.click("signIn");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("failed"));
  assert.deepEqual(await page.activity(), [
    "Sign-in failed or cancelled: The keyring is locked",
    "Opening browser to sign in…",
  ]);
  assert.equal(await page.text("status"), "Connected");
  assert.deepEqual(await page.callsNamed("plugin:store|set"), []);
});

test("a second click while a sign-in is pending starts a second sign-in; answers land in order", async (t) => {
  const page = await openPage(t, { sign_in: { hold: true } });
  await page.click("signIn");
  await page.click("signIn");
  await page.waitForCall("sign_in", 2);
  assert.deepEqual(await page.activity(), ["Opening browser to sign in…", "Opening browser to sign in…"]);
  await page.release("sign_in", { value: { token: "first", workspace: "First", group: null } });
  await page.release("sign_in", { value: { token: "second", workspace: "Second", group: null } });
  await page.waitForCall("plugin:store|save", 2);
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("Second"));
  assert.equal(await page.text("target"), "Second");
  assert.deepEqual(
    (await page.callsNamed("host:credential|set")).map((call) => call.args.token),
    ["first", "second"],
  );
});

test("sign-out shows the hero, deletes the token and keeps the folder and the uploaded sizes", async (t) => {
  const file = { path: "D:\\Logs\\WoWCombatLog-1.txt", size: 100, mtime: 0 };
  const page = await openPage(t, {
    ...signedIn({
      group: { id: 1, name: "Main raid" },
      logDir: "D:\\Logs",
      watch: true,
      uploadedUpTo: { [file.path]: 40 },
    }),
    list_logs: { value: [file] },
    sign_in: { value: { token: "again", workspace: "Raiders", group: null } },
  });
  assert.equal(await page.text("rowUploads"), "Upload new part");
  await page.click("signOut");
  await page.waitForCall("plugin:store|save");
  assert.equal(await page.count("hero"), 1);
  assert.deepEqual(await page.callsNamed("host:credential|delete"), [{ name: "host:credential|delete", args: {} }]);
  const saved = await lastSaved(page);
  assert.deepEqual(
    {
      workspace: saved.workspace,
      group: saved.group,
      watch: saved.watch,
      logDir: saved.logDir,
      uploadedUpTo: saved.uploadedUpTo,
    },
    { workspace: null, group: null, watch: false, logDir: "D:\\Logs", uploadedUpTo: { [file.path]: 40 } },
  );
  assert.deepEqual(await page.activity(), ["Watching the Logs folder for new raids…"]);
  await page.click("signIn");
  await page.waitForCall("plugin:store|save", 2);
  await page.page.locator(".setup").waitFor();
  assert.equal(await page.text("rowUploads"), "Upload new part");
  assert.equal(await page.locator("watch").isChecked(), false);
});

test("detection sets the folder it finds, or says it found none, and refreshes the list", async (t) => {
  const rows = [
    {
      answer: { value: "/C:/Games/World of Warcraft/_retail_/Logs" },
      line: "Found Logs folder: /C:/Games/World of Warcraft/_retail_/Logs",
      folder: "/C:/Games/World of Warcraft/_retail_/Logs",
      saves: 1,
    },
    {
      answer: { value: null },
      line: "Couldn't auto-detect the Logs folder — pick it manually.",
      folder: "D:\\Logs",
      saves: 0,
    },
    {
      answer: { value: "" },
      line: "Couldn't auto-detect the Logs folder — pick it manually.",
      folder: "D:\\Logs",
      saves: 0,
    },
    {
      answer: { error: "no home folder" },
      line: "Couldn't auto-detect the Logs folder — pick it manually.",
      folder: "D:\\Logs",
      saves: 0,
    },
  ];
  for (const row of rows) {
    await t.test(JSON.stringify(row.answer), async (t) => {
      const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs" }), guess_log_dir: row.answer });
      await page.click("detect");
      await page.waitForCall("list_logs", 2);
      await page.page.waitForFunction(() => document.querySelector(".actlast").textContent !== "Nothing yet.");
      assert.deepEqual(await page.activity(), [row.line]);
      assert.equal(await page.text("folder"), row.folder);
      assert.equal((await page.callsNamed("list_logs")).at(-1).args.dir, row.folder);
      assert.equal((await page.callsNamed("plugin:store|save")).length, row.saves);
    });
  }
});

test("the folder dialog starts at the folder; cancelling it writes nothing and does not redraw", async (t) => {
  const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs" }), "plugin:dialog|open": { value: null } });
  await page.page.evaluate(() => {
    document.querySelector(".wrap").dataset.drawn = "before";
  });
  await page.click("choose");
  await page.waitForCall("plugin:dialog|open");
  await page.settle();
  assert.deepEqual((await page.callsNamed("plugin:dialog|open"))[0].args, {
    title: "Select your WoW Logs folder",
    directory: true,
    defaultPath: "D:\\Logs",
  });
  assert.equal(await page.page.locator(".wrap[data-drawn=before]").count(), 1);
  assert.deepEqual(await page.activity(), []);
  assert.deepEqual(await page.callsNamed("plugin:store|save"), []);
});

test("a chosen folder is saved, logged and listed; without a folder the dialog has no start", async (t) => {
  const page = await openPage(t, {
    ...signedIn(),
    "plugin:dialog|open": { value: "E:\\Logs" },
    list_logs: { value: [{ path: "E:\\Logs\\WoWCombatLog-1.txt", size: 5_000_000, mtime: 0 }] },
  });
  await page.click("choose");
  await page.waitForCall("list_logs");
  await page.page.locator(".loglist .lname").waitFor();
  assert.deepEqual((await page.callsNamed("plugin:dialog|open"))[0].args, {
    title: "Select your WoW Logs folder",
    directory: true,
  });
  assert.equal((await lastSaved(page)).logDir, "E:\\Logs");
  assert.deepEqual(await page.activity(), ["Logs folder set: E:\\Logs"]);
  assert.deepEqual(await page.texts("rowNames"), ["WoWCombatLog-1.txt"]);
});

test("the watch switch saves its state; turning it off says Stopped watching.", async (t) => {
  const page = await openPage(t, signedIn({ logDir: "D:\\Logs" }));
  await page.click("watch");
  await page.waitForCall("plugin:store|save", 1);
  assert.equal((await lastSaved(page)).watch, true);
  await page.page.waitForFunction(() => document.querySelector("#watch").checked);
  await page.click("watch");
  await page.waitForCall("plugin:store|save", 2);
  assert.equal((await lastSaved(page)).watch, false);
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("Stopped"));
  assert.deepEqual(await page.activity(), ["Stopped watching.", "Watching the Logs folder for new raids…"]);
  assert.equal(await page.locator("watch").isChecked(), false);
});

test("a watch switch whose save fails shows what is saved and says why", async (t) => {
  const failure =
    "Cannot write /home/me/.local/share/com.quarvane.uploader/config.json: Permission denied (os error 13)";
  const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs" }), "plugin:store|save": { error: failure } });
  await page.click("watch");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("watch setting"));
  assert.deepEqual(await page.activity(), [`✗ Couldn't save the watch setting: ${failure}`]);
  assert.equal(await page.locator("watch").isChecked(), false);
  const intervals = await page.page.evaluate(() => window.__host.intervals);
  assert.equal(intervals.includes(5000), false);
  // Once the folder can be written again the switch works as before.
  await page.page.evaluate(() => {
    window.__host.answers["plugin:store|save"] = { value: null };
  });
  await page.click("watch");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("Watching"));
  assert.equal(await page.locator("watch").isChecked(), true);
  assert.equal((await lastSaved(page)).watch, true);
});

test("log rows with times no date stands for, or entries that are not files, still draw", async (t) => {
  const files = [
    { path: "D:\\Logs\\WoWCombatLog-far.txt", size: 2_000_000, mtime: 1e20 },
    null,
    "D:\\Logs\\WoWCombatLog-text.txt",
    { path: "D:\\Logs\\WoWCombatLog-abc.txt", size: 1, mtime: "abc" },
    { path: "D:\\Logs\\WoWCombatLog-ok.txt", size: 1, mtime: Date.UTC(2025, 1, 26, 23, 5, 9) },
  ];
  const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs" }), list_logs: { value: files } });
  await page.locator("rows").first().waitFor();
  assert.deepEqual(page.errors, []);
  assert.deepEqual(await page.texts("rowNames"), [
    "WoWCombatLog-far.txt",
    "WoWCombatLog-abc.txt",
    "WoWCombatLog-ok.txt",
  ]);
  assert.deepEqual(await page.texts("rowMetas"), ["2 MB · unknown", "0 MB · unknown", "0 MB · 2/26/2025, 11:05:09 PM"]);
});

test("sizes are whole decimal megabytes, halves going up, then the date and time", async (t) => {
  const sizes = [499_999, 500_000, 1_499_999, 1_500_000];
  const mtime = Date.UTC(2025, 1, 26, 23, 5, 9);
  const page = await openPage(t, {
    ...signedIn({ logDir: "D:\\Logs" }),
    list_logs: { value: sizes.map((size, index) => ({ path: `D:\\Logs\\WoWCombatLog-${index}.txt`, size, mtime })) },
  });
  assert.deepEqual(await page.texts("rowMetas"), [
    "0 MB · 2/26/2025, 11:05:09 PM",
    "1 MB · 2/26/2025, 11:05:09 PM",
    "1 MB · 2/26/2025, 11:05:09 PM",
    "2 MB · 2/26/2025, 11:05:09 PM",
  ]);
});

test("row buttons read Upload, Upload new part or ✓ Uploaded from the recorded size", async (t) => {
  const rows = [
    { size: 0, recorded: undefined, label: "✓ Uploaded", done: true },
    { size: 100, recorded: 100, label: "✓ Uploaded", done: true },
    { size: 100, recorded: 150, label: "✓ Uploaded", done: true },
    { size: 100, recorded: 1, label: "Upload new part", done: false },
    { size: 100, recorded: 99, label: "Upload new part", done: false },
    { size: 100, recorded: undefined, label: "Upload", done: false },
    { size: 100, recorded: 0, label: "Upload", done: false },
  ];
  const files = rows.map((row, index) => ({ path: `D:\\Logs\\WoWCombatLog-${index}.txt`, size: row.size, mtime: 0 }));
  const uploadedUpTo = Object.fromEntries(
    rows.flatMap((row, index) => (row.recorded === undefined ? [] : [[files[index].path, row.recorded]])),
  );
  const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs", uploadedUpTo }), list_logs: { value: files } });
  assert.deepEqual(
    await page.texts("rowUploads"),
    rows.map((row) => row.label),
  );
  const done = await page
    .locator("rowUploads")
    .evaluateAll((buttons) => buttons.map((button) => button.classList.contains("done")));
  assert.deepEqual(
    done,
    rows.map((row) => row.done),
  );
  assert.deepEqual(
    await page.texts("rowInspects"),
    rows.map(() => "Inspect"),
  );
  assert.equal(await page.locator("rowUploads").first().isEnabled(), true);
});

test("the list shows the files in the order given; an empty or failing listing says so", async (t) => {
  const files = ["c", "a", "b"].map((name) => ({ path: `D:\\Logs/WoWCombatLog-${name}.txt`, size: 1, mtime: 0 }));
  await t.test("listed", async (t) => {
    const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs" }), list_logs: { value: files } });
    assert.deepEqual(await page.texts("rowNames"), ["WoWCombatLog-c.txt", "WoWCombatLog-a.txt", "WoWCombatLog-b.txt"]);
  });
  await t.test("failing", async (t) => {
    const page = await openPage(t, { ...signedIn({ logDir: "D:\\Logs" }), list_logs: { error: "boom" } });
    assert.equal(await page.text("emptyList"), "No WoWCombatLog files here yet.");
    assert.deepEqual(await page.activity(), []);
  });
});

const numberedLogs = (count, folder = "D:\\Logs") =>
  Array.from({ length: count }, (_, index) => ({ path: `${folder}\\WoWCombatLog-${index}.txt`, size: 1, mtime: 0 }));

// The first and last drawn names, the lines of logs not drawn, and the rows' ids.
const drawnList = (page) =>
  page.page.evaluate(() => {
    const names = [...document.querySelectorAll(".loglist .lname")].map((name) => name.textContent);
    return {
      rows: names.length,
      first: names[0],
      last: names.at(-1),
      lines: [...document.querySelectorAll(".loglist > li.lmore")].map((line) => line.textContent),
      ids: [...document.querySelectorAll(".loglist > li[id]")].map((row) => row.id),
    };
  });

test("a long list draws the newest fifty rows and a line for the older ones", async (t) => {
  const rows = [
    { count: 50, rows: 50, lines: [] },
    { count: 51, rows: 50, lines: ["1 older log not shownShow older"] },
    { count: 100_000, rows: 50, lines: ["99950 older logs not shownShow older"] },
  ];
  for (const row of rows) {
    await t.test(String(row.count), async (t) => {
      const page = await openPage(t, {
        ...signedIn({ logDir: "D:\\Logs" }),
        list_logs: { value: numberedLogs(row.count) },
      });
      await page.page.waitForFunction(() => document.querySelector(".loglist .lname") !== null);
      const drawn = await drawnList(page);
      assert.deepEqual([drawn.rows, drawn.first, drawn.lines], [row.rows, "WoWCombatLog-0.txt", row.lines]);
    });
  }
});

test("the older and newer logs are reached fifty at a time, and their buttons act on their own logs", async (t) => {
  const page = await openPage(t, {
    ...signedIn({ logDir: "D:\\Logs" }),
    list_logs: { value: numberedLogs(125) },
    guess_log_dir: { value: "E:\\Other" },
    upload_log: { hold: true },
  });
  await page.page.waitForFunction(() => document.querySelector(".loglist .lname") !== null);
  const pages = [
    {
      click: "#logolder",
      first: "WoWCombatLog-50.txt",
      last: "WoWCombatLog-99.txt",
      lines: ["50 newer logs not shownShow newer", "25 older logs not shownShow older"],
    },
    {
      click: "#logolder",
      first: "WoWCombatLog-100.txt",
      last: "WoWCombatLog-124.txt",
      lines: ["100 newer logs not shownShow newer"],
    },
    {
      click: "#lognewer",
      first: "WoWCombatLog-50.txt",
      last: "WoWCombatLog-99.txt",
      lines: ["50 newer logs not shownShow newer", "25 older logs not shownShow older"],
    },
  ];
  for (const step of pages) {
    await page.page.click(step.click);
    const drawn = await drawnList(page);
    assert.deepEqual([drawn.first, drawn.last, drawn.lines], [step.first, step.last, step.lines], step.click);
  }
  const drawn = await drawnList(page);
  assert.deepEqual(
    [drawn.ids[0], drawn.ids.at(-1)],
    ["log:D:\\Logs\\WoWCombatLog-50.txt", "log:D:\\Logs\\WoWCombatLog-99.txt"],
  );
  await page.locator("rowUploads").nth(5).click();
  await page.waitForHeld("upload_log");
  assert.equal((await page.callsNamed("upload_log"))[0].args.path, "D:\\Logs\\WoWCombatLog-55.txt");
  // A redraw keeps the page; another folder's list starts at its newest log.
  await page.emit("upload-progress", { stage: "reading", sent: 0, total: 1 });
  assert.equal((await drawnList(page)).first, "WoWCombatLog-50.txt");
  await page.click("detect");
  await page.waitForCall("list_logs", 2);
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("E:\\Other"));
  assert.deepEqual((await drawnList(page)).lines, ["75 older logs not shownShow older"]);
  assert.equal((await drawnList(page)).first, "WoWCombatLog-0.txt");
});

test("a refresh drops the recorded sizes of files gone from the folder, and only those", async (t) => {
  const rows = [
    {
      folder: "D:\\Logs",
      listed: ["D:\\Logs\\WoWCombatLog-kept.txt"],
      gone: ["D:\\Logs\\WoWCombatLog-gone.txt", "D:\\Logs/WoWCombatLog-slash.txt"],
      stay: [
        "D:\\Logs\\WoWCombatLog-kept.txt",
        "D:\\Logs2\\WoWCombatLog-sibling.txt",
        "D:\\Logs\\sub\\WoWCombatLog-sub.txt",
        "d:\\logs\\WoWCombatLog-case.txt",
        "E:\\Other\\WoWCombatLog-other.txt",
        "D:\\Logs",
        "D:\\Logs\\",
      ],
    },
    {
      folder: "D:\\Logs\\",
      listed: ["D:\\Logs\\WoWCombatLog-kept.txt"],
      gone: ["D:\\Logs\\WoWCombatLog-gone.txt"],
      stay: ["D:\\Logs\\sub\\WoWCombatLog-sub.txt"],
    },
    {
      folder: "D:",
      listed: ["D:WoWCombatLog-kept.txt"],
      gone: ["D:WoWCombatLog-gone.txt"],
      stay: ["D:\\WoWCombatLog-root.txt", "D:/WoWCombatLog-root.txt"],
    },
    {
      folder: "/home/me/Logs",
      listed: ["/home/me/Logs/WoWCombatLog-kept.txt"],
      gone: ["/home/me/Logs/WoWCombatLog-gone.txt"],
      stay: ["/home/me/Logs2/WoWCombatLog-x.txt"],
    },
  ];
  for (const row of rows) {
    await t.test(row.folder, async (t) => {
      const uploadedUpTo = Object.fromEntries([...row.gone, ...row.stay].map((path) => [path, 7]));
      const page = await openPage(t, {
        ...signedIn({ logDir: row.folder, uploadedUpTo }),
        list_logs: { value: row.listed.map((path) => ({ path, size: 7, mtime: 0 })) },
      });
      await page.waitForCall("plugin:store|save");
      assert.deepEqual(Object.keys((await lastSaved(page)).uploadedUpTo).sort(), [...row.stay].sort());
      assert.equal((await page.callsNamed("plugin:store|save")).length, 1);
    });
  }
  for (const [name, listing] of [
    ["empty", { value: [] }],
    ["failing", { error: "boom" }],
  ]) {
    await t.test(`a listing that is ${name} removes nothing`, async (t) => {
      const page = await openPage(t, {
        ...signedIn({ logDir: "D:\\Logs", uploadedUpTo: { "D:\\Logs\\WoWCombatLog-gone.txt": 7 } }),
        list_logs: listing,
      });
      await page.click("refresh");
      await page.waitForCall("list_logs", 2);
      await page.settle();
      assert.deepEqual(await page.callsNamed("plugin:store|save"), []);
    });
  }
});
