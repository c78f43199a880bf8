// Redraws patch the page: a press acts on the entry its control showed, whatever the lists did
// meanwhile, and focus, an open choice and every list's scroll position stay where they were.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BASE_URL, pageSuite } from "./support.js";

const openPage = pageSuite();

const log = (name) => ({ path: `D:\\Logs\\${name}.txt`, size: 3_000_000, mtime: 0 });
const [A, B, C, D] = ["A", "B", "C", "D"].map(log);
const report = (code, title) => ({ code, title, fights: 1, players: 20 });
const TWO_REPORTS = { ok: true, reports: [report("first", "First"), report("second", "Second")] };

const signedIn = (more = {}) => ({
  "plugin:store|get": { value: { workspace: "Raiders", logDir: "D:\\Logs" } },
  "host:credential|get": { value: "kept-token" },
  list_logs: { value: [A, B] },
  ...more,
});

// Holds the pointer down on the middle of the index-th element matching selector.
async function press(page, selector, index = 0) {
  const box = await page.page.locator(selector).nth(index).boundingBox();
  await page.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.page.mouse.down();
}

async function release(page) {
  await page.page.mouse.up();
  await page.settle();
}

// Clicks an element from the page's script, as a flow that the pressed pointer does not start.
function clickInPage(page, selector) {
  return page.page.evaluate((css) => document.querySelector(css).click(), selector);
}

async function openedUrls(page) {
  return (await page.callsNamed("open_url")).map((call) => call.args.url);
}

// One upload of the first row with two reports, the trail open: its links and chips are First and
// Second.
async function uploadTwoReports(page) {
  await page.click("rowUploads");
  await page.page.waitForFunction(() => document.querySelectorAll(".udone .ulink").length === 2);
  await page.click("bar");
}

test("a press acts on the entry that its control showed when the lists change before the release", async (t) => {
  const rows = [
    {
      name: "rows reordered by a refresh: the pressed row uploads",
      answers: { list_logs: { sequence: [{ value: [A, B] }, { value: [C, A, B] }] }, upload_log: { hold: true } },
      prepare: async () => {},
      control: [".loglist button.up", 0],
      change: async (page) => {
        await clickInPage(page, "#refresh");
        await page.waitForCall("list_logs", 2);
        await page.settle();
      },
      acted: async (page) => (await page.callsNamed("upload_log")).map((call) => call.args.path),
      expected: [A.path],
    },
    {
      name: "a trail link pressed, then a new activity line: the link's own report opens",
      answers: { upload_log: { value: TWO_REPORTS }, guess_log_dir: { value: null } },
      prepare: uploadTwoReports,
      control: [".acttrail .actlink", 1],
      change: async (page) => {
        await clickInPage(page, "#autodetect");
        await page.waitForCall("guess_log_dir");
        await page.settle();
      },
      acted: openedUrls,
      expected: [`${BASE_URL}/report/first`],
    },
    {
      name: "a chip pressed while another upload ends: the chip's own report opens",
      answers: {
        upload_log: {
          sequence: [
            { value: TWO_REPORTS },
            { value: { ok: true, reports: [report("third", "Third"), report("fourth", "Fourth")] } },
          ],
        },
      },
      prepare: uploadTwoReports,
      control: [".udone .ulink", 1],
      change: async (page) => {
        await clickInPage(page, ".loglist button.up");
        await page.waitForCall("plugin:notification|notify", 2);
        await page.settle();
      },
      acted: openedUrls,
      expected: [`${BASE_URL}/report/second`],
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      const page = await openPage(t, signedIn(row.answers));
      await page.page.waitForFunction(() => document.querySelectorAll(".loglist button.up").length === 2);
      await row.prepare(page);
      await press(page, ...row.control);
      await row.change(page);
      await release(page);
      assert.deepEqual(await row.acted(page), row.expected);
      assert.deepEqual(page.errors, []);
    });
  }
});

test("a focused Refresh does not end a press elsewhere: the row's click is taken", async (t) => {
  // The refresh's listing is held, so nothing redraws before the press and Refresh keeps the focus.
  const page = await openPage(
    t,
    signedIn({ list_logs: { sequence: [{ value: [A, B] }, { hold: true }] }, upload_log: { hold: true } }),
  );
  await page.page.waitForFunction(() => document.querySelectorAll(".loglist button.up").length === 2);
  await page.click("refresh");
  await page.waitForHeld("list_logs");
  assert.equal(await page.page.evaluate(() => document.activeElement.id), "refresh");
  await press(page, ".loglist button.up", 1);
  await page.emit("upload-progress", { stage: "reading", sent: 0, total: 10 });
  await release(page);
  assert.deepEqual(
    (await page.callsNamed("upload_log")).map((call) => call.args.path),
    [B.path],
  );
});

test("keyboard focus stays on its control across twenty progress events", async (t) => {
  const page = await openPage(t, signedIn());
  await page.page.waitForFunction(() => document.querySelectorAll(".loglist button.up").length === 2);
  await page.locator("rowUploads").nth(1).focus();
  for (let sent = 1; sent <= 20; sent += 1) {
    await page.emit("upload-progress", { stage: "sending", sent, total: 20 });
  }
  assert.equal(await page.text("stage"), "Uploading");
  assert.equal(
    await page.page.evaluate(() => document.activeElement === document.querySelectorAll(".loglist button.up")[1]),
    true,
  );
  // The next Tab goes on from there: to the second row's neighbour, not back to the page's top.
  await page.page.keyboard.press("Shift+Tab");
  assert.equal(await page.page.evaluate(() => document.activeElement.className), "ghost small inspect");
});

// Scrolls the list further down and redraws. Answers whether the list is still the same element,
// and whether it shows the same item at its top edge as before the redraw: a line drawn above it
// moves the list's offset with it, and the player's view stays.
async function keptAcrossRedraw(page, selector, redraw) {
  const scrolled = await page.scrollList(selector, (await page.scrollTop(selector)) + 40);
  assert.ok(scrolled > 0, `${selector} scrolls`);
  const list = await page.page.locator(selector).elementHandle();
  const itemInView = () =>
    list.evaluateHandle((element) => {
      const box = element.getBoundingClientRect();
      return document.elementFromPoint(box.left + 20, box.top + 2).closest("li");
    });
  const before = await itemInView();
  await redraw();
  const after = await itemInView();
  return [await list.evaluate((old) => old.isConnected), await before.evaluate((item, now) => item === now, after)];
}

test("the log list and the trail keep their scroll positions across redraws", async (t) => {
  const logs = Array.from({ length: 50 }, (_, index) => log(`WoWCombatLog-${index}`));
  const page = await openPage(t, signedIn({ list_logs: { value: logs }, guess_log_dir: { value: null } }));
  await page.page.waitForFunction(() => document.querySelectorAll(".loglist > li").length === 50);
  for (let line = 0; line < 20; line += 1) await clickInPage(page, "#autodetect");
  await page.waitForCall("guess_log_dir", 20);
  await page.click("bar");
  const redraws = [
    ["a progress event", () => page.emit("upload-progress", { stage: "reading", sent: 0, total: 10 })],
    ["a new activity line", () => clickInPage(page, "#autodetect").then(() => page.settle())],
  ];
  for (const selector of [".loglist", ".acttrail"]) {
    for (const [what, redraw] of redraws) {
      assert.deepEqual(await keptAcrossRedraw(page, selector, redraw), [true, true], `${selector} after ${what}`);
    }
  }
});

test("the open group choice and the zone list stay as they were across a redraw", async (t) => {
  const T = Date.UTC(2025, 2, 1, 20, 0, 0);
  const fights = Array.from({ length: 30 }, (_, index) => ({ startTime: T + index * 60_000, name: `Boss ${index}` }));
  const page = await openPage(
    t,
    signedIn({
      preview_log: { value: { ok: true, fights } },
      list_groups: {
        value: {
          ok: true,
          groups: [
            { id: 1, name: "Main raid" },
            { id: 2, name: "Alt night" },
          ],
        },
      },
    }),
  );
  await page.click("rowInspects");
  await page.page.waitForSelector("#igroup");
  const redraw = () => page.emit("upload-progress", { stage: "reading", sent: 0, total: 10 });
  assert.deepEqual(await keptAcrossRedraw(page, ".izones", redraw), [true, true]);

  await page.click("groupSelect");
  const choice = await page.locator("groupSelect").elementHandle();
  const state = () =>
    choice.evaluate((select) => [select.isConnected, select.matches(":open"), document.activeElement === select]);
  assert.deepEqual(await state(), [true, true, true]);
  await page.emit("upload-progress", { stage: "compressing", sent: 1, total: 10 });
  assert.deepEqual(await state(), [true, true, true]);
  await page.page.keyboard.press("ArrowDown");
  await page.page.keyboard.press("Enter");
  assert.equal(await page.locator("groupSelect").inputValue(), "2");
});

test("rows and trail lines keep their order and their elements as entries come and go", async (t) => {
  const page = await openPage(
    t,
    signedIn({
      list_logs: { sequence: [{ value: [A, B, C] }, { value: [D, A, C] }, { value: [C, B] }] },
      guess_log_dir: { value: null },
    }),
  );
  const rows = () =>
    page.page.evaluate(() => [...document.querySelectorAll(".loglist .lname")].map((name) => name.textContent));
  const rowOf = (name) => page.page.locator(".loglist > li", { hasText: name }).elementHandle();
  await page.page.waitForFunction(() => document.querySelectorAll(".loglist .lname").length === 3);
  const kept = { A: await rowOf("A.txt"), C: await rowOf("C.txt") };
  await page.click("refresh");
  await page.waitForCall("list_logs", 2);
  await page.page.waitForFunction(() => document.querySelector(".loglist .lname").textContent === "D.txt");
  assert.deepEqual(await rows(), ["D.txt", "A.txt", "C.txt"]);
  assert.deepEqual(await Promise.all([kept.A, kept.C].map((row) => row.evaluate((element) => element.isConnected))), [
    true,
    true,
  ]);
  await page.click("refresh");
  await page.waitForCall("list_logs", 3);
  await page.page.waitForFunction(() => document.querySelectorAll(".loglist .lname").length === 2);
  assert.deepEqual(await rows(), ["C.txt", "B.txt"]);
  assert.equal(await kept.C.evaluate((element) => element.isConnected), true);

  await page.click("detect");
  await page.waitForCall("guess_log_dir");
  await page.click("bar");
  const oldest = await page.page.locator(".acttrail > li").elementHandle();
  for (let line = 0; line < 3; line += 1) await page.click("detect");
  await page.waitForCall("guess_log_dir", 4);
  await page.settle();
  assert.equal(await page.count("trailItems"), 4);
  assert.equal(
    await oldest.evaluate((element) => element.isConnected && element === element.parentNode.lastElementChild),
    true,
  );
});
