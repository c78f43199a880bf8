"""The tray icon, its menu, the window's placement and close to tray, over a real GTK window under
Xvfb with openbox, the trayer tray, a private session bus and a notification daemon on it."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_peers import Peers, wait_for  # noqa: E402

HARNESS = os.environ.get("QUARVANE_TRAY_HARNESS", "build/tray_harness")
BUILD_DIR = os.environ.get("QUARVANE_BUILD_DIR", "build")
HINT_BODY = "Still running in the tray. Click the tray icon to reopen \u2014 right-click \u2192 Quit to exit."
TRAY_HEIGHT = 24


class TrayTest(unittest.TestCase):
    edge = "bottom"

    def setUp(self):
        self.peers = Peers()
        self.addCleanup(self.peers.stop_all)
        self.peers.start_bus()
        self.peers.start_display()
        self.peers.start_window_manager()
        self.peers.start_tray(self.edge)
        self.notification_log = self.peers.start_notification_daemon()

    def start_harness(self):
        self.output = self.peers.path("harness.out")
        with open(self.output, "w") as out, open(self.peers.path("harness.err"), "w") as err:
            self.harness = self.peers.start([HARNESS], stdout=out, stderr=err)
        self.tray = int(self.wait_line("tray-embedded").split()[1])
        self.window = self.wait_mapped(1)
        self.wait_icon_settled()

    def lines(self):
        with open(self.output) as f:
            return f.read().splitlines()

    def wait_line(self, prefix, count=1):
        def found():
            matching = [line for line in self.lines() if line.split()[0] == prefix]
            if self.harness.poll() is not None and len(matching) < count:
                raise AssertionError(f"the program ended ({self.harness.returncode}) before {prefix}")
            return matching[count - 1] if len(matching) >= count else None
        return wait_for(found, what=prefix)

    def wait_mapped(self, count):
        return int(self.wait_line("window-mapped", count).split()[1])

    def wait_unmapped(self, count):
        self.wait_line("window-unmapped", count)
        wait_for(lambda: self.map_state(self.window) != "IsViewable", what="the window to go")

    def map_state(self, window):
        for line in self.peers.run(["xwininfo", "-id", str(window)]).splitlines():
            if "Map State:" in line:
                return line.split(":")[1].strip()
        return None

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in self.peers.run(
            ["xdotool", "getwindowgeometry", "--shell", str(window)]).split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def wait_icon_settled(self):
        # The icon's size settles in steps as the tray lays it out.
        previous = [None]

        def settled():
            now = self.geometry(self.tray)
            same = now == previous[0] and now[2] > 1
            previous[0] = now
            return same
        wait_for(settled, what="the icon's geometry")

    def click_icon(self, button):
        x, y, width, height = self.geometry(self.tray)
        self.peers.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", str(button)])

    def visible_windows(self):
        output = self.peers.run(["xdotool", "search", "--onlyvisible", "--class", "tray_harness"], check=False)
        return set(output.split())

    def choose_from_menu(self, position):
        before = self.visible_windows()
        self.click_icon(3)
        wait_for(lambda: len(self.visible_windows() - before) > 0, what="the menu")
        self.peers.run(["xdotool", "key"] + ["Down"] * position + ["Return"])

    def hints(self):
        with open(self.notification_log, encoding="utf-8") as f:
            return [line for line in f if "Notify" in line]

    def wait_hints(self, count):
        return wait_for(lambda: len(self.hints()) >= count and self.hints(), what=f"{count} hints")

    def close_request(self):
        self.peers.run(["wmctrl", "-i", "-c", str(self.window)])

    def screenshot(self, name):
        path = os.path.join(BUILD_DIR, name)
        self.peers.run(["import", "-window", "root", path])
        return path

    def expected_position(self):
        work_top = TRAY_HEIGHT if self.edge == "top" else 0
        work_height = 1080 - TRAY_HEIGHT
        y = work_top + 12 if self.edge == "top" else work_top + work_height - 620 - 12
        return 1920 - 420 - 12, y


class AtStart(TrayTest):
    def test_the_icon_is_embedded_and_the_window_placed_by_the_work_area(self):
        self.start_harness()
        workarea = self.peers.run(["xprop", "-root", "_NET_WORKAREA"])
        self.assertIn(f"1920, {1080 - TRAY_HEIGHT}", workarea)
        self.assertEqual(self.map_state(self.tray), "IsViewable")
        icon_x, icon_y, _, _ = self.geometry(self.tray)
        self.assertGreaterEqual(icon_y, 1080 - TRAY_HEIGHT)
        self.assertGreater(icon_x, 1920 - 100)

        self.assertEqual(self.geometry(self.window), (*self.expected_position(), 420, 620))
        properties = self.peers.run(["xprop", "-id", str(self.window)])
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", properties)
        self.assertIn("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0", properties)
        self.screenshot("tray-window.png")


class TrayAtTheTop(TrayTest):
    edge = "top"

    def test_the_window_goes_below_the_tray(self):
        self.start_harness()
        self.assertEqual(self.geometry(self.window), (1488, 36, 420, 620))
        self.screenshot("tray-window-top.png")


class Clicks(TrayTest):
    def test_left_clicks_hide_and_show_the_window(self):
        self.start_harness()
        self.click_icon(1)
        self.wait_unmapped(1)
        self.click_icon(1)
        self.window = self.wait_mapped(2)
        self.assertEqual(self.geometry(self.window), (*self.expected_position(), 420, 620))
        self.click_icon(1)
        self.wait_unmapped(2)

    def test_a_right_click_opens_the_menu_and_leaves_the_window(self):
        self.start_harness()
        before = self.visible_windows()
        self.click_icon(3)
        wait_for(lambda: len(self.visible_windows() - before) > 0, what="the menu")
        self.screenshot("tray-menu.png")
        self.assertEqual(self.map_state(self.window), "IsViewable")
        self.assertEqual(self.geometry(self.window), (*self.expected_position(), 420, 620))
        self.peers.run(["xdotool", "key", "Escape"])
        wait_for(lambda: self.visible_windows() == before, what="the menu to close")
        self.assertEqual(self.lines().count("window-unmapped"), 0)

    def test_open_from_the_menu_shows_the_hidden_window(self):
        self.start_harness()
        self.click_icon(1)
        self.wait_unmapped(1)
        self.choose_from_menu(1)
        self.window = self.wait_mapped(2)
        self.assertEqual(self.geometry(self.window), (*self.expected_position(), 420, 620))


class Quit(TrayTest):
    def test_quit_ends_with_exit_code_zero(self):
        self.start_harness()
        self.choose_from_menu(2)
        self.assertEqual(self.harness.wait(timeout=10), 0)

    def test_quit_while_hidden_ends_with_exit_code_zero(self):
        self.start_harness()
        self.click_icon(1)
        self.wait_unmapped(1)
        self.choose_from_menu(2)
        self.assertEqual(self.harness.wait(timeout=10), 0)


class CloseToTray(TrayTest):
    def marker(self):
        return os.path.join(self.peers.env["XDG_DATA_HOME"], "com.quarvane.uploader", "tray-hint-shown")

    def reopen(self, count):
        self.click_icon(1)
        self.window = self.wait_mapped(count)

    def test_the_first_close_hides_and_hints_and_a_deleted_marker_hints_again(self):
        self.start_harness()
        self.close_request()
        self.wait_unmapped(1)
        hints = self.wait_hints(1)
        self.assertIn(HINT_BODY, hints[0])
        self.assertIn("Quarvane Uploader", hints[0])
        with open(self.marker(), "rb") as f:
            self.assertEqual(f.read(), b"1")

        self.reopen(2)
        self.close_request()
        self.wait_unmapped(2)

        os.remove(self.marker())
        self.reopen(3)
        self.close_request()
        self.wait_unmapped(3)
        # The second close sent nothing: the third close's hint is the second one of the run.
        hints = self.wait_hints(2)
        self.assertEqual(len(hints), 2)
        self.assertIn(HINT_BODY, hints[1])
        self.assertIsNone(self.harness.poll())

    def test_a_data_folder_that_cannot_be_made_still_hides_and_hints(self):
        blocker = self.peers.path("not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        self.peers.env["XDG_DATA_HOME"] = os.path.join(blocker, "data")
        self.start_harness()
        self.close_request()
        self.wait_unmapped(1)
        self.wait_hints(1)
        self.reopen(2)
        self.close_request()
        self.wait_unmapped(2)
        self.assertIn(HINT_BODY, self.wait_hints(2)[1])
        self.assertIsNone(self.harness.poll())


class DestroyedWindow(TrayTest):
    def test_a_window_destroyed_by_another_client_comes_back_on_click(self):
        self.start_harness()
        old = self.window
        self.peers.run(["xdotool", "windowclose", str(old)])
        wait_for(lambda: subprocess.run(["xwininfo", "-id", str(old)], env=self.peers.env,
                                        capture_output=True).returncode != 0, what="the window to be destroyed")
        self.assertIsNone(self.harness.poll())
        self.click_icon(1)
        self.window = self.wait_mapped(2)
        self.assertNotEqual(self.window, old)
        self.assertEqual(self.geometry(self.window), (*self.expected_position(), 420, 620))
        self.assertEqual(self.hints(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
