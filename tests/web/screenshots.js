// Takes the page's screenshots at the window's size into build/ for a person to look at:
//   node tests/web/screenshots.js
import { mkdir } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { launchChromium, openPageIn, startPageServer } from "./support.js";

const OUT = fileURLToPath(new URL("../../build/", import.meta.url));
const DAY = 86_400_000;
const logs = [
  {
    path: "D:\\World of Warcraft\\_retail_\\Logs\\WoWCombatLog-030125_201500.txt",
    size: 734_003_200,
    mtime: Date.UTC(2025, 2, 1, 23, 40),
  },
  {
    path: "D:\\World of Warcraft\\_retail_\\Logs\\WoWCombatLog-022625_200100.txt",
    size: 512_700_000,
    mtime: Date.UTC(2025, 1, 26, 23, 5),
  },
  {
    path: "D:\\World of Warcraft\\_retail_\\Logs\\WoWCombatLog-022225_193000.txt",
    size: 96_400_000,
    mtime: Date.UTC(2025, 1, 22, 22, 0),
  },
  {
    path: "D:\\World of Warcraft\\_retail_\\Logs\\WoWCombatLog-021925_200000.txt",
    size: 1_480_000,
    mtime: Date.UTC(2025, 1, 19, 21, 0) - DAY,
  },
];
const signedIn = {
  "plugin:store|get": {
    value: {
      workspace: "Stand-in Workspace",
      group: { id: 1, name: "Main raid" },
      logDir: "D:\\World of Warcraft\\_retail_\\Logs",
      uploadedUpTo: { [logs[1].path]: logs[1].size, [logs[2].path]: 40_000_000 },
    },
  },
  "host:credential|get": { value: "standin-token" },
  list_logs: { value: logs },
};
const pull = (minutes, name, kill) => ({ startTime: Date.UTC(2025, 2, 1, 20, minutes), name, kill });
const fights = [
  pull(2, "Tidewarden Ysolde", true),
  pull(19, "The Drowned Choir", false),
  pull(27, "The Drowned Choir", true),
  pull(51, "Archivist Merrow", true),
  pull(80, "Sunken Colossus", false),
  pull(95, "Sunken Colossus", true),
];
const inspect = {
  ...signedIn,
  preview_log: {
    value: {
      ok: true,
      fights,
      zones: [
        { zone: "Spire of the Drowned Sun", startTimes: fights.slice(0, 4).map((fight) => fight.startTime) },
        { zone: "Hall of Tides", startTimes: fights.slice(4).map((fight) => fight.startTime) },
      ],
    },
  },
  list_groups: {
    value: {
      ok: true,
      groups: [
        { id: 1, name: "Main raid", guildName: "Stand-in Guild", isDefault: true },
        { id: 2, name: "Alt night", guildName: "" },
      ],
    },
  },
};

const uploaded = {
  ...signedIn,
  upload_log: {
    value: {
      ok: true,
      reports: [
        { code: "Kq7vR2", title: "Spire of the Drowned Sun", fights: 4, players: 20 },
        { code: "", title: "Hall of Tides", fights: 2, players: 20 },
      ],
    },
  },
  "plugin:notification|is_permission_granted": { value: false },
  "plugin:updater|check": { value: { rid: 1, version: "0.6.0", currentVersion: "0.5.2", notes: "", date: null } },
  "plugin:updater|download_and_install": { error: "signature verification failed" },
};
// One log of sixteen raid nights: as many reports from one upload.
const sixteenReports = {
  ...uploaded,
  upload_log: {
    value: {
      ok: true,
      reports: Array.from({ length: 16 }, (_, night) => ({
        code: `Nt${night + 1}`,
        title: `Spire of the Drowned Sun, night ${night + 1}`,
        fights: 8,
        players: 20,
      })),
    },
  },
};
// Lines far longer than the window is wide: a file name and an error text of 200 characters.
const longName = `WoWCombatLog-${"030125_201500-".repeat(13)}.txt`;
const longLines = {
  ...signedIn,
  list_logs: { value: [{ ...logs[0], path: `D:\\World of Warcraft\\_retail_\\Logs\\${longName}` }] },
  guess_log_dir: { value: null },
  upload_log: {
    sequence: [
      { error: `error sending request for url (https://reports.quarvane-gg.example/api/v1/${"upload/".repeat(24)})` },
      {
        value: {
          ok: true,
          reports: [{ code: "Kq7vR2", title: `Spire of the Drowned Sun, ${longName}`, fights: 4, players: 20 }],
        },
      },
    ],
  },
};

await mkdir(OUT, { recursive: true });
const browser = await launchChromium();
const server = await startPageServer();
try {
  const shots = [
    ["page-hero.png", {}, async () => {}],
    ["page-signed-in.png", signedIn, async () => {}],
    [
      "page-log-list.png",
      signedIn,
      async (driver) => {
        await driver.click("bar");
        await driver.emit("upload-progress", { stage: "sending", sent: 40_000_000, total: 96_000_000 });
      },
    ],
    [
      "page-uploaded.png",
      uploaded,
      async (driver) => {
        await driver.click("rowUploads");
        await driver.page.waitForSelector(".udone");
        await driver.click("bar");
      },
    ],
    [
      "page-16-reports.png",
      sixteenReports,
      async (driver) => {
        await driver.click("rowUploads");
        await driver.page.waitForSelector(".udone");
        await driver.click("bar");
      },
    ],
    [
      "page-16-reports-inspection.png",
      { ...inspect, ...sixteenReports },
      async (driver) => {
        await driver.click("rowUploads");
        await driver.page.waitForSelector(".udone");
        await driver.click("bar");
        await driver.click("rowInspects");
        await driver.page.waitForSelector(".inspectp");
      },
    ],
    [
      "page-long-lines.png",
      longLines,
      async (driver) => {
        await driver.click("detect");
        await driver.waitForCall("list_logs", 2);
        await driver.click("rowUploads");
        await driver.page.waitForFunction(() => document.querySelector(".actlast").textContent.includes("✗"));
        await driver.click("rowUploads");
        await driver.page.waitForSelector(".udone");
        await driver.click("bar");
      },
    ],
    [
      "page-update-failed.png",
      uploaded,
      async (driver) => {
        await driver.page.click("#doupdate");
        await driver.page.waitForSelector("#dlmanual");
      },
    ],
    [
      "page-inspection.png",
      inspect,
      async (driver) => {
        await driver.click("rowInspects");
        await driver.page.waitForSelector(".inspectp");
        await driver.page.locator(".fpick").nth(1).uncheck();
      },
    ],
  ];
  for (const [name, answers, act] of shots) {
    const { context, driver } = await openPageIn(browser, server.url, answers);
    await driver.page.waitForSelector(".wrap");
    await act(driver);
    await driver.page.evaluate(() => document.fonts.ready);
    await driver.page.screenshot({ path: OUT + name });
    console.log(OUT + name);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
