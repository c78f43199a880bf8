"""The whole application, end to end: the real program under Xvfb with openbox and a tray, a private
session bus with gnome-keyring and a notification daemon, headless Chromium as the browser and the
service stand-in as the service, from the first start to an installed update and a later start.

The program is a build whose service is the host name SERVICE_HOST: a recording proxy in front of
the stand-in serves it to the program (http_proxy) and to Chromium (--proxy-server), so the test
sees who asked for what. Its updates are signed with a key of the build tree; the release that the
stand-in offers is a copy of that same program, signed first with another key, then with that one.
Screenshots of the stages: build/e2e-whole-NN-STAGE.png.
"""

import filecmp
import glob
import http.client
import json
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import threading
import unittest
import urllib.request
from urllib.parse import urlsplit

from desktop import BUILD_DIR, SOURCE_DIR, Desktop, DesktopError, LoopbackHttp, QuietHandler

PROGRAM = os.environ.get("QUARVANE_E2E_PROGRAM", os.path.join(BUILD_DIR, "quarvane-uploader-e2e"))
UPDATE_KEY = os.environ.get("QUARVANE_E2E_UPDATE_KEY", os.path.join(BUILD_DIR, "tests", "e2e-update-key.key"))
BASE_URL = os.environ.get("QUARVANE_E2E_BASE_URL", "http://service-standin.test")
SERVICE_HOST = urlsplit(BASE_URL).hostname
GENERATE_LOG = os.path.join(BUILD_DIR, "generate_log")
SAMPLES = os.path.join(SOURCE_DIR, "..", "shared", "samples")
# Newest first, as the list shows them.
SAMPLE_LOGS = ["WoWCombatLog-052421_114300.txt", "WoWCombatLog-010321_190632.txt"]
RAID_LOG = "WoWCombatLog-100224_133400.txt"
TOKEN = "e2e-token-5b1f"
RELEASE = "0.6.0"
MANIFEST = "/download/latest.json"
HINT_BODY = "Still running in the tray. Click the tray icon to reopen \u2014 right-click \u2192 Quit to exit."
# A user's pace on a loaded machine: Chromium's start, an upload, a download of the program.
SLOW = 60


def read_text(path):
    """The file's text without its line break, or None while it does not exist."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def child_processes(pid):
    """The ids of the processes whose parent is pid."""
    listed = subprocess.run(["ps", "--ppid", str(pid), "-o", "pid="], capture_output=True, text=True, check=False)
    return [int(line) for line in listed.stdout.split()]


class ServiceProxy(LoopbackHttp):
    """An HTTP proxy that sends every request for SERVICE_HOST to the stand-in and records it."""

    def __init__(self, standin_url):
        target = urlsplit(standin_url)
        self.requests = []
        lock = self.lock = threading.Lock()
        requests = self.requests

        class Handler(QuietHandler):
            def do_GET(self):
                url = urlsplit(self.path)
                if url.hostname != SERVICE_HOST:
                    self.send_error(502)
                    return
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                headers = {name: value for name, value in self.headers.items()
                           if name.lower() not in ("proxy-connection", "connection", "keep-alive")}
                upstream = http.client.HTTPConnection(target.hostname, target.port, timeout=SLOW)
                try:
                    upstream.request(self.command, url.path + ("?" + url.query if url.query else ""),
                                     body=body if self.command == "POST" else None, headers=headers)
                    answer = upstream.getresponse()
                    data = answer.read()
                finally:
                    upstream.close()
                with lock:
                    requests.append({"method": self.command, "path": url.path, "status": answer.status,
                                     "agent": self.headers.get("User-Agent", ""), "body": data})
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("content-length", "connection", "transfer-encoding", "server", "date"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)

            do_POST = do_GET

        super().__init__(Handler)

    def seen(self, method, path, chromium=None):
        """The recorded requests for path; chromium True or False keeps only Chromium's or the program's."""
        with self.lock:
            return [r for r in self.requests if r["method"] == method and r["path"] == path
                    and (chromium is None or ("HeadlessChrome" in r["agent"]) == chromium)]


class WholeApplication(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="quarvane-whole-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.stop)
        self.logs = self.make_logs_folder()
        # The program under test is a copy, since the update replaces its file.
        self.program = os.path.join(self.folder, "app", "quarvane-uploader")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy2(PROGRAM, self.program)
        self.package = self.make_release()

        desktop = self.desktop
        desktop.start_tray()
        desktop.start_keyring()
        desktop.start_notifications()
        # The release manifest stays away until the test offers the update.
        standin = desktop.start_standin("--token", TOKEN, "--release-version", RELEASE,
                                        "--release-package", self.package, "--fault", "status:404@" + MANIFEST)
        self.standin = standin
        self.proxy = ServiceProxy(standin)
        self.addCleanup(self.proxy.close)
        desktop.env.update({"http_proxy": self.proxy.url, "no_proxy": "127.0.0.1,localhost"})
        # The Logs-folder search looks under an empty folder, so detection fails whatever the machine holds.
        search_root = os.path.join(self.folder, "search-root")
        os.makedirs(search_root)
        desktop.env["QUARVANE_LOG_SEARCH_ROOT"] = search_root
        desktop.use_chromium("--proxy-server=" + self.proxy.url)
        self.config_file = os.path.join(desktop.env["XDG_DATA_HOME"], "com.quarvane.uploader", "config.json")
        self.shots = []
        for stale in glob.glob(os.path.join(BUILD_DIR, "e2e-whole-*.png")):
            os.remove(stale)
        self.error_file = None

    def make_logs_folder(self):
        logs = os.path.join(self.folder, "World of Warcraft", "_retail_", "Logs")
        os.makedirs(logs)
        for age, name in enumerate(SAMPLE_LOGS, start=1):
            path = shutil.copy(os.path.join(SAMPLES, name), logs)
            os.utime(path, (1_700_000_000 - age * 86_400,) * 2)
        made = subprocess.run([GENERATE_LOG, os.path.join(logs, RAID_LOG), "3000000", "--json"], check=True,
                              capture_output=True, text=True)
        self.raid = json.loads(made.stdout)
        return logs

    def make_release(self):
        package = os.path.join(self.folder, "release", "quarvane-uploader-" + RELEASE)
        os.makedirs(os.path.dirname(package))
        shutil.copy2(PROGRAM, package)
        # The first signature is made with a key that the program does not know.
        self.other_key = os.path.join(self.folder, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(self.folder, "other.pub"), "-s", self.other_key],
                       check=True, capture_output=True)
        self.sign(package, self.other_key)
        return package

    @staticmethod
    def sign(package, key):
        subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-t", "quarvane-uploader " + RELEASE],
                       check=True, capture_output=True)

    # -- the program and its page ---------------------------------------------------------------

    def start(self):
        """Starts the program through WebDriver, inside a wrapper that keeps its exit code."""
        self.exit_file = os.path.join(self.folder, f"exit-{len(self.desktop.sessions)}")
        pid_file = self.exit_file + ".pid"
        wrapper = self.exit_file + ".sh"
        self.error_file = self.exit_file + ".err"
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\n{shlex.quote(self.program)} \"$@\" 2>>{shlex.quote(self.error_file)} &\n"
                    f"echo $! > {shlex.quote(pid_file)}\nwait $!\necho $? > {shlex.quote(self.exit_file)}\n")
        os.chmod(wrapper, 0o755)
        self.app = self.desktop.start_app(program=wrapper)
        self.pid = int(self.wait(lambda: read_text(pid_file), "its id"))
        self.window = self.desktop.window_id(timeout=SLOW)
        self.wait(lambda: self.desktop.is_viewable(self.window), "the window shown")
        self.wait(lambda: self.text(".status"), "the page drawn")

    def wait(self, predicate, what, timeout=SLOW):
        try:
            return self.desktop.wait_for(predicate, timeout=timeout, interval=0.1, what=what)
        except DesktopError as error:
            try:
                seen = self.activity()[:5]
            except (DesktopError, OSError):
                seen = "(the page does not answer)"
            errors = (self.error_file and read_text(self.error_file) or "").splitlines()[-10:]
            raise AssertionError(f"{error}; the newest activity: {seen}; the program's last errors: {errors}") from None

    def text(self, css):
        return self.app.read(css)

    def texts(self, css):
        return self.app.read_all(css)

    def click(self, css):
        """Clicks the element as a user would, once it is there."""
        self.app.click_css(css)

    def activity(self):
        return self.texts(".acttrail li")

    def wait_activity(self, line):
        return self.wait(lambda: [entry for entry in self.activity() if line in entry],
                         f"the activity line {line!r}")

    def screenshot(self, name):
        path = os.path.join(BUILD_DIR, f"e2e-whole-{len(self.shots) + 1:02d}-{name}.png")
        self.app.screenshot(path)
        self.shots.append(path)

    def screenshot_screen(self, name):
        path = os.path.join(BUILD_DIR, f"e2e-whole-{len(self.shots) + 1:02d}-{name}.png")
        self.desktop.screenshot_root(path)
        self.shots.append(path)

    def notifications(self):
        with open(self.desktop.notification_log, encoding="utf-8") as f:
            return [line for line in f if "Notify" in line]

    def wait_notification(self, text, count=1):
        return self.wait(lambda: len([n for n in self.notifications() if text in n]) >= count,
                         f"notification {count} with {text!r}")

    def standin_fault(self, mode):
        request = urllib.request.Request(self.standin + "/standin/fault", data=mode.encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            self.assertEqual(reply.status, 200)

    # -- X windows: dialogs and the tray ---------------------------------------------------------

    def dialog(self, title):
        wid = self.wait(lambda: next(iter(self.desktop.window_ids(title, visible_only=True)), None),
                        f"the dialog {title!r}")
        self.desktop.x("xdotool", "windowactivate", "--sync", str(wid))
        return wid

    def tray_icon(self):
        def icon():
            for wid in self.desktop.window_ids():
                if "_XEMBED_INFO(" in self.desktop.x("xprop", "-id", str(wid), "_XEMBED_INFO", check=False):
                    return wid
            return None
        wid = self.wait(icon, "the tray icon")
        previous = [None]

        def settled():
            # The icon's geometry settles in steps as the tray lays it out.
            values = dict(line.split("=", 1) for line in self.desktop.x(
                "xdotool", "getwindowgeometry", "--shell", str(wid)).split())
            now = tuple(int(values[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))
            same = now == previous[0] and now[2] > 1
            previous[0] = now
            return same and now
        x, y, width, height = self.wait(settled, "the icon's geometry")
        return x + width // 2, y + height // 2

    def click_tray(self, button):
        x, y = self.tray_icon()
        # After a left click the pointer moves on, or the icon's tooltip would cover the window.
        away = ["mousemove", "0", "0"] if button == 1 else []
        self.desktop.x("xdotool", "mousemove", str(x), str(y), "click", str(button), *away)

    def quit_from_tray(self):
        # The menu is a window without a name.
        menus_before = set(self.desktop.window_ids("", visible_only=True))
        self.click_tray(3)
        self.wait(lambda: set(self.desktop.window_ids("", visible_only=True)) - menus_before, "the tray menu")
        self.desktop.x("xdotool", "key", "Down", "Down", "Return", "mousemove", "0", "0")  # the second item, "Quit"
        return int(self.wait(lambda: read_text(self.exit_file), "the program to end"))

    def stored_settings(self):
        with open(self.config_file, encoding="utf-8") as f:
            text = f.read()
        return text, json.loads(text)["cfg"]

    def keyring_token(self):
        found = self.desktop.x("secret-tool", "search", "--all", "account", "sign-in token", check=False)
        return [line.split("=", 1)[1].strip() for line in found.splitlines() if line.startswith("secret =")]

    # -- the test --------------------------------------------------------------------------------

    def test_from_the_first_start_to_an_installed_update_and_a_later_start(self):
        self.start()
        self.first_start()
        self.sign_in()
        self.choose_the_folder()
        self.inspect_and_pick_pulls()
        self.upload_with_progress()
        self.answer_the_duplicate_question()
        self.open_the_report()
        self.keep_the_existing_report()
        self.close_to_tray_and_toggle()
        self.install_the_offered_update()
        self.assertEqual(self.quit_from_tray(), 0)
        self.start_again_signed_in()
        self.assertEqual(self.quit_from_tray(), 0)

    def first_start(self):
        self.assertEqual(self.text(".status"), "Not signed in")
        self.assertEqual(self.text(".hero-copy"), "Sign in to upload your raid logs to Quarvane.")
        self.assertEqual(self.text("#signin"), "Sign in with Discord")
        self.assertEqual(self.text(".hero-server"), BASE_URL)
        self.assertEqual(self.text("#checkupd"), "v0.5.2")
        # The automatic check at start-up found no manifest: no banner, no line.
        self.wait(lambda: self.proxy.seen("GET", MANIFEST, chromium=False), "the check at start-up")
        self.assertIsNone(self.text(".update"))
        self.screenshot("hero")
        self.click("#acttoggle")  # the activity trail stays open from here on
        self.assertEqual(self.activity(), ["Nothing yet."])

    def sign_in(self):
        self.click("#signin")
        self.wait_activity("Connected to Stand-in Workspace \u00b7 Main raid.")
        self.assertTrue(self.proxy.seen("GET", "/uploader/connect", chromium=True))
        self.assertTrue(self.proxy.seen("POST", "/api/uploader/exchange", chromium=False))
        self.assertEqual(self.text(".status"), "Connected")
        self.assertEqual(self.texts(".svalue")[0], "Stand-in Workspace \u00b7 Main raid")
        self.assertEqual(self.keyring_token(), [TOKEN])
        text, stored = self.stored_settings()
        self.assertNotIn("token", stored)
        self.assertNotIn(TOKEN, text)
        self.screenshot("signed-in")

    def choose_the_folder(self):
        self.click("#autodetect")
        self.wait_activity("Couldn't auto-detect the Logs folder \u2014 pick it manually.")
        self.click("#choose")
        self.dialog("Select your WoW Logs folder")
        self.screenshot_screen("folder-dialog")
        # The chooser opens on its recent files, where a typed location is not taken: go home
        # first, type the folder, enter it and select it.
        self.desktop.x("xdotool", "key", "alt+Home", "ctrl+l")
        self.desktop.x("xdotool", "type", "--delay", "5", self.logs + "/")
        self.desktop.x("xdotool", "key", "Return", "alt+s")
        self.wait_activity("Logs folder set: " + self.logs)
        names = self.wait(lambda: len(self.texts(".lname")) == 3 and self.texts(".lname"), "the log list")
        self.assertEqual(names, [RAID_LOG, *SAMPLE_LOGS])
        self.assertEqual(self.texts(".lmeta")[0].split(" \u00b7 ")[0], "3 MB")
        self.assertEqual(self.texts("button.up"), ["Upload"] * 3)
        self.assertEqual(self.stored_settings()[1]["logDir"], self.logs)
        self.screenshot("log-list")

    def inspect_and_pick_pulls(self):
        self.click(".loglist > li:first-child button.inspect")
        pulls = self.raid["encounters"]
        self.wait(lambda: self.text(".inspectp h2"), "the inspection panel")
        self.assertEqual(self.text(".inspectp h2"), "Inspect \u2014 " + RAID_LOG)
        self.wait_activity(f"Found {len(pulls)} boss pulls \u2014 pick what to upload.")
        self.assertEqual(self.texts(".izhead b"), self.raid["zones"])
        self.assertEqual(self.texts(".fname"), [pull["boss"] for pull in pulls])
        self.assertEqual(self.texts(".fkill"), ["kill" if pull["kill"] else "wipe" for pull in pulls])
        self.assertIn("Stand-in Guild \u00b7 Main raid (default)", self.texts("#igroup option"))
        # Leave out the last pull.
        self.click(f'.fpick[data-t="{pulls[-1]["startTime"]}"]')
        self.wait(lambda: self.text("#iupload") == f"Upload {len(pulls) - 1} pulls", "one pull fewer")
        self.assertEqual(self.text(".inspectp .section-head .lmeta"),
                         f"{len(pulls) - 1} of {len(pulls)} pulls selected")
        self.screenshot("inspection")

    def upload_with_progress(self):
        self.app.execute(
            "window.__seen = []; new MutationObserver(() => { const s = document.querySelector('.ustage');"
            "  if (s) window.__seen.push([s.textContent, document.querySelector('.ubytes').textContent]); })"
            ".observe(document.getElementById('app'), {childList: true, subtree: true, characterData: true, attributes: true});")
        # The answer waits, so that the progress can be seen with the whole log sent.
        self.standin_fault("slow:3@/api/uploader/upload")
        self.click("#iupload")
        all_sent = re.compile(r"^(\d+\.\d) MB / \1 MB$")
        self.wait(lambda: self.text(".ustage") == "Uploading" and all_sent.match(self.text(".ubytes")),
                  "the whole log sent")
        self.screenshot("upload-progress")
        self.standin_fault("none")
        chosen = self.raid["encounters"][:-1]
        self.wait_activity(f"\u2014 {len(chosen)} bosses, ")
        seen = self.app.execute("return window.__seen;")
        stages = [stage for index, (stage, _) in enumerate(seen) if index == 0 or seen[index - 1][0] != stage]
        self.assertEqual(stages, ["Reading the log", "Compressing", "Uploading", "Analyzing on the server",
                                  "Finishing up"])
        sent = [float(size.split()[0]) for stage, size in seen if stage == "Uploading"]
        self.assertEqual(sent, sorted(sent))
        self.assertGreater(len(sent), 2)
        upload = json.loads(self.proxy.seen("POST", "/api/uploader/upload")[-1]["body"])
        self.assertEqual([report["fights"] for report in upload["reports"]], [len(chosen)])
        self.wait(lambda: self.texts(".ulink") == [f"View {upload['reports'][0]['title']} \u2197"], "the report's chip")
        self.assertEqual(self.texts("button.up")[0], "\u2713 Uploaded")
        self.wait_notification("Quarvane \u2014 upload complete")
        self.screenshot("uploaded")

    def answer_the_duplicate_question(self):
        self.click(".loglist > li:first-child button.up")
        self.wait_activity("Already uploaded: " + RAID_LOG)
        self.dialog("Already uploaded")
        self.screenshot_screen("duplicate-question")
        self.desktop.x("xdotool", "key", "alt+y")
        self.wait(lambda: len(self.proxy.seen("POST", "/api/uploader/upload")) == 3, "the upload sent again")
        conflict, forced = self.proxy.seen("POST", "/api/uploader/upload")[1:]
        self.assertEqual(conflict["status"], 409)
        self.assertEqual(forced["status"], 200)
        self.report = json.loads(forced["body"])["reports"][0]
        self.assertEqual(self.report["fights"], len(self.raid["encounters"]))
        self.wait(lambda: self.texts(".ulink") == [f"View {self.report['title']} \u2197"], "the new report's chip")

    def open_the_report(self):
        page = "/report/" + self.report["code"]
        self.click(".ulink")
        opened = self.wait(lambda: self.proxy.seen("GET", page, chromium=True), "Chromium to open the report")
        self.assertEqual(opened[0]["status"], 200)
        self.assertIn(self.report["title"].encode(), opened[0]["body"])

    def keep_the_existing_report(self):
        uploads = len(self.proxy.seen("POST", "/api/uploader/upload"))
        self.click(".loglist > li:first-child button.up")
        self.dialog("Already uploaded")
        self.desktop.x("xdotool", "key", "alt+n")
        self.wait_activity("Skipped \u2014 kept the existing report.")
        answers = self.proxy.seen("POST", "/api/uploader/upload")[uploads:]
        self.assertEqual([answer["status"] for answer in answers], [409])
        self.assertEqual(self.texts("button.up")[0], "\u2713 Uploaded")

    def close_to_tray_and_toggle(self):
        self.desktop.x("wmctrl", "-i", "-c", str(self.window))
        self.wait(lambda: self.desktop.map_state(self.window) == "IsUnMapped", "the window hidden")
        self.wait_notification(HINT_BODY)
        self.screenshot_screen("closed-to-tray")
        for shown in (True, False, True):
            self.click_tray(1)
            self.wait(lambda: self.desktop.is_viewable(self.window) == shown, f"the window shown: {shown}")
        # A second close hides the window without a second hint.
        self.desktop.x("wmctrl", "-i", "-c", str(self.window))
        self.wait(lambda: self.desktop.map_state(self.window) == "IsUnMapped", "the window hidden again")
        self.click_tray(1)
        self.wait(lambda: self.desktop.is_viewable(self.window), "the window back")
        self.assertEqual(len([n for n in self.notifications() if HINT_BODY in n]), 1)

    def install_the_offered_update(self):
        self.standin_fault("none")
        checks = len(self.proxy.seen("GET", MANIFEST, chromium=False))
        self.click("#checkupd")
        self.wait_activity(f"Update {RELEASE} is available.")
        self.assertEqual(len(self.proxy.seen("GET", MANIFEST, chromium=False)), checks + 1)
        self.wait_notification(f"Version {RELEASE} is available. Open the uploader to install it.")
        self.assertEqual(self.text(".utitle"), f"Version {RELEASE} is available")
        self.assertEqual(self.text(".umeta"), "You're on 0.5.2")
        self.screenshot("update-offered")

        # Signed with another key: refused, and the program file stays as it was.
        before = os.stat(self.program).st_ino
        failure = "Update failed: the update is signed with another key"
        self.click("#doupdate")
        self.wait(lambda: self.text(".umeta") == failure, "the failure in the banner")
        self.wait_activity(failure)
        self.assertEqual(self.text("#doupdate"), "Retry")
        self.assertEqual(os.stat(self.program).st_ino, before)
        self.assertTrue(filecmp.cmp(self.program, PROGRAM, shallow=False))
        self.screenshot("update-failed")
        self.click("#dlmanual")
        opened = self.wait(lambda: self.proxy.seen("GET", "/download", chromium=True), "the download page opened")
        self.assertEqual(opened[0]["status"], 200)

        # Signed right and found again: no second announcement, the failure shown until the retry.
        self.sign(self.package, UPDATE_KEY)
        self.click("#checkupd")
        self.wait(lambda: len(self.proxy.seen("GET", MANIFEST, chromium=False)) == checks + 2, "a second check")
        self.wait(lambda: self.text("#checkupd") == "v0.5.2", "the check done")
        self.assertEqual(len([line for line in self.activity() if f"Update {RELEASE} is available." in line]), 1)
        self.assertEqual(self.text(".umeta"), failure)
        # The download waits, so that the installation can be seen.
        package_path = "/download/quarvane-uploader-" + RELEASE
        self.standin_fault("slow:2@" + package_path)
        self.click("#doupdate")
        self.wait(lambda: self.text(".umeta") == "Downloading \u2014 the app will restart", "the installation")
        self.assertEqual(self.text("#doupdate"), "Updating\u2026")
        self.assertTrue(self.app.execute("return document.getElementById('doupdate').disabled;"))
        self.wait_activity(f"Downloading update {RELEASE}\u2026")
        self.screenshot("update-installing")
        # The old image's web processes, which end with it: the new image has to collect them.
        old_children = child_processes(self.pid)
        self.assertTrue(old_children)
        self.standin_fault("none")
        self.wait(lambda: len(self.proxy.seen("GET", package_path, chromium=False)) == 2, "the package downloaded")
        installed = self.wait(lambda: os.stat(self.program).st_ino != before and os.stat(self.program).st_ino,
                              "the program file replaced")
        self.assertTrue(filecmp.cmp(self.program, self.package, shallow=False))
        # The same process runs the new file: the restart executes it in place.
        exe = f"/proc/{self.pid}/exe"
        self.wait(lambda: os.stat(exe).st_ino == installed, "the program restarted from the new file")
        self.assertEqual(os.readlink(exe), self.program)
        self.assertEqual(os.stat(self.program).st_mode & 0o777, 0o755)
        # The old window went with the old image (the new one may get the same X id).
        self.window = self.desktop.window_id(timeout=SLOW)
        self.wait(lambda: self.desktop.is_viewable(self.window), "the window back")
        self.wait(lambda: not any(os.path.exists(f"/proc/{child}") for child in old_children),
                  "the old web processes collected, none left a zombie")
        # The new page checks at its start-up and, having forgotten the announcement, announces again.
        self.wait(lambda: len(self.proxy.seen("GET", MANIFEST, chromium=False)) == checks + 3, "the new check")
        self.wait_notification(f"Version {RELEASE} is available.", count=2)
        # No WebDriver session drives the new process, so the grab is repeated until the window stops changing.
        path = os.path.join(BUILD_DIR, f"e2e-whole-{len(self.shots) + 1:02d}-restarted.png")
        grabs = []

        def settled():
            self.desktop.x("import", "-window", str(self.window), "rgba:" + path)
            with open(path, "rb") as f:
                grabs.append(f.read())
            return len(grabs) > 1 and grabs[-1] == grabs[-2]
        self.wait(settled, "the restarted window drawn")
        self.desktop.screenshot_window(self.window, path)
        self.shots.append(path)

    def start_again_signed_in(self):
        self.start()
        self.wait(lambda: self.text(".status") == "Connected", "the sign-in kept")
        self.assertEqual(self.texts(".svalue"), ["Stand-in Workspace \u00b7 Main raid", self.logs])
        names = self.wait(lambda: len(self.texts(".lname")) == 3 and self.texts(".lname"), "the log list")
        self.assertEqual(names, [RAID_LOG, *SAMPLE_LOGS])
        self.assertEqual(self.texts("button.up"), ["\u2713 Uploaded", "Upload", "Upload"])
        self.assertEqual(self.keyring_token(), [TOKEN])
        text, stored = self.stored_settings()
        self.assertNotIn("token", stored)
        self.assertNotIn(TOKEN, text)
        self.assertEqual(stored["logDir"], self.logs)
        self.assertEqual(stored["workspace"], "Stand-in Workspace")
        self.assertEqual(stored["uploadedUpTo"], {os.path.join(self.logs, RAID_LOG): self.raid["size"]})
        self.screenshot("started-again")


if __name__ == "__main__":
    unittest.main()
