"""Sign-in through a real browser, the Logs folder, the log list and inspection in the real program."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from desktop import BUILD_DIR, SOURCE_DIR, Desktop, compiled_base_url

GENERATE_LOG = os.path.join(BUILD_DIR, "generate_log")
SAMPLES = os.path.join(os.path.dirname(SOURCE_DIR), "shared", "samples")
RAID_LOG = "WoWCombatLog-100224_133400.txt"


def make_logs_folder(folder, raid_size=3_000_000):
    """The real samples (older) and a generated raid log (newest); returns the generator's summary."""
    os.makedirs(folder)
    samples = sorted(name for name in os.listdir(SAMPLES) if name.startswith("WoWCombatLog"))
    now = time.time()
    for age, name in enumerate(samples, start=1):
        shutil.copy(os.path.join(SAMPLES, name), folder)
        os.utime(os.path.join(folder, name), (now - 86400 * (len(samples) + 1 - age),) * 2)
    summary = subprocess.run([GENERATE_LOG, os.path.join(folder, RAID_LOG), str(raid_size), "--json"],
                             check=True, capture_output=True, text=True).stdout
    return samples, json.loads(summary)


class GeneratedLogSummary(unittest.TestCase):
    def test_one_line_on_the_terminal_and_the_pull_list_only_when_asked_for(self):
        folder = self.enterContext(tempfile.TemporaryDirectory())
        path = os.path.join(folder, RAID_LOG)
        line = subprocess.run([GENERATE_LOG, path, "3000000"], check=True, capture_output=True, text=True).stdout
        summary = json.loads(subprocess.run([GENERATE_LOG, path, "3000000", "--json"], check=True,
                                            capture_output=True, text=True).stdout)
        self.assertEqual(line, f"{path}: {summary['size']} bytes, {len(summary['zones'])} zones, "
                               f"{len(summary['encounters'])} pulls\n")
        self.assertGreater(len(summary["encounters"]), 0)


class SignInAndLogs(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.stop)
        self.desktop.start_accessibility()
        self.desktop.start_keyring()
        self.desktop.start_notifications()
        self.desktop.start_standin()
        self.desktop.start_front(compiled_base_url())
        self.desktop.use_chromium()
        self.app = self.desktop.start_app()

    def test_sign_in_choose_the_folder_list_and_inspect(self):
        app = self.app
        app.click_css("#signin")
        self.assertEqual(app.wait_for_text(".status", "Connected", timeout=60), "Connected")
        self.assertTrue(app.read(".actlast").endswith("Connected to Stand-in Workspace · Main raid."), app.read(".actlast"))
        self.assertEqual(app.read(".setup .svalue"), "Stand-in Workspace · Main raid")
        self.assertEqual(app.read(".loglist .empty"), "Set your Logs folder above.")

        folder = os.path.join(self.desktop.home, "Logs")
        samples, generated = make_logs_folder(folder)
        app.click_css("#choose")
        self.desktop.choose_folder("Select your WoW Logs folder", folder)
        app.wait_for_text(".actlast", "Logs folder set: " + folder)
        self.assertEqual(app.read(".setup .svalue.path"), folder)
        names = self.desktop.wait_for(lambda: app.read_all(".lname") or None, what="the log list")
        self.assertEqual(names, [RAID_LOG, *reversed(samples)])
        self.assertEqual(app.read_all("button.up"), ["Upload"] * 3)
        self.assertTrue(app.read(".loglist li .lmeta").startswith("3 MB · "))
        app.screenshot(os.path.join(BUILD_DIR, "e2e-page-log-list.png"))

        app.click_css("button.inspect")
        app.wait_for_text(".actlast", "pick what to upload", timeout=30)
        self.assertEqual(app.wait_for_text(".inspectp h2", "Inspect"), "Inspect — " + RAID_LOG)
        encounters = generated["encounters"]
        self.assertEqual(app.read_all(".izhead b"), generated["zones"])
        self.assertEqual(app.read_all(".fname"), [encounter["boss"] for encounter in encounters])
        self.assertEqual(app.read_all(".fkill"), ["kill" if encounter["kill"] else "wipe" for encounter in encounters])
        count = len(encounters)
        self.assertEqual(app.read(".inspectp .section-head .lmeta"), f"{count} of {count} pulls selected")
        self.assertEqual(app.read("#iupload"), f"Upload {count} pulls")
        self.assertEqual(app.read_all("#igroup option"), ["Stand-in Guild · Main raid (default)", "Alt night"])
        self.assertIn(f"Found {count} boss pulls — pick what to upload.", app.read(".actlast"))
        app.screenshot(os.path.join(BUILD_DIR, "e2e-page-inspection.png"))

        app.click_css(".fpick")
        app.wait_for_text(".inspectp .section-head .lmeta", f"{count - 1} of {count} pulls selected")
        app.click_css("#icancel")
        self.desktop.wait_for(lambda: app.read_all(".lname") == [RAID_LOG, *reversed(samples)], what="the list again")


if __name__ == "__main__":
    unittest.main()
