#!/usr/bin/python3
"""The real program with a Logs folder of 1,000, 10,000 and 100,000 logs.

    bench/page_log_folder.py [BUILD_DIR] [--folders 1000,10000,100000] [--redraws N]

Each folder (sparse files of assorted sizes, one a minute apart) is listed by a program started on
it, signed in. Timed inside the page (WebKit):
- first draw: a new log is added to the folder and "Refresh" clicked; from the click to the next
  frame after the list shows the new log (the folder's listing, its way through the bridge and the
  drawing);
- redraw: the trail toggle clicked (20 times unless told), until its handler has drawn the page
  (mean) and until the next frame (median);
- render: with 1,000 logs, 50 activity lines and the trail open, the same synchronous figure as
  bench/page_render_bench.js measures in Chromium;
- usable: "Show older" clicked, until the next frame shows the older logs.
The web process's CPU time for the redraws and the renders gives the same costs in a figure that
moves less with the machine's load. Memory: the unique set size (USS) and
resident set size (RSS) of the web process after the drawing.
Targets: 10,000 logs drawn first under 1 s and redrawn under 50 ms; 100,000 drawn and usable with
the web process under 500 MB.

Recorded on the shared 8-core machine at load average 10 to 15, while the list drew every row
(first draw; redraw drawn / next frame / CPU; web process USS):
  1,000 logs    456 ms;  57 ms / 399 ms / 420 ms;   297 MiB; render 34.4 ms (36.6 ms of CPU)
  10,000 logs  8.6 s;   568 ms / 7.9 s / 8.1 s;    537 MiB
  100,000 logs never drawn (11 minutes at full CPU, 3.4 GB)
drawing a hundred rows, the unused crest kept in memory and rows out of sight not laid out:
  1,000 logs     39 ms; 6.2 ms / 30 ms / 44 ms;     131 MiB; render 4.2 ms (4.3 ms of CPU)
  10,000 logs   111 ms; 6.7 ms / 30 ms / 44 ms;      69 MiB
  100,000 logs  815 ms; 6.0 ms / 29 ms / 43 ms;     227 MiB (RSS 374 MiB); "Show older" 36 ms
and drawing fifty rows, every drawn row laid out (WebKit's driver cannot click a row whose layout
was skipped), at load average 10 to 11:
  1,000 logs     37 ms; 4.5 ms / 25 ms / 33 ms;     141 MiB; render 2.5 ms (2.6 ms of CPU)
  10,000 logs   103 ms; 4.0 ms / 24 ms / 33 ms;      62 MiB
  100,000 logs  739 ms; 3.9 ms / 23 ms / 32 ms;     210 MiB (RSS 357 MiB); "Show older" 52 ms
With one log: 11 ms; 3.7 ms / 14 ms / 21 ms, 73 MiB before, and 8 ms; 1.2 ms / 5 ms / 14 ms, 34 MiB
after.
"""

import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import desktop as desktop_module  # noqa: E402
from desktop import Desktop, wait_for  # noqa: E402
from measure import CpuTime, memory_kib, web_process  # noqa: E402

TOKEN = "bench-token"
ACTIVITY_LINES = 50

# Runs body (a function body) `times` times; each turn is timed to the end of the call (answered as
# the mean: WebKit's clock counts whole milliseconds) and to the next frame (the median), in ms.
TIMED = """
const [times, body, done] = arguments;
const act = new Function(body);
const synchronous = [], framed = [];
const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
const turn = (left) => {
  if (left === 0) return done({synchronous: mean(synchronous), framed: median(framed)});
  const start = performance.now();
  act();
  synchronous.push(performance.now() - start);
  requestAnimationFrame(() => {
    framed.push(performance.now() - start);
    setTimeout(() => turn(left - 1), 0);
  });
};
turn(times);
"""

# Clicks "Refresh" and answers the ms from the click to the next frame after the list shows name.
FIRST_DRAW = """
const [name, done] = arguments;
const start = performance.now();
const observer = new MutationObserver(() => {
  if (document.querySelector('.loglist .lname')?.textContent !== name) return;
  observer.disconnect();
  requestAnimationFrame(() => done(performance.now() - start));
});
observer.observe(document.getElementById('app'), {childList: true, subtree: true, characterData: true});
document.getElementById('refresh').click();
"""

# page_render_bench.js's figure: each measured click opens the trail; the click that closes it again
# is not counted. Answers the median, the 90th percentile and the mean in ms: WebKit's clock counts
# whole milliseconds, and the mean of many calls is the finer figure.
RENDER = """
const times = [];
for (let index = 0; index < arguments[0]; index += 1) {
  const start = performance.now();
  document.getElementById('acttoggle').click();
  times.push(performance.now() - start);
  document.getElementById('acttoggle').click();
}
const mean = times.reduce((sum, time) => sum + time, 0) / times.length;
times.sort((a, b) => a - b);
return [times[Math.floor(times.length / 2)], times[Math.floor(times.length * 0.9)], mean];
"""

TRAIL_OPEN = """
const bar = document.getElementById('acttoggle');
if ((bar.getAttribute('aria-expanded') === 'true') !== arguments[0]) bar.click();
"""

# Clicks "Show older" and answers the ms to the next frame after the older rows are drawn.
SHOW_OLDER = """
const done = arguments[0];
const older = document.getElementById('logolder');
if (!older) return done(null);
const start = performance.now();
older.click();
const drawn = document.querySelector('.loglist .lname')?.textContent;
requestAnimationFrame(() => done({ms: performance.now() - start, first: drawn}));
"""


def log_name(index):
    return f"WoWCombatLog-{index:06d}_201500.txt"


def make_folder(folder, count):
    os.makedirs(folder)
    now = time.time()
    for index in range(count):
        path = os.path.join(folder, log_name(index))
        with open(path, "wb") as f:
            f.truncate(1_000_000 * (index % 700 + 1))
        os.utime(path, (now - 3600 - index * 60,) * 2)


def run_folder(build, count, redraws):
    with Desktop() as desktop:
        desktop.start_keyring()
        desktop.start_notifications()
        logs = os.path.join(desktop.home, "Logs")
        made = time.monotonic()
        make_folder(logs, count)
        made = time.monotonic() - made
        folder = os.path.join(desktop.env["XDG_DATA_HOME"], "com.quarvane.uploader")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"cfg": {"token": TOKEN, "workspace": "Bench", "logDir": logs}}, f)
        app = desktop.start_app(program=os.path.join(build, "quarvane-uploader"))
        app.request("POST", "/timeouts", {"script": 600_000})
        wait_for(lambda: app.read(".lname") == log_name(0), timeout=600, what="the list drawn")
        print(f"{count} logs (folder made in {made:.1f} s):")

        firsts = []
        for turn in range(3):
            newest = f"WoWCombatLog-{turn:06d}_235959.txt"
            open(os.path.join(logs, newest), "wb").close()
            firsts.append(app.execute_async(FIRST_DRAW, newest, timeout=600))
        print(f"  first draw (Refresh to the next frame)  median {statistics.median(firsts):7.1f} ms "
              f"(min {min(firsts):.1f}, 3 refreshes)")

        web = web_process(app.program_pid)
        with CpuTime(web) as counted:
            redraw = app.execute_async(TIMED, redraws, "document.getElementById('acttoggle').click();", timeout=600)
        print(f"  redraw (trail toggle): drawn in {redraw['synchronous']:.1f} ms (mean), next frame "
              f"{redraw['framed']:.0f} ms (median of {redraws}); web process {counted.per(redraws)}, frame included")
        if count == 1000:
            app.execute(f"for (let i = 0; i < {ACTIVITY_LINES}; i += 1) document.getElementById('autodetect').click();")
            app.execute(TRAIL_OPEN, True)
            wait_for(lambda: app.count(".acttrail > li") == ACTIVITY_LINES, what=f"{ACTIVITY_LINES} activity lines")
            app.execute(TRAIL_OPEN, False)
            with CpuTime(web) as counted:
                render = app.execute(RENDER, 200)
            print(f"  render with {ACTIVITY_LINES} activity lines, trail open (as page_render_bench.js in Chromium): "
                  f"mean {render[2]:.2f} ms, median {render[0]:.0f} ms, 90th percentile {render[1]:.0f} ms over 200 "
                  f"calls; web process {counted.per(400)} (the closing calls counted too)")
        if count > 100:
            older = app.execute_async(SHOW_OLDER)
            if older is None:
                print("  usable: no 'Show older' (the list draws every row)")
            else:
                print(f"  usable: 'Show older' to the next frame {older['ms']:.0f} ms, first row {older['first']}")
        memory = memory_kib([web])
        print(f"  web process: USS {memory['uss'] / 1024:.0f} MiB, RSS {memory['rss'] / 1024:.0f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=desktop_module.BUILD_DIR)
    parser.add_argument("--folders", default="1000,10000,100000")
    parser.add_argument("--redraws", type=int, default=20, help="trail toggles timed per folder")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    desktop_module.BUILD_DIR = build
    print(f"load average at the start {os.getloadavg()[0]:.1f}")
    for count in (int(text) for text in args.folders.split(",")):
        run_folder(build, count, args.redraws)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
