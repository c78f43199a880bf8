#!/usr/bin/python3
"""A 1 GiB log uploaded from its row in the real program, against the same upload through build/invoke.

    bench/page_upload.py [BUILD_DIR] [--size BYTES] [--rounds N] [--folders 1,1000]

For each folder size (the 1 GiB log alone, then with 999 older logs beside it, sparse files of
other sizes) the program is started once and N rounds are interleaved: one build/invoke upload,
then one click on the log's row, so that both sides see the same load. Both send to the program's
compiled https base URL, played on loopback by the e2e front (TLS ended in the test process) in
front of this script's own upload route, which reads and discards the body.
Program: from the row's click to the page drawing "Finishing up" and to the "✓ Uploaded" line with
the row relabelled (both timed inside the page). build/invoke: wall time of the same upload_log
call. Each figure is given as min and median of the rounds, and as the ratio to build/invoke's.
The web process's CPU time during each program upload gives the page's cost in a figure that moves
less with the machine's load. Responsiveness: while an upload runs, the trail toggle is clicked through WebDriver every 0.3 s;
for each click the time from the input event to its handler having drawn the trail, and to the
next frame (both inside the page).

Recorded on the shared 8-core machine, 5 rounds, ratios of the medians ("Finishing up", "✓ Uploaded"),
and the web process's CPU time per upload (median). While each redraw fetched the crest again and
the list drew every row, at load average 14 to 28: one log 1.16x, 1.50x, 2.2 s; 1,000 logs 4.54x,
5.09x, 19.4 s. With the crest kept in memory and a hundred rows drawn: at load average 11 to 15,
one log 1.02x, 1.02x, 1.0 s; 1,000 logs 1.06x, 1.07x, 3.1 s; at load average 20, one log 1.05x,
1.06x, 0.8 s; 1,000 logs 1.36x, 1.37x, 3.3 s (the web process competes for the processors there).
Fifty rows drawn, 2 rounds: while each redraw replaced every element, at load average 15, one log
1.03x, 1.04x, 2.4 s; 1,000 logs 1.33x, 1.36x, 4.4 s. With redraws patching the page, at load
average 9 to 11, one log 1.50x, 1.53x, 2.9 s; 1,000 logs 1.21x, 1.23x, 3.9 s.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import desktop as desktop_module  # noqa: E402
from desktop import Desktop, LoopbackHttp, QuietHandler, compiled_base_url, wait_for  # noqa: E402
from measure import CpuTime, web_process  # noqa: E402

TOKEN = "bench-token"
LOG_NAME = "WoWCombatLog-100224_133400.txt"

# Timings kept in window.__bench: per round the row's click, the "Finishing up" stage and the
# "✓ Uploaded" line with the row relabelled; and each trail toggle's [handler done, next frame]
# after its input event.
RECORD = """
const bench = window.__bench = {toggles: [], round: null};
document.addEventListener('click', (event) => {
  if (event.target.closest('button.up')) bench.round = {clicked: performance.now()};
  if (event.target.closest('#acttoggle')) {
    const answered = performance.now() - event.timeStamp;
    requestAnimationFrame(() => bench.toggles.push([answered, performance.now() - event.timeStamp]));
  }
}, true);
new MutationObserver(() => {
  const round = bench.round;
  if (!round) return;
  const stage = document.querySelector('.ustage');
  if (stage && stage.textContent === 'Finishing up' && !round.done) round.done = performance.now();
  const last = document.querySelector('.actlast').textContent;
  if (last.includes('Uploading ')) round.started = true;
  const row = document.querySelector('button.up');
  if (round.started && last.includes('✓ Uploaded') && row.textContent === '✓ Uploaded' && !round.uploaded) {
    round.uploaded = performance.now();
  }
}).observe(document.getElementById('app'), {childList: true, subtree: true, characterData: true});
"""


class DiscardingService(LoopbackHttp):
    """The upload route of the service that reads the body and keeps none of it."""

    def __init__(self):
        received = self.received = []

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                left, total = int(self.headers.get("Content-Length") or 0), 0
                while left:
                    chunk = self.rfile.read(min(left, 1 << 20))
                    if not chunk:
                        break
                    left -= len(chunk)
                    total += len(chunk)
                received.append(total)
                self.answer(200, {"ok": True, "reports": []})

            def do_GET(self):
                self.answer(404, {"ok": False, "message": "No such page."})

            def answer(self, status, value):
                self.send_body(status, "application/json", json.dumps(value).encode())

        super().__init__(Handler)


def make_folder(folder, log_path, size, count, generate_log):
    """The log to upload, newest, and count - 1 older sparse logs of assorted sizes."""
    os.makedirs(folder)
    now = time.time()
    for index in range(1, count):
        path = os.path.join(folder, f"WoWCombatLog-{index:06d}_201500.txt")
        with open(path, "wb") as f:
            f.truncate(1_000_000 * (index % 700 + 1))
        os.utime(path, (now - 86400 - index * 60,) * 2)
    subprocess.run([generate_log, log_path, str(size)], check=True, capture_output=True)
    subprocess.run(["cat", log_path], stdout=subprocess.DEVNULL, check=True)  # both start from a warm cache


def spread(values):
    return f"min {min(values):6.2f} s  median {statistics.median(values):6.2f} s"


def ratio(values, base):
    return f"{min(values) / min(base):.2f}x of min, {statistics.median(values) / statistics.median(base):.2f}x of median"


def run_folder(desktop, build, base_url, service, count, size, rounds):
    logs = os.path.join(desktop.home, f"Logs-{count}")
    log_path = os.path.join(logs, LOG_NAME)
    make_folder(logs, log_path, size, count, os.path.join(build, "generate_log"))
    folder = os.path.join(desktop.env["XDG_DATA_HOME"], "com.quarvane.uploader")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"cfg": {"token": TOKEN, "workspace": "Bench", "logDir": logs}}, f)
    app = desktop.start_app(program=os.path.join(build, "quarvane-uploader"))
    wait_for(lambda: app.read(".lname") == LOG_NAME, timeout=60, what="the log in the list")
    app.execute(RECORD)
    call = json.dumps({"baseUrl": base_url, "token": TOKEN, "path": log_path, "force": True})
    web = web_process(app.program_pid)
    invoked, to_done, to_row, cpu = [], [], [], []
    for _ in range(rounds):
        started = time.monotonic()
        result = subprocess.run([os.path.join(build, "invoke"), "upload_log", call], env=desktop.env,
                                capture_output=True, text=True)
        invoked.append(time.monotonic() - started)
        answer = result.stdout.strip().splitlines()[-1]
        if not answer.startswith("ok "):
            raise SystemExit(f"build/invoke failed: {answer}")

        with CpuTime(web) as counted:
            app.click_css("button.up")
            deadline = time.monotonic() + 300
            while not app.execute("return (window.__bench.round || {}).uploaded || null;"):
                if time.monotonic() > deadline:
                    raise SystemExit(f"no upload within 300 s; the newest activity: {app.read('.actlast')}")
                app.click_css("#acttoggle")
                time.sleep(0.3)
        cpu.append(counted.seconds)
        round_ = app.execute("return window.__bench.round;")
        to_done.append((round_["done"] - round_["clicked"]) / 1000)
        to_row.append((round_["uploaded"] - round_["clicked"]) / 1000)
    toggles = app.execute("return window.__bench.toggles;")
    answered = [toggle[0] for toggle in toggles]
    framed = [toggle[1] for toggle in toggles]
    print(f"{count} {'log' if count == 1 else 'logs'} in the folder, {rounds} interleaved rounds, "
          f"compressed body {service.received[-1] / 1e6:.1f} MB")
    print(f"  build/invoke upload_log          {spread(invoked)}")
    print(f"  program: click to 'Finishing up' {spread(to_done)}  ({ratio(to_done, invoked)})")
    print(f"  program: click to '✓ Uploaded'   {spread(to_row)}  ({ratio(to_row, invoked)})")
    print(f"  web process CPU time during an upload (the trail clicks included): {spread(cpu)}")
    if answered:
        print(f"  trail toggle, {len(answered)} clicks during the uploads: input to handler drawn median "
              f"{statistics.median(answered):.1f} ms (max {max(answered):.1f}), to next frame median "
              f"{statistics.median(framed):.1f} ms (max {max(framed):.1f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=desktop_module.BUILD_DIR)
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folders", default="1,1000", help="the numbers of logs in the folder, one run each")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    desktop_module.INVOKE = os.path.join(build, "invoke")
    base_url = compiled_base_url()
    service = DiscardingService()
    print(f"log {args.size / (1 << 30):.2f} GiB; load average at the start {os.getloadavg()[0]:.1f}")
    try:
        for count in (int(text) for text in args.folders.split(",")):
            with Desktop() as desktop:
                desktop.start_keyring()
                desktop.start_notifications()
                desktop.start_front(base_url, service.url)
                run_folder(desktop, build, base_url, service, count, args.size, args.rounds)
    finally:
        service.close()
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
