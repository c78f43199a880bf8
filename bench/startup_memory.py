#!/usr/bin/python3
"""Start-up time and memory of the desktop program under Xvfb, beside a Chromium app window that
shows the same page.

    bench/startup_memory.py [BUILD_DIR] [--rounds N]

Both sides draw the same screen: the program on a first start (no settings, a reachable keyring,
no service), and `chromium --app=...` given the page the program embeds, served from loopback, with
a stand-in bridge that answers the page's calls as the program does on a first start. The two are
started in turn (Chromium with the flags a test machine needs: no sandbox, and --test-type, which
keeps the warning bar about that flag out of the window), N rounds, the order swapped each round, each in a fresh desktop. For each start
the clock runs from spawning the process to the window titled "Quarvane Uploader" being mapped
(polled with xdotool) and to that window showing what the page's script drew (polled with
ImageMagick's import, so it includes a paint and up to one poll); 10 s after the spawn the whole
process tree (the program with WebKit's web and network processes; Chromium's browser, renderer,
GPU and utility processes) is measured: unique set size (USS, its private pages: the figure that
does not move with what else maps the same libraries) and proportional set size (PSS).

Recorded on the shared 8-core machine, 5 rounds (medians; USS and PSS ranges), with the crest kept
in memory between redraws: at load average 17 to 9, the program's window 319 ms, drawn 812 ms,
USS 71 MiB (71 to 71), PSS 115 MiB (95 to 136); Chromium's window 636 ms, drawn 679 ms, USS 98 MiB
(97 to 178), PSS 213 MiB (186 to 332): 72% of Chromium's USS, 54% of its PSS. The program as it was
before (cache model without unused resources), at load 15 to 13: USS 73 MiB (71 to 117), PSS
140 MiB (115 to 200), 70% of Chromium's USS. (The earlier one-sample figures compared the program
with Chromium drawing an empty page: PSS 212 MiB against 361 MiB.)
"""

import argparse
import functools
import http.server
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import desktop as desktop_module  # noqa: E402
from desktop import Desktop, LoopbackHttp, children_of, wait_for  # noqa: E402
from measure import memory_kib  # noqa: E402

SETTLE_SECONDS = 10
STANDIN_BRIDGE = "standin-bridge.js"

# The answers of the program on a first start; every other call answers null.
STANDIN_SCRIPT = """
(() => {
  const answers = {
    "plugin:store|load": 1,
    default_base_url: %(base_url)s,
    "plugin:app|version": %(version)s,
  };
  window.Quarvane = {
    invoke: (name) => Promise.resolve(name in answers ? answers[name] : null),
    listen: () => Promise.resolve(() => {}),
  };
})();
"""


def window_is_blank(desktop, wid):
    spread = desktop.x("import", "-window", str(wid), "-format", "%[fx:standard_deviation]", "info:", check=False)
    try:
        return float(spread) < 0.01
    except ValueError:
        return True


def measure_start(desktop, argv):
    """(seconds to the window, seconds to the page drawn, USS KiB, PSS KiB) of one start."""
    started = time.monotonic()
    process = desktop.spawn(argv)
    wid = wait_for(lambda: (desktop.window_ids(visible_only=True) or [None])[0], timeout=60, interval=0.005,
                   what="the window")
    mapped = time.monotonic() - started
    wait_for(lambda: not window_is_blank(desktop, wid), timeout=60, interval=0.005, what="the page drawn")
    drawn = time.monotonic() - started
    time.sleep(max(0.0, SETTLE_SECONDS - (time.monotonic() - started)))
    memory = memory_kib([process.pid, *children_of(process.pid)])
    return mapped, drawn, memory["uss"], memory["pss"]


def program_start(program):
    with Desktop() as desktop:
        desktop.start_display()
        desktop.start_keyring()
        return measure_start(desktop, [program])


def chromium_start(site_url):
    profile = tempfile.mkdtemp(prefix="quarvane-bench-chromium-")
    try:
        with Desktop() as desktop:
            desktop.start_display()
            desktop.start_keyring()
            return measure_start(desktop, ["chromium", "--no-sandbox", "--test-type", "--no-first-run", "--password-store=basic",
                                           f"--user-data-dir={profile}", "--window-size=420,620",
                                           f"--app={site_url}/index.html"])
    finally:
        subprocess.run(["rm", "-rf", profile])


def served_site(build_dir, base_url, version):
    """The embedded page laid out as the program serves it (/index.html and /assets/), with the
    stand-in bridge loaded before the page's module."""
    served = os.path.join(build_dir, "config", "generated", "served")
    site = tempfile.mkdtemp(prefix="quarvane-bench-site-")
    os.makedirs(os.path.join(site, "assets"))
    for name in os.listdir(served):
        if name != "index.html":
            os.symlink(os.path.join(served, name), os.path.join(site, "assets", name))
    with open(os.path.join(served, "index.html")) as f:
        page = f.read()
    page = page.replace("<script type=\"module\"", f"<script src=\"/assets/{STANDIN_BRIDGE}\"></script>\n"
                        "    <script type=\"module\"", 1)
    with open(os.path.join(site, "index.html"), "w") as f:
        f.write(page)
    with open(os.path.join(site, "assets", STANDIN_BRIDGE), "w") as f:
        f.write(STANDIN_SCRIPT % {"base_url": json.dumps(base_url), "version": json.dumps(version)})
    return site


def cached_version(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return re.search(r"^QUARVANE_VERSION:\w+=(.*)$", f.read(), re.M).group(1)


def summary(name, starts):
    mapped, drawn, uss, pss = ([start[index] for start in starts] for index in range(4))
    return (f"{name:16} window {statistics.median(mapped) * 1000:5.0f} ms (min {min(mapped) * 1000:.0f}), "
            f"drawn {statistics.median(drawn) * 1000:5.0f} ms (min {min(drawn) * 1000:.0f}), "
            f"USS {statistics.median(uss) / 1024:4.0f} MiB ({min(uss) / 1024:.0f} to {max(uss) / 1024:.0f}), "
            f"PSS {statistics.median(pss) / 1024:4.0f} MiB ({min(pss) / 1024:.0f} to {max(pss) / 1024:.0f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    program = os.path.join(build_dir, "quarvane-uploader")
    desktop_module.BUILD_DIR = build_dir
    desktop_module.INVOKE = os.path.join(build_dir, "invoke")
    site = served_site(build_dir, desktop_module.compiled_base_url(), cached_version(build_dir))

    class QuietFiles(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = LoopbackHttp(functools.partial(QuietFiles, directory=site))
    ours, theirs = [], []
    print(f"load average at the start {os.getloadavg()[0]:.1f}")
    try:
        for round_ in range(options.rounds):
            if round_ % 2 == 0:
                ours.append(program_start(program))
                theirs.append(chromium_start(server.url))
            else:
                theirs.append(chromium_start(server.url))
                ours.append(program_start(program))
    finally:
        server.close()
        subprocess.run(["rm", "-rf", site])
    print(f"{options.rounds} interleaved starts each, medians (min, or range), memory {SETTLE_SECONDS} s after the spawn:")
    print(summary("quarvane-uploader", ours))
    print(summary("chromium --app", theirs))
    uss = statistics.median(start[2] for start in ours) / statistics.median(start[2] for start in theirs)
    pss = statistics.median(start[3] for start in ours) / statistics.median(start[3] for start in theirs)
    print(f"the program's memory against Chromium's: USS {uss:.0%}, PSS {pss:.0%}")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
