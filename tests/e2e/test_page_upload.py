"""Uploads from the real program against the stand-in: the progress block, the outcomes, the duplicate
question in the real dialog, an expired sign-in, and the folder watcher's question."""

import json
import os
import subprocess
import unittest

from desktop import BUILD_DIR, Desktop, compiled_base_url

GENERATE_LOG = os.path.join(BUILD_DIR, "generate_log")
IDENTIFIER = "com.quarvane.uploader"
TOKEN = "standin-token"
RAID_LOG = "WoWCombatLog-100224_133400.txt"

# Every drawing of the progress block, as [stage label, bytes text], kept in window.__stages.
RECORD_STAGES = """
window.__stages = [];
new MutationObserver(() => {
  const stage = document.querySelector('.ustage');
  const last = window.__stages[window.__stages.length - 1];
  if (stage && (!last || last[0] !== stage.textContent)) {
    window.__stages.push([stage.textContent, document.querySelector('.ubytes').textContent]);
  }
}).observe(document.getElementById('app'), {childList: true, subtree: true, characterData: true});
"""

STAGES = ["Reading the log", "Compressing", "Uploading", "Analyzing on the server", "Finishing up"]


def notifications(desktop):
    try:
        with open(desktop.notification_log, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class PageDesktop:
    """A signed-in program (its token moved from an old config.json) over a Logs folder."""

    def __init__(self, test, token=TOKEN, watch=False, raid_size=3_000_000, log_text=None):
        self.desktop = desktop = Desktop()
        test.addCleanup(desktop.stop)
        self.opened_addresses = desktop.record_opened_addresses()
        desktop.start_accessibility()
        desktop.start_keyring()
        desktop.start_notifications()
        desktop.start_standin("--token", TOKEN)
        self.front = desktop.start_front(compiled_base_url())
        self.logs = os.path.join(desktop.home, "Logs")
        os.makedirs(self.logs)
        self.log_path = os.path.join(self.logs, RAID_LOG)
        if log_text is None:
            subprocess.run([GENERATE_LOG, self.log_path, str(raid_size)], check=True, capture_output=True)
        else:
            with open(self.log_path, "w", newline="") as f:
                f.write(log_text)
        folder = os.path.join(desktop.env["XDG_DATA_HOME"], IDENTIFIER)
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"cfg": {"token": token, "workspace": "Stand-in Workspace", "group": {"id": 1, "name": "Main raid"},
                               "logDir": self.logs, "watch": watch, "uploadedUpTo": {}}}, f)
        self.app = desktop.start_app()
        self.app.wait_for_text(".status", "Connected")
        desktop.wait_for(lambda: self.app.read_all(".lname") == [RAID_LOG], what="the log in the list")


def raid_nights(count):
    """A small log of count raid nights, each a zone of its own with one killed boss: one report
    each at the stand-in."""
    lines = []
    for night in range(count):
        day = f"10/{night + 1}/2024"
        lines += [f'{day} 20:00:00.000-4  ZONE_CHANGE,{2600 + night},"Spire of the Drowned Sun, night {night + 1}",15',
                  f'{day} 20:05:00.000-4  ENCOUNTER_START,3001,"Vexmora the Tideborn",15,20,2657',
                  f'{day} 20:06:00.000-4  SPELL_DAMAGE,Player-1348-8B2E0244,"Tharnok-Stormrage",0x512,0x0',
                  f'{day} 20:09:00.000-4  ENCOUNTER_END,3001,"Vexmora the Tideborn",15,20,1,240000']
    return "\n".join(lines) + "\n"


# Every control of the page whose centre is not its own element, or that lies outside the window;
# a control inside one of the scrolling lists is first scrolled into its list's view.
UNREACHABLE_CONTROLS = """
const failures = [];
for (const control of document.querySelectorAll("button, select, input")) {
  const list = control.closest(".loglist, .izones, .acttrail, .udone");
  if (list) {
    const inner = control.getBoundingClientRect(), outer = list.getBoundingClientRect();
    list.scrollTop += inner.top - outer.top - (outer.height - inner.height) / 2;
  }
  const box = control.getBoundingClientRect();
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  const own = hit !== null && (hit === control || control.contains(hit));
  if (!own || box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight)
    failures.push((control.id || control.className) + " at " + Math.round(box.left) + "," + Math.round(box.top));
}
return [innerWidth, innerHeight, failures];
"""


class ManyReports(unittest.TestCase):
    def test_sixteen_reports_from_one_upload_leave_every_control_in_the_window(self):
        page = PageDesktop(self, log_text=raid_nights(16))
        app, desktop = page.app, page.desktop
        app.click_until_taken("button.up")
        app.wait(lambda: len(app.read_all(".udone .ulink")) == 16, "16 report chips")
        app.click_css("#acttoggle")
        desktop.wait_for(lambda: app.count(".acttrail") == 1, what="the trail")
        self.assertEqual(app.execute(UNREACHABLE_CONTROLS), [420, 620, []])
        app.screenshot(os.path.join(BUILD_DIR, "e2e-16-reports.png"))
        app.click_css("button.inspect")
        desktop.wait_for(lambda: app.count("#iupload") == 1, timeout=60, what="the inspection panel")
        self.assertEqual(app.execute(UNREACHABLE_CONTROLS), [420, 620, []])
        app.screenshot(os.path.join(BUILD_DIR, "e2e-16-reports-inspection.png"))
        app.click_css("#icancel")
        desktop.wait_for(lambda: app.count(".loglist") == 1, what="the log list again")


class Uploads(unittest.TestCase):
    def test_row_upload_shows_every_stage_then_the_chips_and_the_duplicate_question(self):
        page = PageDesktop(self, raid_size=12_000_000)
        app, desktop = page.app, page.desktop
        # Slow enough to be seen: the body at 400 kB/s, and the reply's body held after its headers.
        page.front.send_rate, page.front.hold_reply = 400_000, 1.5
        app.execute(RECORD_STAGES)
        app.click_until_taken("button.up")
        shots = {}
        for label, name in [("Uploading", "sending"), ("Analyzing on the server", "analyzing")]:
            app.wait_for_text(".ustage", label, timeout=60)
            shots[label] = app.screenshot(os.path.join(BUILD_DIR, f"e2e-upload-{name}.png"))
            if label == "Uploading":
                self.assertRegex(app.read(".ubytes"), r"^\d+\.\d MB / \d+\.\d MB$")
        self.assertEqual(app.wait_for_text("button.up", "Uploaded", timeout=60), "✓ Uploaded")
        stages = app.execute("return window.__stages;")
        self.assertEqual([label for label, _ in stages], STAGES)
        # The progress block goes and the chips come on the redraw after the last stage.
        desktop.wait_for(lambda: app.count(".uprog") == 0, what="the progress block gone")
        chips = desktop.wait_for(lambda: app.read_all(".udone .ulink"), what="the report chips")
        self.assertEqual(len(chips), 1)
        self.assertRegex(chips[0], r"^View Spire of the Drowned Sun \d{4}-\d\d-\d\d ↗$")
        self.assertRegex(app.read(".actlast"), r"✓ Uploaded: Spire of the Drowned Sun .* — 3 bosses, 20 players$")
        app.screenshot(os.path.join(BUILD_DIR, "e2e-upload-done.png"))
        desktop.wait_for(lambda: "Quarvane — upload complete" in notifications(desktop), what="the notification")

        page.front.send_rate, page.front.hold_reply = 0, 0
        app.click_until_taken("button.up")
        desktop.answer_dialog("Already uploaded", "alt+n", timeout=60)
        app.wait_for_text(".actlast", "Skipped — kept the existing report.")
        self.assertEqual(app.read("button.up"), "✓ Uploaded")

        app.click_until_taken("button.up")
        desktop.answer_dialog("Already uploaded", "alt+y", timeout=60)
        app.wait_for_text(".actlast", "✓ Uploaded: Spire of the Drowned Sun", timeout=60)
        # The chips are drawn once the progress block has gone, which may be a redraw later.
        desktop.wait_for(lambda: app.read_all(".udone .ulink"), what="the report chips")
        self.app_trail_holds(app, "Already uploaded: " + RAID_LOG)

    def app_trail_holds(self, app, text):
        app.click_css("#acttoggle")
        trail = self.page_trail(app)
        self.assertTrue(any(entry.endswith(text) for entry in trail), trail)

    @staticmethod
    def page_trail(app):
        return Desktop.wait_for(lambda: app.read_all(".acttrail li") or None, what="the trail")

    def test_a_trail_link_held_while_an_upload_ends_opens_its_own_report(self):
        page = PageDesktop(self, log_text=raid_nights(2))
        app, desktop = page.app, page.desktop
        app.click_until_taken("button.up")
        app.wait(lambda: len(app.read_all(".udone .ulink")) == 2, "2 report chips")
        # Each chip is named by its report's address.
        addresses = app.execute("return [...document.querySelectorAll('.udone .ulink')].map((chip) => "
                                "chip.id.slice('report:'.length));")
        app.click_css("#acttoggle")
        links = desktop.wait_for(lambda: app.read_all(".acttrail .actlink") or None, what="the trail's links")
        self.assertEqual(len(links), 2)
        # The next upload's reply is held back, so that it ends while the link is pressed.
        page.front.hold_reply = 2
        app.click_until_taken("button.up")
        desktop.answer_dialog("Already uploaded", "alt+y", timeout=60)
        app.wait(lambda: app.count(".uprog") == 1, "the upload's progress")
        # The newest link is the last report's, the older one the first report's.
        app.retried(lambda: app.press(app.find_all(".acttrail .actlink")[1]))
        desktop.wait_for(lambda: notifications(desktop).count("Quarvane — upload complete") == 2, timeout=60,
                         what="the second upload's end")
        app.release_press()

        def opened():
            try:
                with open(page.opened_addresses, encoding="utf-8") as f:
                    return f.read().splitlines() or None
            except FileNotFoundError:
                return None
        self.assertEqual(desktop.wait_for(opened, what="an opened address"), [addresses[0]])
        app.wait(lambda: app.count(".udone .ulink") == 2 and app.count(".acttrail .actlink") == 4,
                 "the redraw after the release")

    def test_an_expired_token_signs_out_with_a_notification(self):
        page = PageDesktop(self, token="a-token-the-service-no-longer-accepts")
        app, desktop = page.app, page.desktop
        app.click_until_taken("button.up")
        self.assertEqual(app.wait_for_text("#signin", "Sign in", timeout=60), "Sign in with Discord")
        self.assertEqual(app.read(".status"), "Not signed in")
        self.assertIn("Your sign-in is no longer valid — please sign in again.", app.read(".actlast"))
        desktop.wait_for(lambda: "Quarvane — sign in again" in notifications(desktop), what="the notification")
        self.assertIn("Your uploader session ended.", notifications(desktop))
        found = desktop.x("secret-tool", "search", "--all", "account", "sign-in token", check=False)
        self.assertNotIn("secret = ", found)


class Watcher(unittest.TestCase):
    def test_a_log_that_grows_then_goes_quiet_is_offered_and_skipped(self):
        page = PageDesktop(self, watch=True)
        app, desktop = page.app, page.desktop
        self.assertEqual(desktop.wait_for(lambda: app.count("#watch[checked]"), what="the switch on") > 0, True)
        app.wait_for_text(".actlast", "Tracking " + RAID_LOG, timeout=30)
        with open(page.log_path, "rb") as f:
            tail = f.read()[-4000:]
        with open(page.log_path, "ab") as f:
            f.write(tail[tail.index(b"\n") + 1:])
        size = os.path.getsize(page.log_path)
        # The real 45 s of quiet after the next poll sees the change.
        desktop.dialog_id("Quarvane Uploader", timeout=90)
        desktop.screenshot_root(os.path.join(BUILD_DIR, "e2e-watcher-question.png"))
        desktop.answer_dialog("Quarvane Uploader", "Escape")
        app.wait_for_text(".actlast", "Skipped " + RAID_LOG + ".")
        self.assertEqual(app.read("button.up"), "Upload")
        self.assertEqual(os.path.getsize(page.log_path), size)


if __name__ == "__main__":
    unittest.main()
