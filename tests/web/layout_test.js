// The window's edges: however many result chips, trail lines and zones there are, and however long
// the names, every control stays inside the 420 x 620 window, visible and clickable.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pageSuite } from "./support.js";

const openPage = pageSuite();

const LONG = "L".repeat(200);
const logs = (name = "WoWCombatLog-1.txt") =>
  Array.from({ length: 8 }, (_, index) => ({ path: `D:\\Logs\\${index}-${name}`, size: 3_000_000 + index, mtime: 0 }));
const reports = (count, title = "Spire of the Drowned Sun") =>
  Array.from({ length: count }, (_, index) => ({
    code: `R${index}`,
    title: `${title} ${index + 1}`,
    fights: 4,
    players: 20,
  }));
const pull = (minutes) => ({
  startTime: Date.UTC(2025, 2, 1, 20, minutes),
  name: `Boss ${minutes}`,
  kill: minutes % 2 === 0,
});
const fights = Array.from({ length: 40 }, (_, index) => pull(index));
const zones = Array.from({ length: 8 }, (_, index) => ({
  zone: `Zone ${index + 1}`,
  startTimes: fights.slice(index * 5, index * 5 + 5).map((fight) => fight.startTime),
}));

const answers = ({ chips = 0, workspace = "Raiders", fileName, title, update = false } = {}) => ({
  "plugin:store|get": { value: { workspace, group: { id: 7, name: "Main raid" }, logDir: "D:\\Logs" } },
  "host:credential|get": { value: "kept-token" },
  list_logs: { value: logs(fileName) },
  upload_log: { value: { ok: true, reports: reports(chips, title) } },
  preview_log: { value: { ok: true, fights, zones } },
  list_groups: { value: { ok: true, groups: [{ id: 7, name: "Main raid", guildName: "", isDefault: true }] } },
  ...(update && {
    "plugin:updater|check": { value: { rid: 1, version: "0.6.0", currentVersion: "0.5.2", notes: "", date: null } },
  }),
});

// Every control in the page, each brought into view inside its own scrolling list (never by
// scrolling the page), must lie wholly inside the window and be the element at its own centre.
// Answers the controls that fail, with what covers them.
function unreachableControls() {
  const scrollers = ".loglist, .izones, .acttrail, .udone";
  const failures = [];
  if (document.scrollingElement.scrollTop !== 0 || document.body.scrollTop !== 0) failures.push("the page scrolled");
  for (const control of document.querySelectorAll("button, select, input")) {
    const scroller = control.closest(scrollers);
    if (scroller) {
      const inner = control.getBoundingClientRect();
      const outer = scroller.getBoundingClientRect();
      scroller.scrollTop += inner.top - outer.top - (outer.height - inner.height) / 2;
    }
    const box = control.getBoundingClientRect();
    const name = control.id || control.className || control.tagName;
    const inside =
      box.width > 0 && box.height > 0 && box.left >= 0 && box.top >= 0 && box.right <= 420 && box.bottom <= 620;
    const withinList =
      !scroller ||
      (() => {
        const outer = scroller.getBoundingClientRect();
        return box.top >= outer.top - 0.5 && box.bottom <= outer.bottom + 0.5;
      })();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    const own = hit !== null && (control === hit || control.contains(hit) || hit.control === control);
    if (!inside || !withinList || !own) {
      failures.push(
        `${name} at ${Math.round(box.left)},${Math.round(box.top)} ${Math.round(box.width)}x${Math.round(box.height)}` +
          ` covered by ${hit ? hit.id || hit.className || hit.tagName : "nothing"}`,
      );
    }
  }
  return failures;
}

// The log list's own height, and its first row's.
const listRoom = (page) =>
  page.page.evaluate(() => {
    const list = document.querySelector(".loglist");
    return { list: list.clientHeight, row: list.firstElementChild.getBoundingClientRect().height };
  });

async function uploadFromRow(page) {
  await page.click("rowUploads");
  await page.waitForCall("upload_log");
  await page.page.waitForSelector(".udone");
}

test("with many result chips every control stays reachable and the log list keeps room for rows", async (t) => {
  const cases = [
    { chips: 20, trail: false, update: false },
    { chips: 20, trail: true, update: false },
    { chips: 60, trail: true, update: false },
    { chips: 60, trail: true, update: true },
    { chips: 16, trail: false, update: true, title: LONG },
  ];
  for (const row of cases) {
    await t.test(JSON.stringify({ ...row, title: row.title && "long" }), async (t) => {
      const page = await openPage(t, answers(row));
      if (row.update) await page.page.waitForSelector("#doupdate");
      await uploadFromRow(page);
      if (row.trail) await page.click("bar");
      assert.deepEqual(await page.page.evaluate(unreachableControls), []);
      const room = await listRoom(page);
      assert.ok(room.list >= 2 * room.row, `the log list is ${room.list}px high for ${room.row}px rows`);
      // The chips scroll inside their own row instead of pushing the footer up.
      assert.equal(await page.count("chips"), row.chips);
    });
  }
});

test("with the inspection open above many chips, Cancel and Upload stay clickable", async (t) => {
  for (const row of [
    { chips: 20, update: false },
    { chips: 60, update: true },
  ]) {
    await t.test(JSON.stringify(row), async (t) => {
      const page = await openPage(t, answers(row));
      if (row.update) await page.page.waitForSelector("#doupdate");
      await uploadFromRow(page);
      await page.click("bar");
      await page.click("rowInspects");
      await page.locator("panel").waitFor();
      assert.deepEqual(await page.page.evaluate(unreachableControls), []);
      await page.click("cancel");
      await page.locator("logs").waitFor();
    });
  }
});

test("a long workspace name leaves Sign out on one line", async (t) => {
  const page = await openPage(t, answers({ workspace: LONG }));
  const [signOut, detect] = await Promise.all(
    ["signout", "autodetect"].map((id) =>
      page.page.locator(`#${id}`).evaluate((button) => button.getBoundingClientRect().height),
    ),
  );
  assert.equal(signOut, detect);
  assert.deepEqual(await page.page.evaluate(unreachableControls), []);
});

test("the open trail shows every long line whole, wrapped, and only the bar cuts its line", async (t) => {
  const page = await openPage(t, {
    ...answers({ fileName: `${LONG}.txt` }),
    guess_log_dir: { value: null },
    upload_log: {
      sequence: [{ error: `Upload failed: ${"E".repeat(200)}` }, { value: { ok: true, reports: reports(1, LONG) } }],
    },
  });
  await page.click("detect");
  await page.waitForCall("list_logs", 2);
  await page.click("rowUploads");
  await page.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("✗ Upload error"));
  await uploadFromRow(page);
  await page.click("bar");
  const drawn = await page.page.evaluate(() => {
    const list = document.querySelector(".acttrail");
    const box = list.getBoundingClientRect();
    const inside = (rect) => rect.left >= box.left - 0.5 && rect.right <= box.right + 0.5;
    const line = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      const rects = [...range.getClientRects()];
      return {
        text: element.textContent.slice(12, 40),
        whole: element.scrollWidth <= element.clientWidth && rects.every(inside),
        wrapped: new Set(rects.map((rect) => Math.round(rect.top))).size > 1,
      };
    };
    const bar = document.querySelector(".actlast");
    return {
      sideways: list.scrollWidth - list.clientWidth,
      height: list.clientHeight,
      scrolls: list.scrollHeight > list.clientHeight,
      lines: [...list.querySelectorAll(":scope > li, .actlink")].map(line),
      arrow: inside(document.querySelector(".actgo").getBoundingClientRect()),
      bar: { cut: bar.scrollWidth > bar.clientWidth, ellipsis: getComputedStyle(bar).textOverflow },
    };
  });
  assert.equal(drawn.sideways, 0);
  assert.ok(drawn.height <= 140 && drawn.scrolls, `the trail is ${drawn.height}px high and scrolls: ${drawn.scrolls}`);
  assert.deepEqual(
    drawn.lines.filter((line) => !line.whole),
    [],
    "every line lies inside the trail",
  );
  const long = ["✓ Uploaded: LLLL", "✗ Upload error: ", "Uploading 0-LLLL", "Couldn't auto-de"];
  for (const start of long) {
    assert.ok(
      drawn.lines.some((line) => line.text.startsWith(start) && line.wrapped),
      `a line beginning ${start} wraps`,
    );
  }
  assert.equal(drawn.arrow, true);
  assert.deepEqual(drawn.bar, { cut: true, ellipsis: "ellipsis" });
  assert.deepEqual(await page.page.evaluate(unreachableControls), []);
});
