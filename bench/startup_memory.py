#!/usr/bin/python3
"""Start-up time and memory of the desktop program under Xvfb, beside a Chromium app window.

    bench/startup_memory.py [BUILD_DIR] [--starts N]

Start: from starting the program to its window mapped (polled with xdotool), and to the page's
first script run, seen from outside as the window showing what the script drew (polled with
ImageMagick's import, so it includes a paint and up to one poll), median of N starts. Memory: proportional set size (PSS) of the whole process tree (the
program and WebKit's web and network processes) 10 s after start, and of `chromium --app=...`
showing the same page from a loopback server in the same run.

Recorded on the 8-core machine idle: window mapped median 559 ms, page drawn median 1296 ms (one
poll with import takes tens of milliseconds); PSS 212 MiB (the program 81, the web process 101,
the network process 28) against Chromium's 361 MiB, 59%. Mesa's software GL, with the LLVM it
loads, is about 19 MiB of each of the program and the web process: WebKit opens an EGL display
even with compositing off, and the web process ends without one.
"""

import argparse
import functools
import http.server
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import desktop as desktop_module  # noqa: E402
from desktop import Desktop, LoopbackHttp, children_of, wait_for  # noqa: E402

SETTLE_SECONDS = 10


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            pass
    return total


def time_to_window(program):
    with Desktop() as desktop:
        desktop.start_display()
        started = time.monotonic()
        desktop.run_program(program=program)
        wait_for(lambda: desktop.window_ids(visible_only=True), timeout=30, interval=0.005, what="the window")
        return time.monotonic() - started


def window_is_blank(desktop, wid):
    spread = desktop.x("import", "-window", str(wid), "-format", "%[fx:standard_deviation]", "info:", check=False)
    try:
        return float(spread) < 0.01
    except ValueError:
        return True


def time_to_first_script(program):
    """Until the window shows what the page's script drew (the page body is empty without it)."""
    with Desktop() as desktop:
        desktop.start_display()
        started = time.monotonic()
        desktop.run_program(program=program)
        wid = wait_for(lambda: (desktop.window_ids(visible_only=True) or [None])[0], timeout=30, interval=0.005,
                       what="the window")
        wait_for(lambda: not window_is_blank(desktop, wid), timeout=30, interval=0.005, what="the page drawn")
        return time.monotonic() - started


def program_pss(program):
    with Desktop() as desktop:
        started = time.monotonic()
        process = desktop.run_program(program=program)
        wait_for(lambda: desktop.window_ids(visible_only=True), timeout=30, what="the window")
        time.sleep(max(0.0, SETTLE_SECONDS - (time.monotonic() - started)))
        return pss_kib([process.pid, *children_of(process.pid)])


def chromium_pss(served_dir):
    class QuietFiles(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = LoopbackHttp(functools.partial(QuietFiles, directory=served_dir))
    profile = tempfile.mkdtemp(prefix="quarvane-bench-chromium-")
    try:
        with Desktop() as desktop:
            desktop.start_display()
            process = desktop.spawn(["chromium", "--no-sandbox", "--no-first-run",
                                     f"--user-data-dir={profile}", "--window-size=420,620",
                                     f"--app={server.url}/index.html"])
            time.sleep(SETTLE_SECONDS)
            return pss_kib([process.pid, *children_of(process.pid)])
    finally:
        server.close()
        subprocess.run(["rm", "-rf", profile])


def served_site(build_dir):
    """The embedded page laid out as the program serves it: /index.html and /assets/."""
    served = os.path.join(build_dir, "config", "generated", "served")
    site = tempfile.mkdtemp(prefix="quarvane-bench-site-")
    os.makedirs(os.path.join(site, "assets"))
    for name in os.listdir(served):
        target = os.path.join(site, name) if name == "index.html" else os.path.join(site, "assets", name)
        os.symlink(os.path.join(served, name), target)
    return site


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--starts", type=int, default=7)
    options = parser.parse_args()
    build_dir = os.path.abspath(options.build_dir)
    program = os.path.join(build_dir, "quarvane-uploader")
    desktop_module.BUILD_DIR = build_dir

    windows = [time_to_window(program) for _ in range(options.starts)]
    scripts = [time_to_first_script(program) for _ in range(options.starts)]
    print(f"start to window mapped:    median {statistics.median(windows) * 1000:.0f} ms "
          f"(min {min(windows) * 1000:.0f}, max {max(windows) * 1000:.0f}, {options.starts} starts)")
    print(f"start to first page script: median {statistics.median(scripts) * 1000:.0f} ms "
          f"(min {min(scripts) * 1000:.0f}, max {max(scripts) * 1000:.0f}, {options.starts} starts)")
    ours = program_pss(program)
    site = served_site(build_dir)
    try:
        theirs = chromium_pss(site)
    finally:
        subprocess.run(["rm", "-rf", site])
    print(f"PSS {SETTLE_SECONDS} s after start: quarvane-uploader {ours / 1024:.0f} MiB, "
          f"chromium --app {theirs / 1024:.0f} MiB ({ours / theirs:.0%} of Chromium's)")


if __name__ == "__main__":
    main()
