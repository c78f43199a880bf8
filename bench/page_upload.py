#!/usr/bin/python3
"""A 1 GiB log uploaded from its row in the real program, against the same upload through build/invoke.

    bench/page_upload.py [BUILD_DIR] [--size BYTES] [--clicks N]

Both send to the program's compiled https base URL, played on loopback by the e2e front (TLS ended
in the test process) in front of this script's own upload route, which reads and discards the body.
Program: from the row's click to the page drawing "Finishing up" and to the row showing
"✓ Uploaded" (both timed inside the page). build/invoke: wall time of the same upload_log call.
Responsiveness: while the upload runs, the trail toggle is clicked through WebDriver every 0.3 s;
for each click the time from the input event to its handler having drawn the trail, and to the
next frame (both inside the page), and the WebDriver round trip from outside.

Recorded on the 8-core machine idle, six runs: build/invoke 1.64 to 1.75 s; the program's click to
"Finishing up" 2.04 to 2.24 s (+20% to +36%), to "✓ Uploaded" 2.74 to 3.09 s. The upload itself
answers the page within about 7% of build/invoke (1.84 s after the click, seen in the bridge); the
rest is the web process drawing each of the 364 progress events in turn (a render of this page
takes 0.6 ms in WebKit) and then the settings save. Trail toggle: handler drawn in 3 to 11 ms
(median), 18 ms at most.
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

TOKEN = "bench-token"
LOG_NAME = "WoWCombatLog-100224_133400.txt"

# Timings kept in window.__bench: the row's click, the "Finishing up" stage, the row's "✓ Uploaded",
# and each trail toggle's [handler done, next frame] after its input event.
RECORD = """
const bench = window.__bench = {toggles: []};
document.addEventListener('click', (event) => {
  if (event.target.closest('button.up')) bench.clicked = performance.now();
  if (event.target.closest('#acttoggle')) {
    const answered = performance.now() - event.timeStamp;
    requestAnimationFrame(() => bench.toggles.push([answered, performance.now() - event.timeStamp]));
  }
});
new MutationObserver(() => {
  const stage = document.querySelector('.ustage');
  if (stage && stage.textContent === 'Finishing up' && !bench.done) bench.done = performance.now();
  const row = document.querySelector('button.up');
  if (bench.clicked && row && row.textContent === '✓ Uploaded' && !bench.uploaded) bench.uploaded = performance.now();
}).observe(document.getElementById('app'), {childList: true, subtree: true});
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=desktop_module.BUILD_DIR)
    parser.add_argument("--size", type=int, default=1 << 30)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    desktop_module.INVOKE = os.path.join(build, "invoke")
    base_url = compiled_base_url()
    service = DiscardingService()
    with Desktop() as desktop:
        desktop.start_keyring()
        desktop.start_notifications()
        desktop.start_front(base_url, service.url)
        logs = os.path.join(desktop.home, "Logs")
        os.makedirs(logs)
        log_path = os.path.join(logs, LOG_NAME)
        subprocess.run([os.path.join(build, "generate_log"), log_path, str(args.size)], check=True,
                       capture_output=True)
        subprocess.run(["cat", log_path], stdout=subprocess.DEVNULL, check=True)  # both start from a warm cache

        call = json.dumps({"baseUrl": base_url, "token": TOKEN, "path": log_path, "force": True})
        started = time.monotonic()
        result = subprocess.run([os.path.join(build, "invoke"), "upload_log", call], env=desktop.env,
                                capture_output=True, text=True)
        invoke_seconds = time.monotonic() - started
        answer = result.stdout.strip().splitlines()[-1]
        if not answer.startswith("ok "):
            raise SystemExit(f"build/invoke failed: {answer}")

        folder = os.path.join(desktop.env["XDG_DATA_HOME"], "com.quarvane.uploader")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"cfg": {"token": TOKEN, "workspace": "Bench", "logDir": logs}}, f)
        app = desktop.start_app(program=os.path.join(build, "quarvane-uploader"))
        wait_for(lambda: app.read_all(".lname") == [LOG_NAME], timeout=30, what="the log in the list")
        app.execute(RECORD)
        app.click_css("button.up")
        round_trips = []
        deadline = time.monotonic() + 300
        while not app.execute("return window.__bench.uploaded || null;"):
            if time.monotonic() > deadline:
                raise SystemExit(f"no upload within 300 s; the newest activity: {app.read('.actlast')}")
            clicked = time.monotonic()
            app.click_css("#acttoggle")
            round_trips.append(time.monotonic() - clicked)
            time.sleep(0.3)
        bench = app.execute("return window.__bench;")

    service.close()
    to_done = (bench["done"] - bench["clicked"]) / 1000
    to_row = (bench["uploaded"] - bench["clicked"]) / 1000
    answered = [toggle[0] for toggle in bench["toggles"]]
    framed = [toggle[1] for toggle in bench["toggles"]]
    print(f"log {args.size / (1 << 30):.2f} GiB, compressed body {service.received[-1] / 1e6:.1f} MB")
    print(f"build/invoke upload_log          {invoke_seconds:7.2f} s")
    print(f"program: click to 'Finishing up' {to_done:7.2f} s  ({(to_done / invoke_seconds - 1) * 100:+.1f}%)")
    print(f"program: click to '✓ Uploaded'   {to_row:7.2f} s  ({(to_row / invoke_seconds - 1) * 100:+.1f}%)")
    print(f"trail toggle, {len(answered)} clicks during the upload:")
    print(f"  input to handler drawn   median {statistics.median(answered):6.1f} ms  max {max(answered):6.1f} ms")
    print(f"  input to next frame      median {statistics.median(framed):6.1f} ms  max {max(framed):6.1f} ms")
    print(f"  WebDriver click round trip median {statistics.median(round_trips) * 1000:6.1f} ms"
          f"  max {max(round_trips) * 1000:6.1f} ms")


if __name__ == "__main__":
    main()
