// The page in Chromium: render with 1,000 logs, 50 activity lines and the trail open (median time
// per call, target under 8 ms), and 400 "upload-progress" events at full speed (none dropped).
// bench/page_log_folder.py measures the same render in WebKit, in the real program.
//   node bench/page_render_bench.js
// Recorded on the shared 8-core machine. While the list drew every row: idle, render median
//   21.6 ms (90th percentile 29.9 ms), events 21.0 ms each, of a render parsing the 306 kB of
//   markup 14 ms and replacing the old rows 4 ms; at load average 23, median 38.9 ms, events
//   42.6 ms. Drawing a hundred rows (32 kB of markup): median 4.3 ms (90th percentile 4.6 ms),
//   events 4.4 ms at load average 10; 4.6 to 4.7 ms at 16 to 29.
// Fifty rows drawn, at load average 11 to 15. While each redraw replaced every element: render
//   median 2.0 to 2.7 ms, events 5.9 ms, one event a frame 33 to 37 ms to after the next frame
//   (90th percentile 66 to 74 ms), 890 nodes replaced outside the progress block per event.
//   Patched: render median 4.6 to 5.3 ms, events 2.4 to 6.8 ms, one event a frame 16.5 to 16.7 ms
//   (90th percentile 20 to 27 ms), 2 nodes outside the progress block per event.
import { loadavg } from "node:os";
import { launchChromium, openPageIn, startPageServer } from "../tests/web/support.js";

const LOGS = 1000;
const LINES = 50;
const RENDERS = 200;
const EVENTS = 400;
const FRAMED_EVENTS = 100;

const logs = Array.from({ length: LOGS }, (_, index) => ({
  path: `D:\\World of Warcraft\\_retail_\\Logs\\WoWCombatLog-${String(index).padStart(6, "0")}_201500.txt`,
  size: 700_000_000 - index * 1000,
  mtime: 1_797_452_100_000 - index * 86_400_000,
}));
const uploaded = Object.fromEntries(logs.filter((_, index) => index % 3 === 0).map((log) => [log.path, log.size]));

console.log(`load average at the start ${loadavg()[0].toFixed(1)}`);
const browser = await launchChromium();
const server = await startPageServer();
try {
  const { driver } = await openPageIn(
    browser,
    server.url,
    {
      "plugin:store|get": { value: { workspace: "Raiders", group: { id: 1, name: "Main raid" }, logDir: "D:\\Logs", uploadedUpTo: uploaded } },
      "host:credential|get": { value: "bench-token" },
      list_logs: { value: logs },
      guess_log_dir: { sequence: Array.from({ length: LINES }, (_, index) => ({ value: `D:\\Logs ${index}` })) },
    },
    { clock: false },
  );
  const page = driver.page;
  for (let index = 1; index <= LINES; index += 1) {
    await driver.click("detect");
    await driver.waitForCall("list_logs", index + 1);
  }
  await page.waitForFunction((lines) => document.querySelector(".loglist .lmore") !== null && document.querySelector(".actlast").textContent.endsWith(`Logs ${lines - 1}`), LINES);

  // Each measured click opens the trail; the click that closes it again is not counted.
  const renders = await page.evaluate((count) => {
    const times = [];
    for (let index = 0; index < count; index += 1) {
      const start = performance.now();
      document.getElementById("acttoggle").click();
      times.push(performance.now() - start);
      if (document.querySelectorAll(".acttrail > li").length !== 50) throw new Error("the trail is not open");
      document.getElementById("acttoggle").click();
    }
    return times.sort((a, b) => a - b);
  }, RENDERS);
  const median = renders[Math.floor(renders.length / 2)];
  const p90 = renders[Math.floor(renders.length * 0.9)];
  console.log(`render, ${LOGS} logs, ${LINES} activity lines, trail open: median ${median.toFixed(2)} ms, 90th percentile ${p90.toFixed(2)} ms over ${RENDERS} calls (target: under 8 ms)`);

  await driver.click("bar");
  const events = await page.evaluate((count) => {
    const chunk = 262_144;
    const total = count * chunk;
    let drawn = 0;
    const start = performance.now();
    for (let index = 1; index <= count; index += 1) {
      window.__host.emit("upload-progress", { stage: "sending", sent: index * chunk, total });
      const width = document.querySelector(".ufill").style.width;
      if (width === `${Math.round(((index * chunk) / total) * 100)}%`) drawn += 1;
    }
    return { drawn, elapsed: performance.now() - start };
  }, EVENTS);
  console.log(`upload-progress, ${EVENTS} events at full speed: ${events.drawn} drawn, ${EVENTS - events.drawn} dropped, ${(events.elapsed / EVENTS).toFixed(2)} ms per event`);

  // One event per frame, as an upload sends them: from the event to the first task after the next
  // frame (its style, layout and paint included), and the nodes that the redraw changed outside
  // the progress block.
  const framed = await page.evaluate(async (count) => {
    const times = [];
    let outside = 0;
    const observer = new MutationObserver((records) => {
      const inProgress = (node) => (node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement)?.closest(".uprog");
      for (const record of records) {
        if (record.type !== "childList") {
          if (!inProgress(record.target)) outside += 1;
          continue;
        }
        for (const node of [...record.addedNodes, ...record.removedNodes]) {
          if (node.nodeType !== Node.ELEMENT_NODE) outside += inProgress(record.target) ? 0 : 1;
          else if (!node.matches(".uprog") && !inProgress(record.target))
            outside += 1 + node.querySelectorAll("*").length;
        }
      }
    });
    observer.observe(document.getElementById("app"), {
      childList: true,
      subtree: true,
      attributes: true,
      characterData: true,
    });
    const afterFrame = () =>
      new Promise((done) =>
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = done;
          channel.port2.postMessage(null);
        }),
      );
    await afterFrame();
    for (let index = 1; index <= count; index += 1) {
      const start = performance.now();
      window.__host.emit("upload-progress", { stage: "sending", sent: index, total: count });
      await afterFrame();
      times.push(performance.now() - start);
    }
    observer.disconnect();
    return { times: times.sort((a, b) => a - b), outside };
  }, FRAMED_EVENTS);
  const rows = await page.evaluate(() => document.querySelectorAll(".loglist button.up").length);
  console.log(
    `upload-progress, ${FRAMED_EVENTS} events one per frame, ${rows} rows drawn, trail open: event to after the next frame median ${framed.times[Math.floor(FRAMED_EVENTS / 2)].toFixed(2)} ms, 90th percentile ${framed.times[Math.floor(FRAMED_EVENTS * 0.9)].toFixed(2)} ms; ${(framed.outside / FRAMED_EVENTS).toFixed(1)} nodes changed per event outside the progress block`,
  );
  if (driver.errors.length > 0) throw new Error(driver.errors.join("\n"));
} finally {
  await browser.close();
  await server.close();
}
